// The header view's sections: construction, sizes with and without
// stretching, resizeSection and its signal, handles, and the mouse.
#include "core/gui/itemviews/RyHeaderView.h"

#include "core/gui/events/MouseEvent.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/GridTestModel.h"
#include "../../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <any>
#include <climits>
#include <string>
#include <vector>

namespace {

// A 600 x 32 header on a model with the given number of sections, plus a recorder for its two
// signals. Three default sections take 480 px, so 120 px remain for the last one to fill, or stay
// empty when stretching is off.
struct HeaderHarness {
    explicit HeaderHarness(int sections = 3, int orientation = RyOrientation::Horizontal)
        : model(orientation == RyOrientation::Horizontal ? 1 : sections,
                orientation == RyOrientation::Horizontal ? sections : 1),
          header(orientation)
    {
        header.resize(600, 32);
        header.setModel(&model);
        // Signals are connected after the model is set, so nothing emitted during set-up reaches
        // the recorder.
        recorder.recordByName<int>(&header, "sectionClicked");
        recorder.recordByName<int, int, int>(&header, "sectionResized");
    }
    std::vector<int> sizes() const
    {
        std::vector<int> out;
        for (int i = 0; i < header.sectionCount(); ++i)
            out.push_back(header.sectionSize(i));
        return out;
    }
    // Turns each resize signal into "section:old->new", so a test can compare values and order in
    // one step. The sizes are stored ones, where 0 means that the section has no size of its own.
    std::vector<std::string> resizes() const
    {
        std::vector<std::string> out;
        for (const SignalRecorder::Entry& e : recorder.entries()) {
            if (e.name != RyString("sectionResized"))
                continue;
            out.push_back(std::to_string(std::any_cast<int>(e.args[0])) + ":" +
                          std::to_string(std::any_cast<int>(e.args[1])) + "->" +
                          std::to_string(std::any_cast<int>(e.args[2])));
        }
        return out;
    }
    // Sends the event straight to the header and returns whether it was accepted. Tests use the
    // result to tell handled presses and moves from ignored ones.
    bool mouse(int type, int x, int y, RyMouseButton button = RyMouseButton::Left)
    {
        MouseEvent e(type, x, y, button, false, false, false);
        header.event(&e);
        return e.isAccepted();
    }

    // The platform is declared first so that it exists before the header is constructed. The
    // header is destroyed before the model it points to.
    FakeGuiPlatform platform;
    GridTestModel model;
    RyHeaderView header;
    SignalRecorder recorder;
};

}  // namespace

TEST(RyHeaderViewTest, ConstructionDefaults)
{
    FakeGuiPlatform platform;
    RyHeaderView header;
    EXPECT_EQ(header.orientation(), RyOrientation::Horizontal);
    // The whole text is compared, line breaks and indentation included, so even a change of
    // spacing in the default sheet fails here.
    EXPECT_EQ(header.getStyleSheet().toStdString(),
              "\n            RyHeaderView {\n"
              "                background-color: rgb(248, 250, 252);\n"
              "                border-color: rgb(226, 232, 240);\n"
              "                border-width: 1px;\n"
              "                border-top-left-radius: 12px;\n"
              "                border-top-right-radius: 12px;\n"
              "                border-bottom-left-radius: 0px;\n"
              "                border-bottom-right-radius: 0px;\n"
              "                padding: 0px 10px;\n"
              "                color: rgb(15, 23, 42);\n"
              "                divider-color: rgb(226, 232, 240);\n"
              "                indicator-color: rgb(100, 116, 139);\n"
              "            }\n        ");
    EXPECT_EQ(header.font().family().toStdString(), "Segoe UI");
    EXPECT_EQ(header.font().pointSize(), 9);
    EXPECT_EQ(header.font().weight(), 600);
    EXPECT_EQ(header.getFocusPolicy(), FocusPolicyEnum::NoFocus);
    EXPECT_EQ(header.getCursor(), CursorType::Arrow);
    EXPECT_EQ(header.defaultSectionSize(), 160);
    EXPECT_EQ(header.minimumSectionSize(), 24);
    EXPECT_EQ(header.maximumSectionSize(), 10000);
    EXPECT_TRUE(header.stretchLastSection());
    EXPECT_FALSE(header.stretchSections());
    EXPECT_EQ(header.classHierarchy(), (RyList<RyString>{"RyHeaderView", "RyWidget", "RyObject"}));
    EXPECT_EQ(header.className().toStdString(), "RyHeaderView");
    EXPECT_EQ(header.sectionCount(), 0);
    // An index outside the sections is not an error: the size query answers with the default size.
    EXPECT_EQ(header.sectionSize(-1), 160);
    EXPECT_EQ(header.sectionOffset(0), 0);
}

