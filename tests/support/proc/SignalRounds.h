// What the programs' SIGTERM tests share: how many rounds to run, and when a
// started child is the program itself with its SIGTERM handler in place.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace ry::test {

// Rounds a soak raises with RY_SIGNAL_ROUNDS (200 for a long run); CI runs few.
inline int signalRounds(int defaultRounds = 6)
{
    const char* raised = std::getenv("RY_SIGNAL_ROUNDS");
    const int asked = raised != nullptr ? std::atoi(raised) : 0;
    return asked > 0 ? asked : defaultRounds;
}

// Whether `pid` runs `program` (not this test's copy between fork and exec,
// which has this process's handlers) and catches SIGTERM (its SigCgt mask in
// /proc): before that, the signal's default action would end it, which says
// nothing of the program's own shutdown.
inline bool runsAndCatchesTerm(long pid, const std::string& program)
{
    std::error_code error;
    const std::filesystem::path running =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || running != std::filesystem::canonical(program, error)) {
        return false;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (mask >> (SIGTERM - 1) & 1u) != 0;
        }
    }
    return false;
}

}  // namespace ry::test
