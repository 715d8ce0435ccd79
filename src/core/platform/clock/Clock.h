// Clocks of the framework.
//
// Steady readings come from CLOCK_MONOTONIC, which is system-wide (so stamps
// written to shared memory compare across processes) and keeps counting
// through a suspend. Wall time is CLOCK_REALTIME. All functions are safe on any
// thread and never fail.
#pragma once

#include <cstdint>

namespace ry::plat {

// Monotonic nanoseconds since an arbitrary, machine-wide origin.
std::int64_t steadyNanoseconds() noexcept;

// Monotonic milliseconds, same origin (the framework's "tick count").
std::uint64_t tickMilliseconds() noexcept;

// Wall clock in 100-nanosecond units since 1970-01-01 00:00:00 UTC.
std::int64_t wallClock100ns() noexcept;

// Broken-down local time of `secondsSince1970` (localtime_r).
struct LocalTime {
    int year = 1970;   // full year
    int month = 1;     // 1..12
    int day = 1;       // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 4;   // 0 = Sunday
    int utcOffsetSeconds = 0;
};
LocalTime localTime(std::int64_t secondsSince1970) noexcept;

}  // namespace ry::plat
