/*
 * Converts two C++ clock types to Python datetime objects, and one of them back. Wall times go
 * through Python's own fromtimestamp, while naive local times are built and read field by field
 * with the datetime C API, which both directions load first.
 */
#include "core/host/fields.hpp"

#include <datetime.h>

#include <ctime>

#include "core/host/args.hpp"

namespace vk::host {

py::object HostCodec<WallTime>::to(const WallTime& t) {
    static py::object* fromtimestamp =  // leaked on purpose: lives as long as the process
        new py::object(py::module_::import("datetime").attr("datetime").attr("fromtimestamp"));
    return (*fromtimestamp)(t.seconds);
}

namespace {
void ensure_datetime_api() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
}
}  // namespace

py::object HostCodec<NaiveLocalTime>::to(const NaiveLocalTime& t) {
    ensure_datetime_api();
    std::int64_t secs = t.micros / 1000000, frac = t.micros % 1000000;
    // C++ division truncates toward zero, so a time before 1970 borrows a second: -1 micros gives
    // secs 0 and frac -1, which become secs -1 and frac 999999. Python takes microseconds only
    // from 0 to 999999.
    if (frac < 0) { frac += 1000000; --secs; }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // The count already stands for local calendar fields, so the UTC functions (timegm on the way
    // back) apply no zone or daylight shift.
    gmtime_r(&tt, &tm);
    PyObject* o = PyDateTime_FromDateAndTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                             tm.tm_sec, static_cast<int>(frac));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

NaiveLocalTime HostCodec<NaiveLocalTime>::from(py::handle v, const std::string& what) {
    ensure_datetime_api();
    if (!PyDateTime_Check(v.ptr())) throw TypeError(what + " must be a datetime.datetime, not " + type_name(v));
    if (!v.attr("tzinfo").is_none()) throw TypeError(what + " must be a local date-time without time zone");
    std::tm tm{};
    tm.tm_year = PyDateTime_GET_YEAR(v.ptr()) - 1900;
    tm.tm_mon = PyDateTime_GET_MONTH(v.ptr()) - 1;
    tm.tm_mday = PyDateTime_GET_DAY(v.ptr());
    tm.tm_hour = PyDateTime_DATE_GET_HOUR(v.ptr());
    tm.tm_min = PyDateTime_DATE_GET_MINUTE(v.ptr());
    tm.tm_sec = PyDateTime_DATE_GET_SECOND(v.ptr());
    return {static_cast<std::int64_t>(timegm(&tm)) * 1000000 + PyDateTime_DATE_GET_MICROSECOND(v.ptr())};
}

}  // namespace vk::host
