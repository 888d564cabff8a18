// The catch-all helper (core/fallback.hpp) for work that touches host objects:
// an error the host raises inside is reported with the host's own text (as
// str(error) reads) and its traceback, like a C++ error; the host's interrupts
// and exits (KeyboardInterrupt, SystemExit: not Exception) pass through.
//
//   return host::or_fallback<py::object>("[!] Cant adapt shape due to: ", fallback, [&] { ... },
//                                        Report::PrintTraceback);
#pragma once
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/fallback.hpp"
#include "core/host/host.hpp"

namespace vk::host {
namespace py = pybind11;

namespace detail {
// Host errors leave as HostError (HostInterrupt for interrupts and exits).
template <class F> auto host_errors_as_cpp(F& work) {
    try {
        return work();
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
}
}  // namespace detail

template <class R, class F> R or_fallback(std::string_view prefix, R fallback, F&& work, Report how = Report::Print) {
    return vk::or_fallback<R>(prefix, std::move(fallback), [&]() -> R { return detail::host_errors_as_cpp(work); }, how);
}

// Runs `work`; an ordinary error (the host's Exception family, or a C++ error)
// goes to `handler`, interrupts and exits pass through.
template <class Work, class Handler> void on_ordinary_error(Work&& work, Handler&& handler) {
    try {
        detail::host_errors_as_cpp(work);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        handler(e);
    }
}

template <class F> void or_report(std::string_view prefix, F&& work, Report how = Report::Print) {
    vk::or_report(prefix, [&] { detail::host_errors_as_cpp(work); }, how);
}

}  // namespace vk::host
