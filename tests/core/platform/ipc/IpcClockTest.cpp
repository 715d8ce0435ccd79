/*
 * Checks that the IPC tick runs forward on the same scale as the general clock, and that tests can
 * freeze it and let it go again.
 */
#include "core/platform/ipc/IpcClock.h"

#include "core/platform/clock/Clock.h"

#include <gtest/gtest.h>

using namespace ry::plat;

TEST(IpcClockTest, MonotonicTicksWithATestOverride)
{
    const std::uint64_t first = ipcTickMilliseconds();
    EXPECT_LE(first, tickMilliseconds());
    EXPECT_GE(ipcTickMilliseconds(), first);

    TEST_overrideIpcTick(true, 15001);
    EXPECT_EQ(ipcTickMilliseconds(), 15001u);
    // Zero is a valid frozen value, so it must not be taken for "no override".
    TEST_overrideIpcTick(true, 0);
    EXPECT_EQ(ipcTickMilliseconds(), 0u);
    TEST_overrideIpcTick(false);
    EXPECT_GE(ipcTickMilliseconds(), first);
}
