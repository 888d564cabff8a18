// The catch-all pattern of the public methods, written once: run the work, and
// on any error print (or log) one tagged line with the error text, optionally
// the traceback, and hand back the method's fallback value.
#pragma once
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/console.hpp"
#include "core/errors.hpp"

namespace vk {

// Errors that must pass through a catch-all untouched (the host's interrupts
// and exits, and cancellations of awaited work).
struct PassThrough : std::exception {};

enum class Report { Print, PrintTraceback, Log, LogError, Silent };

// Emits "<prefix><error text>" the way `how` says.
void report_error(std::string_view prefix, const std::exception& e, Report how);

template <class R, class F>
R or_fallback(std::string_view prefix, R fallback, F&& work, Report how = Report::Print) {
    try {
        return std::forward<F>(work)();
    } catch (const PassThrough&) {
        throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        report_error(prefix, e, how);
        return fallback;
    }
}

template <class F>
void or_report(std::string_view prefix, F&& work, Report how = Report::Print) {
    try {
        std::forward<F>(work)();
    } catch (const PassThrough&) {
        throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        report_error(prefix, e, how);
    }
}

}  // namespace vk
