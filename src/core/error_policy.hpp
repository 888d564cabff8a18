// The one error policy of the guards around a road's optional steps: run the
// step; an ordinary error is caught and shaped into a Failure (its text as the
// host shows it, and the error itself) for the guard to answer; the errors that
// end work instead of being handled pass every guard untouched: Ctrl-C and
// exits (HostInterrupt), cancellations (PassThrough) and any host error outside
// the host's ordinary Exception family (its BaseExceptions).
//
//   if (!guarded_print("[!] Similarity check failed: ", [&] { ... })) continue;
//   return guarded([&] { return work(); }, [&](Failure f) { return answer_for(f.text); });
#pragma once
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fallback.hpp"

namespace vk {

// An ordinary error a guard caught.
struct Failure {
    std::string text;           // what the host shows as str(error)
    std::exception_ptr error;  // the error itself
};

// How the host layer tells its own errors apart; installed when the module loads
// (core/host/error_policy_host.cpp). Plain C++ errors need neither.
struct HostErrorPolicy {
    // Whether a host error caught as `e` is outside the host's Exception family.
    bool (*passes)(const std::exception& e) = nullptr;
    // str(error) of a host error caught as `e`; null result type: e.what().
    std::string (*text)(const std::exception& e) = nullptr;
};
void set_host_error_policy(HostErrorPolicy p);

// Whether the error `e` (being handled) must pass every guard, and its text.
bool passes_through(const std::exception& e);
std::string failure_text(const std::exception& e);

// Runs body and returns its value; an ordinary error goes to on_failure, whose
// value is returned instead.
template <class Body, class OnFailure> auto guarded(Body&& body, OnFailure&& on_failure) -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (const PassThrough&) {
        throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        if (passes_through(e)) throw;
        return on_failure(Failure{failure_text(e), std::current_exception()});
    }
}

// Runs work; an ordinary error prints `prefix` + its text + `suffix` and gives false.
template <class F> bool guarded_print(std::string_view prefix, F&& work, std::string_view suffix = {}) {
    return guarded(
        [&] {
            std::forward<F>(work)();
            return true;
        },
        [&](const Failure& f) {
            io::print(std::string(prefix) + f.text + std::string(suffix));
            return false;
        });
}

}  // namespace vk
