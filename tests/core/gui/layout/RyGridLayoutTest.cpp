// Track sizing (stretch, proportional shrink, expanding columns), spans,
// empty tracks, moves and refusals, vertical placement, bounds on cells,
// and the two-column form the console uses.
#include "core/gui/layout/RyGridLayout.h"

#include "core/gui/layout/RySpacerItem.h"
#include "core/gui/layout/RyWidgetItem.h"
#include "core/object/RyPointer.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/LayoutTestWidgets.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// One table row: the owner's width, whether both columns get stretch 1, the horizontal policy of
// the second widget (null keeps its default), and the expected width and left edge per column.
struct GridColumnRow {
    const char* name;
    int contentsWidth;
    bool stretch;
    const char* secondPolicy;
    int widths[2];
    int lefts[2];
};

TEST(RyGridLayoutTest, ColumnMetricsAndPlacement)
{
    // The hints are 50 and 80 with a gap of 10. At 210 the columns share 200: stretch splits the
    // spare 70 evenly into 85 and 115, and the second column starts at 85 + 10 = 95. At 110 they
    // share 100: 50/130 and 80/130 of it are 38.5 and 61.5, and the whole pixels 39 and 61 still
    // add up to 100. Without stretch the 70 stays unused, unless the second column expands and
    // grows to 150.
    const GridColumnRow rows[] = {
        {"stretch 1/1", 210, true, nullptr, {85, 115}, {0, 95}},
        {"shrunk in proportion", 110, true, nullptr, {39, 61}, {0, 49}},
        {"no stretch, preferred", 210, false, nullptr, {50, 80}, {0, 60}},
        {"no stretch, second expanding", 210, false, "Expanding", {50, 150}, {0, 60}},
    };
    for (const GridColumnRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the owner, so it is destroyed after it and outlives the widgets.
        FakeGuiPlatform platform;
        RyWidget owner;
        owner.resize(row.contentsWidth, 30);
        auto* grid = new RyGridLayout(nullptr);
        grid->setMargin(0);
        grid->setHorizontalSpacing(10);
        auto* a = new LayoutHintWidget(nullptr, {50, 20}, {0, 0});
        auto* b = new LayoutHintWidget(nullptr, {80, 20}, {0, 0});
        if (row.secondPolicy != nullptr) {
            b->setPolicies(row.secondPolicy, nullptr);
        }
        grid->addWidget(a, 0, 0);
        grid->addWidget(b, 0, 1);
        if (row.stretch) {
            grid->setColumnStretch(0, 1);
            grid->setColumnStretch(1, 1);
        }
        owner.setLayout(grid);
        // Uses the same rectangle as the owner's contents, so the computed lefts can be compared
        // directly with the positions the widgets were given.
        const RyGridLayout::Metrics m = grid->computeMetrics(RyRect(0, 0, row.contentsWidth, 30));
        ASSERT_EQ(m.columns, 2);
        EXPECT_EQ(m.columnWidths[0], row.widths[0]);
        EXPECT_EQ(m.columnWidths[1], row.widths[1]);
        EXPECT_EQ(m.columnLefts[0], row.lefts[0]);
        EXPECT_EQ(m.columnLefts[1], row.lefts[1]);
        EXPECT_EQ(a->pos().x, row.lefts[0]);
        EXPECT_EQ(b->pos().x, row.lefts[1]);
        // This holds in the shrunk row too, where the widget gets 39 although its hint is 50.
        EXPECT_EQ(a->width(), row.widths[0]) << "a Preferred widget fills its column";
    }
}

TEST(RyGridLayoutTest, EmptyMiddleRowKeepsBothGaps)
{
    FakeGuiPlatform platform;
    RyGridLayout grid(nullptr);
    grid.setMargin(3);
    grid.setVerticalSpacing(5);
    grid.addItem(new RySpacerItem(10, 20, RySizePolicy::Fixed, RySizePolicy::Fixed), 0, 0);
    grid.addItem(new RySpacerItem(10, 30, RySizePolicy::Fixed, RySizePolicy::Fixed), 2, 0);
    // The margin of 3 counts on both sides, giving 16 x 66. Row 1 has no height of its own, yet
    // the gaps above and below it both remain.
    EXPECT_EQ(grid.sizeHint(), (RySize{10 + 6, 20 + 30 + 2 * 5 + 6}));
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    grid.extent(rows, columns);
    // The extent is one past the highest occupied index, so an item in row 2 gives three rows
    // although row 1 is empty.
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(columns, 1);
}