TEST(RyHeaderViewTest, SizeTable)
{
    struct Case {
        const char* name;
        bool stretch;
        int viewport;
        std::vector<int> sizes;
    };
    // Filling gives the last section 600 - 320 = 280. At 400 only 80 would be left, so it keeps
    // its own 160. Stretch mode gives 1000 / 3 = 333 each and the last one takes the remaining
    // pixel; at 50 the minimum of 24 wins and the total of 72 exceeds the viewport.
    const Case cases[] = {
        {"stretch-last fills the viewport", false, 600, {160, 160, 280}},
        {"the last section never shrinks", false, 400, {160, 160, 160}},
        {"stretch mode scales to the viewport exactly", true, 1000, {333, 333, 334}},
        {"stretch mode at the minimum stays over the viewport", true, 50, {24, 24, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderHarness h;
        h.header.setStretchSections(c.stretch);
        h.header.setViewportLength(c.viewport);
        EXPECT_EQ(h.sizes(), c.sizes);
    }
    HeaderHarness h;
    h.header.setViewportLength(600);
    EXPECT_EQ(h.header.length(), 600);
    EXPECT_EQ(h.header.sectionOffset(2), 320);
    // Sections are half open: position 160 already belongs to section 1, and 600, the total
    // length, belongs to none.
    EXPECT_EQ(h.header.sectionAtPosition(599), 2);
    EXPECT_EQ(h.header.sectionAtPosition(600), -1);
    EXPECT_EQ(h.header.sectionAtPosition(-1), -1);
    EXPECT_EQ(h.header.sectionAtPosition(0), 0);
    EXPECT_EQ(h.header.sectionAtPosition(160), 1);
}

TEST(RyHeaderViewTest, ViewportLengthBelowZeroUsesTheWidth)
{
    HeaderHarness h;
    // No viewport length has been set yet, so the width of the widget is what gets filled: 700 -
    // 320 = 380.
    h.header.resize(700, 32);
    EXPECT_EQ(h.sizes(), (std::vector<int>{160, 160, 380}));
    h.header.setViewportLength(-5);  // stored as 0: nothing to fill
    EXPECT_EQ(h.header.viewportLength(), 0);
    EXPECT_EQ(h.sizes(), (std::vector<int>{160, 160, 160}));
}

TEST(RyHeaderViewTest, ResizeSectionTable)
{
    struct Case {
        const char* name;
        int size;
        int stored;
        int shown;
        std::vector<std::string> signals;
    };
    // Requests are clamped to the range 24 to 10000 before they are stored. The signal carries the
    // clamped value, and its old size is 0 because the section had none of its own, though it was
    // shown at 160.
    const Case cases[] = {
        {"below the minimum", 10, 24, 24, {"1:0->24"}},
        {"above the maximum", 20000, 10000, 10000, {"1:0->10000"}},
        {"in range", 90, 90, 90, {"1:0->90"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderHarness h;
        h.header.setStretchLastSection(false);
        h.header.resizeSection(1, c.size);
        EXPECT_EQ(h.header.storedSectionSize(1), c.stored);
        EXPECT_EQ(h.header.sectionSize(1), c.shown);
        EXPECT_EQ(h.resizes(), c.signals);
    }

    HeaderHarness h;
    // A signal is emitted only when the stored value changes. Sizes of 0 or less mean "use the
    // default" and are stored as 0 instead of being raised to the minimum, so -7 after 0 changes
    // nothing.
    h.header.resizeSection(1, 90);
    h.header.resizeSection(1, 90);  // the same value is silent
    h.header.resizeSection(1, 0);   // back to the default
    h.header.resizeSection(1, -7);  // already 0: silent
    h.header.resizeSection(-1, 50);
    h.header.resizeSection(3, 50);  // beyond the model's sections
    EXPECT_EQ(h.resizes(), (std::vector<std::string>{"1:0->90", "1:90->0"}));
    EXPECT_EQ(h.header.sectionSize(1), 160);
}

TEST(RyHeaderViewTest, ResizeWithoutModelRaisesTheCount)
{
    FakeGuiPlatform platform;
    RyHeaderView header;
    header.resize(100, 30);
    // Without a model there is no upper bound for the index, so the section count grows to take it
    // in. Sections 0 to 3 get no size of their own and show the default: 4 * 160 + 100 = 740. With
    // a model, an index beyond its sections is ignored.
    header.resizeSection(4, 100);
    EXPECT_EQ(header.sectionCount(), 5);
    header.setStretchLastSection(false);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(header.sectionSize(i), 160) << i;
    EXPECT_EQ(header.sectionSize(4), 100);
    EXPECT_EQ(header.length(), 740);
    // Sections exist, but without a model nothing is under a point.
    EXPECT_EQ(header.sectionAt(10, 10), -1);
    EXPECT_EQ(header.handleAt(160, 10), -1);
}

// Dragging a handle in stretch mode must not make the other sections jump. The shown sizes are
// stored first and the mode is switched off, then the dragged section is changed.
TEST(RyHeaderViewTest, ResizeInStretchModeFreezesTheLook)
{
    HeaderHarness h;
    h.header.setStretchSections(true);
    h.header.setViewportLength(1000);
    ASSERT_EQ(h.sizes(), (std::vector<int>{333, 333, 334}));
    // A drag on the first handle: press on the edge, move 17 px right.
    EXPECT_TRUE(h.mouse(Event::MouseButtonPress, 333, 10));
    EXPECT_TRUE(h.header.isResizing());
    EXPECT_TRUE(h.mouse(Event::MouseMove, 350, 10));
    EXPECT_FALSE(h.header.stretchSections());
    // The new size is the size at the press plus the distance moved, 333 + 17 = 350. The
    // neighbours receive their shown sizes without a signal, so one entry is recorded, with the
    // shown 333 as its old size.
    EXPECT_EQ(h.header.storedSectionSize(0), 350);
    EXPECT_EQ(h.header.storedSectionSize(1), 333);
    EXPECT_EQ(h.header.storedSectionSize(2), 334);
    EXPECT_EQ(h.resizes(), (std::vector<std::string>{"0:333->350"}));
    h.mouse(Event::MouseButtonRelease, 350, 10);
    EXPECT_FALSE(h.header.isResizing());
    EXPECT_EQ(h.header.resizingSection(), -1);
}

TEST(RyHeaderViewTest, DraggingTheStretchedLastSectionFreezesItsSize)
{
    HeaderHarness h;
    h.header.setViewportLength(600);
    ASSERT_EQ(h.header.sectionSize(2), 280);
    // The last edge sits at 600; the header is 600 wide, so press at 597.
    EXPECT_TRUE(h.mouse(Event::MouseButtonPress, 597, 10));
    EXPECT_TRUE(h.mouse(Event::MouseMove, 587, 10));
    // The start size was the shown 280, so the drag stores 270; the fill
    // then keeps it at 280 on screen.
    EXPECT_EQ(h.header.storedSectionSize(2), 270);
    EXPECT_EQ(h.header.sectionSize(2), 280);
    // Distance is measured from the press, not from the previous move: 617 - 597 = 20, so the size
    // is 280 + 20 = 300. The drag also goes on outside the 600 px wide header.
    EXPECT_TRUE(h.mouse(Event::MouseMove, 617, 10));
    EXPECT_EQ(h.header.storedSectionSize(2), 300);
    EXPECT_EQ(h.header.sectionSize(2), 300);
}

TEST(RyHeaderViewTest, HandleReachIsFourPixels)
{
    HeaderHarness h;
    h.header.setStretchLastSection(false);
    struct Case {
        int x;
        int handle;
    };
    // The edges lie at 160 and 320, and a handle reaches 4 px to either side with both limits
    // included: 156 and 164 hit, 155 and 165 miss.
    const Case cases[] = {{156, 0}, {160, 0}, {164, 0}, {155, -1}, {165, -1}, {316, 1}, {324, 1}, {80, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(h.header.handleAt(c.x, 5), c.handle);
    }
    // Positions are in widget coordinates, so the offset is added first: 60 + 100 = 160, the edge
    // of section 0.
    h.header.setOffset(100);
    EXPECT_EQ(h.header.handleAt(60, 5), 0);
    h.header.setOffset(-30);  // a negative offset counts as 0
    EXPECT_EQ(h.header.handleAt(160, 5), 0);
}

TEST(RyHeaderViewTest, VerticalHeaderUsesRowsAndY)
{
    HeaderHarness h(4, RyOrientation::Vertical);
    h.header.resize(40, 200);
    h.header.setStretchLastSection(false);
    EXPECT_EQ(h.header.sectionCount(), 4);
    // Only y counts for a vertical header. An x of 500 lies far outside the 40 px width and still
    // finds row 1, since 170 falls between 160 and 320.
    EXPECT_EQ(h.header.sectionAt(500, 170), 1);
    EXPECT_EQ(h.header.handleAt(0, 162), 0);
    h.header.setStretchLastSection(true);
    h.header.setViewportLength(-1);
    EXPECT_EQ(h.header.sectionAt(0, 0), 0);
}

TEST(RyHeaderViewTest, PressesAndClicks)
{
    HeaderHarness h;
    h.header.setStretchLastSection(false);
    // Refused presses are the wrong button, a point left of the widget, y 32, which is just past
    // the last row of pixels at 31, and a point beyond the sections, which end at 480. None of
    // them may emit a click.
    EXPECT_FALSE(h.mouse(Event::MouseButtonPress, 50, 10, RyMouseButton::Right));
    EXPECT_FALSE(h.mouse(Event::MouseButtonPress, -1, 10));
    EXPECT_FALSE(h.mouse(Event::MouseButtonPress, 50, 32));
    EXPECT_FALSE(h.mouse(Event::MouseButtonPress, 590, 10));  // beyond the sections
    EXPECT_EQ(h.recorder.count("sectionClicked"), 0);
    // The click is emitted on the press itself, without waiting for a release. At 200 the point is
    // clear of the handles around 160 and 320, so no resize starts.
    EXPECT_TRUE(h.mouse(Event::MouseButtonPress, 200, 10));
    ASSERT_EQ(h.recorder.count("sectionClicked"), 1);
    EXPECT_EQ(std::any_cast<int>(h.recorder.argsOf("sectionClicked")[0]), 1);
    EXPECT_FALSE(h.header.isResizing());
}

TEST(RyHeaderViewTest, ToolTipAskedOncePerSectionAndCursorOnHandles)
{
    HeaderHarness h;
    h.header.setStretchLastSection(false);
    h.model.setHeaderText(1, RyItemRole::ToolTip, "second");
    // The counter is reset because setting up the header may already have asked the model for
    // header data.
    h.model.headerDataCalls = 0;

    h.mouse(Event::MouseMove, 50, 10);
    EXPECT_EQ(h.model.headerDataCalls, 1);
    EXPECT_EQ(h.header.getToolTips().toStdString(), "");
    h.mouse(Event::MouseMove, 60, 10);  // same section: no query
    EXPECT_EQ(h.model.headerDataCalls, 1);
    EXPECT_EQ(h.header.getCursor(), CursorType::Arrow);

    // Hover and handle are found separately: 162 lies in section 1, but the handle in reach is the
    // edge that ends section 0. Entering a new section costs one more query.
    EXPECT_TRUE(h.mouse(Event::MouseMove, 162, 10));  // section 1, on handle 0
    EXPECT_EQ(h.model.headerDataCalls, 2);
    EXPECT_EQ(h.header.hoverSection(), 1);
    EXPECT_EQ(h.header.getToolTips().toStdString(), "second");
    EXPECT_EQ(static_cast<int>(h.header.getCursor()), 7);

    h.mouse(Event::MouseMove, 200, 10);
    EXPECT_EQ(static_cast<int>(h.header.getCursor()), 0);
    // Leaving the sections must clear the old tooltip too, or it would keep showing text for a
    // section no longer under the mouse.
    h.mouse(Event::MouseMove, 700, 10);  // off every section
    EXPECT_EQ(h.header.hoverSection(), -1);
    EXPECT_EQ(h.header.getToolTips().toStdString(), "");

    HeaderHarness v(3, RyOrientation::Vertical);
    v.header.resize(40, 600);
    v.header.setStretchLastSection(false);
    v.mouse(Event::MouseMove, 10, 161);
    EXPECT_EQ(static_cast<int>(v.header.getCursor()), 6);
}

TEST(RyHeaderViewTest, SumsSaturateInsteadOfWrapping)
{
    FakeGuiPlatform platform;
    // 250000 sections of 10000 px make 2500000000, more than an int holds. Length and the last
    // offset must stop at INT_MAX, while 200000 * 10000 still fits and stays exact. The position
    // lookup has to agree: 2147483646 / 10000 gives section 214748.
    GridTestModel model(1, 250000);
    RyHeaderView header;
    header.resize(600, 32);
    header.setModel(&model);
    header.setDefaultSectionSize(10000);
    EXPECT_EQ(header.length(), INT_MAX);
    EXPECT_EQ(header.sectionOffset(249999), INT_MAX);
    EXPECT_EQ(header.sectionOffset(200000), 2000000000);
    EXPECT_EQ(header.sectionAtPosition(INT_MAX - 1), 214748);
}

TEST(RyHeaderViewTest, ModelResetResizesTheLists)
{
    HeaderHarness h;
    h.header.setStretchLastSection(false);
    h.header.resizeSection(2, 50);
    // Shrinking the model cuts the stored sizes as well. When the third column returns it starts
    // without a size, so the earlier 50 must not come back.
    h.model.setShape(1, 2);
    EXPECT_EQ(h.header.sectionCount(), 2);
    EXPECT_EQ(h.header.length(), 320);
    h.model.setShape(1, 3);
    EXPECT_EQ(h.header.sectionSize(2), 160);  // the cut entry came back as 0
    h.header.setModel(nullptr);
    EXPECT_EQ(h.header.sectionCount(), 0);
    h.model.setShape(1, 5);  // disconnected: nothing happens to the header
    EXPECT_EQ(h.header.sectionCount(), 0);
}
