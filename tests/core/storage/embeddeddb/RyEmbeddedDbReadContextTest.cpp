#include "core/storage/embeddeddb/RyEmbeddedDbReadContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

using ryEmbeddedDbDetail::ReadContext_;

namespace {

ReadContext_::Offsets offsetsOf(std::size_t count)
{
    return std::make_shared<const std::vector<std::uint32_t>>(count, 7u);
}

// What one block of `count` offsets costs the context.
std::uint64_t costOf(std::size_t count)
{
    return ReadContext_::kBlockOverheadBytes + count * sizeof(std::uint32_t);
}

}  // namespace

TEST(RyEmbeddedDbReadContextTest, KeepsBlocksByTableAndNumberAndReplacesThem)
{
    ReadContext_ context;
    const std::uint64_t table = ReadContext_::newTableNumber();
    EXPECT_NE(ReadContext_::newTableNumber(), table);
    EXPECT_EQ(context.find(table, 0), nullptr);
    const auto first = offsetsOf(3);
    context.insert(table, 0, first);
    EXPECT_EQ(context.find(table, 0), first);
    EXPECT_EQ(context.find(table, 1), nullptr);
    EXPECT_EQ(context.find(table + 1, 0), nullptr);
    EXPECT_EQ(context.bytesHeld(), costOf(3));
    const auto second = offsetsOf(5);
    context.insert(table, 0, second);
    EXPECT_EQ(context.find(table, 0), second);
    EXPECT_EQ(context.bytesHeld(), costOf(5));
}

TEST(RyEmbeddedDbReadContextTest, DropsTheLeastRecentlyUsedBlocksToStayInItsCapacity)
{
    // Each shard holds its 16th of the capacity: here three blocks of 8
    // offsets, so every insert past that drops its shard's oldest.
    const std::uint64_t capacity = 16 * 3 * costOf(8);
    ReadContext_ context(capacity);
    const std::uint64_t table = ReadContext_::newTableNumber();
    const auto touched = offsetsOf(8);
    context.insert(table, 0, touched);
    context.insert(table, 1, offsetsOf(8));
    for (std::size_t block = 2; block < 1000; ++block) {
        context.insert(table, block, offsetsOf(8));
        // Read after every insert, so it is never its shard's oldest.
        ASSERT_EQ(context.find(table, 0), touched) << block;
        ASSERT_NE(context.find(table, block), nullptr) << block;
        ASSERT_LE(context.bytesHeld(), capacity);
    }
    EXPECT_EQ(context.find(table, 1), nullptr) << "never read again, long since dropped";
    EXPECT_GE(context.bytesHeld(), capacity / 2) << "blocks spread over the shards";

    // A block larger than a shard's share is not kept, and what it replaces
    // goes too.
    context.insert(table, 0, offsetsOf(100));
    EXPECT_EQ(context.find(table, 0), nullptr);
}
