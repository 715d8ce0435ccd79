// Spacer bounds per policy, and widget items over hidden and dead widgets.
#include "core/gui/layout/RySpacerItem.h"
#include "core/gui/layout/RyWidgetItem.h"

#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/LayoutTestWidgets.h"

#include <gtest/gtest.h>

namespace {

// The largest 32-bit value, used where an item has no upper bound.
constexpr std::int32_t kMax = 2147483647;

TEST(RyLayoutItemTest, SpacerBounds)
{
    struct Row {
        const char* name;
        RySpacerItem spacer;
        RySize minimum;
        RySize maximum;
        RySize hint;
        std::int32_t directions;
    };
    // Fixed pins minimum and maximum to the hint. Minimum keeps the hint as lower bound, Maximum
    // as upper bound. Expanding and Ignored run from 0 to kMax, and MinimumExpanding starts at the
    // hint. In the directions, 1 is horizontal, 2 is vertical and 3 is both; Ignored adds no bit.
    // A negative size becomes 0 in the bounds and in the hint.
    const Row rows[] = {
        {"fixed-expanding", {10, 20, RySizePolicy::Fixed, RySizePolicy::Expanding}, {10, 0}, {10, kMax}, {10, 20}, 2},
        {"ignored", {10, 20, RySizePolicy::Ignored, RySizePolicy::Minimum}, {0, 20}, {kMax, kMax}, {10, 20}, 0},
        {"maximum-minexp", {4, 6, RySizePolicy::Maximum, RySizePolicy::MinimumExpanding}, {0, 6}, {4, kMax}, {4, 6}, 2},
        {"negative width", {-5, 3, RySizePolicy::Fixed, RySizePolicy::Fixed}, {0, 3}, {0, 3}, {0, 3}, 0},
        {"both expanding", {1, 1, RySizePolicy::Expanding, RySizePolicy::Expanding}, {0, 0}, {kMax, kMax}, {1, 1}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.spacer.minimumSize(), row.minimum);
        EXPECT_EQ(row.spacer.maximumSize(), row.maximum);
        EXPECT_EQ(row.spacer.sizeHint(), row.hint);
        EXPECT_EQ(row.spacer.expandingDirections(), row.directions);
        EXPECT_TRUE(row.spacer.isEmpty());
        // A spacer answers with itself here and with null for the widget, so a caller can tell the
        // kinds of item apart without a cast.
        EXPECT_EQ(row.spacer.spacerItem(), &row.spacer);
        EXPECT_EQ(row.spacer.widget(), nullptr);
    }
    RySpacerItem spacer(1, 1, RySizePolicy::Fixed, RySizePolicy::Fixed);
    // The rectangle is stored as given, even though 5 x 6 exceeds the Fixed size of 1 x 1.
    spacer.setGeometry(RyRect(3, 4, 5, 6));
    EXPECT_EQ(spacer.geometry(), RyRect(3, 4, 5, 6));
}

TEST(RyLayoutItemTest, WidgetItemForwardsAndHiddenIsNotEmpty)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    auto* widget = new LayoutHintWidget(&owner, {80, 24}, {50, 10});
    widget->hide();
    RyWidgetItem item(widget);
    // The item stays non-empty while its widget is hidden, and still reports the widget's sizes.
    EXPECT_FALSE(item.isEmpty());
    EXPECT_EQ(item.sizeHint(), (RySize{80, 24}));
    EXPECT_EQ(item.minimumSize(), (RySize{50, 10}));
    EXPECT_EQ(item.maximumSize(), (RySize{kMax, kMax}));
    EXPECT_EQ(item.expandingDirections(), 0);
    item.setGeometry(RyRect(5, 6, 70, 20));
    EXPECT_EQ(widget->geometry(), RyRect(5, 6, 70, 20));
    EXPECT_EQ(item.widget(), widget);
}

TEST(RyLayoutItemTest, DeadWidgetAnswersLikeNoWidget)
{
    FakeGuiPlatform platform;
    auto* widget = new LayoutHintWidget(nullptr);
    RyWidgetItem item(widget);
    // The item does not own the widget and notices its death. Later calls must not touch the freed
    // object.
    delete widget;
    EXPECT_EQ(item.widget(), nullptr);
    EXPECT_TRUE(item.isEmpty());
    EXPECT_EQ(item.sizeHint(), (RySize{0, 0}));
    EXPECT_EQ(item.minimumSize(), (RySize{0, 0}));
    item.setGeometry(RyRect(1, 2, 3, 4));
    // Without a widget to forward to, the item still remembers the rectangle it was given.
    EXPECT_EQ(item.geometry(), RyRect(1, 2, 3, 4));
    RyWidgetItem none(nullptr);
    EXPECT_TRUE(none.isEmpty());
}

}  // namespace
