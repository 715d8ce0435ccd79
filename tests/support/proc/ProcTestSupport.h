// Small helpers for the process-module tests: piped starts, reading a child's
// output to its end, liveness waits with hang limits, descriptor counts.
#pragma once

#include "core/platform/ipc/ProcessLiveness.h"
#include "core/platform/proc/ChildPipe.h"
#include "core/platform/proc/ChildSpawn.h"
#include "support/wait/TestDeadline.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace proctest {

using namespace ry::plat;
using namespace ry::plat::proc;

struct PipedChild {
    SpawnResult spawned;
    ChildPipe in;
    ChildPipe out;
    ChildPipe err;
};

inline PipedChild startPiped(const std::string& program, std::vector<std::string> arguments,
                             std::uint32_t flags = 0, std::string workingDirectory = {})
{
    PipedChild c;
    PipeStep step = PipeStep::None;
    makeChildPipe(PipeDirection::ToChild, c.in, step);
    makeChildPipe(PipeDirection::FromChild, c.out, step);
    makeChildPipe(PipeDirection::FromChild, c.err, step);
    ChildSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    spec.flags = flags;
    spec.workingDirectory = std::move(workingDirectory);
    spec.stdinFd = c.in.childEnd.get();
    spec.stdoutFd = c.out.childEnd.get();
    spec.stderrFd = c.err.childEnd.get();
    c.spawned = spawnChild(spec);
    c.in.childEnd.reset();
    c.out.childEnd.reset();
    c.err.childEnd.reset();
    return c;
}

inline PipedChild startShell(const std::string& script, std::uint32_t flags = 0)
{
    return startPiped("sh", {"-c", script}, flags);
}

// Reads until the pipe's end, or until one line when `oneLine`.
inline std::string readFrom(int fd, bool oneLine = false)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ReadResult r = readSome(fd, -1, buffer, oneLine ? 1 : sizeof buffer);
        if (r.outcome != ReadResult::Outcome::Data)
            return text;
        text.append(buffer, r.size);
        if (oneLine && text.back() == '\n')
            return text;
    }
}

inline std::uint32_t readPidLine(int fd)
{
    return static_cast<std::uint32_t>(std::stoul("0" + readFrom(fd, true)));
}

// Waits up to `limit` (scaled to the build) for `done`; answers whether it
// came true (a hang limit, not a measurement).
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + ry::test::scaledLimit(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline bool gone(std::uint32_t pid)
{
    return processState(pid) == ProcessState::Gone;
}

inline bool waitGone(std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return eventually([pid] { return gone(pid); }, limit);
}

// Kills a survivor by pid; it is not this process's child, or it is reaped
// by its holder.
inline void killSurvivor(std::uint32_t pid)
{
    if (pid > 1)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

inline std::size_t openDescriptorCount()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// True when this process has no child at all, running or exited.
inline bool noChildren()
{
    siginfo_t info {};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// One field of /proc/<pid>/stat after the command name: 0 is the state
// letter, 1 the parent, 2 the group.
inline std::string statField(std::uint32_t pid, int index)
{
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (f == nullptr)
        return {};
    char buffer[1024] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    std::string text(buffer, n);
    std::size_t pos = text.rfind(')');
    if (pos == std::string::npos)
        return {};
    pos += 2;
    for (int i = 0; i < index; ++i)
        pos = text.find(' ', pos) + 1;
    return text.substr(pos, text.find(' ', pos) - pos);
}

}  // namespace proctest
