/*
 * Checks scrypt key derivation against fixed answers, then with the default cost, and lastly with
 * costs that must be refused. A refused cost answers false and leaves zeros in the output buffer,
 * so a caller never finds stale bytes there.
 */
#include "core/platform/crypto/PasswordKdf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using ry::plat::derivePasswordKey;
using ry::plat::PasswordKdfCost;

namespace {

// Two digits a byte, high half first: 0x7d becomes "7d", and a 64-byte key becomes 128 digits.
std::string hexOf(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

TEST(PasswordKdfTest, KnownAnswers)
{
    struct Row {
        const char* name;
        std::string password;
        std::string salt;
        PasswordKdfCost cost;
        const char* hex;
    };
    const Row rows[] = {
        {"empty password and salt", "", "", {16, 1, 1},
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
            "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
        {"password NaCl", "password", "NaCl", {1024, 8, 16},
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> key(64);
        ASSERT_TRUE(derivePasswordKey(row.password, reinterpret_cast<const std::uint8_t*>(row.salt.data()),
            row.salt.size(), row.cost, key.data(), key.size()));
        EXPECT_EQ(hexOf(key), row.hex);
    }
}

// The stored-hash cost needs more memory than the library allows by default.
TEST(PasswordKdfTest, StoredHashCostIsAccepted)
{
    const std::uint8_t salt[16] = {1, 2, 3};
    std::vector<std::uint8_t> key(32);
    // PasswordKdfCost{} carries the stored-hash cost as its default values.
    ASSERT_TRUE(derivePasswordKey("secret", salt, sizeof salt, PasswordKdfCost{}, key.data(), key.size()));
    // 32 bytes make 64 digits. This shows only that a key was written; the exact values are
    // checked in the test above.
    EXPECT_NE(hexOf(key), std::string(64, '0'));
}

TEST(PasswordKdfTest, RefusedCostsLeaveAZeroKey)
{
    const std::uint8_t salt[4] = {9, 9, 9, 9};
    struct Row {
        const char* name;
        PasswordKdfCost cost;
    };
    // 1000 lies between the powers 512 and 1024. scrypt needs about 128 * N * r bytes, so the last
    // row asks for 128 * 1048576 * 8, which is 1 GiB.
    const Row rows[] = {
        {"N not a power of two", {1000, 8, 1}},
        {"N of one", {1, 8, 1}},
        {"r of zero", {1024, 0, 1}},
        {"beyond the memory cap", {1u << 20, 8, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Filled with 0xAA first, so the zeros found afterwards must have been written by the
        // call.
        std::vector<std::uint8_t> key(32, 0xAA);
        EXPECT_FALSE(derivePasswordKey("pw", salt, sizeof salt, row.cost, key.data(), key.size()));
        EXPECT_EQ(key, std::vector<std::uint8_t>(32, 0));
    }
    // This cost was accepted in the first test, so the null output alone causes the refusal.
    EXPECT_FALSE(derivePasswordKey("pw", salt, sizeof salt, PasswordKdfCost{16, 1, 1}, nullptr, 32));
}
