/*
 * Holds two forms of the store's CRC-32, the one behind crc32 and the table form, to fixed known
 * values and to the platform's crc32. Both forms sit in one array of function pointers, so each
 * test runs the same checks on either. The third argument is the running CRC, 0 for a fresh start,
 * and both uses of it are covered.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbCrc32.h"

#include "core/platform/crypto/Crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace ryEmbeddedDbDetail;

namespace {

using CrcForm = std::uint32_t (*)(const void*, std::size_t, std::uint32_t) noexcept;

struct Form {
    const char* name;
    CrcForm crc;
};

// The store's own form (folding where the CPU has carry-less multiply) and
// the table form every other machine runs.
const Form kForms[] = {
    {"chosen for this CPU", &crc32},
    {"tables", &crc32ByTableForTest},
};

std::string everyByte()
{
    std::string bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(i);
    return bytes;
}

}  // namespace

TEST(RyEmbeddedDbCrc32Test, CheckValuesAndChaining)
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
        {"32 zero bytes", std::string(32, '\0'), 0x190A55ADu},
        {"bytes 0 to 255", everyByte(), 0x29058C73u},
    };
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(form.crc(row.input.data(), row.input.size(), 0), row.crc);
            // Cuts the input at each place, both ends included, and feeds the CRC of the first
            // part into the second call. For the check string and split 4, the CRC of "1234" is
            // carried on over "56789" and must give 0xCBF43926 again.
            for (std::size_t split = 0; split <= row.input.size(); ++split) {
                const std::uint32_t first = form.crc(row.input.data(), split, 0);
                EXPECT_EQ(form.crc(row.input.data() + split, row.input.size() - split, first), row.crc) << split;
            }
        }
        EXPECT_EQ(form.crc(nullptr, 0, 0), 0u);
        // With no bytes to add, the running value must come back unchanged, even for a null
        // pointer.
        EXPECT_EQ(form.crc(nullptr, 0, 0x12345678u), 0x12345678u);
    }
}

// Bit for bit zlib's value: every length up to 4 KiB from every start
// within 16 bytes (so the folding's loads are unaligned and its tail takes
// 0 to 15 bytes), from 0 and continuing a running CRC.
TEST(RyEmbeddedDbCrc32Test, EqualsZlibForEveryLengthAndStart)
{
    // The last start, 15, plus the longest length, 4096, ends exactly within these 4112 bytes.
    std::vector<unsigned char> bytes(4096 + 16);
    std::mt19937 random(60);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(random());
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        int mismatches = 0;
        for (std::size_t length = 0; length <= 4096; ++length) {
            for (std::size_t offset = 0; offset < 16; ++offset) {
                const unsigned char* at = bytes.data() + offset;
                // Gives each length its own running value, cut to 32 bits: 0 for length 0,
                // 2654435761 for 1, 1013904226 for 2.
                const std::uint32_t running = static_cast<std::uint32_t>(length * 2654435761u);
                const bool equal = form.crc(at, length, 0) == ry::plat::crc32(at, length, 0) &&
                                   form.crc(at, length, running) == ry::plat::crc32(at, length, running);
                // Reports the first five mismatches one by one and only counts the rest, so a
                // broken form does not flood the log.
                if (!equal && ++mismatches <= 5)
                    ADD_FAILURE() << "length " << length << " from offset " << offset;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}
