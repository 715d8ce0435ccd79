/*
 * Pins the Bloom filter's size, its exact bit pattern and its answers. Filters are sized from a
 * key count, filled with add and asked through mayContain, which takes the hashes of a key and not
 * the key itself.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbTable.h"
#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace ryEmbeddedDbDetail;

namespace {

std::string hexOf(const RyByteArray& bytes)
{
    std::string out;
    char digits[3];
    for (std::uint64_t i = 0; i < bytes.size(); ++i) {
        // Without the cast a negative char would be widened: 0x80 would format as ffffff80 and be
        // cut to "ff".
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes.data()[i]));
        out += digits;
    }
    return out;
}

using tabletest::bytesOf;

}  // namespace

TEST(RyEmbeddedDbBloomFilterTest, SizingFollowsTheKeyCount)
{
    struct Row {
        std::uint64_t keys;
        std::uint64_t bytes;
    };
    // Ten bits a key, rounded up to whole bytes, but at least 32 bytes: 25 keys need 250 bits and
    // fit in 32, 26 need 260 and take 33, and 1001 need 10010 and take 1252.
    const Row rows[] = {{0, 32}, {1, 32}, {25, 32}, {26, 33}, {1000, 1250}, {1001, 1252}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keys);
        const BloomFilter_ filter = BloomFilter_::sizedFor(row.keys);
        EXPECT_EQ(filter.bits.size(), row.bytes);
        EXPECT_EQ(filter.probes, 6u);
        EXPECT_EQ(hexOf(filter.bits), std::string(row.bytes * 2, '0'));
    }
    // A filter that was never sized gets the minimum size and the probe count from its first add.
    BloomFilter_ empty;
    empty.add(bytesOf("a"));
    EXPECT_EQ(empty.bits.size(), 32u);
    EXPECT_EQ(empty.probes, 6u);
}

// The expected bits come from the independent python reference
// (tests/peers/embeddeddb_tables.py --bloom), so the hash start values, the
// probe formula and the bit order are pinned.
TEST(RyEmbeddedDbBloomFilterTest, BitsMatchTheReference)
{
    BloomFilter_ small = BloomFilter_::sizedFor(4);
    for (const std::string& key : {std::string(), std::string("a"), std::string("user/42"), std::string("\xff\0\xff", 3)})
        small.add(bytesOf(key));
    EXPECT_EQ(hexOf(small.bits), "4400140040005200008000400000001208090038000004008000001040020000");

    // 26 keys give 33 bytes, or 264 bits, so this case covers a bit count that is not a power of
    // two, unlike the 256 above.
    BloomFilter_ larger = BloomFilter_::sizedFor(26);
    for (int i = 0; i < 26; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%02d", i);
        larger.add(bytesOf(key));
    }
    EXPECT_EQ(hexOf(larger.bits), "9d9959d7b544365569d7d1d17114551c054bd251710c15496155130224131611d9");
}

TEST(RyEmbeddedDbBloomFilterTest, QueriesFindEveryAddedKeyAndRarelyAnOther)
{
    constexpr int kKeys = 2000;
    BloomFilter_ filter = BloomFilter_::sizedFor(kKeys);
    for (int i = 0; i < kKeys; ++i)
        filter.add(bytesOf("in:" + std::to_string(i)));
    // About 20 of the 2000 absent keys should pass; the limit of 100 leaves room for chance.
    int falsePositives = 0;
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_TRUE(filter.mayContain(BloomFilter_::hashesOf(bytesOf("in:" + std::to_string(i))))) << i;
        falsePositives += filter.mayContain(BloomFilter_::hashesOf(bytesOf("out:" + std::to_string(i)))) ? 1 : 0;
    }
    // Ten bits and six probes a key: about 1 % in theory.
    EXPECT_LT(falsePositives, kKeys / 20);
    // A filter without bits, or without probes, rules nothing out.
    EXPECT_TRUE(BloomFilter_{}.mayContain(BloomFilter_::hashesOf(bytesOf("x"))));
    // All bits are zero here, so with any probes left the key would be ruled out.
    BloomFilter_ noProbes = BloomFilter_::sizedFor(1);
    noProbes.probes = 0;
    EXPECT_TRUE(noProbes.mayContain(BloomFilter_::hashesOf(bytesOf("x"))));
}
