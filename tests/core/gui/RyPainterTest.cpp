// The interface's default operations, seen through the required operations
// they call on a recording painter, and the owner's deleter.
#include "core/gui/painting/RyPainter.h"

#include "core/gui/platform/RyRecordingPainter.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// The step is dash plus gap, 3 + 2 = 5. On the edges 10 wide, dashes start at 0 and 5, and the
// next start, 10, is already the end. On the sides 4 high only the dash at 0 fits. The far edges
// lie at x + width and y + height, and the order top, bottom, left, right is part of the
// expectation.
TEST(RyPainterTest, DefaultDashedRect)
{
    RyRecordingPainter p;
    p.drawDashedRect(RyRect(0, 0, 10, 4), RyPaintColor(1, 2, 3), 1, 3, 2);
    const std::vector<std::string> expected{
        "drawLine 0 0 3 0 010203 1",  "drawLine 5 0 8 0 010203 1",   // top
        "drawLine 0 4 3 4 010203 1",  "drawLine 5 4 8 4 010203 1",   // bottom
        "drawLine 0 0 0 3 010203 1",                                  // left
        "drawLine 10 0 10 3 010203 1",                                // right
    };
    EXPECT_EQ(p.operations(), expected);
}

// A step below 1 would never reach the end of an edge, so it becomes 1. Width 3 then gives 3 lines
// on the top and 3 on the bottom, 6 in all; dash 2 with gap -5 gives 2 + 2. At INT_MAX the starts
// are INT_MAX - 4 and INT_MAX - 2, again two for each edge, and the edge itself ends exactly at
// the largest int.
TEST(RyPainterTest, DashedRectAlwaysEnds)
{
    struct Case {
        const char* name;
        RyRect rect;
        int dash;
        int gap;
        std::size_t lines;
    };
    const Case cases[] = {
        {"dash 0 and gap 0 step by 1", RyRect(0, 0, 3, 0), 0, 0, 6},
        {"a negative step steps by 1", RyRect(0, 0, 2, 0), 2, -5, 4},
        {"a rect ending at INT_MAX", RyRect(INT_MAX - 4, 0, 4, 0), 1, 1, 4},
        {"an empty rect", RyRect(5, 5, 0, 0), 3, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyRecordingPainter p;
        p.drawDashedRect(c.rect, RyPaintColor(), 1, c.dash, c.gap);
        EXPECT_EQ(p.operations().size(), c.lines);
    }
}

// The box of the four points spans x from -2 to 5 and y from 0 to 8, hence "-2 0 7 8". A single
// vertex still records a fill of size 0 by 0, while a null array or a count below 1 records
// nothing.
TEST(RyPainterTest, DefaultPolygonIsItsBoundingBox)
{
    const RyPoint one[1] = {{7, 9}};
    const RyPoint four[4] = {{5, 1}, {-2, 4}, {3, 8}, {0, 0}};
    struct Case {
        const char* name;
        const RyPoint* points;
        int count;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"null array", nullptr, 3, {}},
        {"count 0", four, 0, {}},
        {"count -1", four, -1, {}},
        {"one vertex: an empty box", one, 1, {"fillRect 7 9 0 0 ff0000 000000 1"}},
        {"the box of four", four, 4, {"fillRect -2 0 7 8 ff0000 000000 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyRecordingPainter p;
        p.fillPolygon(c.points, c.count, RyPaintColor(255, 0, 0), RyPaintColor(), 1);
        EXPECT_EQ(p.operations(), c.expected);
    }
}

TEST(RyPainterTest, OwnedPainterIsPresentedOnceWhenLetGo)
{
    // Lives outside the inner scope because the painter writes to it through a pointer while it is
    // being destroyed.
    int presents = 0;
    class Counting : public RyRecordingPainter {
    public:
        explicit Counting(int* count) : count_(count) {}
        void present() override { ++*count_; }

    private:
        int* count_;
    };
    {
        // The holder presents the painter when it lets go of it, at the closing brace, so the
        // count is read only after this scope. A total of 1 also shows that begin, flush and end
        // do not present by themselves.
        RyOwnedPlatformPainter owned(new Counting(&presents));
        RyPlatformPaintEvent target;
        owned->begin(target);
        owned->flush();
        owned->end();
    }
    EXPECT_EQ(presents, 1);
    RyOwnedPlatformPainter none;  // an empty holder presents nothing
}

}  // namespace
