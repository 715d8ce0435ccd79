/*
 * Fills memtables by hand and checks merging, the cached sorted key lists, moves and prefix
 * visits. Expected results come from a simpler route, either std::sort or a walk over every entry.
 * Sorted lists are rebuilt only when their stale flag says so, and code that writes straight into
 * the maps has to set that flag to see its change in an existing list. Prefix visits keep an order
 * of their own, fed through keyAdded and indexKeyAdded, and must also find keys that were put in
 * without them.
 */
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

// The remaining fields keep their defaults, since these tests look only at sequence and value.
Record_ record(std::uint64_t sequence, const std::string& value)
{
    Record_ r;
    r.sequence = sequence;
    r.value = bytesOf(value);
    return r;
}

}  // namespace

// Merges an older and a newer memtable that share the record "k" and the index key "ik". The
// higher sequence wins whatever the input order, and a tie goes to the later input: 7 against 7
// picks the active one, 8 against 7 the immutable one.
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
    // The merged log id is the smallest that is not zero: 5 and 0 give 5, 5 and 3 give 3, 0 and 3
    // give 3. Zero remains only when both are zero.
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
        // The two marks differ in their deleted flag, so the flag in the merged mark tells which
        // input won.
        immutable.indexes[RyString("i")][bytesOf("ik")] = IndexMark_{false, c.immutableSequence};
        active.indexes[RyString("i")][bytesOf("ik")] = IndexMark_{true, c.activeSequence};
        (void)immutable.sortedKeys();
        (void)immutable.sortedIndexKeys(RyString("i"));
        // Taken after the sorted lists were built, so the merge meets an input with cached lists
        // and clear flags that must not carry over to the result.
        const Memtable_ before = immutable;

        Memtable_ merged = mergeMemtables(inputs);
        EXPECT_EQ(merged.records.at(bytesOf("k")).value, bytesOf(c.winner));
        EXPECT_EQ(merged.records.at(bytesOf("only")).value, bytesOf("kept"));
        EXPECT_EQ(merged.indexes.at(RyString("i")).at(bytesOf("ik")).deleted, std::string(c.winner) == "active");
        EXPECT_EQ(merged.walId, c.mergedWal);
        EXPECT_EQ(merged.blobFileId, 9u);
        EXPECT_EQ(merged.minSequence, std::min(c.immutableSequence, c.activeSequence));
        EXPECT_EQ(merged.maxSequence, std::max(c.immutableSequence, c.activeSequence));
        // A plain sum, 10 and 5, although one of the two "k" records was dropped; the size is an
        // estimate and is not corrected for replaced keys.
        EXPECT_EQ(merged.approximateBytes, 15u);
        // The merged memtable starts without sorted lists: the key list is marked stale and the
        // index flags are empty, so the first request builds them from the merged maps.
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
    // The lengths are given for the keys with high bytes. Bytes compare as unsigned, so 0x80 sorts
    // after "b" (0x62); a signed comparison would put it first.
    for (const std::string& key : {std::string("b"), std::string("a\xff", 2), std::string("a"), std::string("\x80", 1)})
        memtable.records[bytesOf(key)] = record(1, "");
    const std::vector<RyByteArray> expected{bytesOf("a"), bytesOf(std::string("a\xff", 2)), bytesOf("b"),
                                            bytesOf(std::string("\x80", 1))};
    EXPECT_EQ(memtable.sortedKeys(), expected);
    // A clear stale flag answers the cached list even after a change.
    memtable.records[bytesOf("0")] = record(1, "");
    EXPECT_EQ(memtable.sortedKeys(), expected);
    // Writing into the map does not touch the flag. Once it is set, the next request sorts again,
    // and "0" (0x30) comes before "a" (0x61).
    memtable.sortedKeysStale = true;
    EXPECT_EQ(memtable.sortedKeys().front(), bytesOf("0"));
}

