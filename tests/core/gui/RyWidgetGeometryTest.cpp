// Widget geometry: clamping, the order of moves and repaints, the update
// suppressed during a resize dispatch, and the rectangle maths near the
// int32 limits.
#include "core/gui/base/RyRectMath.h"
#include "core/gui/base/RyWidgetPerf.h"
#include "core/gui/events/MoveEvent.h"
#include "core/gui/events/ResizeEvent.h"
#include "core/gui/base/RyWidget.h"
#include "support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks how RyWidget stores, announces and repaints a geometry change, and the integer helpers
// beneath it. The fixture gives each test a 500 by 400 root on a fake platform that records dirty
// areas, with the perf counters switched on and emptied. A probe child logs the move and resize
// events it receives. Most tests clear these records after the setup calls, so that only the
// change under test is counted.
int geometryWindowTag = 0;

// A counter without an entry reads as 0, so a test can expect 0 for a path that never ran.
std::uint64_t perfCountOf(const char* name)
{
    const auto entry = ry::gui::widgetPerfEntry(name);
    return entry.has_value() ? entry->count : 0;
}

class RyWidgetGeometryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ry::gui::TEST_setWidgetPerfEnabled(true);
        ry::gui::TEST_clearWidgetPerf();
        root.setNativeWindow({&geometryWindowTag, nullptr});
        root.setWindowGeometry({0, 0, 500, 400});
    }
    void TearDown() override
    {
        ry::gui::TEST_clearWidgetPerf();
        ry::gui::TEST_setWidgetPerfEnabled(std::nullopt);
    }
    // Declared before root, so it is built first and outlives the widgets.
    FakeGuiPlatform platform;
    RyWidget root;
};

// Logs its moves and resizes, and runs a handler on the resize.
class GeometryProbe : public RyWidget {
public:
    explicit GeometryProbe(RyWidget* parent) : RyWidget(parent) {}
    std::vector<std::string> log;
    std::function<void()> onResize;

protected:
    void moveEvent(MoveEvent* e) override { log.push_back("move " + std::to_string(e->x()) + "," + std::to_string(e->y())); }
    void resizeEvent(ResizeEvent* e) override
    {
        // The base handler runs first and the log entry comes before onResize, so whatever the
        // handler triggers is logged after this resize.
        RyWidget::resizeEvent(e);
        log.push_back("resize");
        if (onResize) {
            onResize();
        }
    }
};

TEST_F(RyWidgetGeometryTest, SameRectangleOnlyCounts)
{
    auto* child = new GeometryProbe(&root);
    child->setGeometry(10, 10, 50, 50);
    child->log.clear();
    platform.clearRecords();
    // The first setGeometry has counted too, so the counters restart here and the 1 below belongs
    // to the repeated call alone.
    ry::gui::TEST_clearWidgetPerf();
    child->setGeometry(10, 10, 50, 50);
    EXPECT_TRUE(child->log.empty());
    EXPECT_TRUE(platform.dirty.empty());
    EXPECT_EQ(perfCountOf("setGeometry.calls"), 1u);
    EXPECT_EQ(perfCountOf("invalidateGeometryChange.calls"), 0u);
}

TEST_F(RyWidgetGeometryTest, MinimumWinsOverMaximumButSizeHintTakesTheMaximum)
{
    auto* child = new GeometryProbe(&root);
    child->setMinimumSize(200, 0);
    child->setMaximumSize(100, 2147483647);
    // The asked width 50 is under the maximum 100 but is raised to the minimum 200, although that
    // exceeds the maximum. The hints below settle the same conflict the other way and answer 100.
    child->setGeometry(0, 0, 50, 50);
    EXPECT_EQ(child->width(), 200);
    EXPECT_EQ(child->sizeHint().width, 100);
    EXPECT_EQ(child->minimumSizeHint().width, 100) << "the maximum wins in the minimum hint";
}

TEST_F(RyWidgetGeometryTest, OrderOfOneChange)
{
    auto* child = new GeometryProbe(&root);
    std::vector<std::string> signals;
    RyObject::connectLambda(child, &RyWidget::moved, [&](int x, int y) {
        signals.push_back("moved " + std::to_string(x) + "," + std::to_string(y));
    });
    RyObject::connectLambda(child, &RyWidget::resized, [&](int w, int h) {
        signals.push_back("resized " + std::to_string(w) + "," + std::to_string(h));
    });
    platform.clearRecords();
    child->setGeometry(20, 10, 30, 40);
    EXPECT_EQ(child->log, (std::vector<std::string>{"move 20,10", "resize"}));
    EXPECT_EQ(signals, (std::vector<std::string>{"moved 20,10", "resized 30,40"}));
    // Old area first, then the new one, each grown by 8 on every side. The new child stood at 0,0
    // with 100 by 100, which gives -8,-8 and 116 by 116; 20,10 with 30 by 40 gives 12,2 and 46 by
    // 56.
    EXPECT_EQ(platform.dirtyRects(), (std::vector<RyRect>{{-8, -8, 116, 116}, {12, 2, 46, 56}}));
}

