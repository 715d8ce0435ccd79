// The scroll bar: value model and its signals, the style lookups, track and
// thumb geometry, the wheel, thumb drags (ended by a real or a synthetic
// release) and the state colours on an image surface.
#include "core/gui/widgets/RyScrollBar.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/platform/RyPlatformWindowTable.h"
#include "core/gui/platform/RyWindowProc.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/base/RyWidgetStyleHelpers.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/platform/gui/WindowMessage.h"
#include "core/runtime/RyCoreApplication.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/RecordingPainter.h"
#include "../../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <any>
#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Holds a bar, vertical by default, and a by-name recorder on its five signals. The helpers hand
// events straight to bar.event(), with no window or routing between, so coordinates are the bar's
// own. Member order matters: the platform is built before the bar and outlives it, and the
// recorder is destroyed while the bar still exists.
struct ScrollBarHarness {
    explicit ScrollBarHarness(int orientation = RyOrientation::Vertical) : bar(orientation)
    {
        for (const char* name : {"valueChanged", "sliderPressed", "sliderMoved", "sliderReleased"})
            recorder.recordByName<int>(&bar, name);
        // rangeChanged carries two ints, so it needs its own template arguments and stays out of
        // the loop above. Every recorded argument is an int, which signalLog() relies on when it
        // casts.
        recorder.recordByName<int, int>(&bar, "rangeChanged");
    }
    // "name(args)" per signal, by-name path only.
    std::vector<std::string> signalLog() const
    {
        std::vector<std::string> out;
        // Entries are kept in order of arrival, so comparing whole logs checks the order of the
        // signals as well as their values.
        for (const SignalRecorder::Entry& e : recorder.entries()) {
            std::string line = e.name.toStdString() + "(";
            // The comma goes before each argument but the first: 20 and 100 give
            // "rangeChanged(20,100)". An argument of another type would make any_cast throw.
            for (std::size_t i = 0; i < e.args.size(); ++i)
                line += (i ? "," : "") + std::to_string(std::any_cast<int>(e.args[i]));
            out.push_back(line + ")");
        }
        return out;
    }
    // Returns the accepted flag rather than any change of value, so a test can tell a press the
    // bar used from one it left alone.
    bool press(int x, int y)
    {
        MouseEvent e(Event::MouseButtonPress, x, y, RyMouseButton::Left, false, false, false);
        bar.event(&e);
        return e.isAccepted();
    }
    bool move(int x, int y)
    {
        // The move names no button. A drag therefore has to continue from the bar's own drag
        // state, not from the button in the event.
        MouseEvent e(Event::MouseMove, x, y, RyMouseButton::None, false, false, false);
        bar.event(&e);
        return e.isAccepted();
    }
    bool release(int x, int y)
    {
        MouseEvent e(Event::MouseButtonRelease, x, y, RyMouseButton::Left, false, false, false);
        bar.event(&e);
        return e.isAccepted();
    }
    // The default point 5,5 lies inside both the 14x180 vertical bar and the 180x14 horizontal
    // one, so table cases can leave the pointer out.
    bool wheel(int delta, bool shift, int x = 5, int y = 5)
    {
        WheelEvent e(x, y, delta, false, shift, false);
        bar.event(&e);
        return e.isAccepted();
    }

    FakeGuiPlatform platform;
    RyScrollBar bar;
    SignalRecorder recorder;
};

// Gives "x,y WxH", so one string comparison covers the whole rectangle and a failure prints it in
// the form the tables use.
std::string rectText(const RyRect& r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

}  // namespace