TEST(RyEmbeddedDbMemtableTest, SortedKeysAgreeWithByteOrderWhereTheFirstSixteenBytesTie)
{
    // Keys that tie in their first 16 bytes, zero bytes that pad like a
    // shorter key, a proper prefix, and bytes above 0x7f in each half.
    const std::string sixteen = "0000000000123456";
    // Explicit lengths keep the zero bytes that a plain literal would cut off. The split literals
    // end a hex escape before digits that would otherwise be read as part of it. The two keys with
    // 0xff among zeros place it at byte 8 and at byte 16, the last byte of each half.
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
    // The byte arrays' own comparison is the reference. A key of sixteen bytes and the same key
    // with a zero byte added look equal once padded, so the sort has to fall back on the rest and
    // the length, shorter first.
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
    // A fixed seed gives the same keys on every run. The low bits of such a generator repeat after
    // short periods, so the shift drops them and keeps the upper 31 bits.
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    // The length 8 is needed because the first byte is zero and would end the literal.
    const std::string alphabet("\x00\x01" "09\x7f\x80\xfe\xff", 8);
    struct Case {
        const char* name;
        std::function<std::string(std::size_t)> key;
    };
    const std::vector<Case> cases{
        {"decimal", [](std::size_t i) {
             char text[17];
             // 7919 shares no factor with 5000, so the 5000 values are all different and come in
             // scrambled order: 0, 2919, 838 and so on. Each has at most four digits, so the first
             // twelve characters are zeros in every key.
             std::snprintf(text, sizeof text, "%016zu", i * 7919 % 5000);
             return std::string(text, 16);
         }},
        {"any length and byte", [&](std::size_t) {
             // Lengths run from 0 to 20, so the empty key can occur as well as keys longer than
             // sixteen bytes.
             std::string key(next() % 21, '\0');
             for (char& c : key)
                 c = alphabet[next() % alphabet.size()];
             return key;
         }},
        {"tied first sixteen bytes", [&](std::size_t i) {
             // Byte sixteen is 0x00 or 0x01, which leaves two large groups tied on their first
             // sixteen bytes. The zero to five bytes added next, or the length alone, must decide
             // within a group.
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
            // The random cases repeat keys. Skipping them keeps the expected list free of
            // duplicates, as the map is.
            if (memtable.records.contains(key))
                continue;
            memtable.records[key] = record(1, "");
            memtable.indexes[RyString("by")][key] = IndexMark_{false, 1};
            expected.push_back(key);
        }
        // Without this many different keys the case would not reach the radix sort and would prove
        // nothing about it.
        ASSERT_GE(expected.size(), kRadixSortSlots);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(memtable.sortedKeys(), expected);
        EXPECT_EQ(memtable.sortedIndexKeys(RyString("by")), expected);
    }
}

TEST(RyEmbeddedDbMemtableTest, IndexListsOfUnknownNamesCreateNothingAndHeldListsSurviveGrowth)
{
    Memtable_ memtable;
    // Asking for an unknown index answers an empty list and must not add an entry to either map,
    // as a lookup with operator[] would.
    EXPECT_TRUE(memtable.sortedIndexKeys(RyString("missing")).empty());
    EXPECT_TRUE(memtable.indexes.empty());
    EXPECT_TRUE(memtable.indexKeysStale.empty());

    memtable.indexes[RyString("held")][bytesOf("y")] = IndexMark_{};
    memtable.indexes[RyString("held")][bytesOf("x")] = IndexMark_{};
    // Held as a reference on purpose: the list must stay at its address while 10000 further
    // indexes are added and sorted.
    const std::vector<RyByteArray>& held = memtable.sortedIndexKeys(RyString("held"));
    for (int i = 0; i < 10000; ++i) {
        const RyString name = RyString("index") + RyString::number(i);
        memtable.indexes[name][bytesOf(std::to_string(i))] = IndexMark_{};
        ASSERT_EQ(memtable.sortedIndexKeys(name).size(), 1u);
    }
    // Read through the old reference; storage that moved its lists while growing would leave it
    // dangling.
    EXPECT_EQ(held, (std::vector<RyByteArray>{bytesOf("x"), bytesOf("y")}));
    // The 10000 numbered names and "held"; the earlier request for "missing" added none.
    EXPECT_EQ(memtable.indexNames().size(), 10001u);
    // Stale again after a change: the list is rebuilt.
    memtable.indexes[RyString("held")][bytesOf("a")] = IndexMark_{};
    // The flag is kept per index name, so the other lists stay cached.
    memtable.indexKeysStale[RyString("held")] = true;
    EXPECT_EQ(memtable.sortedIndexKeys(RyString("held")).front(), bytesOf("a"));
}

// The source is moved by construction and then by assignment, and both emptied objects must be
// usable as new memtables. The sorted lists are built beforehand, so that there are cached lists
// and clear flags to hand over.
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
    // Gives the target old content, which the assignment has to replace and not merge.
    assigned.records[bytesOf("old")] = record(1, "");
    assigned = std::move(moved);
    for (Memtable_* left : {&source, &moved}) {
        EXPECT_EQ(left->walId + left->blobFileId + left->minSequence + left->maxSequence + left->approximateBytes, 0u);
        EXPECT_TRUE(left->records.empty());
        EXPECT_TRUE(left->indexes.empty());
        EXPECT_TRUE(left->indexKeysStale.empty());
        // The flag must return to stale. Left clear, it would vouch for a list that belongs to the
        // records moved away.
        EXPECT_TRUE(left->sortedKeysStale);
        EXPECT_TRUE(left->sortedKeys().empty());
    }
    EXPECT_EQ(assigned.walId, 3u);
    EXPECT_EQ(assigned.records.size(), 1u);
    EXPECT_FALSE(assigned.records.contains(bytesOf("old")));
    // The clear flag travels together with the cached list, so the target can answer without
    // sorting again.
    EXPECT_FALSE(assigned.sortedKeysStale);
    EXPECT_EQ(assigned.sortedKeys(), std::vector<RyByteArray>{bytesOf("k")});
    EXPECT_EQ(assigned.sortedIndexKeys(RyString("i")), std::vector<RyByteArray>{bytesOf("ik")});
}

