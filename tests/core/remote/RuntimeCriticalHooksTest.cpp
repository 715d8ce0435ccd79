/*
 * Checks that each hold on a NamedMutex, by lock or tryLock, raises the framework lock depth by
 * one until its unlock.
 */
#include "core/platform/ipc/NamedMutex.h"
#include "core/remote/RuntimeCriticalHooks.h"
#include "core/base/FrameworkLockDepth.h"
#include "support/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>

TEST(RuntimeCriticalHooksTest, HoldingANamedMutexCountsAsAFrameworkLock)
{
    ry::ipc::detail::ensureRuntimeCriticalHooks();
    ry::plat::NamedMutex mutex;
    ASSERT_TRUE(mutex.open(ry::test::uniqueIpcName("critical")).created());
    const int before = ry::runtime::frameworkLockDepth();
    ASSERT_TRUE(ry::plat::lockHeld(mutex.lock()));
    EXPECT_EQ(ry::runtime::frameworkLockDepth(), before + 1);
    // The mutex is already held here, so this second hold nests, and two unlocks are needed to
    // return to the starting depth.
    ASSERT_TRUE(ry::plat::lockHeld(mutex.tryLock()));
    EXPECT_EQ(ry::runtime::frameworkLockDepth(), before + 2);
    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.unlock());
    EXPECT_EQ(ry::runtime::frameworkLockDepth(), before);
    mutex.close();
    EXPECT_EQ(ry::runtime::frameworkLockDepth(), before) << "the directory lock's section is balanced";
}