TEST(RyScrollBarTest, ConstructionDefaults)
{
    FakeGuiPlatform platform;
    RyScrollBar vertical;
    RyScrollBar horizontal(RyOrientation::Horizontal);
    EXPECT_TRUE(vertical.isVertical());
    EXPECT_EQ(vertical.size(), (RySize{14, 180}));
    // The horizontal bar has the same default size with the sides exchanged.
    EXPECT_EQ(horizontal.size(), (RySize{180, 14}));
    EXPECT_EQ(horizontal.orientation(), RyOrientation::Horizontal);
    EXPECT_EQ(vertical.getCursor(), CursorType::Hand);
    EXPECT_EQ(vertical.getFocusPolicy(), FocusPolicyEnum::NoFocus);
    EXPECT_EQ(vertical.getStyleSheet().toStdString(),
              "RyScrollBar { background-color: rgba(0,0,0,0); border-width: 0px; }");
    EXPECT_EQ(vertical.minimum(), 0);
    EXPECT_EQ(vertical.maximum(), 100);
    EXPECT_EQ(vertical.value(), 0);
    EXPECT_EQ(vertical.pageStep(), 10);
    EXPECT_EQ(vertical.singleStep(), 1);
    // The most derived class comes first. Style lookups take such a list, and its order decides
    // which class's rule wins.
    EXPECT_EQ(vertical.classHierarchy(), (RyList<RyString>{"RyScrollBar", "RyWidget", "RyObject"}));
}