namespace {

// The keys visitPrefix answers, sorted, beside the keys of `memtable` that
// start with `prefix` found by walking every record.
std::pair<std::vector<std::string>, std::vector<std::string>> prefixKeys(Memtable_& memtable, const std::string& prefix)
{
    std::vector<std::string> visited;
    // The visit promises no order here, hence the sorting on both sides. Collecting into a vector
    // and not a set makes a key visited twice show up as a difference.
    memtable.visitPrefix(bytesOf(prefix), [&](const Memtable_::RecordNode& node) {
        visited.emplace_back(node.first.data(), node.first.size());
    });
    std::sort(visited.begin(), visited.end());
    std::vector<std::string> walked;
    for (const auto& [key, rec] : memtable.records) {
        const std::string text(key.data(), key.size());
        if (text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size())
            walked.push_back(text);
    }
    std::sort(walked.begin(), walked.end());
    return {visited, walked};
}

// A key from a small alphabet, so that prefixes, 16-byte ties and zero
// bytes come up often.
std::string randomKey(std::uint32_t& state)
{
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // The length 7 keeps the leading zero byte, and the split ends the hex escape before "a" and
    // "b", which are hex digits themselves.
    const std::string alphabet("\0\x01" "ab\x7f\x80\xff", 7);
    // About a third of the keys begin with sixteen equal characters, so they tie there and differ
    // only in the 0 to 19 bytes that follow. The empty key is possible too.
    std::string key = next() % 3 == 0 ? "0000000000000000" : "";
    for (std::uint32_t length = next() % 20; length > 0; --length)
        key += alphabet[next() % alphabet.size()];
    return key;
}

}  // namespace

