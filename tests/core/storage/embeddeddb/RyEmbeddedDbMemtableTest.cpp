#include "core/storage/embeddeddb/RyEmbeddedDbMemtable.h"
#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace ryEmbeddedDbDetail;

namespace {

using tabletest::bytesOf;

Record_ record(std::uint64_t sequence, const std::string& value)
{
    Record_ r;
    r.sequence = sequence;
    r.value = bytesOf(value);
    return r;
}

}  // namespace

TEST(RyEmbeddedDbMemtableTest, MergeTable)
{
    struct Case {
        std::uint64_t immutableSequence;
        std::uint64_t activeSequence;
        const char* winner;
        std::uint64_t immutableWal;
        std::uint64_t activeWal;
        std::uint64_t mergedWal;
    };
    const Case cases[] = {
        {7, 7, "active", 5, 0, 5},
        {8, 7, "immutable", 5, 3, 3},
        {7, 8, "active", 0, 3, 3},
        {7, 7, "active", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.winner + std::to_string(c.immutableSequence) + "/" + std::to_string(c.activeSequence));
        std::vector<Memtable_> inputs(2);
        Memtable_& immutable = inputs[0];
        Memtable_& active = inputs[1];
        immutable.walId = c.immutableWal;
        active.walId = c.activeWal;
        immutable.blobFileId = 9;
        active.blobFileId = 4;
        immutable.minSequence = c.immutableSequence;
        active.minSequence = c.activeSequence;
        immutable.maxSequence = c.immutableSequence;
        active.maxSequence = c.activeSequence;
        immutable.approximateBytes = 10;
        active.approximateBytes = 5;
        immutable.records[bytesOf("k")] = record(c.immutableSequence, "immutable");
        active.records[bytesOf("k")] = record(c.activeSequence, "active");
        immutable.records[bytesOf("only")] = record(1, "kept");
        immutable.indexes[RyString("i")][bytesOf("ik")] = IndexMark_{false, c.immutableSequence};
        active.indexes[RyString("i")][bytesOf("ik")] = IndexMark_{true, c.activeSequence};
        (void)immutable.sortedKeys();
        (void)immutable.sortedIndexKeys(RyString("i"));
        const Memtable_ before = immutable;

        Memtable_ merged = mergeMemtables(inputs);
        EXPECT_EQ(merged.records.at(bytesOf("k")).value, bytesOf(c.winner));
        EXPECT_EQ(merged.records.at(bytesOf("only")).value, bytesOf("kept"));
        EXPECT_EQ(merged.indexes.at(RyString("i")).at(bytesOf("ik")).deleted, std::string(c.winner) == "active");
        EXPECT_EQ(merged.walId, c.mergedWal);
        EXPECT_EQ(merged.blobFileId, 9u);
        EXPECT_EQ(merged.minSequence, std::min(c.immutableSequence, c.activeSequence));
        EXPECT_EQ(merged.maxSequence, std::max(c.immutableSequence, c.activeSequence));
        EXPECT_EQ(merged.approximateBytes, 15u);
        EXPECT_TRUE(merged.sortedKeysStale);
        EXPECT_TRUE(merged.indexKeysStale.empty());
        EXPECT_EQ(merged.sortedKeys(), (std::vector<RyByteArray>{bytesOf("k"), bytesOf("only")}));
        // The inputs stay as they were.
        EXPECT_EQ(inputs[0].records, before.records);
        EXPECT_EQ(inputs[0].walId, before.walId);
    }
}

TEST(RyEmbeddedDbMemtableTest, SortedKeysFollowByteOrderAndTheStaleFlag)
{
    Memtable_ memtable;
    for (const std::string& key : {std::string("b"), std::string("a\xff", 2), std::string("a"), std::string("\x80", 1)})
        memtable.records[bytesOf(key)] = record(1, "");
    const std::vector<RyByteArray> expected{bytesOf("a"), bytesOf(std::string("a\xff", 2)), bytesOf("b"),
                                            bytesOf(std::string("\x80", 1))};
    EXPECT_EQ(memtable.sortedKeys(), expected);
    // A clear stale flag answers the cached list even after a change.
    memtable.records[bytesOf("0")] = record(1, "");
    EXPECT_EQ(memtable.sortedKeys(), expected);
    memtable.sortedKeysStale = true;
    EXPECT_EQ(memtable.sortedKeys().front(), bytesOf("0"));
}