TEST(RyGridLayoutTest, SpanningNeedInHintAndInPass)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(300, 40);
    auto* grid = new RyGridLayout(&owner);
    grid->setMargin(0);
    grid->setHorizontalSpacing(10);
    auto* left = new LayoutHintWidget(nullptr, {20, 10}, {0, 0});
    auto* right = new LayoutHintWidget(nullptr, {20, 10}, {0, 0});
    // Makes column 1 the one that absorbs the extra need of the spanning widget during a pass. The
    // size hint ignores this and splits the need evenly.
    right->setPolicies("Expanding", nullptr);
    auto* wide = new LayoutHintWidget(nullptr, {110, 10}, {0, 0});
    grid->addWidget(left, 0, 0);
    grid->addWidget(right, 0, 1);
    // Row 1, column 0, spanning one row and two columns. Its need of 110 includes the gap of 10 it
    // covers, which leaves 100 for the two columns.
    grid->addWidget(wide, 1, 0, 1, 2);
    // Need 100 over 40: 60 more, split evenly in the hint.
    EXPECT_EQ(grid->sizeHint().width, 50 + 50 + 10);
    // In a pass the expanding column takes it: (20, 80) in a room of exactly
    // that width.
    const RyGridLayout::Metrics m = grid->computeMetrics(RyRect(0, 0, 110, 30));
    EXPECT_EQ(m.columnWidths[0], 20);
    EXPECT_EQ(m.columnWidths[1], 80);
    // Entries keep their insertion order, so index 2 is the spanning widget. Its cell is 20 + 10 +
    // 80 = 110 wide and starts below row 0 (10 high) and the gap of 8. The rows need 28 of the 30
    // pixels, and the cell height stays 10.
    EXPECT_EQ(grid->cellRect(m, grid->items()[2]), RyRect(0, 10 + 8, 110, 10));
}

TEST(RyGridLayoutTest, MovesAndRefusals)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(300, 100);
    auto* grid = new RyGridLayout(&owner);
    // The grid is attached before anything is added, so an added widget becomes a child of the
    // owner at once.
    owner.setLayout(grid);
    auto* a = new LayoutHintWidget(nullptr);
    auto* b = new LayoutHintWidget(nullptr);
    grid->addWidget(a, 0, 0);
    grid->addWidget(b, 0, 1);
    EXPECT_EQ(a->parentWidget(), &owner);
    // Adding a widget the grid already holds changes its cell instead of making a second entry.
    grid->addWidget(a, 1, 0);
    ASSERT_EQ(grid->items().size(), 2u) << "a held widget moves";
    EXPECT_EQ(grid->entryForWidget(a)->row, 1);
    // Cell (0, 1) belongs to b, so the move is refused and the old entry stays as it was.
    EXPECT_FALSE(grid->setWidgetPosition(a, 0, 1));
    EXPECT_EQ(grid->entryForWidget(a)->row, 1) << "a refused move leaves it";
    // The new area covers a's present cell (1, 0) plus the free cell (1, 1). Overlap is tested
    // against the other entries, otherwise no widget could grow in place.
    EXPECT_TRUE(grid->setWidgetPosition(a, 1, 0, 1, 2)) << "its own area does not count";
    EXPECT_FALSE(grid->setWidgetPosition(a, -1, 0));
    EXPECT_FALSE(grid->setWidgetPosition(nullptr, 0, 0));

    auto* c = new LayoutHintWidget(nullptr);
    // The grid takes over the parent even when the cell is occupied. The widget then has no entry
    // and is not laid out, but the owner still frees it.
    grid->addWidget(c, 0, 1);
    EXPECT_EQ(grid->entryForWidget(c), nullptr) << "the cell is taken";
    EXPECT_EQ(c->parentWidget(), &owner) << "a refused widget stays a child of the owner";

    auto* taken = new RyWidgetItem(nullptr);
    const std::size_t before = grid->items().size();
    // The item is gone after this call, so the pointer must not be used again.
    grid->addItem(taken, 0, 1);  // deleted: ASan reports a leak otherwise
    EXPECT_EQ(grid->items().size(), before);
    // Held by a unique_ptr because a refusal for a bad span leaves ownership with the caller,
    // unlike the occupied cell above. If the grid deleted it as well, it would be freed twice.
    auto spanZero = std::make_unique<RySpacerItem>(1, 1, RySizePolicy::Fixed, RySizePolicy::Fixed);
    grid->addItem(spanZero.get(), 5, 5, 0, 1);
    EXPECT_EQ(grid->items().size(), before) << "span 0: not taken, stays the caller's";
}

