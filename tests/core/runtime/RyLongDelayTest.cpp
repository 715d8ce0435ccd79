/*
 * Runs RyLongDelay::singleShot on a real loop, with the step cut to a few milliseconds so that a
 * short delay already spans several steps. Each case arms its delays inside runInLoopAsync and
 * ends the loop through done, then checks what the callbacks recorded. The step is shared static
 * state, so the fixture resets it after every case.
 */
#include "core/runtime/RyLongDelay.h"

#include "core/object/RyObject.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyTimer.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

std::int64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Restores the real step whatever the case did.
class RyLongDelayTest : public ::testing::Test {
protected:
    void TearDown() override { RyLongDelay::TEST_setMaxStepMs(0); }
};

}  // namespace

TEST_F(RyLongDelayTest, ADelayOfSeveralStepsFiresOnceAndNeverEarly)
{
    // At 50 ms a step, 420 ms takes at least nine steps.
    RyLongDelay::TEST_setMaxStepMs(50);
    int calls = 0;
    std::int64_t armedNs = 0;
    std::int64_t firedNs = 0;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        // Read before arming, so the measured span covers the whole delay and a correct timer
        // cannot look early.
        armedNs = monotonicNs();
        RyLongDelay::singleShot(420, [&, done] {
            ++calls;
            firedNs = monotonicNs();
            // A second call would come within a step; a later timer proves
            // none did before the case ends.
            RyTimer::singleShot(120, done);
        });
    });
    EXPECT_EQ(calls, 1);
    EXPECT_GE(firedNs - armedNs, 420LL * 1000000) << "fired before its deadline";
}

TEST_F(RyLongDelayTest, ZeroAndNegativeRunOnTheNextPass)
{
    int calls = 0;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        RyLongDelay::singleShot(0, [&] { ++calls; });
        // Only this second callback ends the loop, so a count of 2 also needs the zero delay to
        // have run by then.
        RyLongDelay::singleShot(-5, [&, done] {
            ++calls;
            done();
        });
        EXPECT_EQ(calls, 0) << "ran before the loop took it";
    });
    EXPECT_EQ(calls, 2);
}

TEST_F(RyLongDelayTest, AGuardedCallableOfAGoneObjectDoesNothing)
{
    RyLongDelay::TEST_setMaxStepMs(20);
    bool called = false;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        auto* target = new RyObject;
        RyLongDelay::singleShot(70, makeGuardedCallback(RyPointer<RyObject>(target),
                                                        std::function<void()>([&] { called = true; })));
        // Deleted while the delay is still pending, so the guard must notice it when the callback
        // fires.
        delete target;
        // Armed after the first, so it comes after it.
        RyLongDelay::singleShot(90, done);
    });
    EXPECT_FALSE(called);
}
