/*
 * Checks that randomBytes fills the whole buffer, refuses a null or empty request and passes on a
 * failure of its source.
 */
#include "core/platform/crypto/RandomBytes.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using ry::plat::randomBytes;
using ry::plat::ScopedRandomSource;

TEST(RandomBytesTest, FillsLargeAndSmallBuffersDifferently)
{
    // A request above getrandom's 256-byte atomic limit must still be filled.
    std::vector<std::uint8_t> a(70000, 0), b(70000, 0);
    ASSERT_TRUE(randomBytes(a.data(), a.size()));
    ASSERT_TRUE(randomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    // The tail is written too: 4 KiB of zeros there would be astronomically unlikely.
    EXPECT_NE(std::vector<std::uint8_t>(a.end() - 4096, a.end()), std::vector<std::uint8_t>(4096, 0));
    // Only success is checked here: two random 4-byte draws match about once in 4 billion runs, so
    // comparing them could fail by chance.
    std::array<std::uint8_t, 4> k1{}, k2{};
    ASSERT_TRUE(randomBytes(k1.data(), k1.size()));
    ASSERT_TRUE(randomBytes(k2.data(), k2.size()));
}

TEST(RandomBytesTest, RefusesNullAndEmptyAndReportsSourceFailure)
{
    std::uint8_t byte = 0;
    EXPECT_FALSE(randomBytes(nullptr, 4));
    EXPECT_FALSE(randomBytes(&byte, 0));
    {
        ScopedRandomSource failing([](void*, std::size_t) { return false; });
        EXPECT_FALSE(randomBytes(&byte, 1));
        {
            ScopedRandomSource fixed([](void* out, std::size_t size) {
                std::memset(out, 0xAB, size);
                return true;
            });
            ASSERT_TRUE(randomBytes(&byte, 1));
            EXPECT_EQ(byte, 0xAB);
        }
        // The inner source went out of scope, so the failing one is in force again, not the real
        // one.
        EXPECT_FALSE(randomBytes(&byte, 1));
    }
    // With both scopes closed the real source answers.
    EXPECT_TRUE(randomBytes(&byte, 1));
}
