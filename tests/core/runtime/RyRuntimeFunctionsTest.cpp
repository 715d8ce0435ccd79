#include "core/runtime/RyRuntimeFunctions.h"

#include "core/platform/fiber/Fiber.h"
#include "core/platform/clock/Clock.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(RyRuntimeFunctionsTest, ThreadIdHashIsPublishedFnv1aOverFourBytes)
{
    struct Case {
        const char* name;
        std::uint32_t id;
        std::uint64_t hash;
    };
    // FNV-1a 64 (published basis and prime) of the four bytes, lowest first.
    const Case cases[] = {
        {"zero", 0, 0x4d25767f9dce13f5ULL},
        {"one", 1, 0xad2aca7747985764ULL},
        {"byte order", 0x12345678, 0xcccfd053e47c3365ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(threadIdHashOf(c.id), c.hash);
    }
    EXPECT_EQ(coreApplicationTlsIndex(), 0);
}

TEST(RyRuntimeFunctionsTest, DeadlinesAndUnits)
{
    EXPECT_EQ(deadlineRemainingMs(RyDeadline::never()), 0xFFFFFFFFu);
    EXPECT_EQ(deadlineRemainingMs(RyDeadline::inMilliseconds(-5)), 0u);
    EXPECT_LE(deadlineRemainingMs(RyDeadline::inMilliseconds(60000)), 60000u);
    EXPECT_EQ(deadlineRemainingMs(RyDeadline::inMilliseconds(std::int64_t{1} << 40)), 0x7FFFFFFFu);
    EXPECT_EQ(msToUs(3), 3000);
    EXPECT_EQ(usToMs(1999), 1);
    EXPECT_EQ(usToMs(-1999), -1);
}

TEST(RyRuntimeFunctionsTest, LeaveLoopQuitsTheRunningThreadsApplication)
{
    std::thread loopThread([] {
        RyCoreApplication app;
        EXPECT_EQ(currentFiber(), ry::plat::threadMainFiber());
        app.postEvent(leaveLoopCallable());
        EXPECT_EQ(app.exec(), 0);  // returns only because the callable quit it
        EXPECT_FALSE(app.isRunning());
    });
    loopThread.join();
}

TEST(RyRuntimeFunctionsTest, CooperativeSleepLetsTheLoopRunMeanwhile)
{
    // On a pooled fiber the sleep parks it: work posted before the sleep
    // runs during it, and the sleep still lasts its full time.
    ry::test::runInLoop([] {
        std::atomic<bool> ranMeanwhile{false};
        RyCoreApplication::instance()->postEvent([&] { ranMeanwhile = true; });
        const std::int64_t startNs = ry::plat::steadyNanoseconds();
        cooperativeSleep(30);
        EXPECT_GE(ry::plat::steadyNanoseconds() - startNs, 30 * 1000000LL);
        EXPECT_TRUE(ranMeanwhile.load());
        // Zero and negative sleeps park on a timer due at once and come back
        // (a 0 ms wait with no timer would never end).
        cooperativeSleep(0);
        cooperativeSleep(-5);
    });
    // Outside a pooled fiber (no application here) it is a plain sleep.
    const std::int64_t startNs = ry::plat::steadyNanoseconds();
    cooperativeSleep(5);
    EXPECT_GE(ry::plat::steadyNanoseconds() - startNs, 5 * 1000000LL);
}

}  // namespace