TEST_F(RyWidgetGeometryTest, ParentMoveAgainstWindowPositionMove)
{
    auto* parent = new GeometryProbe(&root);
    auto* child = new GeometryProbe(parent);
    auto* grandchild = new GeometryProbe(child);
    child->setGeometry(5, 5, 20, 20);
    parent->log.clear();
    child->log.clear();
    grandchild->log.clear();

    // setGeometry moves the subtree without telling it.
    parent->setGeometry(10, 5, 100, 100);
    EXPECT_EQ(parent->log, (std::vector<std::string>{"move 10,5"}));
    EXPECT_TRUE(child->log.empty());
    EXPECT_TRUE(grandchild->log.empty());
    // Window positions add up along the parents: 10 + 5 = 15 across and 5 + 5 = 10 down. The
    // grandchild sits at 0,0 in the child and so shares its 15.
    EXPECT_EQ(child->windowX(), 15);
    EXPECT_EQ(child->windowY(), 10);
    EXPECT_EQ(grandchild->windowX(), 15);
    EXPECT_EQ(child->geometry(), RyRect(5, 5, 20, 20));

    // moveToWindowPos tells each of them.
    parent->moveToWindowPos(20, 15);
    EXPECT_EQ(parent->log.size(), 2u);
    // The events carry the position within the parent, which has not changed, so the child hears
    // 5,5 again although its window position moved.
    EXPECT_EQ(child->log, (std::vector<std::string>{"move 5,5"}));
    EXPECT_EQ(grandchild->log, (std::vector<std::string>{"move 0,0"}));
    EXPECT_EQ(grandchild->windowX(), 25);
}

TEST_F(RyWidgetGeometryTest, UpdateDuringResizeAndWhileHidden)
{
    auto* child = new GeometryProbe(&root);
    // The resize marks the old and new areas by itself, so an update from inside the handler is
    // counted but adds no third dirty area.
    child->onResize = [child] { child->update(); };
    ry::gui::TEST_clearWidgetPerf();
    platform.clearRecords();
    child->resize(60, 60);
    EXPECT_EQ(perfCountOf("update"), 1u);
    EXPECT_EQ(perfCountOf("update.suppressedDuringResize"), 1u);
    EXPECT_EQ(perfCountOf("invalidateRect"), 0u);
    EXPECT_EQ(platform.dirty.size(), 2u) << "only the old and new area of the change";

    child->hide();
    platform.clearRecords();
    child->update();
    child->setGeometry(30, 30, 10, 10);
    EXPECT_TRUE(platform.dirty.empty()) << "a hidden widget marked its area";
    EXPECT_EQ(child->width(), 10) << "a hidden widget still takes its geometry";
}

TEST_F(RyWidgetGeometryTest, NestedResizeFromTheMoveHandler)
{
    auto* child = new GeometryProbe(&root);
    bool nested = false;
    RyObject::connectLambda(child, &RyWidget::moved, [&](int, int) {
        // The flag keeps the handler from resizing again should moved fire once more.
        if (!nested) {
            nested = true;
            child->resize(70, 70);
        }
    });
    child->log.clear();
    child->setGeometry(10, 10, 40, 40);
    // The nested call announced its own size; the outer one's is gone.
    EXPECT_EQ(child->log, (std::vector<std::string>{"move 10,10", "resize"}));
    EXPECT_EQ(child->width(), 70);
}