TEST(RyScrollBarTest, ValueModelTable)
{
    // A case starts from the default range 0..100, so startValue has to lie within it or
    // setValue() would clamp it before the action runs.
    struct Case {
        const char* name;
        int startValue;
        void (*act)(RyScrollBar&);
        int minimum, maximum, value;
        std::vector<std::string> signals;
    };
    // When a new range pushes the value, valueChanged comes before rangeChanged: 80 under
    // setRange(0, 50) logs 50 first, then the range. The two setters differ on repeats: setRange()
    // reports an unchanged range again, while setValue() stays silent when the clamped value
    // equals the current one, as with -5 at value 0.
    const Case cases[] = {
        {"setRange orders its arguments", 50, [](RyScrollBar& b) { b.setRange(100, 20); }, 20, 100, 50,
         {"rangeChanged(20,100)"}},
        {"a value above the new range comes down first", 80, [](RyScrollBar& b) { b.setRange(0, 50); }, 0, 50, 50,
         {"valueChanged(50)", "rangeChanged(0,50)"}},
        {"a value below the new range goes up first", 5, [](RyScrollBar& b) { b.setRange(10, 20); }, 10, 20, 10,
         {"valueChanged(10)", "rangeChanged(10,20)"}},
        {"the same range emits rangeChanged only", 30, [](RyScrollBar& b) { b.setRange(0, 100); }, 0, 100, 30,
         {"rangeChanged(0,100)"}},
        {"setValue below the minimum at the minimum", 0, [](RyScrollBar& b) { b.setValue(-5); }, 0, 100, 0, {}},
        {"setValue above the maximum", 0, [](RyScrollBar& b) { b.setValue(1000); }, 0, 100, 100,
         {"valueChanged(100)"}},
        {"setValue to the same value", 40, [](RyScrollBar& b) { b.setValue(40); }, 0, 100, 40, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollBarHarness h;
        h.bar.setValue(c.startValue);
        // Drops the valueChanged caused by setting the start value, so the log holds what the
        // action alone emitted.
        h.recorder.clear();
        c.act(h.bar);
        EXPECT_EQ(h.bar.minimum(), c.minimum);
        EXPECT_EQ(h.bar.maximum(), c.maximum);
        EXPECT_EQ(h.bar.value(), c.value);
        EXPECT_EQ(h.signalLog(), c.signals);
    }
}

TEST(RyScrollBarTest, SignalsGoByNameThenByKey)
{
    ScrollBarHarness h;
    SignalRecorder both;
    // record() listens on both paths, by name and by member pointer, so one emission leaves two
    // entries; recordByName() in the harness leaves one.
    both.record(&h.bar, "valueChanged", &RyScrollBar::valueChanged);
    h.bar.setValue(7);
    ASSERT_EQ(both.entries().size(), 2u);
    // Pins the order within one emission: by-name listeners hear the value before listeners
    // connected through the member pointer.
    EXPECT_EQ(both.entries()[0].path, SignalRecorder::Path::ByName);
    EXPECT_EQ(both.entries()[1].path, SignalRecorder::Path::ByKey);
    EXPECT_EQ(std::any_cast<int>(both.entries()[1].args[0]), 7);
}

TEST(RyScrollBarTest, PageStepAndCornerRadius)
{
    ScrollBarHarness h;
    h.bar.setPageStep(0);
    EXPECT_EQ(h.bar.pageStep(), 0);
    // A negative page step is stored as 0, not refused. The value before it was already 0, so the
    // later step to 25 shows that the setter does store new values.
    h.bar.setPageStep(-3);
    EXPECT_EQ(h.bar.pageStep(), 0);
    h.bar.setPageStep(25);
    EXPECT_EQ(h.bar.pageStep(), 25);
    // The page step has no signal among the five recorded ones, although changing it can resize
    // the thumb.
    EXPECT_TRUE(h.recorder.entries().empty());

    // A radius of -1 asks for an automatic one: half the shorter side, held between 2 and 10. So
    // 14 gives 7, 40 gives 20 and is cut to 10, and 3 gives 1 and is raised to 2.
    EXPECT_EQ(RyScrollBar::cornerRadius({0, 0, 14, 180}, -1), 7);
    EXPECT_EQ(RyScrollBar::cornerRadius({0, 0, 40, 60}, -1), 10);
    EXPECT_EQ(RyScrollBar::cornerRadius({0, 0, 3, 3}, -1), 2);
    // A radius of 0 or more is taken as given. Even 30 on a side of 40 passes, though half that
    // side is 20.
    EXPECT_EQ(RyScrollBar::cornerRadius({0, 0, 40, 60}, 0), 0);
    EXPECT_EQ(RyScrollBar::cornerRadius({0, 0, 40, 60}, 30), 30);
}

TEST(RyScrollBarTest, StyleLookupsOverTheClassList)
{
    RyStyleSheet sheet;
    (void)sheet.parse("RyWidget { padding: 4px; } RyScrollBar { padding: 2px; }");
    const RyList<RyString> classes{"RyScrollBar", "RyWidget", "RyObject"};
    // Both classes set padding. The value of the class that stands first in the list wins, so 2px
    // hides the 4px of RyWidget.
    EXPECT_EQ(styleValueForClasses(&sheet, classes, "padding").toStdString(), "2px");
    RyStyleSheet widgetOnly;
    (void)widgetOnly.parse("RyWidget { padding: 4px; }");
    // With no rule for RyScrollBar the lookup goes on down the list and finds the value at
    // RyWidget.
    EXPECT_EQ(styleValueForClasses(&widgetOnly, classes, "padding").toStdString(), "4px");
    EXPECT_TRUE(styleValueForClasses(nullptr, classes, "padding").isEmpty());
    EXPECT_TRUE(styleValueForClasses(&sheet, classes, "").isEmpty());
    EXPECT_TRUE(styleValueForClasses(&sheet, classes, "margin").isEmpty());

    RyPaintColor colour(1, 2, 3);
    // Channels outside 0..255 are clamped, not rejected: 300 becomes 255 and -4 becomes 0.
    EXPECT_TRUE(parseStyleColor(&sheet, "rgb(300, 20, -4)", colour));
    EXPECT_EQ(colour, RyPaintColor(255, 20, 0));
    // Puts back a known colour before the failing calls. The last check then shows that a failed
    // parse leaves the caller's colour untouched, which lets callers preload a default.
    colour = RyPaintColor(1, 2, 3);
    EXPECT_FALSE(parseStyleColor(&sheet, "#12", colour)) << "a rejected text";
    EXPECT_FALSE(parseStyleColor(&sheet, "", colour));
    // Without a sheet even a plain colour name is refused, so the result is false and the colour
    // stays.
    EXPECT_FALSE(parseStyleColor(nullptr, "red", colour));
    EXPECT_EQ(colour, RyPaintColor(1, 2, 3));
}

TEST(RyScrollBarTest, GeometryTable)
{
    // track and thumb are in the form rectText() gives, in the bar's own coordinates.
    struct Case {
        const char* name;
        const char* sheet;
        int orientation, width, height;
        int minimum, maximum, page, value;
        const char* track;
        const char* thumb;
    };
    // The thumb length is track * page / (range + page), but at least an eighth of the track. For
    // 176 px, 176 * 10 / 110 is 16, so 176 / 8 = 22 wins; at value 50 the thumb moves half of the
    // free 154 px, 77, and starts at 79. For 396 px with page 100 the share is 198. Padding 6
    // would leave 2 px of the 14, so the track keeps 8 and is centred at x 3.
    const Case cases[] = {
        {"default padding", "", RyOrientation::Vertical, 14, 180, 0, 100, 10, 0, "2,2 10x176", "2,2 10x22"},
        {"padding 6 keeps 8 px", "RyScrollBar { padding: 6px; }", RyOrientation::Vertical, 14, 180, 0, 100, 10, 0,
         "3,6 8x168", "3,6 8x21"},
        {"minimum length wins at value 50", "", RyOrientation::Vertical, 14, 180, 0, 100, 10, 50, "2,2 10x176",
         "2,79 10x22"},
        {"proportional thumb", "", RyOrientation::Horizontal, 400, 14, 0, 100, 100, 100, "2,2 396x10",
         "200,2 198x10"},
        {"empty range fills the track", "", RyOrientation::Vertical, 14, 180, 0, 0, 10, 0, "2,2 10x176",
         "2,2 10x176"},
        {"padding clamps at 16", "RyScrollBar { padding: 17px; }", RyOrientation::Vertical, 50, 100, 0, 0, 10, 0,
         "16,16 18x68", "16,16 18x68"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyScrollBar bar(c.orientation);
        if (*c.sheet)
            bar.setStyleSheet(RyString(std::string(RyScrollBar::kOwnStyleSheet) + c.sheet));
        bar.resize(c.width, c.height);
        // The range has to be set before the value, because setValue() clamps against the range in
        // force at that moment.
        bar.setRange(c.minimum, c.maximum);
        bar.setPageStep(c.page);
        bar.setValue(c.value);
        EXPECT_EQ(rectText(bar.trackRect(bar.rect())), c.track);
        EXPECT_EQ(rectText(bar.thumbRect(bar.rect())), c.thumb);
    }
}

TEST(RyScrollBarTest, ThumbMinimumLengthKey)
{
    FakeGuiPlatform platform;
    RyScrollBar bar;
    bar.resize(14, 1000);
    // With page step 10 over a range of 100000 the proportional length of a 40 px track rounds to
    // 0, so the minimum length alone decides the results below.
    bar.setRange(0, 100000);
    const RyRect track{0, 0, 10, 40};  // length 40: the L / 8 floor is 5
    bar.setStyleSheet("RyScrollBar { thumb-min-length: 4px; }");
    // The key's 4px is raised to 8, which also beats the floor of 5.
    EXPECT_EQ(bar.thumbLength(track), 8);
    bar.setStyleSheet("RyScrollBar { thumb-min-length: 1000px; }");
    // 1000px is cut to 256. The length isn't limited to the track here, so a caller can get a
    // thumb longer than the 40 px it passed in.
    EXPECT_EQ(bar.thumbLength(track), 256) << "longer than the track";
    EXPECT_EQ(bar.thumbLength(RyRect{0, 0, 10, 0}), 256) << "an empty track";
}

TEST(RyScrollBarTest, TrackPressesStepAPage)
{
    ScrollBarHarness h;
    h.bar.setValue(50);  // thumb 2,79 10x22
    // y 150 lies below the thumb, so the value goes up by the page step of 10. The press at y 10
    // lies above it and takes the same step back.
    EXPECT_TRUE(h.press(5, 150));
    EXPECT_EQ(h.bar.value(), 60);
    EXPECT_TRUE(h.press(5, 10));
    EXPECT_EQ(h.bar.value(), 50);
    // The track starts at x 2, so x 0 falls in the padding. The press isn't accepted and the value
    // stays at 50.
    EXPECT_FALSE(h.press(0, 100)) << "inside the widget, outside the track";
    EXPECT_FALSE(h.press(-1, 100)) << "outside the widget";
    // With page step 0 the thumb keeps its 22 px from the length floor, so y 150 is still below
    // it.
    h.bar.setPageStep(0);
    EXPECT_TRUE(h.press(5, 150));
    EXPECT_EQ(h.bar.value(), 51) << "a page step below 2 steps 1";
    EXPECT_FALSE(h.bar.isDragging());

    // Narrowing the range to 0..0 pulls the value from 51 to 0 and emits signals, which is why the
    // recorder is cleared after this call.
    h.bar.setRange(0, 0);
    h.recorder.clear();
    EXPECT_TRUE(h.press(5, 170)) << "on the thumb, which fills the track";
    EXPECT_TRUE(h.release(5, 170));
    EXPECT_EQ(h.bar.value(), 0);
    // Pressing and releasing without a move reports the two slider signals alone; with an empty
    // range there is no value to change.
    EXPECT_EQ(h.signalLog(), (std::vector<std::string>{"sliderPressed(0)", "sliderReleased(0)"}));
}

TEST(RyScrollBarTest, ThumbDragToTheEnd)
{
    ScrollBarHarness h;
    h.bar.setValue(50);  // thumb y 79..101, bottom edge included
    h.recorder.clear();
    // y 101 is 79 + 22, the last row that still counts as the thumb.
    EXPECT_TRUE(h.press(5, 101));
    EXPECT_TRUE(h.bar.isDragging());
    // The grab offset is the distance from the thumb's start to the pointer, 101 - 79 = 22.
    // Keeping it stops the thumb from jumping to the pointer on the first move.
    EXPECT_EQ(h.bar.grabOffset(), 22);
    EXPECT_EQ(h.bar.value(), 50);
    // y 400 is far outside the 180 px bar. A running drag still follows it and stops at the
    // maximum.
    EXPECT_TRUE(h.move(5, 400));
    EXPECT_EQ(h.bar.value(), 100);
    EXPECT_TRUE(h.release(5, 400));
    EXPECT_FALSE(h.bar.isDragging());
    // In one move valueChanged comes before sliderMoved, so a sliderMoved slot already finds the
    // new value in place.
    EXPECT_EQ(h.signalLog(), (std::vector<std::string>{"sliderPressed(50)", "valueChanged(100)", "sliderMoved(100)",
                                                       "sliderReleased(100)"}));
    EXPECT_FALSE(h.release(5, 400)) << "a second release has nothing to end";

    // Uses a fresh bar, since the first one has been dragged to 100 and its thumb is no longer at
    // 79.
    ScrollBarHarness below;
    below.bar.setValue(50);
    EXPECT_TRUE(below.press(5, 102));
    EXPECT_FALSE(below.bar.isDragging()) << "one pixel below the thumb pages";
    EXPECT_EQ(below.bar.value(), 60);
}

TEST(RyScrollBarTest, WheelTable)
{
    struct Case {
        const char* name;
        int orientation;
        int minimum, maximum, start, page;
        int delta;
        bool shift;
        bool accepted;
        int value;
    };
    // The step per notch is the larger of the single step and page / 10, and 120 units make a
    // notch. Delta 240 gives two steps of 1; -30 is a part notch and still counts as one. A
    // million notches at INT_MAX / 10 each exceed an int by far, so the product has to be clamped
    // to the range instead of wrapping. An event that changes nothing isn't accepted.
    const Case cases[] = {
        {"two notches away decrease by two", RyOrientation::Vertical, 0, 100, 50, 10, 240, false, true, 48},
        {"a part notch toward the user increases by one", RyOrientation::Vertical, 0, 100, 50, 10, -30, false, true,
         51},
        {"Shift on a vertical bar", RyOrientation::Vertical, 0, 100, 50, 10, 240, true, false, 50},
        {"no Shift on a horizontal bar", RyOrientation::Horizontal, 0, 100, 50, 10, 240, false, false, 50},
        {"Shift on a horizontal bar", RyOrientation::Horizontal, 0, 100, 50, 10, -120, true, true, 51},
        {"zero delta", RyOrientation::Vertical, 0, 100, 50, 10, 0, false, false, 50},
        {"at the minimum nothing changes", RyOrientation::Vertical, 0, 100, 0, 10, 120, false, false, 0},
        {"page / 10 beats a single step of 1", RyOrientation::Vertical, 0, 100, 50, 100, 120, false, true, 40},
        {"full range to the bottom", RyOrientation::Vertical, INT_MIN, INT_MAX, 0, INT_MAX, -120000000, false, true,
         INT_MAX},
        {"full range to the top", RyOrientation::Vertical, INT_MIN, INT_MAX, 0, INT_MAX, 120000000, false, true,
         INT_MIN},
        {"full range, a million single steps", RyOrientation::Vertical, INT_MIN, INT_MAX, 0, 10, -120000000, false,
         true, 1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollBarHarness h(c.orientation);
        // The range goes first so that the start value isn't clamped to the default 0..100.
        h.bar.setRange(c.minimum, c.maximum);
        h.bar.setValue(c.start);
        h.bar.setPageStep(c.page);
        EXPECT_EQ(h.wheel(c.delta, c.shift), c.accepted);
        EXPECT_EQ(h.bar.value(), c.value);
    }

    ScrollBarHarness h;
    h.bar.setValue(50);
    // The point 5,500 is below the 180 px bar. The value of 50 could have moved, so the refusal
    // comes from the position.
    EXPECT_FALSE(h.wheel(120, false, 5, 500)) << "the pointer outside";
    h.bar.setEnable(false);
    EXPECT_FALSE(h.wheel(120, false)) << "disabled";
}

TEST(RyScrollBarTest, FullRangeBarWithoutOverflow)
{
    ScrollBarHarness h;
    h.bar.setRange(INT_MIN, INT_MAX);
    // The true span, 4294967295, doesn't fit an int, so range() reports the largest int instead.
    EXPECT_EQ(h.bar.range(), INT_MAX);
    h.bar.setValue(INT_MAX);
    const RyRect thumb = h.bar.thumbRect(h.bar.rect());
    // The track runs from 2 for 176 px, so at the maximum the thumb has to end at exactly 178.
    EXPECT_EQ(thumb.y + thumb.height, 178) << "the thumb ends at the track's end";
    // One page of INT_MAX up from INT_MAX lands on 0, which the press above the thumb checks.
    h.bar.setPageStep(INT_MAX);
    EXPECT_TRUE(h.press(5, 10));
    EXPECT_EQ(h.bar.value(), 0);
    // Five below the maximum leaves the thumb's end short of 178, so the press on that row pages.
    // At the maximum itself the row would belong to the thumb and start a drag.
    h.bar.setValue(INT_MAX - 5);
    EXPECT_TRUE(h.press(5, 178)) << "after the thumb, on the track's bottom edge";
    EXPECT_EQ(h.bar.value(), INT_MAX) << "a page past the end stops at the end";
    h.bar.setValue(INT_MIN);
    // Drag the thumb from the top to the bottom: the full range in one move.
    const RyRect top = h.bar.thumbRect(h.bar.rect());
    // Pressing at the thumb's first row gives a grab offset of 0.
    EXPECT_TRUE(h.press(5, top.y));
    EXPECT_TRUE(h.move(5, 1000));
    EXPECT_EQ(h.bar.value(), INT_MAX);
    // The same drag goes straight back from INT_MAX to INT_MIN. The difference is wider than an
    // int, so the move mustn't compute it as one.
    EXPECT_TRUE(h.move(5, -1000));
    EXPECT_EQ(h.bar.value(), INT_MIN);
}

TEST(RyScrollBarTest, SlotDeletingTheBarStopsTheHandler)
{
    FakeGuiPlatform platform;
    auto* bar = new RyScrollBar;
    // The slot frees the bar while its event handler is still running. After emitting, the handler
    // mustn't touch the bar's members. The event lives on the test's stack, so its accepted flag
    // can still be read.
    RyObject::connectLambda(bar, &RyScrollBar::valueChanged, [bar](int) { delete bar; });
    WheelEvent wheel(5, 5, -120, false, false, false);
    bar->event(&wheel);
    EXPECT_TRUE(wheel.isAccepted()) << "the value changed before the slot deleted the bar";
    auto* second = new RyScrollBar;
    RyObject::connectLambda(second, &RyScrollBar::sliderPressed, [second](int) { delete second; });
    // The point 5,5 is on the thumb at value 0, which covers y 2..24, so the press emits
    // sliderPressed and not a page step.
    MouseEvent press(Event::MouseButtonPress, 5, 5, RyMouseButton::Left, false, false, false);
    second->event(&press);
    EXPECT_TRUE(press.isAccepted());
}

// A drag whose release never comes from the server: the window loses its
// capture (another client's grab), the procedure posts the release, and the
// routing hands it to the bar holding the grab.
TEST(RyScrollBarTest, DragEndedByTheSyntheticRelease)
{
    namespace msg = ry::plat::gui::msg;
    // The least a window procedure needs from its host. The token lives as long as the host, so
    // the weak pointer given out stays valid for the whole test.
    struct Host : RyWindowProcHost {
        void destroyWindow(std::uint32_t) override {}
        RyPlatformSize clientSize(std::uint32_t) override { return {100, 200}; }
        std::weak_ptr<void> aliveToken(std::uint32_t) override { return token; }
        std::shared_ptr<int> token = std::make_shared<int>(0);
    };
    constexpr std::uint32_t kBarWindow = 0x5c5c;

    RyCoreApplication app;
    FakeGuiPlatform platform;
    RyWidget root;
    root.setWindowGeometry({0, 0, 100, 200});
    auto* bar = new RyScrollBar(RyOrientation::Vertical, &root);
    bar->setValue(50);
    SignalRecorder recorder;
    recorder.recordByName<int>(bar, "sliderReleased");

    auto callbacks = std::make_shared<RyWin32WindowCallbacks>();
    // Builds a callback that turns a window-level press or release into a MouseEvent of the given
    // type and routes it from the root, so that the grab is set and cleared by the routing and not
    // by the test.
    auto toWidgets = [&root](int type) {
        return [&root, type](int x, int y, RyMouseButton button, bool ctrl, bool shift, bool alt) {
            (void)ry::gui::dispatchMouseEvent(&root, MouseEvent(type, x, y, button, ctrl, shift, alt));
        };
    };
    callbacks->mousePress = toWidgets(Event::MouseButtonPress);
    callbacks->mouseRelease = toWidgets(Event::MouseButtonRelease);
    // The serial identifies the owner of the table entry. The same one is handed to forget() at
    // the end, so the entry doesn't stay in the shared table for later tests.
    const std::uint64_t serial = RyPlatformWindowTable::instance().nextOwnerSerial();
    RyPlatformWindowTable::instance().insert(kBarWindow, serial, callbacks);
    Host host;
    RyWindowProc proc(&host);
    // Repeats until a pass reports some work done. It would spin forever with nothing posted, so
    // it fits only after a dispatch that posts an event; the last check below makes a single pass
    // instead.
    auto drain = [&app] {
        while (app.processEvents(false) == 0) {
        }
    };

    (void)proc.dispatch(kBarWindow, msg::LButtonDown, 1, 5 | (90 << 16));
    drain();
    // The press carries x 5 in the low half and y 90 in the high half of its last argument. The
    // bar sits at the root's origin with value 50, so y 90 falls in the thumb at 79..101 and
    // starts a drag.
    ASSERT_TRUE(bar->isDragging());
    EXPECT_EQ(root.mouseGrabber(), bar);
    (void)proc.dispatch(kBarWindow, msg::CaptureChanged, 0, 0);
    drain();
    EXPECT_FALSE(bar->isDragging());
    // The drag ended without a button-up message: losing the capture alone led to exactly one
    // sliderReleased.
    EXPECT_EQ(recorder.count("sliderReleased"), 1);
    EXPECT_EQ(root.mouseGrabber(), nullptr) << "the grab ended with the last held button";
    EXPECT_FALSE(proc.hasCapture(kBarWindow));

    (void)proc.dispatch(kBarWindow, msg::CaptureChanged, 0, 0);
    (void)app.processEvents(false);
    EXPECT_EQ(recorder.count("sliderReleased"), 1) << "no capture, nothing to release";
    (void)RyPlatformWindowTable::instance().forget(kBarWindow, serial);
}

TEST(RyScrollBarTest, StateColoursOnAnImageSurface)
{
    struct Case {
        const char* name;
        bool enabled, hover, drag;
        std::uint32_t track, thumb;
    };
    // The case with both hover and drag expects the drag colour, and the disabled case overrides
    // both, for the track as well as the thumb.
    const Case cases[] = {
        {"normal", true, false, false, 0xececec, 0xc8c8c8},
        {"hover", true, true, false, 0xececec, 0xbababa},
        {"dragged", true, true, true, 0xececec, 0xa0a0a0},
        {"disabled wins over hover and drag", false, true, true, 0xf5f5f5, 0xe6e6e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollBarHarness h;
        h.bar.setStyleSheet("");  // the key defaults, track included
        h.bar.resize(30, 200);
        h.bar.setRange(0, 10);
        h.bar.setPageStep(10);  // thumb 2,2 26x98
        // The drag comes from a real press on the thumb, sent while the bar is still enabled;
        // hover and the enabled state are set afterwards.
        if (c.drag) {
            ASSERT_TRUE(h.press(15, 20));
        }
        h.bar.setHover(c.hover);
        h.bar.setEnable(c.enabled);
        auto canvas = ry::plat::gui::CairoCanvas::createImage(h.bar.width(), h.bar.height());
        ASSERT_NE(canvas, nullptr);
        RyNativeGraphics graphics;
        graphics.canvas = canvas.get();
        graphics.kind = RyNativeGraphics::Kind::Image;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics;
        target.clientSize = RyPlatformSize(h.bar.width(), h.bar.height());
        RyCairoPainter painter;
        painter.begin(target);
        // Fills the image with black first, a colour none of the cases expects, so an unpainted
        // pixel can be told from a painted one.
        painter.clear(RyPaintColor(0, 0, 0));
        PaintEvent event(&painter, h.bar.rect());
        h.bar.event(&event);
        painter.end();
        // The thumb covers y 2..100 and the track runs on to 198, so y 150 shows bare track and y
        // 50 the thumb.
        EXPECT_EQ(canvas->pixel(15, 150), c.track) << "track";
        EXPECT_EQ(canvas->pixel(15, 50), c.thumb) << "thumb";
        EXPECT_EQ(canvas->pixel(0, 100), 0u) << "outside the track: nothing painted";
    }
}

TEST(RyScrollBarTest, PaintsTrackThenThumbFromTheSheet)
{
    ScrollBarHarness h;
    h.bar.setStyleSheet("RyWidget { thumb-color: #ff0000; border-width: 3px; } "
                        "RyScrollBar { thumb-color: #00ff00; border-radius: 40px; thumb-radius: 0px; "
                        "border-color: #12; }");
    RecordingPainter painter;
    PaintEvent event(&painter, h.bar.rect());
    h.bar.event(&event);
    // A line holds x, y, width, height, radius, fill, border colour and border width. The bar's
    // own thumb-color beats the one for RyWidget, while border-width 3 is taken from RyWidget. A
    // radius of 40 comes out as 32, and the unreadable border-color falls back to d2d2d2.
    EXPECT_EQ(painter.lines(), (std::vector<std::string>{
                                   "fillRoundedRect 2 2 10 176 32 ececec d2d2d2 3",
                                   "fillRoundedRect 2 2 10 22 0 00ff00 aaaaaa 3",
                               }));
    // A paint event without a painter has to return without drawing. There is nothing to compare;
    // the call itself is the check.
    PaintEvent noPainter(nullptr, h.bar.rect());
    h.bar.event(&noPainter);

    // The own sheet: a transparent track is not painted, and no borders.
    ScrollBarHarness own;
    RecordingPainter ownPainter;
    PaintEvent ownEvent(&ownPainter, own.bar.rect());
    own.bar.event(&ownEvent);
    // The thumb's automatic radius is half its 10 px width, 5.
    EXPECT_EQ(ownPainter.lines(), (std::vector<std::string>{"fillRoundedRect 2 2 10 22 5 c8c8c8 aaaaaa 0"}));
    own.bar.setEnable(false);
    // The recorder keeps its lines from one paint to the next, so they are dropped before the
    // second one.
    ownPainter.clearLines();
    own.bar.event(&ownEvent);
    // Once disabled, the bar paints its track despite the transparent background in its sheet,
    // with the disabled colours for both parts.
    EXPECT_EQ(ownPainter.lines(), (std::vector<std::string>{"fillRoundedRect 2 2 10 176 5 f5f5f5 e6e6e6 0",
                                                            "fillRoundedRect 2 2 10 22 5 e6e6e6 d2d2d2 0"}));
}
