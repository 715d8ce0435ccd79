/*
 * Exercises wakeReaders on both of its routes. With the address wake reported as unavailable it
 * releases a named semaphore by the waiter count; otherwise it wakes a thread blocked on the
 * sequence word and leaves the semaphore at 0. Both tests open a mapping under a unique name and
 * set the waiter count by hand. The first test has to switch the address wake back on at its end,
 * because the second asserts that it resolves.
 */
#include "core/platform/ipc/AddressWake.h"
#include "core/platform/ipc/NamedSemaphore.h"
#include "core/remote/ShmMapping.h"
#include "core/remote/ShmWake.h"
#include "core/remote/TypeIdentity.h"
#include "support/ipc/IpcTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace ry::ipc;
using ry::test::uniqueIpcName;

TEST(ShmWakeTest, SemaphoreBranchReleasesByTheWaiters)
{
    detail::TEST_setWakeByAddressUnavailable(true);
    EXPECT_EQ(detail::resolveWakeByAddressAll(), nullptr);
    struct Case {
        const char* label;
        std::int32_t waiters;
        int released;
    };
    const Case cases[] = {
        {"two waiters", 2, 2},
        {"no waiter", 0, 0},
        {"a negative count", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RyString name(uniqueIpcName("ry_sig_wake"));
        auto slot = ShmMapping<4096>::open(name, detail::type_id<std::uint64_t>());
        ry::plat::NamedSemaphore sem;
        ASSERT_TRUE(sem.open(name.toStdString() + "_sem", 0, 0x7FFFFFFF).created());
        slot->layout()->waiters = c.waiters;
        detail::wakeReaders(&slot->layout()->sequence, &slot->layout()->waiters, &sem);
        EXPECT_EQ(sem.value(), c.released);
    }
    detail::TEST_setWakeByAddressUnavailable(false);
}

TEST(ShmWakeTest, AddressWakeReachesAWaiterAndLeavesTheSemaphore)
{
    ASSERT_NE(detail::resolveWakeByAddressAll(), nullptr);
    const RyString name(uniqueIpcName("ry_sig_wake_addr"));
    auto slot = ShmMapping<4096>::open(name, detail::type_id<std::uint64_t>());
    ry::plat::NamedSemaphore sem;
    ASSERT_TRUE(sem.open(name.toStdString() + "_sem", 0, 0x7FFFFFFF).created());
    std::uint64_t& sequence = slot->layout()->sequence;
    slot->layout()->waiters = 2;

    std::atomic<bool> sawTwo{false};
    std::thread reader([&] {
        // The value is checked before waiting, so an increment that lands first ends the loop
        // without a wait. A failed wait returns with sawTwo still false, which fails the test
        // instead of hanging it.
        while (detail::sharedU64(sequence).load() == 1) {
            if (!ry::plat::waitOnAddress(&sequence, 1, 30000))
                return;
        }
        sawTwo = detail::sharedU64(sequence).load() == 2;
    });
    // The increment has to come before the wake: a reader woken earlier would still see 1 and wait
    // again.
    detail::sharedU64(sequence).fetch_add(1);
    detail::wakeReaders(&sequence, &slot->layout()->waiters, &sem);
    reader.join();
    EXPECT_TRUE(sawTwo);
    EXPECT_EQ(sem.value(), 0) << "the address wake replaces the semaphore";
    detail::wakeAddressWaiters(&sequence);  // nobody waits: harmless
}
