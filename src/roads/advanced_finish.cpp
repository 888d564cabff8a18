/*
 * Closes a cascade call through host callbacks, either by falling back to the regular flow after
 * an error or by running the finishing steps. Each finishing step has its own guard, so a reported
 * failure in one doesn't stop the next. Both paths report failures through the same printer.
 */
#include "roads/advanced_finish.hpp"

#include <exception>
#include <string>
#include <tuple>

#include "core/console.hpp"
#include "core/error_policy.hpp"

namespace vk::roads {
namespace {

// Runs a step; its ordinary error is reported as "[!] " + what + its text, with its traceback.
template <class F> void reported(const char* what, F&& step) {
    guarded(
        [&] {
            step();
            return true;
        },
        [&](const Failure& f) {
            report_failure(std::string("[!] ") + what, f);
            return false;
        });
}

}  // namespace

void report_failure(std::string_view prefix, const Failure& f) {
    io::print(std::string(prefix) + f.text);
    try {
        // The failure holds a stored exception; rethrowing it gives the std::exception that the
        // traceback printer takes.
        std::rethrow_exception(f.error);
    } catch (const std::exception& e) {
        io::print_traceback(e);
    }
}

void regular_fallback(FallbackHost& h, const std::exception& e) {
    h.end_aside();
    io::print(std::string("[!] Error in advanced prediction method: ") + e.what() +
              ", Initiating regular prediction method...");
    io::print_traceback(e);
    h.show_call_values();
    // Only the regular flow is guarded here; an error from the calls above goes to the caller.
    guarded(
        [&] {
            h.regular();
            return true;
        },
        [&](const Failure& f) {
            report_failure("[= ! =] Error in all prediction method: ", f);
            h.no_answer();
            return false;
        });
}

void finish(FinishHost& h, const FinishCall& c) {
    reported("Could not display the advanced prediction's results: ", [&] {
        io::print("[=] Displaying Results....");
        // Both counts stay 0 when no records are shown, and the final label is still chosen. If
        // the display throws, the choice is skipped, since they share one guard.
        std::int64_t correct = 0, sec_correct = 0;
        if (c.show_records) std::tie(correct, sec_correct) = h.display_counts();
        h.choose_final(correct, sec_correct);
    });
    if (c.has_rows) reported("Could not evaluate the dense network: ", [&] { h.evaluate_dense(); });
    reported("Could not clear the pipeline's cache: ", [&] {
        io::print("[🔍] Pipelines Cache Cleaned!");
        h.clear_cache();
    });
}

}  // namespace vk::roads
