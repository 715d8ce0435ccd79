// RyFrame: construction and its default sheet, the painted box, lines and
// corners through a recording painter, paintRoundedBox's cases, the metric
// setters and frameWidth.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/layout/RyVerticalLayout.h"
#include "core/gui/widgets/RyFrame.h"
#include "core/gui/base/RyWidgetLook.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Hands the widget one PaintEvent directly and returns what the painter recorded, so a paint can
// be compared as text, one entry per draw call. The painter is new on each call, so the lines of
// an earlier paint never mix into a later one.
Lines framePaintLines(RyWidget& widget, const RyRect& area)
{
    RecordingPainter painter;
    PaintEvent event(&painter, area);
    (void)RyObject::sendEvent(&widget, &event);
    return painter.lines();
}

// No setter runs before the checks, so every value here is what the constructor leaves behind.
TEST(RyFrameTest, ConstructionAndDefaultSheet)
{
    // Declared before the frame and so destroyed after it: the frame has the fake platform for its
    // whole life.
    FakeGuiPlatform platform;
    RyFrame frame;
    EXPECT_EQ(frame.className(), RyString("RyFrame"));
    // The hierarchy runs from the most derived class to the base.
    EXPECT_EQ(frame.classHierarchy(), (RyList<RyString>{"RyFrame", "RyWidget", "RyObject"}));
    // The comparison is exact, line breaks and indentation included, so even reindenting the sheet
    // text in RyFrame fails here.
    EXPECT_EQ(frame.getStyleSheet().toStdString(),
              "\n            RyFrame {\n                background-color: rgb(255, 255, 255);\n"
              "                border-color: rgb(220, 224, 232);\n                border-width: 1px;\n"
              "                border-radius: 12px;\n            }\n        ");
    // Together with PaintTable's first row this means a new frame paints no box until it is given
    // a shape.
    EXPECT_EQ(frame.frameShape(), 0);
    EXPECT_EQ(frame.frameShadow(), 0);
    EXPECT_EQ(frame.lineWidth(), 1);
    EXPECT_EQ(frame.midLineWidth(), 0);
    EXPECT_TRUE(frame.defaultStyleSheetText().isEmpty()) << "the look is the frame's own StyleSheet";
}

