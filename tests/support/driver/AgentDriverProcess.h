// AgentDriverProcess: one run of the HalvoAgentDriver program as a child of
// the test, with its standard output and error collected by two reader
// threads. The child inherits the test's environment, RY_IPC_DIR included,
// so it finds the agents this program started.
//
// waitForOutput gives a streaming command (wait) time to print; finish waits
// for the end. The driver always ends by its own time limit, so finish
// cannot hang longer than the command's --timeout_ms; the destructor kills a
// child still running.
//
// Threads: the test's own thread; the readers only append under the mutex.
#pragma once

#include "core/platform/proc/ChildPipe.h"
#include "core/platform/proc/ChildSpawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ry::test {

struct DriverResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class AgentDriverProcess {
public:
    AgentDriverProcess(const std::string& driverPath, std::vector<std::string> arguments)
    {
        using namespace ry::plat::proc;
        PipeStep step = PipeStep::None;
        if (makeChildPipe(PipeDirection::FromChild, out_, step) != 0 ||
            makeChildPipe(PipeDirection::FromChild, err_, step) != 0) {
            ADD_FAILURE() << "no pipe for the driver";
            return;
        }
        ChildSpec spec;
        spec.program = driverPath;
        spec.arguments = std::move(arguments);
        spec.stdoutFd = out_.childEnd.get();
        spec.stderrFd = err_.childEnd.get();
        SpawnResult spawned = spawnChild(spec);
        out_.childEnd.reset();
        err_.childEnd.reset();
        if (!spawned.ok()) {
            ADD_FAILURE() << "the driver did not start: " << spawned.errorNumber;
            return;
        }
        child_ = std::move(spawned.child);
        outReader_ = std::thread([this] { collect(out_.parentEnd.get(), outText_); });
        errReader_ = std::thread([this] { collect(err_.parentEnd.get(), errText_); });
    }
    ~AgentDriverProcess()
    {
        if (child_.valid() && !finished_) {
            child_.kill();
            child_.reapBlocking();
        }
        join();
    }
    AgentDriverProcess(const AgentDriverProcess&) = delete;
    AgentDriverProcess& operator=(const AgentDriverProcess&) = delete;

    // True once the standard output holds `text`; false after `limit`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, limit, [&] { return outText_.find(text) != std::string::npos || outEnded_; }) &&
               outText_.find(text) != std::string::npos;
    }

    DriverResult finish()
    {
        DriverResult result;
        if (!child_.valid())
            return result;
        result.exitCode = child_.reapBlocking();
        finished_ = true;
        join();
        std::lock_guard<std::mutex> hold(mutex_);
        result.out = outText_;
        result.err = errText_;
        return result;
    }

private:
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

// One driver command run to its end.
inline DriverResult runAgentDriver(const std::string& driverPath, const std::vector<std::string>& arguments)
{
    AgentDriverProcess process(driverPath, arguments);
    return process.finish();
}

}  // namespace ry::test