TEST(RyEmbeddedDbMemtableTest, APrefixVisitFindsEveryMatchingKeyAsKeysAreAdded)
{
    // Added one by one as the writer adds them, across several batches and
    // merges of runs, with a visit after many of the additions.
    Memtable_ memtable;
    std::uint32_t state = 7;
    // The empty prefix matches every key, the one of 17 bytes reaches past the first sixteen, and
    // "zz" matches none because the alphabet has no "z".
    const std::vector<std::string> prefixes{"", std::string("\0", 1), "a", "ab", std::string("\xff", 1),
                                            "0000000000000000", std::string("0000000000000000\0", 17), "zz"};
    for (int i = 0; i < 3000; ++i) {
        // try_emplace leaves an existing key alone, and keyAdded is called for new nodes only, so
        // each key enters the visiting order once.
        const auto [node, inserted] = memtable.records.try_emplace(bytesOf(randomKey(state)), record(i + 1, "v"));
        if (inserted)
            memtable.keyAdded(*node);
        // Visits at 0, 97, 194 and so on up to 2910, and after the last key. They fall between
        // additions, so the order is read while it is still partly built.
        if (i % 97 == 0 || i == 2999)
            for (const std::string& prefix : prefixes) {
                SCOPED_TRACE(i);
                const auto [visited, walked] = prefixKeys(memtable, prefix);
                ASSERT_EQ(visited, walked) << "prefix of " << prefix.size() << " bytes";
            }
    }
    // A copy's order belongs to the copied map: it orders its own again.
    Memtable_ copy = memtable;
    // A move keeps the nodes, and so the order.
    Memtable_ moved(std::move(memtable));
    // The copy must not point at nodes of the source, whose map has been moved away by now, while
    // the moved memtable must go on finding the nodes it took over.
    for (const std::string& prefix : prefixes) {
        const auto [visited, walked] = prefixKeys(copy, prefix);
        EXPECT_EQ(visited, walked);
        const auto [movedVisited, movedWalked] = prefixKeys(moved, prefix);
        EXPECT_EQ(movedVisited, movedWalked);
    }
    // Keys put in around keyAdded (as tests and merges of whole maps do)
    // are found too.
    copy.records[bytesOf("ab-around")] = record(9999, "v");
    const auto [visited, walked] = prefixKeys(copy, "ab");
    EXPECT_EQ(visited, walked);
    // Looks for the key by name, so that two lists lacking it alike cannot pass.
    EXPECT_NE(std::find(visited.begin(), visited.end(), "ab-around"), visited.end());
    // A merge adds the keys it brings.
    std::vector<Memtable_> parts(2);
    // The first part brings an order already built and the second a key that was never announced;
    // the merged memtable must find the keys of both.
    parts[0] = copy;
    parts[1].records[bytesOf("a-merged")] = record(10000, "v");
    Memtable_ merged = mergeMemtables(parts);
    const auto [mergedVisited, mergedWalked] = prefixKeys(merged, "a");
    EXPECT_EQ(mergedVisited, mergedWalked);
}

TEST(RyEmbeddedDbMemtableTest, AnIndexPrefixVisitFindsEveryMatchingMarkAsMarksAreAdded)
{
    Memtable_ memtable;
    const RyString name("by");
    std::uint32_t state = 11;
    // Walks all marks of the index, deleted ones included, so a visit that left out deleted marks
    // would fail the comparison.
    const auto visitedAndWalked = [&](Memtable_& table, const std::string& prefix) {
        std::vector<std::string> visited;
        table.visitIndexPrefix(name, bytesOf(prefix), [&](const Memtable_::MarkNode& node) {
            visited.emplace_back(node.first.data(), node.first.size());
        });
        std::vector<std::string> walked;
        for (const auto& [key, mark] : table.indexes[name]) {
            const std::string text(key.data(), key.size());
            if (text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0)
                walked.push_back(text);
        }
        std::sort(visited.begin(), visited.end());
        std::sort(walked.begin(), walked.end());
        return std::make_pair(visited, walked);
    };
    for (int i = 0; i < 1500; ++i) {
        // A repeated key gets the new mark in its existing node and reports false. It is not
        // announced again, since its place in the order has not changed.
        const auto [node, added] =
            memtable.indexes[name].insert_or_assign(bytesOf(randomKey(state)), IndexMark_{i % 2 == 0, std::uint64_t(i + 1)});
        if (added)
            memtable.indexKeyAdded(name, *node);
        // Visits at every 101st step, from 0 to 1414, and after the last mark.
        if (i % 101 == 0 || i == 1499)
            for (const std::string& prefix : {std::string(), std::string("a"), std::string("0000000000000000")}) {
                const auto [visited, walked] = visitedAndWalked(memtable, prefix);
                ASSERT_EQ(visited, walked) << i;
            }
    }
    // No such index: nothing visited and nothing made.
    int visits = 0;
    // Even the empty prefix, which would match any mark, must neither call back nor create the
    // index.
    memtable.visitIndexPrefix(RyString("missing"), bytesOf(""), [&](const Memtable_::MarkNode&) { ++visits; });
    EXPECT_EQ(visits, 0);
    EXPECT_FALSE(memtable.indexes.contains(RyString("missing")));
    // A copy orders its own marks again.
    Memtable_ copy = memtable;
    // The copy is visited without any indexKeyAdded call on it, so it has to build the order from
    // its own marks.
    const auto [visited, walked] = visitedAndWalked(copy, "a");
    EXPECT_EQ(visited, walked);
}
