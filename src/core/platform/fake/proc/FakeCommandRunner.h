// A command runner for tests: records every call and answers scripted
// results instead of starting anything.
//
// Results are taken in order from the scripted list; once it is used up,
// every call answers the default result (a tool that ran and exited 0).
// Helpers build the three kinds of failure: an exit code, a time-out, a tool
// that could not start. ScopedFakeCommandRunner makes one current for its
// lifetime. Threads: script before use; run() from any thread.
//
// Like the host's runner, a call on a thread whose CommandCancel is raised
// answers errorNumber 1223 without taking a scripted result (the call is
// still recorded). blocksUntilCancelled() scripts a tool that runs until the
// calling thread's cancel is raised and then answers 1223 (at once, as a
// time-out, when the thread has no cancel); waitForCalls lets a test see that
// a worker reached such a call without sleeping.
#pragma once

#include "core/platform/proc/CommandCancel.h"
#include "core/platform/proc/CommandRunner.h"

#include <chrono>
#include <condition_variable>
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

    static CommandResult blocksUntilCancelled()
    {
        CommandResult r;
        r.started = true;
        r.errorNumber = kBlockMarker;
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

    // Waits until at least `count` calls were recorded; false after `limit`.
    bool waitForCalls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return called_.wait_for(hold, limit, [&] { return calls_.size() >= count; });
    }

    CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                      int timeoutMs = kDefaultTimeoutMs) override
    {
        CommandCancel* const cancel = CommandCancel::current();
        CommandResult r = exitedWith(0);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            calls_.push_back(Call{program, arguments, timeoutMs});
            called_.notify_all();
            if (cancel != nullptr && cancel->isCancelled())
                return notStarted(CommandCancel::kCancelledError);
            if (!scripted_.empty()) {
                r = std::move(scripted_.front());
                scripted_.pop_front();
            }
        }
        if (r.errorNumber != kBlockMarker)
            return r;
        if (cancel == nullptr)
            return timedOut();
        cancel->waitUntilCancelled();
        r.errorNumber = CommandCancel::kCancelledError;
        return r;
    }

private:
    // Never a real framework number.
    static constexpr int kBlockMarker = -0x7ffe;

    mutable std::mutex mutex_;
    mutable std::condition_variable called_;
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
