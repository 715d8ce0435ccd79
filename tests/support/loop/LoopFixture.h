// Runs test bodies on a pooled fiber of a fresh event loop.
//
// runInLoop(body) makes a new RyCoreApplication for the calling thread (which
// must have none), posts `body` as a lane-2 work item so it runs on a pooled
// fiber and may park, runs the loop until the body returns, then quits and
// destroys the application. runInLoopAsync(body) passes `done`, callable from
// any thread, and the loop runs until it is called.
//
// Failures: an exception escaping the body fails the test with its text; a
// failed ASSERT_* just ends the body. At `limit` (as it holds in the normal
// build; scaledLimit() stretches it for this one) a guard thread fails the test
// naming the limit and quits the loop; when the loop is still stuck after a
// short grace period (inside a work item) it prints the test name and aborts
// the process, which ends this one test (each test is its own ctest entry).
#pragma once

#include "core/runtime/RyFiberPool.h"

#include <chrono>
#include <functional>

namespace ry::test {

// A small pool, set before warm-up: later tests may saturate it on purpose.
RyFiberPool::Config smallLoopPool();

void runInLoop(const std::function<void()>& body,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
               RyFiberPool::Config pool = smallLoopPool());

void runInLoopAsync(const std::function<void(std::function<void()> done)>& body,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                    RyFiberPool::Config pool = smallLoopPool());

}  // namespace ry::test
