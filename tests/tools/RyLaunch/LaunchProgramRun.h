// The RyLaunch program run as a child of a test, and short tool runs (curl,
// python3) whose output is read whole.
#pragma once

#include "support/wait/TestDeadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace launchtest {

using namespace std::chrono_literals;

inline const std::string kLaunch = RY_LAUNCH_PATH;

// One run of the program: standard output and error on one pipe, read line
// by line; the destructor kills it by pid (SIGKILL) and reaps it.
class LaunchRun {
public:
    // `prefix` runs the program through another one (setpriv ... --).
    LaunchRun(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
              const std::vector<std::string>& prefix = {})
    {
        int out[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> argv = prefix;
        argv.push_back(kLaunch);
        const std::string program = argv.front();
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> rawArgv;
        for (std::string& a : argv)
            rawArgv.push_back(a.data());
        rawArgv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& extra : environment)
                replaced = replaced || extra.substr(0, extra.find('=')) == name;
            if (!replaced)
                env.push_back(entry);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> rawEnv;
        for (std::string& e : env)
            rawEnv.push_back(e.data());
        rawEnv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, rawArgv.data(), rawEnv.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "RyLaunch did not start: " << rc;
        }
    }
    ~LaunchRun()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
        if (output_ >= 0)
            ::close(output_);
    }
    LaunchRun(const LaunchRun&) = delete;
    LaunchRun& operator=(const LaunchRun&) = delete;

    pid_t pid() const { return pid_; }

    // Reads until a line containing `text` came; false at the end of the
    // output or after `limit` (scaled to the build). Every line read is kept.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + ry::test::scaledLimit(limit);
        for (;;) {
            for (; checked_ < lines_.size(); ++checked_)
                if (lines_[checked_].find(text) != std::string::npos) {
                    ++checked_;
                    return true;
                }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome_(static_cast<int>(left.count())))
                return false;
        }
    }
    // Takes whatever output is there now without waiting, so a chatty
    // program never blocks on a full pipe while a test polls elsewhere.
    void drain()
    {
        while (readSome_(0)) {
        }
    }
    // Reads to the end of the output, then reaps: the exit code, or 128 +
    // the signal. Past `limit` (scaled to the build) for both, the test
    // fails with the last lines and the program is killed.
    int finish(std::chrono::milliseconds limit = 30s)
    {
        limit = ry::test::scaledLimit(limit);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        };
        bool ended = false;
        for (;;) {
            if (left().count() <= 0)
                break;
            if (!readSome_(static_cast<int>(left().count()))) {
                ended = exitsWithin_(left());
                break;
            }
        }
        if (!ended && pid_ > 0 && !reaped_) {
            ADD_FAILURE() << "RyLaunch did not end within " << limit.count() << " ms; its last lines:\n" << tail_();
            ::kill(pid_, SIGKILL);
        }
        return wait();
    }
    std::string output() const
    {
        std::string all;
        for (const std::string& line : lines_)
            all += line + "\n";
        return all + pending_;
    }
    std::size_t count(const std::string& text) const
    {
        std::size_t n = 0;
        for (const std::string& line : lines_)
            n += line.find(text) != std::string::npos;
        return n;
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    static constexpr std::size_t kTailLines = 20;

    std::string tail_() const
    {
        std::string text;
        for (std::size_t i = lines_.size() > kTailLines ? lines_.size() - kTailLines : 0; i < lines_.size(); ++i)
            text += "  " + lines_[i] + "\n";
        return text + pending_;
    }
    // Whether the child has ended (not reaped) within `limit`.
    bool exitsWithin_(std::chrono::milliseconds limit) const
    {
        if (pid_ <= 0 || reaped_)
            return true;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0)
            return true;
        const bool ended = ry::test::readableWithin(pidfd, limit);
        ::close(pidfd);
        return ended;
    }
    bool readSome_(int timeoutMs)
    {
        pollfd fd{output_, POLLIN, 0};
        const int n = ::poll(&fd, 1, timeoutMs);
        if (n <= 0)
            return n < 0 && errno == EINTR;
        char buffer[4096];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        pending_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            lines_.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return true;
    }
    int wait()
    {
        if (pid_ <= 0 || reaped_)
            return status_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t checked_ = 0;
    bool reaped_ = false;
    int status_ = -1;
};


// Runs `argv` (argv[0] found on PATH) with standard output and error read
// whole into `output`; answers the exit code, or 128 + the signal.
// `childPid`, when given, holds the child's pid while it may still be
// signalled (until it is reaped), else 0.
int runCommand(const std::vector<std::string>& argv, std::string& output, std::atomic<int>* childPid = nullptr);

}  // namespace launchtest
