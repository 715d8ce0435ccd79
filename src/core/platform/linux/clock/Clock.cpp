/*
 * Reads the system clocks and splits a Unix time into local calendar fields. The steady and tick
 * readings share one CLOCK_MONOTONIC helper and differ only in unit, while the wall clock follows
 * CLOCK_REALTIME and jumps when the system time is set.
 */
#include "core/platform/clock/Clock.h"

#include <ctime>
#include <time.h>

namespace ry::plat {

namespace {

std::int64_t monotonicNanoseconds() noexcept
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

std::int64_t steadyNanoseconds() noexcept
{
    return monotonicNanoseconds();
}

std::uint64_t tickMilliseconds() noexcept
{
    return static_cast<std::uint64_t>(monotonicNanoseconds() / 1000000LL);
}

std::int64_t wallClock100ns() noexcept
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Whole 100 ns units since 1970, remainder dropped: 2 s and 350 ns give 20000003.
    return static_cast<std::int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

LocalTime localTime(std::int64_t secondsSince1970) noexcept
{
    LocalTime out;
    const time_t t = static_cast<time_t>(secondsSince1970);
    struct tm tmv {};
    // On failure the caller gets the default-constructed value.
    if (::localtime_r(&t, &tmv) == nullptr)
        return out;
    out.year = tmv.tm_year + 1900;
    out.month = tmv.tm_mon + 1;
    out.day = tmv.tm_mday;
    out.hour = tmv.tm_hour;
    out.minute = tmv.tm_min;
    out.second = tmv.tm_sec;
    out.weekday = tmv.tm_wday;
    out.utcOffsetSeconds = static_cast<int>(tmv.tm_gmtoff);
    return out;
}

}  // namespace ry::plat
