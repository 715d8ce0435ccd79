/*
 * Checks crc32 against fixed values and shows that passing an earlier result as the third argument
 * continues the checksum over the next piece.
 */
#include "core/platform/crypto/Crc32.h"

#include <gtest/gtest.h>

#include <string>

using ry::plat::crc32;

TEST(Crc32Test, CheckValuesAndChaining)
{
    struct Row {
        const char* name;
        std::string input;
        std::uint32_t crc;
    };
    const Row rows[] = {
        {"empty", "", 0u},
        {"check string", "123456789", 0xCBF43926u},
        {"one NUL", std::string(1, '\0'), 0xD202EF8Du},
        {"pangram", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(crc32(row.input.data(), row.input.size()), row.crc);
        // Both ends are included, so either piece may be empty: the nine-byte check string is
        // split in ten ways.
        for (std::size_t split = 0; split <= row.input.size(); ++split) {
            const std::uint32_t first = crc32(row.input.data(), split);
            EXPECT_EQ(crc32(row.input.data() + split, row.input.size() - split, first), row.crc) << split;
        }
    }
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    // Without input the starting value comes back unchanged.
    EXPECT_EQ(crc32(nullptr, 0, 0x12345678u), 0x12345678u);
}
