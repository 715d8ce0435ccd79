/*
 * Tests sleeping on and waking a word in shared memory, first between two processes and then
 * within one. The parent changes the word before it wakes, so a waiter that arrives late sees the
 * new value instead of sleeping through it.
 */
#include "core/platform/ipc/AddressWake.h"
#include "core/platform/ipc/NamedMapping.h"
#include "support/ipc/IpcTestSupport.h"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>

using namespace ry::plat;
using ry::test::ForkedChild;
using ry::test::uniqueIpcName;

TEST(AddressWakeTest, WakesAWaiterInAnotherProcess)
{
    const std::string name = uniqueIpcName("wake");
    NamedMapping mapping;
    ASSERT_TRUE(mapping.open(name, 4096).created());
    auto* sequence = static_cast<std::uint64_t*>(mapping.view()) + 2;  // offset 16, as in a slot
    std::atomic_ref<std::uint64_t> seq(*sequence);
    // Stored before the fork, so the child's loop starts from 1.
    seq.store(1);

    ForkedChild waiter([&](ForkedChild::Link& link) {
        link.writeLine("WAITING");
        // Sleeps on the low half while it still reads 1; a wake that came first
        // shows as a changed word.
        while (seq.load() == 1) {
            if (!waitOnAddress(sequence, 1, 30000))
                return 1;
        }
        return seq.load() == 2 ? 0 : 2;
    });
    ASSERT_EQ(waiter.readLine("start waiting"), "WAITING");
    seq.fetch_add(1);
    // Zero is accepted: the child announces itself before it sleeps, so the wake may find no
    // waiter yet.
    EXPECT_GE(wakeAddressAll(sequence), 0);
    EXPECT_EQ(waiter.wait(), 0);
}

TEST(AddressWakeTest, NoWaiterAndChangedWord)
{
    alignas(8) std::uint64_t word = 5;
    EXPECT_EQ(wakeAddressAll(&word), 0);
    EXPECT_TRUE(waitOnAddress(&word, 4, 30000)) << "a word that already differs returns at once";
    // The word still matches and nobody wakes it, so the wait runs out and reports false.
    EXPECT_FALSE(waitOnAddress(&word, 5, 1));
}
