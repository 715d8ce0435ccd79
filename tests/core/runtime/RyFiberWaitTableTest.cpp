#include "core/runtime/RyFiberWaitTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

struct FakeSlot {
    int n = 0;
};

using Table = RyFiberWaitTable<FakeSlot>;

}  // namespace

TEST(RyFiberWaitTableTest, ClaimFindAndDropIdleEntries)
{
    Table table;
    EXPECT_EQ(table.find(7), nullptr);
    EXPECT_EQ(table.atHome(7), nullptr);

    Table::Entry& made = table.claim(7);
    EXPECT_TRUE(made.used);
    EXPECT_EQ(made.id, 7);
    EXPECT_FALSE(made.announced || made.woken);
    EXPECT_EQ(made.parked, nullptr);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(&table.claim(7), table.find(7));  // a second claim finds the first
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.atHome(7), table.find(7));

    // An entry holding anything stays; an idle one goes.
    FakeSlot slot;
    const struct {
        const char* name;
        bool announced;
        bool woken;
        bool parked;
        bool stays;
    } rows[] = {
        {"announced", true, false, false, true},
        {"woken", false, true, false, true},
        {"parked", false, false, true, true},
        {"idle", false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Table::Entry& entry = table.claim(9);
        entry.announced = row.announced;
        entry.woken = row.woken;
        entry.parked = row.parked ? &slot : nullptr;
        table.dropIfIdle(&entry);
        EXPECT_EQ(table.find(9) != nullptr, row.stays);
        if (Table::Entry* left = table.find(9)) {
            *left = Table::Entry{left->id, true};
            table.dropIfIdle(left);
        }
        EXPECT_EQ(table.find(9), nullptr);
    }
    EXPECT_NE(table.find(7), nullptr);
}

// Many ids, dropped in an order that empties places inside probe runs: every
// id still held must stay findable after each removal (a wrong shift would
// cut a run and lose the ids behind the hole).
TEST(RyFiberWaitTableTest, RemovalsKeepEveryOtherIdFindableAcrossGrowth)
{
    Table table;
    FakeSlot slot;
    constexpr int kIds = 300;
    for (int id = 1; id <= kIds; ++id)
        table.claim(id * 64).parked = &slot;  // multiples of 64 crowd few homes
    EXPECT_EQ(table.size(), static_cast<std::size_t>(kIds));
    EXPECT_GE(table.capacity(), 2u * kIds);  // never more than half full

    std::set<int> held;
    for (int id = 1; id <= kIds; ++id)
        held.insert(id * 64);
    for (int step = 0; step < kIds; step += 3) {
        const int id = (step % kIds + 1) * 64;
        Table::Entry* entry = table.find(id);
        ASSERT_NE(entry, nullptr) << id;
        entry->parked = nullptr;
        table.dropIfIdle(entry);
        held.erase(id);
        for (const int other : held)
            ASSERT_NE(table.find(other), nullptr) << "lost " << other << " after dropping " << id;
    }
    EXPECT_EQ(table.size(), held.size());
    EXPECT_EQ(table.idsParking(&slot).size(), held.size());
}

TEST(RyFiberWaitTableTest, IdleEntriesAreDroppedBeforeTheTableGrows)
{
    Table table;
    FakeSlot slot;
    table.claim(1).parked = &slot;
    const std::size_t first = table.capacity();
    // Entries left idle (a wake keeps the entry for the next park) fill the
    // table; the claim that would pass half full drops them instead of
    // growing.
    for (int id = 2; static_cast<std::size_t>(id) <= first / 2; ++id)
        table.claim(id);
    EXPECT_EQ(table.size(), first / 2);
    table.claim(100000);
    EXPECT_EQ(table.capacity(), first);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_NE(table.find(1), nullptr);
    EXPECT_NE(table.find(100000), nullptr);

    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.capacity(), first);
    EXPECT_EQ(table.find(1), nullptr);
}

TEST(RyFiberWaitTableTest, IdsParkingNamesOnlyTheSlotsEntries)
{
    Table table;
    FakeSlot a;
    FakeSlot b;
    table.claim(3).parked = &a;
    table.claim(4).parked = &b;
    table.claim(5).parked = &a;
    table.claim(6).announced = true;
    std::vector<int> ids = table.idsParking(&a);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{3, 5}));
    EXPECT_EQ(table.idsParking(nullptr), (std::vector<int>{6}));
}
