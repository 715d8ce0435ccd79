/*
 * Checks that parseIpv4 accepts only four dotted decimal parts of 0 to 255, and what it leaves in
 * the output. Each row runs against a marker value, so result and output are tested together.
 */
#include "mesh/wire/Ipv4Text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr std::uint32_t quad(unsigned a, unsigned b, unsigned c, unsigned d)
{
    // Nothing is masked, so each part must stay within 255 or it spills into its neighbour.
    // quad(1, 2, 3, 4) gives 0x01020304.
    return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace

TEST(Ipv4TextTest, ParseTable)
{
    struct Row {
        const char* name;
        const char* text;
        bool ok;
        std::uint32_t address;
    };
    // Leading zeros don't switch to octal: "010" is 10, not 8. 4294967297 is 2^32 + 1 and would
    // wrap to 1 in 32 bits, so that row catches a range check made after the overflow.
    const Row rows[] = {
        {"plain", "1.2.3.4", true, quad(1, 2, 3, 4)},
        {"private", "192.168.10.12", true, quad(192, 168, 10, 12)},
        {"all ones", "255.255.255.255", true, 0xFFFFFFFFu},
        {"all zeros", "0.0.0.0", true, 0},
        {"leading zeros read as decimal", "010.001.002.003", true, quad(10, 1, 2, 3)},
        {"leading zero in the first part", "01.2.3.4", true, quad(1, 2, 3, 4)},
        {"many leading zeros", "0000000001.2.3.4", true, quad(1, 2, 3, 4)},
        {"empty", "", false, 0},
        {"three parts", "1.2.3", false, 0},
        {"five parts", "1.2.3.4.5", false, 0},
        {"trailing dot", "1.2.3.4.", false, 0},
        {"leading dot", ".1.2.3.4", false, 0},
        {"empty part", "1..3.4", false, 0},
        {"first part over 255", "256.1.1.1", false, 0},
        {"last part over 255", "1.2.3.256", false, 0},
        {"part that wraps 32 bits", "4294967297.1.1.1", false, 0},
        {"plus sign", "+1.2.3.4", false, 0},
        {"sign inside", "1.+2.3.4", false, 0},
        {"minus sign", "1.-2.3.4", false, 0},
        {"blank inside", "1. 2.3.4", false, 0},
        {"trailing blank", "1.2.3.4 ", false, 0},
        {"leading blank", " 1.2.3.4", false, 0},
        {"trailing tab", "1.2.3.4\t", false, 0},
        {"trailing letter", "1.2.3.4x", false, 0},
        {"trailing words", "1.2.3.4 x", false, 0},
        {"letters", "a.b.c.d", false, 0},
        {"hex part", "0x1.2.3.4", false, 0},
        {"with a prefix", "10.0.0.0/8", false, 0},
        {"IPv6", "::1", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::uint32_t address = 0xDEADBEEFu;
        EXPECT_EQ(halvo::parseIpv4(RyString(row.text), address), row.ok);
        // On failure the marker must survive; the address column of such rows is not used.
        EXPECT_EQ(address, row.ok ? row.address : 0xDEADBEEFu);
    }
}
