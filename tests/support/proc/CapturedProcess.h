// CapturedProcess: one run of a command-line program (the agent driver, the
// service's admin command) as a child of the test, with its standard output
// and error collected by two reader threads. The child inherits the test's
// environment (RY_IPC_DIR included, so a driver finds the agents this
// program started) unless an environment is given.
//
// waitForOutput gives a streaming command (the driver's wait) time to print;
// finish waits for the end, so use it only on programs that end by
// themselves (the driver always does, by its --timeout_ms): past its limit
// the test fails with the program's last output and the child is killed.
// The destructor kills a child still running.
//
// Threads: the test's own thread; the readers only append under the mutex.
#pragma once

#include "core/platform/proc/ChildPipe.h"
#include "core/platform/proc/ChildSpawn.h"
#include "support/wait/TestDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ry::test {

struct CapturedRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class CapturedProcess {
public:
    CapturedProcess(const std::string& program, std::vector<std::string> arguments,
                    std::optional<std::vector<std::string>> environment = std::nullopt)
    {
        using namespace ry::plat::proc;
        PipeStep step = PipeStep::None;
        if (makeChildPipe(PipeDirection::FromChild, out_, step) != 0 ||
            makeChildPipe(PipeDirection::FromChild, err_, step) != 0) {
            ADD_FAILURE() << "no pipe for " << program;
            return;
        }
        ChildSpec spec;
        spec.program = program;
        spec.arguments = std::move(arguments);
        spec.environment = std::move(environment);
        spec.stdoutFd = out_.childEnd.get();
        spec.stderrFd = err_.childEnd.get();
        SpawnResult spawned = spawnChild(spec);
        out_.childEnd.reset();
        err_.childEnd.reset();
        if (!spawned.ok()) {
            ADD_FAILURE() << program << " did not start: " << spawned.errorNumber;
            return;
        }
        child_ = std::move(spawned.child);
        outReader_ = std::thread([this] { collect(out_.parentEnd.get(), outText_); });
        errReader_ = std::thread([this] { collect(err_.parentEnd.get(), errText_); });
    }
    ~CapturedProcess()
    {
        if (child_.valid() && !finished_) {
            child_.kill();
            child_.reapBlocking();
        }
        join();
    }
    CapturedProcess(const CapturedProcess&) = delete;
    CapturedProcess& operator=(const CapturedProcess&) = delete;

    // True once the standard output holds `text`; false after `limit`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, limit, [&] { return outText_.find(text) != std::string::npos || outEnded_; }) &&
               outText_.find(text) != std::string::npos;
    }

    // The run once the program ended; past `limit` the test fails with its
    // last output, the child is killed and the exit code is -1.
    CapturedRun finish(std::chrono::milliseconds limit = scaledLimit(kCommandEndLimit))
    {
        CapturedRun result;
        if (!child_.valid())
            return result;
        if (readableWithin(child_.descriptor(), limit)) {
            result.exitCode = child_.reapBlocking();
        } else {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                ADD_FAILURE() << "the program did not end within " << limit.count() << " ms; its last output:\n"
                              << tail(outText_) << "its last error output:\n" << tail(errText_);
            }
            child_.kill();
            (void)child_.reapBlocking();
        }
        finished_ = true;
        join();
        std::lock_guard<std::mutex> hold(mutex_);
        result.out = outText_;
        result.err = errText_;
        return result;
    }

    // A command ends by itself by its own time-out (the longest the suites
    // give the driver is 90 s); past this it hangs.
    static constexpr std::chrono::milliseconds kCommandEndLimit{150000};

private:
    static constexpr std::size_t kTailBytes = 2000;

    static std::string tail(const std::string& text)
    {
        return text.size() > kTailBytes ? "..." + text.substr(text.size() - kTailBytes) : text;
    }
    void collect(int fd, std::string& into)
    {
        char buffer[4096];
        for (;;) {
            const ry::plat::proc::ReadResult got = ry::plat::proc::readSome(fd, -1, buffer, sizeof buffer);
            std::lock_guard<std::mutex> hold(mutex_);
            if (got.outcome != ry::plat::proc::ReadResult::Outcome::Data) {
                if (&into == &outText_)
                    outEnded_ = true;
                changed_.notify_all();
                return;
            }
            into.append(buffer, got.size);
            changed_.notify_all();
        }
    }
    void join()
    {
        if (outReader_.joinable())
            outReader_.join();
        if (errReader_.joinable())
            errReader_.join();
    }

    ry::plat::proc::ChildPipe out_;
    ry::plat::proc::ChildPipe err_;
    ry::plat::proc::ChildProcess child_;
    bool finished_ = false;
    std::thread outReader_;
    std::thread errReader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string outText_;  // guarded by mutex_
    std::string errText_;  // guarded by mutex_
    bool outEnded_ = false;  // guarded by mutex_
};

// One program run to its end.
inline CapturedRun runCaptured(const std::string& program, const std::vector<std::string>& arguments,
                               std::optional<std::vector<std::string>> environment = std::nullopt)
{
    CapturedProcess process(program, arguments, std::move(environment));
    return process.finish();
}

}  // namespace ry::test
