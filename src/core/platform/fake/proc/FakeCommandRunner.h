// A command runner for tests: records every call and answers scripted
// results instead of starting anything.
//
// Results are taken in order from the scripted list; once it is used up,
// every call answers the default result (a tool that ran and exited 0).
// Helpers build the three kinds of failure: an exit code, a time-out, a tool
// that could not start. ScopedFakeCommandRunner makes one current for its
// lifetime. Threads: script before use; run() from any thread.
#pragma once

#include "core/platform/proc/CommandRunner.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ry::plat::proc {

class FakeCommandRunner : public CommandRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> arguments;
        int timeoutMs = 0;
    };

    static CommandResult exitedWith(int code, std::string output = {})
    {
        CommandResult r;
        r.started = true;
        r.exitCode = code;
        r.output = std::move(output);
        return r;
    }
    static CommandResult timedOut()
    {
        CommandResult r;
        r.started = true;
        r.timedOut = true;
        return r;
    }
    static CommandResult notStarted(int errorNumber)
    {
        CommandResult r;
        r.errorNumber = errorNumber;
        return r;
    }

    void script(CommandResult result)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        scripted_.push_back(std::move(result));
    }

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return calls_;
    }

    CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                      int timeoutMs = kDefaultTimeoutMs) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        calls_.push_back(Call{program, arguments, timeoutMs});
        if (scripted_.empty())
            return exitedWith(0);
        CommandResult r = std::move(scripted_.front());
        scripted_.pop_front();
        return r;
    }

private:
    mutable std::mutex mutex_;
    std::deque<CommandResult> scripted_;
    std::vector<Call> calls_;
};

class ScopedFakeCommandRunner : public FakeCommandRunner {
public:
    ScopedFakeCommandRunner() : previous_(CommandRunner::TEST_install(this)) {}
    ~ScopedFakeCommandRunner() override { CommandRunner::TEST_install(previous_); }
    ScopedFakeCommandRunner(const ScopedFakeCommandRunner&) = delete;
    ScopedFakeCommandRunner& operator=(const ScopedFakeCommandRunner&) = delete;

private:
    CommandRunner* previous_;
};

}  // namespace ry::plat::proc
