/*
 * Checks that eight overlapping first calls all return, that a later repeat call does too, and
 * that SIGPIPE is ignored afterwards.
 */
#include "core/base/EnsureWinsockStarted.h"

#include "LockTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <latch>
#include <memory>
#include <vector>

TEST(EnsureWinsockStartedTest, ConcurrentFirstCallersAllReturnWithSigpipeIgnored)
{
    constexpr int kCallers = 8;
    std::latch start(kCallers);
    std::vector<std::unique_ptr<locktest::GuardedThread>> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(std::make_unique<locktest::GuardedThread>([&] {
            // Nobody passes until the eighth thread arrives, which makes the first calls overlap.
            start.arrive_and_wait();
            ensureWinsockStarted();
        }));
    }
    for (auto& caller : callers)
        caller->join("a concurrent ensureWinsockStarted call");
    ensureWinsockStarted();

    struct sigaction current {};
    // A null new action only reads the current disposition.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}
