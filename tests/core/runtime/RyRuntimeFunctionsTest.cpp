#include "core/runtime/RyRuntimeFunctions.h"

#include "core/platform/fiber/Fiber.h"
#include "core/runtime/RyCoreApplication.h"

#include <gtest/gtest.h>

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

}  // namespace