TEST(RyGridLayoutTest, VerticalPolicyInA40HighRow)
{
    struct Row {
        const char* policy;
        int height;
        int y;
    };
    // The row is 40 high. Preferred fills it from y 0, while Fixed keeps its hint of 16 and is
    // centred: (40 - 16) / 2 = 12.
    for (const Row& row : {Row{"Preferred", 40, 0}, Row{"Fixed", 16, 12}}) {
        SCOPED_TRACE(row.policy);
        FakeGuiPlatform platform;
        RyWidget owner;
        owner.resize(100, 40);
        auto* grid = new RyGridLayout(nullptr);
        grid->setMargin(0);
        auto* label = new LayoutHintWidget(nullptr, {40, 16}, {0, 0});
        label->setPolicies(nullptr, row.policy);
        auto* tall = new LayoutHintWidget(nullptr, {40, 40}, {0, 0});
        grid->addWidget(label, 0, 0);
        grid->addWidget(tall, 0, 1);
        // The geometry is read straight after this call, so the owner already has its size and the
        // grid its widgets by now.
        owner.setLayout(grid);
        EXPECT_EQ(label->height(), row.height);
        EXPECT_EQ(label->pos().y, row.y);
    }
}

TEST(RyGridLayoutTest, HeldItemAndFarCellsAreRefused)
{
    FakeGuiPlatform platform;
    RyGridLayout grid(nullptr);
    auto* spacer = new RySpacerItem(1, 1, RySizePolicy::Fixed, RySizePolicy::Fixed);
    grid.addItem(spacer, 0, 0);
    grid.addItem(spacer, 0, 0);  // held: neither deleted nor added again
    // The cell is free this time. The refusal comes from the item being held already, not from an
    // occupied cell.
    grid.addItem(spacer, 3, 3);
    ASSERT_EQ(grid.items().size(), 1u);
    // Reads through the stored pointer, so an item wrongly deleted by the repeated adds would show
    // here.
    EXPECT_EQ(grid.items()[0].item->sizeHint(), (RySize{1, 1}));

    auto far = std::make_unique<RySpacerItem>(1, 1, RySizePolicy::Fixed, RySizePolicy::Fixed);
    // The three positions test the limit of 4096 rows and columns. The first is far past it, the
    // second has a start plus span that would overflow 32 bits, and the third starts on the last
    // row but ends at 4095 + 2 = 4097. Each refusal leaves the item with the caller, which is why
    // one item can serve three times.
    grid.addItem(far.get(), 2000000000, 0);
    grid.addItem(far.get(), 0, 2147483647, 1, 2147483647);
    grid.addItem(far.get(), 4095, 0, 2, 1);
    EXPECT_EQ(grid.items().size(), 1u);
    auto* last = new RySpacerItem(1, 1, RySizePolicy::Fixed, RySizePolicy::Fixed);
    grid.addItem(last, 4095, 0);
    EXPECT_EQ(grid.items().size(), 2u) << "the last allowed row";
    // Stretch indices past the last column are tolerated as well. 4096 is the first one outside,
    // and 4095 the last one inside.
    grid.setColumnStretch(4096, 1);
    grid.setColumnStretch(2147483647, 1);
    grid.setColumnStretch(4095, 1);
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    grid.extent(rows, columns);
    // The item in row 4095 gives 4095 + 1 rows.
    EXPECT_EQ(rows, 4096);
}

TEST(RyGridLayoutTest, ConsoleTwoColumnForm)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(410, 200);
    auto* grid = new RyGridLayout(nullptr);
    grid->setMargin(0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    // Fields sized like line edits: hint 120 x 34, Expanding across, Fixed
    // in height.
    std::vector<LayoutHintWidget*> fields;
    // Uses rows 0, 2 and 4, so the odd rows between them stay empty.
    for (int row = 0; row < 3; ++row) {
        grid->addWidget(new LayoutHintWidget(nullptr, {120, 16}, {0, 0}), row * 2, 0);
        auto* field = new LayoutHintWidget(nullptr, {120, 34}, {0, 34});
        field->setPolicies("Expanding", "Fixed");
        fields.push_back(field);
        grid->addWidget(field, row * 2, 1);
    }
    owner.setLayout(grid);
    for (LayoutHintWidget* field : fields) {
        // 410 less the gap of 10 leaves 400, or 200 per column at equal stretch, so the second
        // column starts at 200 + 10.
        EXPECT_EQ(field->pos().x, 210);
        EXPECT_EQ(field->width(), 200) << "Expanding fills the column";
        EXPECT_EQ(field->height(), 34);
    }
    // The field's 34 sets the row height over the label's 16. From one field to the next is 50:
    // the row, a gap, an empty row of height 0 and another gap. The owner's spare height does not
    // widen this distance.
    EXPECT_EQ(fields[1]->pos().y - fields[0]->pos().y, 34 + 8 + 0 + 8) << "empty odd rows keep their gaps";
}

}  // namespace