TEST(RyEmbeddedDbMemtableTest, SortedKeysAgreeWithByteOrderWhereTheFirstSixteenBytesTie)
{
    // Keys that tie in their first 16 bytes, zero bytes that pad like a
    // shorter key, a proper prefix, and bytes above 0x7f in each half.
    const std::string sixteen = "0000000000123456";
    const std::vector<std::string> keys{
        "",
        std::string("\0", 1),
        std::string("a\0", 2),
        "a",
        sixteen,
        sixteen + std::string("\0", 1),
        sixteen + "7",
        sixteen + "\xff",
        sixteen + "7\x01",
        "0000000\xff" "00000000",
        "00000000" "0000000\xff",
        "00000000" "0000000\x01" "zz",
        "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
        "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
    };
    Memtable_ memtable;
    std::vector<RyByteArray> expected;
    for (const std::string& key : keys) {
        memtable.records[bytesOf(key)] = record(1, "");
        memtable.indexes[RyString("by")][bytesOf(key)] = IndexMark_{false, 1};
        expected.push_back(bytesOf(key));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(memtable.sortedKeys(), expected);
    EXPECT_EQ(memtable.sortedIndexKeys(RyString("by")), expected);
}

TEST(RyEmbeddedDbMemtableTest, LargeMemtablesSortByByteOrder)
{
    // Enough keys for the radix sort, each set against std::sort: keys
    // that share most leading bytes (the byte positions where all agree
    // are skipped), keys of every length up to 20 over bytes that order
    // differently signed and unsigned with zero bytes that pad like a
    // shorter key, and keys that tie in their first 16 bytes.
    std::uint64_t state = 20261217;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    const std::string alphabet("\x00\x01" "09\x7f\x80\xfe\xff", 8);
    struct Case {
        const char* name;
        std::function<std::string(std::size_t)> key;
    };
    const std::vector<Case> cases{
        {"decimal", [](std::size_t i) {
             char text[17];
             std::snprintf(text, sizeof text, "%016zu", i * 7919 % 5000);
             return std::string(text, 16);
         }},
        {"any length and byte", [&](std::size_t) {
             std::string key(next() % 21, '\0');
             for (char& c : key)
                 c = alphabet[next() % alphabet.size()];
             return key;
         }},
        {"tied first sixteen bytes", [&](std::size_t i) {
             std::string key = std::string(15, '\x80') + alphabet[i % 2];
             for (std::uint64_t n = next() % 6; n > 0; --n)
                 key += alphabet[next() % alphabet.size()];
             return key;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Memtable_ memtable;
        std::vector<RyByteArray> expected;
        for (std::size_t i = 0; i < 5000; ++i) {
            const RyByteArray key = bytesOf(c.key(i));
            if (memtable.records.contains(key))
                continue;
            memtable.records[key] = record(1, "");
            memtable.indexes[RyString("by")][key] = IndexMark_{false, 1};
            expected.push_back(key);
        }
        ASSERT_GE(expected.size(), kRadixSortSlots);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(memtable.sortedKeys(), expected);
        EXPECT_EQ(memtable.sortedIndexKeys(RyString("by")), expected);
    }
}

TEST(RyEmbeddedDbMemtableTest, IndexListsOfUnknownNamesCreateNothingAndHeldListsSurviveGrowth)
{
    Memtable_ memtable;
    EXPECT_TRUE(memtable.sortedIndexKeys(RyString("missing")).empty());
    EXPECT_TRUE(memtable.indexes.empty());
    EXPECT_TRUE(memtable.indexKeysStale.empty());

    memtable.indexes[RyString("held")][bytesOf("y")] = IndexMark_{};
    memtable.indexes[RyString("held")][bytesOf("x")] = IndexMark_{};
    const std::vector<RyByteArray>& held = memtable.sortedIndexKeys(RyString("held"));
    for (int i = 0; i < 10000; ++i) {
        const RyString name = RyString("index") + RyString::number(i);
        memtable.indexes[name][bytesOf(std::to_string(i))] = IndexMark_{};
        ASSERT_EQ(memtable.sortedIndexKeys(name).size(), 1u);
    }
    EXPECT_EQ(held, (std::vector<RyByteArray>{bytesOf("x"), bytesOf("y")}));
    EXPECT_EQ(memtable.indexNames().size(), 10001u);
    // Stale again after a change: the list is rebuilt.
    memtable.indexes[RyString("held")][bytesOf("a")] = IndexMark_{};
    memtable.indexKeysStale[RyString("held")] = true;
    EXPECT_EQ(memtable.sortedIndexKeys(RyString("held")).front(), bytesOf("a"));
}

TEST(RyEmbeddedDbMemtableTest, MovingLeavesADefaultMemtable)
{
    Memtable_ source;
    source.walId = 3;
    source.blobFileId = 4;
    source.minSequence = 5;
    source.maxSequence = 6;
    source.approximateBytes = 7;
    source.records[bytesOf("k")] = record(5, "v");
    source.indexes[RyString("i")][bytesOf("ik")] = IndexMark_{};
    (void)source.sortedKeys();
    (void)source.sortedIndexKeys(RyString("i"));

    Memtable_ moved(std::move(source));
    Memtable_ assigned;
    assigned.records[bytesOf("old")] = record(1, "");
    assigned = std::move(moved);
    for (Memtable_* left : {&source, &moved}) {
        EXPECT_EQ(left->walId + left->blobFileId + left->minSequence + left->maxSequence + left->approximateBytes, 0u);
        EXPECT_TRUE(left->records.empty());
        EXPECT_TRUE(left->indexes.empty());
        EXPECT_TRUE(left->indexKeysStale.empty());
        EXPECT_TRUE(left->sortedKeysStale);
        EXPECT_TRUE(left->sortedKeys().empty());
    }
    EXPECT_EQ(assigned.walId, 3u);
    EXPECT_EQ(assigned.records.size(), 1u);
    EXPECT_FALSE(assigned.records.contains(bytesOf("old")));
    EXPECT_FALSE(assigned.sortedKeysStale);
    EXPECT_EQ(assigned.sortedKeys(), std::vector<RyByteArray>{bytesOf("k")});
    EXPECT_EQ(assigned.sortedIndexKeys(RyString("i")), std::vector<RyByteArray>{bytesOf("ik")});
}
