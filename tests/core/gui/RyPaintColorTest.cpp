// RyPaintColor: stored as given, clamped on request, lighter capped at 255
// only, and the native value from the low 8 bits.
#include "core/gui/painting/RyPaintColor.h"

#include <gtest/gtest.h>

namespace {

TEST(RyPaintColorTest, DerivedColours)
{
    struct Case {
        const char* name;
        RyPaintColor color;
        RyPaintColor expected;
        std::uint32_t rgb;
    };
    const Case cases[] = {
        {"stored unchanged", RyPaintColor(300, -5, 12), RyPaintColor(300, -5, 12), 0x2cfb0c},
        {"clamped", RyPaintColor(300, -5, 12).clamped(), RyPaintColor(255, 0, 12), 0xff000c},
        {"lighter capped at 255", RyPaintColor(250, 10, 0).lighter(20), RyPaintColor(255, 30, 20), 0xff1e14},
        {"lighter has no lower limit", RyPaintColor(10, 20, 30).lighter(-300), RyPaintColor(-290, -280, -270),
         0xdee8f2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.color, c.expected);
        EXPECT_EQ(c.color.rgb(), c.rgb);
    }
}

}  // namespace
