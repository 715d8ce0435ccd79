/*
 * Pins down how sets and waits pair up: sets made before a wait merge into one wake, a wait that
 * ends true uses that wake up, and a wait with no set ends false after its time-out. A time-out of
 * -1 means no limit, so such a wait needs a set from another thread to end.
 */
#include "core/platform/thread/WakeEvent.h"
#include "support/wait/ThreadBlocked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(WakeEventTest, ManySetsGiveOneWake)
{
    ry::plat::WakeEvent event;
    ASSERT_TRUE(event.valid());
    event.set();
    event.set();
    event.set();
    EXPECT_TRUE(event.wait(-1));
    EXPECT_FALSE(event.wait(0)) << "three sets woke the waiter more than once";
}

TEST(WakeEventTest, TimesOutWithoutASet)
{
    ry::plat::WakeEvent event;
    struct Case {
        const char* name;
        std::int64_t us;
    };
    const Case cases[] = {{"zero counts as one microsecond", 0}, {"short time-out", 200}, {"one ms", 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(event.wait(c.us));
    }
}

TEST(WakeEventTest, WaitWithoutTimeOutEndsOnlyOnASetFromAnotherThread)
{
    ry::plat::WakeEvent event;
    std::atomic<bool> woke{false};
    // The waiter stores its id before it waits, so the main thread can check that this very thread
    // is asleep before it reads `woke`.
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
        waiterId = ry::test::currentThreadId();
        EXPECT_TRUE(event.wait(-1));
        woke = true;
    });
    // Nothing can wake the waiter but the set below; the join is the deadline.
    EXPECT_TRUE(ry::test::sleepsInKernel(waiterId, "the waiter blocked in its wait"));
    EXPECT_FALSE(woke.load()) << "the wait ended without a set";
    event.set();
    waiter.join();
    EXPECT_TRUE(woke.load());
}

}  // namespace
