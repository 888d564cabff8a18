/*
 * Formats an error caught by or_fallback or or_report into one line, then prints, logs or drops
 * it.
 */
#include "core/fallback.hpp"

namespace vk {

void report_error(std::string_view prefix, const std::exception& e, Report how) {
    // No separator is added, so prefix must end with its own.
    std::string line = std::string(prefix) + e.what();
    switch (how) {
        case Report::Print: io::print(line); break;
        case Report::PrintTraceback: io::print(line); io::print_traceback(e); break;
        case Report::Log: io::log(io::Level::Warning, line); break;
        case Report::LogError: io::log(io::Level::Error, line); break;
        case Report::Silent: break;
    }
}

}  // namespace vk
