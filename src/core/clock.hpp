#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace vk {
// Wall-clock seconds since the Unix epoch, as the host's time.time() gives them.
inline double wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
// A wall-clock time (seconds since the Unix epoch) that the host sees as a local
// datetime.datetime.
struct WallTime {
    double seconds = 0;
};
// A local date and time without time zone, to the microsecond: the local
// calendar time counted from 1970-01-01 00:00 as if it were UTC, so the naive
// differences the host takes between such date-times are plain subtraction.
// The host sees it as a datetime.datetime without tzinfo.
struct NaiveLocalTime {
    std::int64_t micros = 0;
    auto operator<=>(const NaiveLocalTime&) const = default;
};
// A caller's time limit in seconds as a span of the steady clock: a NaN or
// negative limit is no time at all, a huge or infinite one is held to 1e9 s, so
// a deadline built from it never overflows the clock.
inline std::chrono::steady_clock::duration limit_span(double seconds) {
    using namespace std::chrono;
    if (!(seconds > 0.0)) return steady_clock::duration::zero();
    return duration_cast<steady_clock::duration>(duration<double>(seconds < 1e9 ? seconds : 1e9));
}
// Monotonic seconds for measuring intervals.
inline double mono_time() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
// The local date and time now as ISO 8601 text without a time zone, as the
// host's datetime.now().isoformat() writes it: 2024-05-01T13:07:42.118305, the
// fraction left out when it is zero.
inline std::string local_iso_now() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    if (frac < 0) frac += 1000000, --secs;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac) std::snprintf(buf + n, sizeof buf - n, ".%06ld", frac);
    return buf;
}
}  // namespace vk
