// A command runner for tests that runs every command for real through
// another runner and keeps a list of the calls, so a test can count what a
// step ran (none at all for a step that had nothing to do).
//
// ScopedRecordingCommandRunner makes one current for its lifetime, recording
// over the runner that was current before. Threads: run() and calls() from
// any thread; clear() between steps.
#pragma once

#include "core/platform/proc/CommandRunner.h"

#include <mutex>
#include <string>
#include <vector>

namespace ry::plat::proc {

class RecordingCommandRunner : public CommandRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> arguments;
        CommandResult result;
    };

    // `target` must outlive this runner.
    explicit RecordingCommandRunner(CommandRunner& target) : target_(target) {}

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return calls_;
    }

    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        calls_.clear();
    }

    CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                      int timeoutMs = kDefaultTimeoutMs) override
    {
        CommandResult result = target_.run(program, arguments, timeoutMs);
        std::lock_guard<std::mutex> hold(mutex_);
        calls_.push_back(Call{program, arguments, result});
        return result;
    }

private:
    CommandRunner& target_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

class ScopedRecordingCommandRunner : public RecordingCommandRunner {
public:
    ScopedRecordingCommandRunner()
        : RecordingCommandRunner(CommandRunner::current()), previous_(CommandRunner::TEST_install(this))
    {
    }
    ~ScopedRecordingCommandRunner() override { CommandRunner::TEST_install(previous_); }
    ScopedRecordingCommandRunner(const ScopedRecordingCommandRunner&) = delete;
    ScopedRecordingCommandRunner& operator=(const ScopedRecordingCommandRunner&) = delete;

private:
    CommandRunner* previous_;
};

}  // namespace ry::plat::proc
