/*
 * Walks one 64 MiB budget through the life of several requests. A head reserves room under its
 * connection's name, a Held takes that room over and gives it back at the end of its scope, and an
 * unused reservation lapses with time. The steps build on each other, so their order matters.
 */
#include "client/mcp_bridge/McpBridgeByteBudget.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

TEST(McpBridgeByteBudgetTest, HeadsReserveHandlersHoldAndTheLimitRefusesTheRest)
{
    McpBridgeByteBudget budget(64 * kMiB);
    std::int64_t now = 1000;
    // The budget reads this variable as its time, so the test can move it on without waiting.
    budget.TEST_setClock([&now] { return now; });
    struct Step {
        const char* name;
        const char* connection;
        std::uint64_t bytes;
        bool reserved;
        std::uint64_t inUse;
    };
    const Step steps[] = {
        {"one alone may take the whole budget", "a", 64 * kMiB, true, 64 * kMiB},
        {"another large one does not fit", "b", 16 * kMiB, false, 64 * kMiB},
        {"a small one always does", "c", 64 * 1024, true, 64 * kMiB + 64 * 1024},
        {"a second head on a connection replaces its reservation", "a", 16 * kMiB, true, 16 * kMiB + 64 * 1024},
        {"now the other fits", "b", 16 * kMiB, true, 32 * kMiB + 64 * 1024},
        {"a head without a body reserves nothing", "d", 0, true, 32 * kMiB + 64 * 1024},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(budget.reserve(step.connection, step.bytes, 30000), step.reserved);
        EXPECT_EQ(budget.inUse(), step.inUse);
    }
    {
        // The handler holds the body its head reserved: the reservation's
        // room is its own.
        McpBridgeByteBudget::Held held(budget);
        // Naming the connection turns its 16 MiB reservation into held bytes, so the total stays
        // the same instead of growing by another 16 MiB.
        EXPECT_TRUE(held.take(16 * kMiB, "a"));
        EXPECT_EQ(budget.inUse(), 32 * kMiB + 64 * 1024);
        EXPECT_EQ(budget.room(), 32 * kMiB - 64 * 1024);
        McpBridgeByteBudget::Held reply(budget);
        // Room is 32 MiB less 64 KiB, so this misses by 64 KiB.
        EXPECT_FALSE(reply.take(32 * kMiB)) << "no room for a body this large";
        reply.takeAlways(32 * kMiB);
        EXPECT_EQ(budget.room(), 0u) << "a reply in memory counts past the limit";
        EXPECT_FALSE(budget.reserve("f", kMiB, 30000)) << "and later bodies wait for it";
    }
    EXPECT_EQ(budget.inUse(), 16 * kMiB + 64 * 1024) << "held bytes come back when the request ends";
    EXPECT_TRUE(budget.reserve("f", kMiB, 30000));
    EXPECT_TRUE(budget.reserve("f", 0, 30000));

    // A client gone mid-body: its reservation lapses.
    now += 30000;
    // The reservations of b and c were made for 30000, and exactly that much time has passed.
    EXPECT_TRUE(budget.reserve("e", 0, 30000));
    EXPECT_EQ(budget.inUse(), 0u);
}
