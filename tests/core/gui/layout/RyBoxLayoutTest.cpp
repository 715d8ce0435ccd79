// Main-axis sharing (shrink, stretch, candidate lists), cross placement,
// fixed extents, duplicates and hints near the int32 limit.
#include "core/gui/layout/RyBoxLayout.h"

#include "core/gui/layout/RyHorizontalLayout.h"
#include "core/gui/layout/RySpacerItem.h"
#include "core/gui/layout/RyVerticalLayout.h"
#include "core/gui/layout/RyWidgetItem.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/LayoutTestWidgets.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Works through how a box layout divides its length among its items and places them across it. The
// tests fill a layout with widgets of known hints, usually install it on an owner of a chosen
// size, and compare the resulting positions and widths. The layout first sets aside the spacing,
// then hands out what lies above the hints or takes away what is missing, but never below the
// minimums. The later tests cover the item list itself: duplicates, clamped indexes, deleted
// widgets and sums too large for an int.
struct DistributeRow {
    const char* name;
    int contentsWidth;
    std::vector<int> stretches;
    bool trailingStretch;
    std::vector<int> widths;
    std::vector<int> lefts;
};

TEST(RyBoxLayoutTest, DistributeRows)
{
    // Three hints of 80 and two gaps of 8 need 256. At 300 the extra 44 splits into 15, 15 and 14,
    // the odd pixels going to the first items. At 200 the widgets share 184 as 62, 61 and 61. At
    // 100 even the minimums (150 + 16) do not fit, so they stay at 50 and run past the edge.
    const DistributeRow rows[] = {
        {"extra to growing items", 300, {0, 0, 0}, false, {95, 95, 94}, {0, 103, 206}},
        {"stretch 1/2/1", 300, {1, 2, 1}, false, {91, 102, 91}, {0, 99, 209}},
        {"shrink", 200, {0, 0, 0}, false, {62, 61, 61}, {0, 70, 139}},
        {"minimums overflow", 100, {0, 0, 0}, false, {50, 50, 50}, {0, 58, 116}},
        {"stretch spacer takes all", 300, {0, 0, 0}, true, {80, 80, 80}, {0, 88, 176}},
    };
    for (const DistributeRow& row : rows) {
        SCOPED_TRACE(row.name);
        FakeGuiPlatform platform;
        RyWidget owner;
        owner.resize(row.contentsWidth, 40);
        auto* layout = new RyHorizontalLayout(nullptr);
        layout->setMargin(0);
        std::vector<LayoutHintWidget*> widgets;
        for (const int stretch : row.stretches) {
            widgets.push_back(new LayoutHintWidget(nullptr, {80, 24}, {50, 10}));
            layout->addWidget(widgets.back(), stretch);
        }
        if (row.trailingStretch) {
            // A factor of 0 is enough: the spacer is expanding, so it takes all the extra before
            // the widgets that merely can grow.
            layout->addStretch(0);
        }
        owner.setLayout(layout);
        for (std::size_t i = 0; i < widgets.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(widgets[i]->width(), row.widths[i]);
            EXPECT_EQ(widgets[i]->pos().x, row.lefts[i]);
        }
        if (row.trailingStretch) {
            const RyRect spacer = layout->items().back().item->geometry();
            // The spacer costs a third gap: it starts at 176 + 80 + 8 = 264 and gets the remaining
            // 300 - 264 = 36.
            EXPECT_EQ(spacer.x, 264);
            EXPECT_EQ(spacer.width, 36);
        }
    }
}

TEST(RyBoxLayoutTest, StretchSharesOnlyTheExtra)
{
    // Worked shares of the 44 extra pixels: 11, 22, 11.
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(300, 40);
    auto* layout = new RyHorizontalLayout(&owner);
    layout->setMargin(0);
    std::vector<LayoutHintWidget*> widgets;
    for (const int stretch : {1, 2, 1}) {
        widgets.push_back(new LayoutHintWidget(nullptr, {80, 24}, {50, 10}));
        layout->addWidget(widgets.back(), stretch);
    }
    owner.setLayout(layout);
    EXPECT_EQ(widgets[0]->width() - 80, 11);
    EXPECT_EQ(widgets[1]->width() - 80, 22);
    EXPECT_EQ(widgets[2]->width() - 80, 11);
}

TEST(RyBoxLayoutTest, CaptionAboveFixedExtentField)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(200, 120);
    auto* layout = new RyVerticalLayout(nullptr);
    layout->setMargin(0);
    layout->setSpacing(4);
    auto* caption = new LayoutHintWidget(nullptr, {60, 16}, {10, 16});
    caption->setPolicies(nullptr, "Fixed");
    auto* field = new LayoutHintWidget(nullptr, {60, 90}, {10, 50});
    field->setPolicies(nullptr, "Fixed");
    layout->addWidget(caption);
    // The extent of 34 overrides both the hint of 90 and the minimum of 50, and it also goes into
    // the layout's own hint. The field follows the caption at 16 + 4 = 20.
    layout->addWidget(field, 0, 34);
    owner.setLayout(layout);
    EXPECT_EQ(field->height(), 34);
    EXPECT_EQ(field->pos().y, 20);
    EXPECT_EQ(layout->sizeHint(), (RySize{60, 16 + 4 + 34}));
}