// Each row paints a new frame once and compares the complete list of draw calls, so an extra call
// fails as well as a wrong one.
TEST(RyFrameTest, PaintTable)
{
    struct Case {
        const char* name;
        int shape;
        RyRect geometry;
        // Null and "" differ: null keeps the constructor's sheet with its radius of 12, while ""
        // replaces it, which brings out the built-in radius of 10.
        const char* sheet;  // null: the default sheet
        Lines lines;
    };
    // A line lies at half the size, rounded down: height 9 gives y 4, width 31 gives x 15. With
    // only the top left corner rounded, the whole box is first drawn with radius 8. Squares of 8
    // then fill the other three corners, at x 100 - 8 = 92 and y 50 - 8 = 42. They cover the
    // border there, so the four edges are drawn again, the top one from x 8 and the left one from
    // y 8 to leave the round corner alone.
    const Case cases[] = {
        {"shape 0 paints no box", 0, {0, 0, 100, 40}, nullptr, {}},
        {"the default box takes the sheet's radius 12", 1, {0, 0, 100, 40}, nullptr,
         {"fillRoundedRect 0 0 100 40 12 ffffff dce0e8 1"}},
        {"without a sheet the radius is 10 and the colours white and (220, 224, 232)", 1, {0, 0, 100, 40}, "",
         {"fillRoundedRect 0 0 100 40 10 ffffff dce0e8 1"}},
        {"a horizontal line of height 9 lies at y 4", 4, {0, 0, 50, 9}, nullptr,
         {"drawLine 0 4 50 4 dce0e8 1"}},
        {"a vertical line through the middle, at least 1 wide", 5, {0, 0, 31, 20},
         "RyFrame { border-width: 0px; border-color: rgb(1, 2, 3); }", {"drawLine 15 0 15 20 010203 1"}},
        {"a transparent background only outlines", 1, {0, 0, 60, 30},
         "RyFrame { background-color: rgba(0, 0, 0, 0); border-width: 2px; }", {"drawRect 0 0 60 30 dce0e8 2"}},
        {"transparent and border style none draws nothing", 1, {0, 0, 60, 30},
         "RyFrame { background-color: transparent; border-style: none; }", {}},
        {"one rounded corner over a radius of 0", 1, {0, 0, 100, 50},
         "RyFrame { border-radius: 0px; border-top-left-radius: 8px; border-width: 1px; }",
         {"fillRoundedRect 0 0 100 50 8 ffffff dce0e8 1", "fillRect 92 0 8 8 ffffff 000000 0",
          "fillRect 0 42 8 8 ffffff 000000 0", "fillRect 92 42 8 8 ffffff 000000 0", "drawLine 8 0 100 0 dce0e8 1",
          "drawLine 0 50 100 50 dce0e8 1", "drawLine 0 8 0 50 dce0e8 1", "drawLine 100 0 100 50 dce0e8 1"}},
        {"four equal radii go through unlimited", 1, {0, 0, 20, 10}, "RyFrame { border-radius: 30px; }",
         {"fillRoundedRect 0 0 20 10 30 ffffff dce0e8 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyFrame frame;
        if (c.sheet != nullptr) {
            frame.setStyleSheet(RyString(c.sheet));
        }
        frame.setWindowGeometry(c.geometry);
        frame.setFrameShape(c.shape);
        // The paint area starts at 0, 0 and takes only the size from the geometry.
        EXPECT_EQ(framePaintLines(frame, {0, 0, c.geometry.width, c.geometry.height}), c.lines);
    }
}

// A child that leaves a mark where it is painted.
class FrameChildMarker : public RyWidget {
public:
    using RyWidget::RyWidget;
    // Counts the paint events that arrive, which tells a child that was skipped from one that was
    // asked to paint.
    int paints = 0;

protected:
    void paintEvent(PaintEvent* e) override
    {
        ++paints;
        // Drawn from the child's own origin. The tests expect it at 10 20, the child's position in
        // the frame, so the painter must be shifted before the child paints.
        e->painter()->drawLine(0, 0, 1, 1, RyPaintColor(9, 9, 9), 1);
    }
};

// One frame goes through the shapes in turn, and the markers' counts add up over all the paints.
TEST(RyFrameTest, ChildrenOnTheBoxButNotOnLines)
{
    FakeGuiPlatform platform;
    RyFrame frame;
    frame.setWindowGeometry({0, 0, 100, 60});
    auto* child = new FrameChildMarker(&frame);
    child->setGeometry(10, 20, 30, 10);
    auto* hidden = new FrameChildMarker(&frame);
    hidden->setGeometry(50, 20, 10, 10);
    // Hidden before the first paint, so its count has to stay 0 to the end.
    hidden->hide();

    frame.setFrameShape(1);
    EXPECT_EQ(framePaintLines(frame, {0, 0, 100, 60}),
              (Lines{"fillRoundedRect 0 0 100 60 12 ffffff dce0e8 1", "drawLine 10 20 11 21 090909 1"}));
    // Shape 0 drops only the box; the visible child is still painted.
    frame.setFrameShape(0);
    EXPECT_EQ(framePaintLines(frame, {0, 0, 100, 60}), (Lines{"drawLine 10 20 11 21 090909 1"}));
    // A line shape paints the line, at y 60 / 2 = 30, and no children at all, so the child's count
    // stays at 2 from the paints with shapes 1 and 0.
    frame.setFrameShape(4);
    EXPECT_EQ(framePaintLines(frame, {0, 0, 100, 60}), (Lines{"drawLine 0 30 100 30 dce0e8 1"}));
    EXPECT_EQ(child->paints, 2);
    EXPECT_EQ(hidden->paints, 0);

    // Back to the shape that paints both box and child, so that an empty result can only come from
    // hide().
    frame.setFrameShape(1);
    frame.hide();
    EXPECT_TRUE(framePaintLines(frame, {0, 0, 100, 60}).empty()) << "a hidden frame painted";
    EXPECT_EQ(child->paints, 2);
}

// Calls the drawing routine without a widget or a sheet, which allows radii, positions and widths
// to be combined freely.
TEST(RyFrameTest, PaintRoundedBoxTable)
{
    struct Case {
        const char* name;
        RyRect rect;
        // The radii go clockwise from the top left corner; the last number is the border width.
        int tl, tr, br, bl, width;
        Lines lines;
    };
    // Radii 20 and 5 in a 30 by 20 box: 30 is less than 2 * 20, so the radius becomes 20 / 2 = 10
    // and no corner is squared. In the box at 10, 10 of 50 by 30, the squares of 6 start at x 60 -
    // 6 = 54 and y 40 - 6 = 34. With rounded bottom corners of 5, the side edges stop at y 20 - 5
    // = 15 and the bottom edge runs from x 5 to 35.
    const Case cases[] = {
        {"all square is a plain rectangle", {0, 0, 40, 40}, 0, 0, 0, 0, 1, {"fillRect 0 0 40 40 0a0a0a 141414 1"}},
        {"unequal radii narrower than twice the largest use half the smaller side", {0, 0, 30, 20}, 20, 5, 0, 0, 1,
         {"fillRoundedRect 0 0 30 20 10 0a0a0a 141414 1"}},
        {"a side of 1 draws a plain rectangle", {0, 0, 1, 40}, 8, 0, 0, 0, 1, {"fillRect 0 0 1 40 0a0a0a 141414 1"}},
        {"a side of 0 as well", {5, 5, 30, 0}, 0, 4, 0, 0, 1, {"fillRect 5 5 30 0 0a0a0a 141414 1"}},
        {"two rounded corners without a border: squares only", {10, 10, 50, 30}, 6, 0, 6, 0, 0,
         {"fillRoundedRect 10 10 50 30 6 0a0a0a 141414 0", "fillRect 54 10 6 6 0a0a0a 000000 0",
          "fillRect 10 34 6 6 0a0a0a 000000 0"}},
        {"rounded bottom corners: the top edge spans the width", {0, 0, 40, 20}, 0, 0, 5, 5, 2,
         {"fillRoundedRect 0 0 40 20 5 0a0a0a 141414 2", "fillRect 0 0 5 5 0a0a0a 000000 0",
          "fillRect 35 0 5 5 0a0a0a 000000 0", "drawLine 0 0 40 0 141414 2", "drawLine 5 20 35 20 141414 2",
          "drawLine 0 0 0 15 141414 2", "drawLine 40 0 40 15 141414 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPainter painter;
        paintRoundedBox(&painter, c.rect, c.tl, c.tr, c.br, c.bl, RyPaintColor(10, 10, 10), RyPaintColor(20, 20, 20),
                        c.width);
        EXPECT_EQ(painter.lines(), c.lines);
    }
    // Nothing is compared here: the check is that the call returns when there is no painter.
    paintRoundedBox(nullptr, {0, 0, 10, 10}, 1, 1, 1, 1, RyPaintColor(), RyPaintColor(), 1);
}

TEST(RyFrameTest, MetricSetters)
{
    FakeGuiPlatform platform;
    RyFrame frame;
    struct Case {
        int value;
        int stored;
    };
    // Stored widths are held between 0 and 20, so -3 becomes 0 and 25 becomes 20. Both setters
    // share the table because both follow the same limits.
    const Case widths[] = {{-3, 0}, {0, 0}, {7, 7}, {20, 20}, {25, 20}};
    for (const Case& c : widths) {
        SCOPED_TRACE(c.value);
        frame.setLineWidth(c.value);
        EXPECT_EQ(frame.lineWidth(), c.stored);
        frame.setMidLineWidth(c.value);
        EXPECT_EQ(frame.midLineWidth(), c.stored);
    }

    // The loop above woke the platform too, so the count restarts here.
    platform.wakeUps = 0;
    frame.setLineWidth(frame.lineWidth());
    frame.setMidLineWidth(frame.midLineWidth());
    EXPECT_EQ(platform.wakeUps, 2) << "an unchanged width repaints as well";
    frame.setFrameShape(frame.frameShape());
    frame.setFrameShadow(frame.frameShadow());
    EXPECT_EQ(platform.wakeUps, 2) << "an unchanged shape or shadow repainted";
    // The shape goes from 0 to 1 and the shadow from 0 to 3, two real changes with one wake-up
    // each: 2 + 2 = 4.
    frame.setFrameShape(1);
    frame.setFrameShadow(3);
    EXPECT_EQ(platform.wakeUps, 4);
    EXPECT_EQ(frame.frameShadow(), 3);
}

TEST(RyFrameTest, FrameWidthTable)
{
    struct Case {
        const char* name;
        int shape;
        const char* sheet;  // null: the default sheet
        int lineWidth, midLineWidth;
        int expected;
    };
    // The shape decides first: 0 gives 0 whatever the widths are. Next comes the sheet: its border
    // width wins over the line width, border style none gives 0, and a rule without a width gives
    // 1 even though 9 + 4 is 13. Only without a rule do the setters count: 3 + 2 = 5, and 0 + 0 is
    // raised to 1.
    const Case cases[] = {
        {"shape 0 has no frame", 0, nullptr, 5, 0, 0},
        {"the default sheet's 1px", 1, nullptr, 5, 0, 1},
        {"a style width", 1, "RyFrame { border-width: 6px; }", 1, 0, 6},
        {"border style none", 1, "RyFrame { border-width: 6px; border-style: none; }", 1, 0, 0},
        {"a style without a width gives 1 whatever the line width", 1, "RyFrame { background-color: red; }", 9, 4, 1},
        {"no rule: line plus mid-line width", 4, "", 3, 2, 5},
        {"no rule: a sum below 2 gives 1", 1, "", 0, 0, 1},
        {"a width in a hover rule does not apply at rest", 1, "RyFrame:hover { border-width: 4px; }", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyFrame frame;
        if (c.sheet != nullptr) {
            frame.setStyleSheet(RyString(c.sheet));
        }
        frame.setFrameShape(c.shape);
        frame.setLineWidth(c.lineWidth);
        frame.setMidLineWidth(c.midLineWidth);
        EXPECT_EQ(frame.frameWidth(), c.expected);
    }
}

TEST(RyFrameTest, WidgetContentsRectFollowsTheLayout)
{
    FakeGuiPlatform platform;
    RyFrame frame;
    frame.resize(100, 50);
    EXPECT_EQ(frame.contentsRect(), RyRect(0, 0, 100, 50)) << "without a layout the whole rect";
    auto* layout = new RyVerticalLayout();
    frame.setLayout(layout);
    // Set after the layout is installed, so the rect cannot be one worked out during setLayout.
    layout->setMargin(6);
    // The margin comes off every side: 100 - 2 * 6 = 88 and 50 - 2 * 6 = 38.
    EXPECT_EQ(frame.contentsRect(), RyRect(6, 6, 88, 38));
    // Taking the layout away gives the whole rect back, so no margin is remembered.
    frame.setLayout(nullptr);
    EXPECT_EQ(frame.contentsRect(), RyRect(0, 0, 100, 50));
}

}  // namespace
