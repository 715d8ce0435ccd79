// How long a test waits for something before it fails, scaled to the build:
// the sanitizer build runs the same code several times slower (shadow memory,
// checks on every access, an unoptimised build), and a limit that holds in the
// normal build would run out there on a busy machine. Every wait of the
// suites takes its limit through scaledLimit(), so one factor moves them all.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace ry::test {

#if defined(RY_SANITIZE)
inline constexpr int kBuildSlowdown = 4;
#else
inline constexpr int kBuildSlowdown = 1;
#endif

// How long a program may take to end once asked (or, for a command, to run).
inline constexpr std::chrono::milliseconds kProgramEndLimit{60000};
// How long a program may take to print a line or reach a state it announces.
inline constexpr std::chrono::milliseconds kProgramStateLimit{30000};

// `limit` as it holds in the normal build, stretched for this one.
constexpr std::chrono::milliseconds scaledLimit(std::chrono::milliseconds limit)
{
    return limit * kBuildSlowdown;
}

// True once descriptor `fd` is readable (a pidfd: the child ended) within
// `limit`; an interrupted wait goes on for what is left.
inline bool readableWithin(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        const int rc = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0;
    }
}

}  // namespace ry::test
