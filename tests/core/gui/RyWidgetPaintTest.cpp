// Default widget painting through a recording painter: the root's box, the
// transparent child, the clipping of children to the area, offsets, the
// empty adapted area, and a child deleting its sibling mid-paint.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyOffsetPainter.h"
#include "core/gui/base/RyWidget.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Marks its own top-left pixel, so the offsets of the painter show.
class Marker : public RyWidget {
public:
    using RyWidget::RyWidget;
    // Keeps the rect of each paint this widget receives, in order, so its size doubles as the
    // number of paints that got through.
    std::vector<RyRect> areas;
    // Runs after the base's painting and the marker line. A callback may delete another widget
    // here, while the parent that sent this paint is still in the middle of its children.
    std::function<void()> onPaint;

protected:
    void paintEvent(PaintEvent* e) override
    {
        areas.push_back(e->rect());
        // The base call paints the children too, so a nested Marker records its line before this
        // one does. That is why the table below lists the inner's line at 60 60 ahead of the
        // middle's at 50 50.
        RyWidget::paintEvent(e);
        e->painter()->drawLine(0, 0, 1, 1, RyPaintColor(1, 2, 3), 1);
        if (onPaint) {
            onPaint();
        }
    }
};

// For a child the area is read in its parent's coordinates, not its own; the child cuts and
// translates it before painting.
void sendPaint(RyWidget* widget, RyPainter* painter, const RyRect& area)
{
    PaintEvent event(painter, area);
    (void)RyObject::sendEvent(widget, &event);
}

TEST(RyWidgetPaintTest, RootBoxAndTransparentChild)
{
    FakeGuiPlatform platform;
    RecordingPainter painter;
    RyWidget root;
    root.setWindowGeometry({0, 0, 120, 80});
    auto* child = new RyWidget(&root);
    child->setGeometry(10, 10, 30, 30);
    sendPaint(&root, &painter, {0, 0, 120, 80});
    EXPECT_EQ(painter.lines(), (std::vector<std::string>{"fillRect 0 0 120 80 f9f9f9 000000 0"}));

    painter.clearLines();
    // The area 0 0 30 30 meets the child's box at 10 10 in 20 by 20 pixels. It is not empty, so
    // the silence comes from the missing style and not from clipping.
    sendPaint(child, &painter, {0, 0, 30, 30});
    EXPECT_TRUE(painter.lines().empty()) << "a child without style painted a box";

    painter.clearLines();
    PaintEvent noPainter(nullptr, RyRect(0, 0, 10, 10));
    EXPECT_TRUE(root.event(&noPainter)) << "a paint event without painter is still taken";
}

TEST(RyWidgetPaintTest, ClippingTable)
{
    struct Case {
        const char* name;
        // In the root's coordinates, with the right and bottom edges exclusive. 0 0 50 200 ends at
        // x 50, where the middle begins, so they share no pixel. 90 90 10 10 lies within the
        // middle (50 to 110) but past the inner (60 to 80).
        RyRect area;
        bool hideMiddle;
        std::vector<std::string> lines;  // after the root's box
        int innerPaints;
    };
    // root 200x200 > middle (50,50 60x60) > inner (10,10 20x20 in middle).
    const Case cases[] = {
        {"the whole window", {0, 0, 200, 200}, false, {"drawLine 60 60 61 61 010203 1", "drawLine 50 50 51 51 010203 1"}, 1},
        {"touching the middle only by its left edge", {0, 0, 50, 200}, false, {}, 0},
        {"a hidden subtree gets nothing", {0, 0, 200, 200}, true, {}, 0},
        {"inside the middle but beside the inner", {90, 90, 10, 10}, false, {"drawLine 50 50 51 51 010203 1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RecordingPainter painter;
        RyWidget root;
        root.setWindowGeometry({0, 0, 200, 200});
        auto* middle = new Marker(&root);
        middle->setGeometry(50, 50, 60, 60);
        auto* inner = new Marker(middle);
        inner->setGeometry(10, 10, 20, 20);
        if (c.hideMiddle) {
            middle->hide();
        }
        sendPaint(&root, &painter, c.area);
        // The root's box is recorded at full size whatever the area is; the area only decides
        // which children are reached.
        std::vector<std::string> expected{"fillRect 0 0 200 200 f9f9f9 000000 0"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(painter.lines(), expected);
        EXPECT_EQ(static_cast<int>(inner->areas.size()), c.innerPaints);
        EXPECT_TRUE(inner->getVisible()) << "painting touched a flag";
    }
}

TEST(RyWidgetPaintTest, AdaptedContextAndItsEmptyArea)
{
    FakeGuiPlatform platform;
    RecordingPainter painter;
    RyWidget root;
    root.setWindowGeometry({0, 0, 200, 200});
    auto* child = new RyWidget(&root);
    child->setGeometry(50, 50, 40, 40);

    // An area in the parent's coordinates is cut to the child and translated.
    PaintEvent partly(&painter, RyRect(60, 40, 100, 20));
    const RyWidget::PaintContext context = child->paintContextFor(&partly);
    ASSERT_NE(context.ownedPainter, nullptr);
    // The child covers 50 to 90 both ways and the area covers x 60 to 160, y 40 to 60. They share
    // x 60 to 90, y 50 to 60, which less the child's origin gives 10 0 30 10.
    EXPECT_EQ(context.area, RyRect(10, 0, 30, 10));
    EXPECT_EQ(context.ownedPainter->dx(), 50);

    // No overlap at all: nothing painted, nothing sent on.
    auto* grandchild = new Marker(child);
    sendPaint(child, &painter, {150, 150, 20, 20});
    EXPECT_TRUE(painter.lines().empty()) << "an empty adapted area painted through the parent's painter";
    EXPECT_TRUE(grandchild->areas.empty());
}

TEST(RyWidgetPaintTest, ChildDeletingItsNextSibling)
{
    FakeGuiPlatform platform;
    RecordingPainter painter;
    RyWidget root;
    root.setWindowGeometry({0, 0, 200, 200});
    auto* first = new Marker(&root);
    first->setGeometry(0, 0, 50, 50);
    auto* second = new Marker(&root);
    second->setGeometry(60, 0, 50, 50);
    auto* third = new Marker(&root);
    third->setGeometry(120, 0, 50, 50);
    // The second is the next child in the root's order, so the walk must notice that it has died
    // instead of following a stale pointer.
    first->onPaint = [second] { delete second; };
    sendPaint(&root, &painter, {0, 0, 200, 200});
    // The missing line at 60 shows that the dead child was skipped, and the one at 120 that the
    // walk still went on to the third.
    EXPECT_EQ(painter.lines(), (std::vector<std::string>{"fillRect 0 0 200 200 f9f9f9 000000 0",
                                                         "drawLine 0 0 1 1 010203 1", "drawLine 120 0 121 1 010203 1"}));
    EXPECT_EQ(third->areas.size(), 1u);
}

}  // namespace
