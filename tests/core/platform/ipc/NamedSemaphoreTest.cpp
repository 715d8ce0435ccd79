/*
 * Checks the counting of a named semaphore, first in one process over a table of limits, then
 * between a creator and a forked child. The table opens a new semaphore for each row and compares
 * what release() reports with the value left behind. The shared case lets the child use up the
 * parent's releases and reads the result back in the parent.
 */
#include "core/platform/ipc/NamedSemaphore.h"
#include "support/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>

using namespace ry::plat;
using ry::test::runInChild;
using ry::test::uniqueIpcName;

TEST(NamedSemaphoreTest, ReleaseByCountUpToTheMaximum)
{
    struct Case {
        const char* label;
        std::uint32_t initial;
        std::uint32_t maximum;
        std::uint32_t release;
        std::uint32_t released;
        int value;
    };
    // In "stops at the maximum", 1 of 3 is taken up, so releasing 5 adds only 2 and leaves 3.
    const Case cases[] = {
        {"release two", 0, 0x7FFFFFFF, 2, 2, 2},
        {"release none", 0, 0x7FFFFFFF, 0, 0, 0},
        {"stops at the maximum", 1, 3, 5, 2, 3},
        {"initial clamped to the maximum", 9, 4, 1, 0, 4},
        {"maximum clamped to 0x7FFFFFFF", 0x7FFFFFFE, 0xFFFFFFFF, 3, 1, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NamedSemaphore sem;
        ASSERT_TRUE(sem.open(uniqueIpcName("sem"), c.initial, c.maximum).created());
        EXPECT_EQ(sem.release(c.release), c.released);
        EXPECT_EQ(sem.value(), c.value);
    }
}

TEST(NamedSemaphoreTest, SharedAcrossProcesses)
{
    const std::string name = uniqueIpcName("sem_shared");
    NamedSemaphore sem;
    ASSERT_TRUE(sem.open(name, 0, 0x7FFFFFFF).created());
    EXPECT_EQ(sem.release(2), 2u);
    const int rc = runInChild([&] {
        NamedSemaphore other;
        // The creator's count holds; the opener's initial count is ignored.
        if (!other.open(name, 50, 100).existed() || other.value() != 2)
            return 1;
        // The two released counts satisfy the first two acquires; the third must fail at once.
        return other.tryAcquire() && other.acquireWithin(30000) && !other.tryAcquire() ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sem.value(), 0);
    EXPECT_FALSE(sem.tryAcquire());
    EXPECT_FALSE(sem.acquireWithin(1));
}
