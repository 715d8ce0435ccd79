/*
 * Checks that SecretBytes leaves no stray copies of its content: a move hands over the storage,
 * and clearing or shrinking zeroes what is dropped. The tests keep raw pointers into the storage
 * to look at bytes that are no longer part of the value.
 */
#include "core/platform/crypto/SecretBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

using ry::plat::SecretBytes;

namespace {

bool allZero(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != 0)
            return false;
    }
    return true;
}

}  // namespace

TEST(SecretBytesTest, MovedFromIsEmptyAndTheTargetHoldsTheBytes)
{
    SecretBytes source("secret-key-bytes", 16);
    const std::uint8_t* storage = source.data();
    SecretBytes target(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.data(), nullptr);
    ASSERT_EQ(target.size(), 16u);
    // The same address proves that the bytes were not copied to a second place.
    EXPECT_EQ(target.data(), storage);
    EXPECT_EQ(std::memcmp(target.data(), "secret-key-bytes", 16), 0);

    SecretBytes other("xy", 2);
    other = std::move(target);
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(std::memcmp(other.data(), "secret-key-bytes", 16), 0);
}

TEST(SecretBytesTest, ClearZeroesTheStorageItKeeps)
{
    SecretBytes bytes("0123456789abcdef", 16);
    const std::uint8_t* storage = bytes.data();
    bytes.clear();
    EXPECT_TRUE(bytes.empty());
    // clear keeps the storage, so what it held can be inspected.
    ASSERT_EQ(bytes.data(), storage);
    EXPECT_TRUE(allZero(storage, 16));
}

TEST(SecretBytesTest, ShrinkingWipesTheCutBytesAndGrowingAddsZeros)
{
    SecretBytes bytes("abcdefgh", 8);
    bytes.resize(3);
    ASSERT_EQ(bytes.size(), 3u);
    // Reads past size() on purpose: offsets 3 to 7 held "defgh" and still belong to the storage.
    EXPECT_TRUE(allZero(bytes.data() + 3, 5));
    bytes.resize(6);
    EXPECT_EQ(std::memcmp(bytes.data(), "abc\0\0\0", 6), 0);
}

TEST(SecretBytesTest, AppendKeepsEarlierBytesAcrossGrowth)
{
    SecretBytes bytes;
    // Starting from no storage and adding one byte at a time makes growth happen along the way.
    for (int i = 0; i < 100; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(i);
        bytes.append(&byte, 1);
    }
    ASSERT_EQ(bytes.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(bytes.data()[i], i);
}
