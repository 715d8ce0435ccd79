// List view painting through the recording painter: the frame by sheet,
// where painting stops, the first row under a scroll offset, the option each
// row gets, the drop indicator.
#include "core/gui/itemviews/RyListView.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/RecordingPainter.h"
#include "ListViewTestModels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the option of every row painted, then paints as the default.
class OptionRecordingDelegate : public RyStyledItemDelegate {
public:
    // The option reaches paint as a reference, so the checked fields are copied out by value and
    // can be compared after the paint event has ended.
    struct Seen {
        int row;
        RyRect rect;
        bool enabled, selected, hovered, hasFocus, alternate;
    };
    void paint(RyPainter* painter, const RyItemPaintOption& option, const RyModelIndex& index) override
    {
        seen.push_back({index.row(), option.rect, option.enabled, option.selected, option.hovered, option.hasFocus,
                        option.alternate});
        // Calling the base keeps the drawing itself unchanged, so recording the options does not
        // alter what the painter receives.
        RyStyledItemDelegate::paint(painter, option, index);
    }
    std::vector<Seen> seen;
};

// Sends one paint event covering the whole view straight to it, with no window or update queue in
// between. Each call makes a fresh RecordingPainter, so the lines returned belong to that paint
// alone.
std::vector<std::string> paintLines(RyWidget& view)
{
    RecordingPainter painter;
    PaintEvent event(&painter, view.rect());
    (void)RyObject::sendEvent(&view, &event);
    return painter.lines();
}

}  // namespace

