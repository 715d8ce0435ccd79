// ProgramGuard: the children a program test started, each with the files its
// output goes to. Every wait for one of them (its end, a line it prints, a
// state it reaches) has a limit and a text naming what was awaited: when the
// limit passes, or the child ends before the state comes, the test fails with
// that text and the child's last output lines, and the child is killed. The
// destructor kills and reaps every child still held, so none outlives its
// test, also when an assertion ended the test early.
//
// Threads: the test's own thread. Not copyable.
#pragma once

#include "support/wait/TestDeadline.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ry::test {

// How many of a child's last output lines a failure shows, per file.
inline constexpr std::size_t kProgramTailLines = 20;

// The last `count` lines of the file at `path` ("" when it cannot be read).
inline std::string lastLinesOf(const std::string& path, std::size_t count = kProgramTailLines)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::ostringstream out;
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    for (std::size_t i = first; i < lines.size(); ++i)
        out << "  " << lines[i] << "\n";
    return out.str();
}

class ProgramGuard {
public:
    ProgramGuard() = default;
    ProgramGuard(const ProgramGuard&) = delete;
    ProgramGuard& operator=(const ProgramGuard&) = delete;
    ~ProgramGuard()
    {
        for (auto& [pid, child] : children_)
            end(pid, child);
    }

    // Takes charge of `pid` (a child of this process); `outputFiles` are the
    // files its output goes to, shown when a wait for it fails. Answers `pid`.
    pid_t adopt(pid_t pid, std::vector<std::string> outputFiles)
    {
        if (pid <= 0) {
            ADD_FAILURE() << "the program did not start";
            return pid;
        }
        Child child;
        child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        child.outputFiles = std::move(outputFiles);
        children_[pid] = std::move(child);
        return pid;
    }

    // Its exit code, or 128 + the signal that ended it; -1 when it did not
    // end within `limit` (the test fails naming `what`; the child is killed).
    int waitForExit(pid_t pid, const std::string& what, std::chrono::milliseconds limit = scaledLimit(kProgramEndLimit))
    {
        const auto found = children_.find(pid);
        if (found == children_.end()) {
            ADD_FAILURE() << what << ": no such child " << pid;
            return -1;
        }
        if (!exitsWithin(found->second, limit)) {
            ADD_FAILURE() << what << " did not happen within " << limit.count() << " ms\n" << lastLines(found->second);
            end(pid, found->second);
            children_.erase(found);
            return -1;
        }
        const int code = reap(pid, found->second);
        children_.erase(found);
        return code;
    }

    // True once `done` holds; checked as the child runs and once more after it
    // ended. False when the child ended first or `limit` passed: the test
    // fails naming `what` and the child is killed.
    bool waitUntil(pid_t pid, const std::function<bool()>& done, const std::string& what,
                   std::chrono::milliseconds limit = scaledLimit(kProgramStateLimit))
    {
        const auto found = children_.find(pid);
        if (found == children_.end()) {
            ADD_FAILURE() << what << ": no such child " << pid;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done())
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            // The child's end wakes this at once; otherwise the state is looked
            // at again after a short while.
            if (exitsWithin(found->second, std::min(left, kRecheck))) {
                if (done())
                    return true;
                ADD_FAILURE() << what << " did not happen: the program ended first (" << reap(pid, found->second)
                              << ")\n" << lastLines(found->second);
                children_.erase(found);
                return false;
            }
        }
        ADD_FAILURE() << what << " did not happen within " << limit.count() << " ms\n" << lastLines(found->second);
        end(pid, found->second);
        children_.erase(found);
        return false;
    }

    // True while `pid` is held (started, not yet waited for).
    bool holds(pid_t pid) const { return children_.count(pid) != 0; }

private:
    static constexpr std::chrono::milliseconds kRecheck{5};

    struct Child {
        int pidfd = -1;
        std::vector<std::string> outputFiles;
    };

    static std::string lastLines(const Child& child)
    {
        std::string text;
        for (const std::string& file : child.outputFiles)
            text += "last lines of " + file + ":\n" + lastLinesOf(file);
        return text;
    }
    static bool exitsWithin(const Child& child, std::chrono::milliseconds limit)
    {
        // Without a pidfd the blocking reap is all there is.
        return child.pidfd < 0 || readableWithin(child.pidfd, limit);
    }
    static int reap(pid_t pid, Child& child)
    {
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (child.pidfd >= 0)
            ::close(child.pidfd);
        child.pidfd = -1;
        if (got != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    static void end(pid_t pid, Child& child)
    {
        ::kill(pid, SIGKILL);
        (void)reap(pid, child);
    }

    std::map<pid_t, Child> children_;
};

}  // namespace ry::test