TEST_F(RyWidgetGeometryTest, ScreenPositionThreeWays)
{
    platform.origin = RyPoint(300, 200);
    struct Case {
        const char* name;
        std::optional<RyRect> frame;
        RyWidget::Point position;
        RyRect frameGeometry;
    };
    const Case cases[] = {
        {"no frame known: the client origin", std::nullopt, {300, 200}, {300, 200, 500, 400}},
        {"an empty frame: the client origin", RyRect(290, 170, 0, 240), {300, 200}, {300, 200, 500, 400}},
        {"a frame round the client", RyRect(290, 170, 520, 440), {290, 170}, {290, 170, 520, 440}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform.frame = c.frame;
        EXPECT_EQ(root.screenPosition(), c.position);
        EXPECT_EQ(root.frameGeometry(), c.frameGeometry);
    }
    platform.frame.reset();
    auto* child = new RyWidget(&root);
    child->setGeometry(10, 20, 30, 30);
    EXPECT_EQ(child->screenPosition(), (RyWidget::Point{10, 20})) << "a child answers its window position";
    // Client origin plus child position plus point: 300 + 10 + 1 = 311 and 200 + 20 + 2 = 222.
    EXPECT_EQ(child->mapToGlobal({1, 2}), (RyWidget::Point{311, 222}));
    EXPECT_EQ(child->mapFromGlobal({311, 222}), (RyWidget::Point{1, 2}));
    EXPECT_EQ(child->mapFrom(&root, {15, 25}), (RyWidget::Point{5, 5}));
    EXPECT_EQ(root.geometry(), RyRect(300, 200, 500, 400));
}

TEST(RyRectMath, EdgesAndLimits)
{
    EXPECT_TRUE(ry::gui::rectsIntersect({0, 0, 10, 10}, {10, 0, 5, 5})) << "a shared edge intersects";
    EXPECT_FALSE(ry::gui::rectsIntersect({0, 0, 10, 10}, {11, 0, 5, 5}));
    // Touching edges count as intersecting, yet the common area is the empty rectangle.
    EXPECT_EQ(ry::gui::intersectRects({0, 0, 10, 10}, {10, 0, 5, 5}), RyRect());
    EXPECT_EQ(ry::gui::intersectRects({0, 0, 10, 10}, {5, 5, 10, 10}), RyRect(5, 5, 5, 5));
    // The right edge would be 4294966647, past int32, and the rectangle must still miss the one at
    // the origin.
    EXPECT_TRUE(ry::gui::rectsIntersect({2147483000, 0, 2147483647, 10}, {0, 0, 5, 5}) == false);

    const ry::gui::RyEdgeRect a{0, 0, 2147483647, 10};
    const ry::gui::RyEdgeRect b{-2147483647 - 1, 0, 0, 10};
    // The rectangles hold edges, not sizes. The union is 4294967295 wide and a covers 2147483647
    // of that, so the growth is 2147483648 times the height 10.
    EXPECT_EQ(ry::gui::unionGrowth(a, b), std::int64_t{2147483648} * 10);
    const ry::gui::RyEdgeRect all{-2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647};
    EXPECT_EQ(ry::gui::unionGrowth({0, 0, 1, 1}, all), std::numeric_limits<std::int64_t>::max())
        << "a growth past int64 must saturate";

    // Growing by 8 on each side takes the height to 2147483656, which no longer fits int32. The
    // left edge cannot go lower and stays at the limit.
    const RyRect huge = ry::gui::grownRepaintRect({-2147483647 - 1, 0, 2147483647, 2147483640});
    EXPECT_EQ(huge.width, 0) << "a grown extent past the int32 range must be 0";
    EXPECT_EQ(huge.height, 0);
    EXPECT_EQ(huge.x, -2147483647 - 1);
    EXPECT_EQ(ry::gui::satAdd(2147483647, 1), 2147483647);
    EXPECT_EQ(ry::gui::satMulExtent(-3, 4), 0);
}

// A point size is three quarters of the pixel size, but at least 1 for a positive input. The
// largest input times 3 is 6442450941, so the product needs more than 32 bits.
TEST(RySaturate, PointSizeForPixelSize)
{
    struct Case {
        const char* name;
        std::int32_t px;
        std::int32_t points;
    };
    const Case cases[] = {
        {"16 px is 12 pt", 16, 12},
        {"1 px is still 1 pt", 1, 1},
        {"0 keeps the point size", 0, 0},
        {"negative keeps it too", -5, 0},
        {"the largest pixel size does not overflow", 2147483647, 1610612735},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ry::gui::pointSizeForPixelSize(c.px), c.points);
    }
}

TEST_F(RyWidgetGeometryTest, WindowMinimumFromTheRoot)
{
    root.setMinimumSize(-5, 40);
    // The negative width becomes 0. Below, the maximum height 30 beats the minimum 40, the reverse
    // of what setGeometry does with a child.
    EXPECT_EQ(root.windowMinimumSize(), (RySize{0, 40}));
    root.setMaximumSize(2147483647, 30);
    EXPECT_EQ(root.windowMinimumSize(), (RySize{0, 30})) << "the maximum bounds the minimum";
}

}  // namespace
