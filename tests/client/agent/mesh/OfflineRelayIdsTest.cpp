#include "client/agent/mesh/OfflineRelayIds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

RyString relayIdText(int n)
{
    return RyString("relay-" + std::to_string(n));
}

}  // namespace

TEST(OfflineRelayIdsTest, WindowOnTheMonotonicClock)
{
    struct Row {
        const char* name;
        std::int64_t at;
        bool duplicate;
    };
    // One id, first handled at 1000: a repeat is caught for 120 s, then the
    // id is handled (and entered) afresh.
    const Row rows[] = {
        {"first", 1000, false},
        {"at 119 s", 1119, true},
        {"at 120 s", 1120, true},
        {"at 121 s", 1121, false},
        {"right after re-entry", 1122, true},
    };
    OfflineRelayIds ids;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ids.seenOrInsert("r-1", row.at), row.duplicate);
    }
    EXPECT_EQ(ids.size(), 1u);
}

TEST(OfflineRelayIdsTest, BoundedWhileStillCatchingRecentDuplicates)
{
    OfflineRelayIds ids;
    for (int i = 0; i < 10000; ++i)
        ASSERT_FALSE(ids.seenOrInsert(relayIdText(i), 50)) << i;
    EXPECT_EQ(ids.size(), kOfflineRelayIdCapacity);
    // Within the window and with the table full: the newest ids are still
    // caught, the oldest went first.
    EXPECT_TRUE(ids.seenOrInsert(relayIdText(9999), 60));
    EXPECT_TRUE(ids.seenOrInsert(relayIdText(10000 - 8192), 60));
    EXPECT_FALSE(ids.contains(relayIdText(10000 - 8193)));
    EXPECT_FALSE(ids.seenOrInsert(relayIdText(0), 60));
    EXPECT_EQ(ids.size(), kOfflineRelayIdCapacity);
    // Everything ages out together once the window has passed.
    ids.prune(50 + kOfflineRelayIdWindowSeconds + 1);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_TRUE(ids.contains(relayIdText(0)));
}
