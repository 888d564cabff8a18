// The kit's own helpers: what several bindings need of the host beyond the
// conversions of the headers kit.hpp gathers.
#include <pybind11/gil_safe_call_once.h>
#include <datetime.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/host/kit.hpp"

namespace vk::host {

namespace {

// The datetime module's C interface, imported once.
PyDateTime_CAPI* datetime_api() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyDateTime_CAPI*> api;
    return api
        .call_once_and_store_result([] {
            auto* p = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
            if (!p) throw py::error_already_set();
            return p;
        })
        .get_stored();
}

// Seconds from the epoch of the wall-clock reading of a broken-down time
// (its fields taken as if they were UTC).
long long fields_seconds(const std::tm& tm) {
    const long long y = tm.tm_year + 1900LL - (tm.tm_mon < 2 ? 1 : 0);
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long m = tm.tm_mon + 1;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    return days * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + std::min(59, tm.tm_sec);
}

std::tm local_fields(std::time_t t) {
    std::tm tm{};
    errno = 0;
    if (!localtime_r(&t, &tm)) {
        if (errno == 0) errno = EINVAL;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return tm;
}

}  // namespace

// datetime.datetime.now(): the system clock read to the microsecond (rounded
// down), in local time without a time zone, with the same leap-second clamp and
// the same "fold" as the host gives the second pass of an hour repeated when
// the clocks go back.
py::object now_local() {
    PyDateTime_CAPI* api = datetime_api();
    std::timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    const std::time_t t = ts.tv_sec;
    const int us = static_cast<int>(ts.tv_nsec / 1000);
    const std::tm tm = local_fields(t);
    int fold = 0;
    constexpr long long kMaxFold = 24 * 3600;
    const long long result = fields_seconds(tm);
    const long long probe = fields_seconds(local_fields(static_cast<std::time_t>(t - kMaxFold)));
    const long long transition = result - probe - kMaxFold;
    if (transition < 0 && fields_seconds(local_fields(static_cast<std::time_t>(t + transition))) == result) fold = 1;
    PyObject* o = api->DateTime_FromDateAndTimeAndFold(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                                       tm.tm_min, std::min(59, tm.tm_sec), us, Py_None, fold,
                                                       api->DateTimeType);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace vk::host
