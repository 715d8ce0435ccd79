// RyOffsetPainter over a recording painter: every operation arrives
// translated, per-corner radii arrive per corner, and without a target
// nothing is drawn.
#include "core/gui/painting/RyOffsetPainter.h"

#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyImage.h"
#include "core/gui/platform/RyRecordingPainter.h"
#include "core/types/RyString.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Records the per-corner call itself instead of its largest-radius default.
class CornerRecorder : public RyRecordingPainter {
public:
    // Stores only the position and the four radii, in the order top left, top right, bottom right,
    // bottom left; the size and colours are dropped. It does not call the base class, so a
    // per-corner call adds nothing to operations(). The last test relies on that when it compares
    // operations() after two corner calls and expects one entry.
    void fillRoundedRectCorners(const RyRect& r, int tl, int tr, int br, int bl, const RyPaintColor&,
                                const RyPaintColor&, int) override
    {
        corners.push_back(std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(tl) + " " +
                          std::to_string(tr) + " " + std::to_string(br) + " " + std::to_string(bl));
    }
    std::vector<std::string> corners;
};

// Every case sends its calls through an offset of 10, 20 and compares the complete list of
// recorded operations, so an extra, missing or reordered operation fails as well as a wrong
// coordinate.
TEST(RyOffsetPainterTest, EveryOperationArrivesTranslated)
{
    const RyPaintColor red(255, 0, 0);
    const RyPaintColor blue(0, 0, 255);
    RyFont font;
    const RyImage image(4, 4, 0xff00ff00);
    const RyRect source(1, 1, 2, 2);
    // The bounding box runs from 0, 0 to 6, 5. The recorder takes the default polygon, which fills
    // that box, so the shifted triangle shows up below as "fillRect 10 20 6 5".
    const RyPoint triangle[3] = {{0, 0}, {6, 0}, {3, 5}};
    struct Case {
        const char* name;
        // Takes the interface type, so a case reaches the offset painter only through virtual
        // calls. The lambdas capture by reference, which is why the colours, font, image and
        // points are declared before the table.
        std::function<void(RyPainter&)> call;
        std::vector<std::string> expected;
    };
    // In the dashed case the step is 3 + 2 = 5, so an edge 4 wide holds one dash, from 10 to 13.
    // With height 0 the top and bottom edges fall on the same y and give two equal lines, while
    // the left and right edges give none.
    const Case cases[] = {
        {"clear passes through", [&](RyPainter& p) { p.clear(red); }, {"clear ff0000"}},
        {"fillRect", [&](RyPainter& p) { p.fillRect(RyRect(1, 2, 3, 4), red, blue, 1); },
         {"fillRect 11 22 3 4 ff0000 0000ff 1"}},
        {"fillRoundedRect", [&](RyPainter& p) { p.fillRoundedRect(RyRect(1, 2, 3, 4), 5, red, blue, 0); },
         {"fillRoundedRect 11 22 3 4 5 ff0000 0000ff 0"}},
        {"drawRect", [&](RyPainter& p) { p.drawRect(RyRect(0, 0, 5, 5), red, 2); }, {"drawRect 10 20 5 5 ff0000 2"}},
        {"drawLine moves both ends", [&](RyPainter& p) { p.drawLine(1, 2, 3, 4, red, 1); },
         {"drawLine 11 22 13 24 ff0000 1"}},
        {"dashes from the translated rect", [&](RyPainter& p) { p.drawDashedRect(RyRect(0, 0, 4, 0), red, 1, 3, 2); },
         {"drawLine 10 20 13 20 ff0000 1", "drawLine 10 20 13 20 ff0000 1"}},
        {"polygon as a translated copy", [&](RyPainter& p) { p.fillPolygon(triangle, 3, red, blue, 0); },
         {"fillRect 10 20 6 5 ff0000 0000ff 0"}},
        {"clips", [&](RyPainter& p) { p.pushClip(RyRect(1, 1, 2, 2)); p.popClip(); },
         {"pushClip 11 21 2 2", "popClip"}},
        {"ellipses through their defaults",
         [&](RyPainter& p) { p.fillEllipse(RyRect(0, 0, 2, 2), red, blue, 0); p.drawEllipse(RyRect(0, 0, 2, 2), red, 1); },
         {"fillRect 10 20 2 2 ff0000 0000ff 0", "drawRect 10 20 2 2 ff0000 1"}},
        {"drawImage keeps its source", [&](RyPainter& p) { p.drawImage(RyRect(0, 0, 4, 4), image, &source); },
         {"drawImage 10 20 4 4 source 1 1 2 2"}},
        {"drawImage of the whole image", [&](RyPainter& p) { p.drawImage(RyRect(0, 0, 4, 4), image, nullptr); },
         {"drawImage 10 20 4 4 source whole"}},
        {"drawText", [&](RyPainter& p) { p.drawText(RyRect(0, 0, 50, 10), RyString("A&B"), 37, blue, font); },
         {"drawText 10 20 50 10 37 0000ff A&B"}},
        {"flush passes through", [&](RyPainter& p) { p.flush(); }, {"flush"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case keeps the operations of earlier cases out of the
        // comparison.
        RyRecordingPainter recorder;
        RyOffsetPainter offset(&recorder, 10, 20);
        c.call(offset);
        EXPECT_EQ(recorder.operations(), c.expected);
    }
}

TEST(RyOffsetPainterTest, MappingOptionalOperationsAndCorners)
{
    RyRecordingPainter recorder;
    RyOffsetPainter offset(&recorder, 10, 20);
    // Mapping adds the offset to the position only: 3 + 10 and 4 + 20. A rect keeps its width and
    // height.
    EXPECT_EQ(offset.mapPoint(RyPoint(3, 4)), RyPoint(13, 24));
    EXPECT_EQ(offset.mapRect(RyRect(3, 4, 5, 6)), RyRect(13, 24, 5, 6));
    // Nested: both offsets add up.
    RyOffsetPainter inner(&offset, 1, 2);
    // The inner painter adds 1, 2 and its target adds 10, 20, which gives 0 + 1 + 10 = 11 and 0 +
    // 2 + 20 = 22.
    EXPECT_EQ(inner.mapPoint(RyPoint(0, 0)), RyPoint(11, 22));
    // Over a plain recorder both optional operations report false and there is no native handle;
    // the offset painter must not claim a support of its own.
    EXPECT_FALSE(offset.optionalOperationA(RyRect(), 1, 2, 3, 4));
    EXPECT_FALSE(offset.optionalOperationB(RyRect(), 1));
    EXPECT_EQ(offset.nativeHandle(), nullptr);

    CornerRecorder corners;
    RyOffsetPainter toCorners(&corners, 10, 20);
    // Four different radii make a swapped pair of corners visible in the recorded text. The
    // override must forward them one by one; folding them into the largest would round the bottom
    // left corner, whose radius is 0.
    toCorners.fillRoundedRectCorners(RyRect(0, 0, 30, 10), 2, 8, 4, 0, RyPaintColor(), RyPaintColor(), 0);
    EXPECT_EQ(corners.corners, (std::vector<std::string>{"10 20 2 8 4 0"})) << "square corners came out rounded";
    // A target without its own per-corner drawing takes the largest radius.
    toCorners.RyPainter::fillRoundedRectCorners(RyRect(0, 0, 30, 10), 2, 8, 4, 0, RyPaintColor(), RyPaintColor(), 0);
    // The qualified call skips the offset painter's override and runs the interface default, which
    // picks the largest of 2, 8, 4 and 0 and calls fillRoundedRect. That call is virtual again, so
    // the rect is still shifted, and exactly once, to 10, 20.
    EXPECT_EQ(corners.operations(), (std::vector<std::string>{"fillRoundedRect 10 20 30 10 8 000000 000000 0"}));
}

// The drawing calls have no expectation of their own: they must simply return, since using the
// null target would end the test run. The checks after them cover the calls that return a value.
TEST(RyOffsetPainterTest, WithoutTargetNothingIsDrawn)
{
    RyOffsetPainter offset(nullptr, 10, 20);
    RyFont font;
    const RyPoint point(1, 1);
    offset.clear(RyPaintColor());
    offset.fillRect(RyRect(0, 0, 1, 1), RyPaintColor(), RyPaintColor(), 1);
    offset.fillPolygon(&point, 1, RyPaintColor(), RyPaintColor(), 0);
    offset.drawText(RyRect(), RyString("x"), 0, RyPaintColor(), font);
    offset.flush();
    // Mapping is plain arithmetic on the offset and gives the same result with or without a
    // target.
    EXPECT_EQ(offset.mapPoint(RyPoint(3, 4)), RyPoint(13, 24));
    EXPECT_EQ(offset.mapRect(RyRect(3, 4, 1, 1)), RyRect(13, 24, 1, 1));
    EXPECT_FALSE(offset.optionalOperationA(RyRect(), 0, 0, 0, 0));
    EXPECT_FALSE(offset.optionalOperationB(RyRect(), 0));
    EXPECT_EQ(offset.nativeHandle(), nullptr);
}

}  // namespace
