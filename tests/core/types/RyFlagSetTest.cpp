// RyFlagSet: testing shares a bit, setting and clearing whole flags, and
// the set operators, over a 32-bit enumeration with a two-bit member.
#include "core/types/RyFlagSet.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Both is Centre and Right together (1 + 2), which lets the test tell sharing one bit from holding
// the whole flag.
enum class Sample : std::uint32_t { None = 0, Centre = 1, Right = 2, VCentre = 4, SingleLine = 32, Both = 3 };

TEST(RyFlagSet, TestSetAndOperators)
{
    struct Case {
        const char* name;
        std::uint32_t bits;
        Sample flag;
        bool set;
    };
    // The sets are sums of members: 36 is VCentre and SingleLine (4 + 32). None has no bit to
    // share, so testing for it is false even in a full set.
    const Case cases[] = {
        {"a flag present", 36, Sample::VCentre, true},
        {"a flag absent", 36, Sample::Centre, false},
        {"one bit of two shared", 1, Sample::Both, true},
        {"the zero flag is never set", 0, Sample::None, false},
        {"the zero flag in a full set", 37, Sample::None, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RyFlagSet<Sample>::fromBits(c.bits).testFlag(c.flag), c.set);
    }

    RyFlagSet<Sample> set(Sample::SingleLine);
    set.setFlag(Sample::VCentre);
    EXPECT_EQ(set.bits(), 36u);
    // Calls chain on the same set: 36 with 3 added is 39, and removing 1 leaves 38.
    set.setFlag(Sample::Both, true).setFlag(Sample::Centre, false);
    EXPECT_EQ(set.bits(), 38u);
    set.setFlag(Sample::Both, false);
    EXPECT_EQ(set.bits(), 36u) << "clearing takes every bit of the flag";
    EXPECT_EQ((set | Sample::Centre).bits(), 37u);
    // 36 and 6 have only bit 4 in common.
    EXPECT_EQ((set & RyFlagSet<Sample>::fromBits(6)).bits(), 4u);
    EXPECT_EQ(set, RyFlagSet<Sample>::fromBits(36));
    EXPECT_FALSE(set == RyFlagSet<Sample>());
}

}  // namespace