TEST(RyBoxLayoutTest, CrossAxisByPolicy)
{
    struct Row {
        const char* policy;
        int height;
        int y;
    };
    // Fixed and Maximum keep the hint of 24 and are centred, (40 - 24) / 2 = 8. Preferred and
    // Ignored fill the whole height.
    const Row rows[] = {{"Fixed", 24, 8}, {"Preferred", 40, 0}, {"Maximum", 24, 8}, {"Ignored", 40, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.policy);
        FakeGuiPlatform platform;
        RyWidget owner;
        owner.resize(200, 40);
        auto* layout = new RyHorizontalLayout(nullptr);
        layout->setMargin(0);
        auto* w = new LayoutHintWidget(nullptr, {80, 24}, {50, 10});
        w->setPolicies(nullptr, row.policy);
        layout->addWidget(w);
        owner.setLayout(layout);
        EXPECT_EQ(w->height(), row.height);
        EXPECT_EQ(w->pos().y, row.y);
    }
}

TEST(RyBoxLayoutTest, DuplicatesAreIgnored)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(300, 40);
    auto* layout = new RyHorizontalLayout(nullptr);
    auto* w = new LayoutHintWidget(nullptr);
    layout->addWidget(w);
    owner.setLayout(layout);
    int moves = 0;
    // Connected after the first pass, so only later size changes are counted.
    RyObject::connectLambda(w, &RyWidget::resized, [&moves](int, int) { ++moves; });
    const bool dirtyBefore = layout->isDirty();
    layout->insertWidget(0, w);
    EXPECT_EQ(layout->items().size(), 1u);
    EXPECT_EQ(layout->isDirty(), dirtyBefore) << "no pass and nothing marked";

    auto* spacer = new RySpacerItem(5, 5, RySizePolicy::Fixed, RySizePolicy::Fixed);
    layout->insertItem(0, spacer);
    // The spacer is already in the list and the next item is null; both calls leave the list as it
    // is. The one accepted spacer takes 5 pixels and a gap of 8 from the widget, which accounts
    // for the single resize.
    layout->insertItem(1, spacer);
    layout->insertItem(-4, nullptr);
    ASSERT_EQ(layout->items().size(), 2u);
    EXPECT_EQ(layout->items()[0].item, spacer);
    EXPECT_EQ(moves, 1) << "only the spacer insertion moved the widget";
}

TEST(RyBoxLayoutTest, IndexesAndStretchAreClamped)
{
    FakeGuiPlatform platform;
    RyHorizontalLayout layout(nullptr);
    auto* a = new RySpacerItem(1, 1, RySizePolicy::Fixed, RySizePolicy::Fixed);
    auto* b = new RySpacerItem(2, 2, RySizePolicy::Fixed, RySizePolicy::Fixed);
    // Index 99 in an empty list means 0, and -5 below also means 0, so b lands in front of a. The
    // negative stretch is stored as 0.
    layout.insertItem(99, a, -3);
    layout.insertItem(-5, b);
    ASSERT_EQ(layout.items().size(), 2u);
    EXPECT_EQ(layout.items()[0].item, b);
    EXPECT_EQ(layout.items()[1].stretch, 0);
    EXPECT_EQ(layout.clampInsertIndex(-1), 0);
    // The upper limit is the item count, not the last index, so that an insertion can append.
    EXPECT_EQ(layout.clampInsertIndex(7), 2);
    RySpacerItem* stretch = layout.makeStretchSpacer();
    EXPECT_EQ(stretch->horizontalPolicy(), RySizePolicy::Expanding);
    EXPECT_EQ(stretch->verticalPolicy(), RySizePolicy::Minimum);
    // makeStretchSpacer() only creates the spacer and does not add it to the list, so the caller
    // has to delete it.
    delete stretch;
}

TEST(RyBoxLayoutTest, DeletedWidgetLeavesAnEmptyEntry)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(300, 40);
    auto* layout = new RyHorizontalLayout(nullptr);
    layout->setMargin(0);
    auto* gone = new LayoutHintWidget(nullptr);
    auto* kept = new LayoutHintWidget(nullptr);
    kept->dynamicProperties()["HorizontalPolicy"] = RyAny(42);  // not a text: the class default
    layout->addWidget(gone);
    layout->addWidget(kept);
    owner.setLayout(layout);
    // The entry outlives its widget, so the next pass meets an item whose widget is null and must
    // not use it.
    delete gone;
    EXPECT_NO_THROW(owner.resize(200, 40));
    ASSERT_EQ(layout->items().size(), 2u);
    EXPECT_EQ(layout->items()[0].item->widget(), nullptr);
    // The empty entry answers (0, 0) with the default (Preferred) policy, so
    // it shares the extra 112 pixels like a growing item: 56 each.
    EXPECT_EQ(layout->items()[0].item->geometry(), RyRect(0, 0, 56, 40));
    // The empty entry still has its gap: 56 + 8 = 64. The kept widget gets its hint of 80 plus its
    // share of 56.
    EXPECT_EQ(kept->pos().x, 64);
    EXPECT_EQ(kept->width(), 136);
    int seen = 0;
    // Empty entries are skipped, so the callback needs no null check.
    layout->forEachWidget([&seen](RyWidget*) { ++seen; });
    EXPECT_EQ(seen, 1);
}

TEST(RyBoxLayoutTest, HugeHintsSaturate)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(300, 40);
    auto* layout = new RyHorizontalLayout(nullptr);
    for (int i = 0; i < 3; ++i) {
        // Adding even two such hints overflows a 32-bit int. The sums have to stop at 2147483647,
        // because a wrapped negative total would look like plenty of room to share out.
        layout->addWidget(new LayoutHintWidget(nullptr, {2147483647, 2147483647}, {2147483600, 2147483647}));
    }
    owner.setLayout(layout);
    EXPECT_EQ(layout->sizeHint(), (RySize{2147483647, 2147483647}));
    EXPECT_EQ(layout->minimumSizeHint().width, 2147483647);
    EXPECT_EQ(owner.sizeHint().width, 2147483647);
}

}  // namespace
