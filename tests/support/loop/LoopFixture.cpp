/*
 * Runs a test body as a work item of a new application on the calling thread, while a guard thread
 * enforces the time limit. The calling thread, the guard and each copy of `done` share one
 * RunState, whose mutex decides who may still touch the application. The order matters: post the
 * body, start the guard, run the loop, clear the shared pointer, join the guard, and only then
 * delete the application.
 */
#include "support/loop/LoopFixture.h"

#include "core/runtime/RyCoreApplication.h"
#include "support/wait/TestDeadline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ry::test {

namespace {

constexpr std::chrono::seconds kGrace(3);

// Held by shared_ptr, so a copy of `done` called after runInLoopAsync has returned still finds a
// live mutex and a null application.
struct RunState {
    std::mutex mutex;
    std::condition_variable changed;
    RyCoreApplication* application = nullptr;  // null once destroyed
    bool bodyDone = false;
    bool execReturned = false;
};

std::string currentTestName()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : std::string("?");
}

}  // namespace

RyFiberPool::Config smallLoopPool()
{
    return RyFiberPool::Config{8, 8, 4, 256 * 1024};
}

void runInLoopAsync(const std::function<void(std::function<void()> done)>& body, std::chrono::milliseconds limit,
                    RyFiberPool::Config pool)
{
    // Scaled first, so both the wait and the failure messages use the stretched limit.
    limit = scaledLimit(limit);
    if (RyCoreApplication::instance() != nullptr) {
        ADD_FAILURE() << "runInLoop needs a thread without an application";
        return;
    }
    auto state = std::make_shared<RunState>();
    auto* application = new RyCoreApplication();
    application->fiberPool().setConfig(pool);
    state->application = application;

    std::function<void()> done = [state] {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->bodyDone = true;
        // quit() runs under the mutex: the calling thread needs it to clear the pointer before
        // deleting, so the application cannot vanish in between. Repeated calls are harmless.
        if (state->application != nullptr) {
            state->application->quit();
        }
        state->changed.notify_all();
    };
    const bool posted = application->tryPostOnLane(
        [body, done] {
            try {
                body(done);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "exception escaped the loop body: " << error.what();
                // Ends the loop now instead of leaving it to run into the limit.
                done();
            } catch (...) {
                ADD_FAILURE() << "unknown exception escaped the loop body";
                done();
            }
        },
        2, false);
    if (!posted) {
        ADD_FAILURE() << "the loop refused the test body";
        delete application;
        return;
    }

    const std::string testName = currentTestName();
    std::thread guard([state, limit, testName] {
        std::unique_lock<std::mutex> hold(state->mutex);
        if (state->changed.wait_for(hold, limit, [&] { return state->bodyDone || state->execReturned; })) {
            return;
        }
        ADD_FAILURE() << "the loop body never finished within the " << limit.count() << " ms limit";
        if (state->application != nullptr) {
            state->application->quit();
        }
        // Waiting releases the mutex, which the calling thread needs to report that exec()
        // returned.
        if (!state->changed.wait_for(hold, kGrace, [&] { return state->execReturned; })) {
            std::fprintf(stderr, "%s: the loop is stuck inside a work item past its %lld ms limit; aborting\n",
                         testName.c_str(), static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
        }
    });

    (void)application->exec();
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->execReturned = true;
        state->application = nullptr;
        state->changed.notify_all();
    }
    guard.join();
    delete application;
}

void runInLoop(const std::function<void()>& body, std::chrono::milliseconds limit, RyFiberPool::Config pool)
{
    runInLoopAsync(
        [body](std::function<void()> done) {
            // If this throws, the wrapper in runInLoopAsync calls `done` instead.
            body();
            done();
        },
        limit, pool);
}

}  // namespace ry::test