TEST(RyListViewPaintTest, FrameTable)
{
    // A null sheet means setStyleSheet is not called and the view keeps the sheet it set for
    // itself. In the expected frames the numbers after the rectangle are radius, fill, border
    // colour and border width. Style none gives width 0 but leaves the colour: rgb(10, 20, 30)
    // appears as 0a141e, followed by dce0e8 and 0.
    struct Case {
        const char* name;
        const char* sheet;
        const char* frame;
    };
    const Case cases[] = {
        {"own sheet", nullptr, "fillRoundedRect 0 0 200 120 12 ffffff dce0e8 1"},
        {"no sheet", "", "fillRoundedRect 0 0 200 120 12 ffffff dce0e8 1"},
        {"transparent fill with a border",
         "RyListView { background-color: rgba(0, 0, 0, 0); border-width: 1px; border-color: rgb(1, 2, 3); }",
         "drawRect 0 0 200 120 010203 1"},
        {"border style none", "RyListView { background-color: rgb(10, 20, 30); border-style: none; }",
         "fillRoundedRect 0 0 200 120 12 0a141e dce0e8 0"},
        {"radius and width", "RyListView { border-radius: 4px; border-width: 3px; }",
         "fillRoundedRect 0 0 200 120 4 ffffff dce0e8 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyListView view;
        view.resize(200, 120);
        if (c.sheet != nullptr)
            view.setStyleSheet(RyString(c.sheet));
        const std::vector<std::string> lines = paintLines(view);
        ASSERT_FALSE(lines.empty());
        // Only the first line is compared: the frame has to be drawn before anything else.
        EXPECT_EQ(lines.front(), c.frame);
    }
}

TEST(RyListViewPaintTest, ContentBelowOnePixelPaintsOnlyTheFrame)
{
    FakeGuiPlatform platform;
    CountedRowsModel model(5);
    RyListView view;
    view.setVerticalScrollBarPolicy(RyScrollBarPolicy::ScrollBarAlwaysOn);
    view.setModel(&model);
    // The margins take 6 px at the top and 6 at the bottom, more than the 10 px there are, so no
    // content height is left. The always-on policy would otherwise ask for a bar, which makes its
    // absence from the output meaningful.
    view.resize(200, 10);
    EXPECT_EQ(paintLines(view), (std::vector<std::string>{"fillRoundedRect 0 0 200 10 12 ffffff dce0e8 1"}))
        << "no rows, no clip, no bar";
}

TEST(RyListViewPaintTest, ScrolledIntoARowStartsThereAndStopsAtTheBottom)
{
    FakeGuiPlatform platform;
    CountedRowsModel model(100);
    RyListView view;
    view.resize(200, 300);
    view.setModel(&model);
    // The value is set after the size and the model, because those two give the bar its range: 100
    // rows of 34 less the 288 px page leaves room for 40.
    view.verticalScrollBar()->setValue(40);
    const std::vector<std::string> lines = paintLines(view);
    ASSERT_GE(lines.size(), 3u);
    // The clip is the content area without the bar: 200 - 12 for the margins - 14 for the bar =
    // 174 wide, and 300 - 12 = 288 high. Row 1 starts at 34 - 40 = -6 in the content, which is y 0
    // in the widget, so the clip is what hides its first pixels.
    EXPECT_EQ(lines[1], "pushClip 6 6 174 288");
    EXPECT_EQ(lines[2], "drawText 18 0 150 34 36 0f172a row 1") << "row 1 at content y - 6";
    std::vector<std::string> texts;
    for (const std::string& line : lines)
        if (line.rfind("drawText", 0) == 0)
            texts.push_back(line);
    // Content 6..294 with v = 40: rows 1..9 start at 0, 34, ... 272.
    EXPECT_EQ(texts.size(), 9u);
    EXPECT_EQ(texts.back(), "drawText 18 272 150 34 36 0f172a row 9");
    // Each of these rows draws exactly one line, so after the frame, the clip and nine texts the
    // next entry must be the matching popClip.
    EXPECT_EQ(lines[2 + 9], "popClip");
}

TEST(RyListViewPaintTest, RowOptions)
{
    FakeGuiPlatform platform;
    CountedRowsModel model(4);
    model.disabledRow = 3;
    OpenListView view;
    view.resize(200, 300);
    view.setModel(&model);
    // The delegate has no parent, so the view adopts it and deletes it; the raw pointer is good
    // for as long as the view lives.
    auto* delegate = new OptionRecordingDelegate;
    view.setItemDelegate(delegate);
    view.setAlternating(true);
    view.selectionModel()->setCurrentIndex(model.index(2, 0), true, true);
    view.setFocusState(true);
    // y = 45 is 39 px into the content, and 39 / 34 gives row 1. Hover has to be set through a
    // real move event before painting, since the paint only reports it.
    MouseEvent hover(Event::MouseMove, 20, 6 + 34 + 5, RyMouseButton::None, false, false, false);
    (void)RyObject::sendEvent(&view, &hover);
    ASSERT_EQ(view.hoverRow(), 1);
    paintLines(view);
    ASSERT_EQ(delegate->seen.size(), 4u);
    struct Want {
        bool enabled, selected, hovered, alternate;
    };
    const Want want[] = {{true, false, false, false}, {true, false, true, true}, {true, true, false, false},
                         {false, false, false, true}};
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        const auto& seen = delegate->seen[static_cast<std::size_t>(row)];
        EXPECT_EQ(seen.row, row);
        EXPECT_EQ(seen.rect, RyRect(6, 6 + 34 * row, 188, 34));
        EXPECT_EQ(seen.enabled, want[row].enabled);
        EXPECT_EQ(seen.selected, want[row].selected);
        EXPECT_EQ(seen.hovered, want[row].hovered);
        // Expected for all four rows, not just the current row 2: the option carries the focus of
        // the view.
        EXPECT_TRUE(seen.hasFocus);
        EXPECT_EQ(seen.alternate, want[row].alternate);
    }
    // Emptied so that the second paint is counted on its own. The 188 px of content hold two 72 px
    // cells with a 6 px gap, so item 1 sits right of item 0 and item 2 opens the next grid row.
    delegate->seen.clear();
    view.setIconMode();
    paintLines(view);
    ASSERT_EQ(delegate->seen.size(), 4u);
    for (const auto& seen : delegate->seen)
        EXPECT_FALSE(seen.alternate) << "never in icon mode";
    EXPECT_EQ(delegate->seen[1].rect, RyRect(6 + 78, 6, 72, 72));
    EXPECT_EQ(delegate->seen[2].rect, RyRect(6, 6 + 78, 72, 72));
}

TEST(RyListViewPaintTest, VaryingRowsPaintFromTheRowHoldingTheScrollValue)
{
    FakeGuiPlatform platform;
    CountedRowsModel model(50);
    RyListView view;
    view.resize(200, 300);
    view.setModel(&model);
    // Row 2 is expected 60 px high, so a row past the end of the list takes the last height: the
    // offsets run 0, 40, 100, 160.
    view.setItemDelegate(new ChosenHeightDelegate({40, 60}));
    view.setUniformRowHeights(false);
    view.verticalScrollBar()->setValue(130);  // row 2 spans 100..160
    const std::vector<std::string> lines = paintLines(view);
    ASSERT_GE(lines.size(), 3u);
    // Row 2 starts at 6 + 100 - 130 = -24. Dividing 130 by the uniform height of 34 would have
    // picked row 3 instead, so this line shows that the offset table is used.
    EXPECT_EQ(lines[2], "drawText 18 -24 150 60 36 0f172a row 2");
}
