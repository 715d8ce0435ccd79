// RyCheckBox: construction, the state and signal sequences, clicks, a
// handler deleting the box mid-click, and the indicator painted on an image
// surface (box size and radius counted in pixels, the check mark, the
// disabled colours).
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/platform/gui/CairoCanvas.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <any>


#include <memory>
#include <string>
#include <vector>

namespace {

using ry::plat::gui::CairoCanvas;

// Call this after the box has its starting state, so that the setup's own signals stay out of the
// record.
void recordCheckBox(SignalRecorder& recorder, RyCheckBox* box)
{
    recorder.record(box, "stateChanged", &RyCheckBox::stateChanged);
    recorder.record(box, "toggled", &RyCheckBox::toggled);
    recorder.record(box, "clicked", &RyCheckBox::clicked);
}

// "name(arg)" per by-name entry, so one comparison shows order and values.
std::vector<std::string> checkBoxSignals(const SignalRecorder& recorder)
{
    std::vector<std::string> out;
    for (const SignalRecorder::Entry& entry : recorder.entries()) {
        // The recorder notes emissions by name and by key; taking both paths would list every
        // signal twice.
        if (entry.path != SignalRecorder::Path::ByName) {
            continue;
        }
        // The type is tested before the cast because any_cast throws on a mismatch. Any other
        // argument list leaves the text empty, giving "name()".
        std::string arg;
        if (entry.args.size() == 1 && entry.args[0].type() == typeid(int)) {
            arg = std::to_string(std::any_cast<int>(entry.args[0]));
        } else if (entry.args.size() == 1 && entry.args[0].type() == typeid(bool)) {
            arg = std::any_cast<bool>(entry.args[0]) ? "true" : "false";
        }
        out.push_back(entry.name.toStdString() + "(" + arg + ")");
    }
    return out;
}

bool sendCheckBoxMouse(RyWidget* widget, std::int32_t type, int x, int y)
{
    MouseEvent event(type, x, y, RyMouseButton::Left, false, false, false);
    // Cleared first, so that the result tells whether the widget itself accepted the event. x and
    // y are in the widget's own coordinates.
    event.ignore();
    (void)widget->event(&event);
    return event.accepted();
}

TEST(RyCheckBoxTest, Construction)
{
    // Declared before the box, so that the platform is destroyed after it; the other tests keep
    // the same order.
    FakeGuiPlatform platform;
    RyCheckBox box;
    // The list runs from the most derived class to the base.
    EXPECT_EQ(box.classHierarchy(), (RyList<RyString>{"RyCheckBox", "RyWidget", "RyObject"}));
    EXPECT_EQ(box.getText(), RyString("CheckBox"));
    EXPECT_EQ(box.size(), (RySize{200, 28}));
    EXPECT_EQ(box.getCursor(), CursorType::Hand);
    EXPECT_EQ(box.getFocusPolicy(), FocusPolicyEnum::Strong);
    EXPECT_EQ(box.font(), RyFont(RyString("Segoe UI"), 10, 500));
    // The sheet is compared as text, so even a change in its indentation fails here.
    EXPECT_EQ(box.getStyleSheet().toStdString(),
              "\n            RyCheckBox {\n                background-color: rgba(0,0,0,0);\n"
              "                border-width: 0px;\n                color: rgb(30, 30, 30);\n"
              "                font-size: 14px;\n            }\n        ");
    EXPECT_EQ(box.checkState(), 0);
    EXPECT_FALSE(box.isChecked());
}

TEST(RyCheckBoxTest, StateSequenceTable)
{
    struct Case {
        const char* name;
        int from;
        int set;  // -100: setChecked(true), -101: setChecked(false)
        int after;
        std::vector<std::string> signals;
    };
    // Only 0, 1 and 2 are stored as given; the other values tried become 0. stateChanged follows a
    // change of the stored state, toggled only a change between 2 and not 2. So 2 to 1 sends both,
    // while 0 to 1 and 1 to 0 send stateChanged alone. stateChanged comes first.
    const Case cases[] = {
        {"checking an unchecked box", 0, -100, 2, {"stateChanged(2)", "toggled(true)"}},
        {"checking a checked box", 2, -100, 2, {}},
        {"unchecking", 2, -101, 0, {"stateChanged(0)", "toggled(false)"}},
        {"partial on a checked box", 2, 1, 1, {"stateChanged(1)", "toggled(false)"}},
        {"partial on an unchecked box", 0, 1, 1, {"stateChanged(1)"}},
        {"3 stores 0", 2, 3, 0, {"stateChanged(0)", "toggled(false)"}},
        {"-1 on an unchecked box stores 0: nothing", 0, -1, 0, {}},
        {"7 on a partial box", 1, 7, 0, {"stateChanged(0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyCheckBox box;
        // Set before the recorder is connected, otherwise the move to the starting state would
        // show up in the signals.
        box.setCheckState(c.from);
        SignalRecorder recorder;
        recordCheckBox(recorder, &box);
        if (c.set == -100) {
            box.setChecked(true);
        } else if (c.set == -101) {
            box.setChecked(false);
        } else {
            box.setCheckState(c.set);
        }
        EXPECT_EQ(box.checkState(), c.after);
        EXPECT_EQ(checkBoxSignals(recorder), c.signals);
        // Both ways of connecting have to see the same signals in the same order.
        EXPECT_EQ(recorder.names(SignalRecorder::Path::ByKey), recorder.names(SignalRecorder::Path::ByName));
    }
}

TEST(RyCheckBoxTest, ClickTable)
{
    struct Case {
        const char* name;
        int from;
        int pressX;
        int releaseX;
        int after;
        std::vector<std::string> signals;
    };
    // The box is 200 px wide and all of it is clickable, text included, so x 150 counts while 300
    // and -1 lie outside. A partial box goes to 2, not to 0. clicked comes last and carries the
    // new checked state, so its handlers already see the box changed.
    const Case cases[] = {
        {"a click on the text checks", 0, 150, 150, 2, {"stateChanged(2)", "toggled(true)", "clicked(true)"}},
        {"a click unchecks", 2, 5, 5, 0, {"stateChanged(0)", "toggled(false)", "clicked(false)"}},
        {"a click on a partial box checks it", 1, 5, 5, 2, {"stateChanged(2)", "toggled(true)", "clicked(true)"}},
        {"press inside, release outside", 0, 5, 300, 0, {}},
        {"press outside, release inside", 0, -1, 5, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyCheckBox box;
        box.setCheckState(c.from);
        SignalRecorder recorder;
        recordCheckBox(recorder, &box);
        const bool pressTaken = sendCheckBoxMouse(&box, Event::MouseButtonPress, c.pressX, 10);
        // Only a press inside, x from 0 to 199, is accepted; the one at -1 is left for others.
        EXPECT_EQ(pressTaken, c.pressX >= 0 && c.pressX < 200);
        (void)sendCheckBoxMouse(&box, Event::MouseButtonRelease, c.releaseX, 10);
        EXPECT_EQ(box.checkState(), c.after);
        EXPECT_EQ(checkBoxSignals(recorder), c.signals);
        // The pressed state has to end with the release, even when that falls outside and makes no
        // click.
        EXPECT_FALSE(box.getPressed());
    }
}

TEST(RyCheckBoxTest, HandlerDeletingTheBoxEndsTheClick)
{
    // One click sends the three signals in this order, so each round deletes the box at a
    // different point. With stateChanged two more emissions would still be due, and the click code
    // has to notice that the box is gone before it goes on.
    for (const char* signal : {"stateChanged", "toggled", "clicked"}) {
        SCOPED_TRACE(signal);
        FakeGuiPlatform platform;
        // Serves only as the context object of the connection; nothing is recorded in it.
        SignalRecorder context;
        auto* box = new RyCheckBox();
        bool deleted = false;
        // The flag is captured by reference, because each slot holds its own copy of this closure
        // and the test reads the result afterwards.
        const auto destroy = [&deleted, box] {
            if (!deleted) {
                // Set before the delete, so that a further call made during the destruction would
                // not delete the box twice.
                deleted = true;
                delete box;
            }
        };
        const std::string name(signal);
        if (name == "stateChanged") {
            RyObject::connectWithContext(box, &RyCheckBox::stateChanged, &context, [destroy](int) { destroy(); });
        } else if (name == "toggled") {
            RyObject::connectWithContext(box, &RyCheckBox::toggled, &context, [destroy](bool) { destroy(); });
        } else {
            RyObject::connectWithContext(box, &RyCheckBox::clicked, &context, [destroy](bool) { destroy(); });
        }
        (void)sendCheckBoxMouse(box, Event::MouseButtonPress, 5, 5);
        // The event lives on the test's stack, so it outlasts the box. Once it has been handled,
        // box points to a deleted object and must not be used.
        MouseEvent up(Event::MouseButtonRelease, 5, 5, RyMouseButton::Left, false, false, false);
        (void)box->event(&up);
        EXPECT_TRUE(deleted);
    }
}

// A box with another indicator size, as a subclass may choose.
class SizedCheckBox : public RyCheckBox {
public:
    // Writes the size as given, without limits. Painting is what brings it into range, as
    // IndicatorPixels shows with 40 and 5.
    explicit SizedCheckBox(int indicator) { indicatorSize_ = indicator; }
};

// Paints a widget once, on construction, into an image of the widget's size, and keeps the pixels
// for reading. A later change to the widget does not show here; construct a new surface to see it.
struct CheckBoxSurface {
    // First member, so it is destroyed last, after the graphics that hold a plain pointer to it
    // and the painter that draws on it.
    std::unique_ptr<CairoCanvas> canvas;
    RyNativeGraphics graphics;
    RyCairoPainter painter;

    explicit CheckBoxSurface(RyWidget& widget)
    {
        canvas = CairoCanvas::createImage(widget.width(), widget.height());
        graphics.canvas = canvas.get();
        graphics.kind = RyNativeGraphics::Kind::Image;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics;
        target.clientSize = RyPlatformSize(widget.width(), widget.height());
        painter.begin(target);
        // White is the ground against which extent() tells painted pixels from untouched ones.
        painter.clear(RyPaintColor(255, 255, 255));
        // The paint event goes straight to the widget, so no window and no repaint request are
        // involved.
        PaintEvent event(&painter, widget.rect());
        (void)widget.event(&event);
        // The painter is ended before any pixel is read.
        painter.end();
    }
    // Columns (or rows) holding a pixel of `colour` exactly (`exact`), or
    // any pixel that is not white.
    int extent(std::uint32_t colour, bool columns, bool exact) const
    {
        int count = 0;
        // The outer loop walks the lines being counted, the inner one the pixels along each.
        // Swapping the two sizes, and the coordinates below, lets one loop serve columns and rows.
        const int outer = columns ? canvas->width() : canvas->height();
        const int inner = columns ? canvas->height() : canvas->width();
        for (int a = 0; a < outer; ++a) {
            for (int b = 0; b < inner; ++b) {
                const std::uint32_t p = canvas->pixel(columns ? a : b, columns ? b : a);
                // Without exact the colour argument is ignored and antialiased edge pixels count
                // too, which gives the full size of what was painted.
                if (exact ? p == colour : p != 0xffffffu) {
                    ++count;
                    // One matching pixel is enough, so each line is counted once.
                    break;
                }
            }
        }
        return count;
    }
};

TEST(RyCheckBoxTest, IndicatorPixels)
{
    constexpr std::uint32_t kBorder = 0xa0a0a0;
    struct Case {
        const char* name;
        int indicator;
        int side;
        int radius;
    };
    // The side is held between 12 and 28, and the radius is a quarter of it, rounded down: 28
    // gives 7, 12 gives 3 and 18 gives 4.
    const Case cases[] = {{"40 paints 28", 40, 28, 7}, {"5 paints 12", 5, 12, 3}, {"18 as it is", 18, 18, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        SizedCheckBox box(c.indicator);
        // Without text the indicator is all that is painted, so the extents measure nothing else.
        box.setText(RyString());
        // 40 px of height leave room for the largest indicator, 28, with 6 above and below.
        box.resize(60, 40);
        const CheckBoxSurface s(box);
        EXPECT_EQ(s.extent(kBorder, true, false), c.side) << "columns the box covers";
        EXPECT_EQ(s.extent(kBorder, false, false), c.side) << "rows the box covers";
        // The border colour shows unmixed along the straight edges, which
        // the antialiased arcs of the corners meet one pixel early.
        const int straight = s.extent(kBorder, true, true);
        // Two corners shorten each edge by twice the radius: for side 28 that is 28 - 14 = 14
        // columns, with up to 2 more where the arcs run almost flat.
        EXPECT_GE(straight, c.side - 2 * c.radius) << "the corner radius";
        EXPECT_LE(straight, c.side - 2 * c.radius + 2) << "the corner radius";
        EXPECT_EQ(s.extent(kBorder, false, true), straight);
        // The indicator starts at x 0 and is centred vertically: side 28 gives top 6, and side 18
        // gives top 11.
        const int top = (40 - c.side) / 2;
        EXPECT_NE(s.canvas->pixel(0, top), kBorder) << "the corner is rounded";
    }
}

TEST(RyCheckBoxTest, CheckedAndDisabledColours)
{
    FakeGuiPlatform platform;
    RyCheckBox box;
    box.setText(RyString());
    box.setChecked(true);
    {
        const CheckBoxSurface s(box);
        // c = 18 at y 5: the inner accent box, and the mark's rising stroke
        // from (8, 19) up to (14, 9), antialiased like every diagonal line.
        EXPECT_EQ(s.canvas->pixel(5, 10), 0x0078d7u) << "the accent fill";
        // Rows are counted rather than fixed pixels because the antialiased stroke need not hold
        // pure white in each one; 6 of the 8 rows are enough.
        int whiteRows = 0;
        for (int y = 10; y <= 17; ++y) {
            bool white = false;
            for (int x = 8; x <= 14; ++x) {
                white = white || s.canvas->pixel(x, y) == 0xffffffu;
            }
            whiteRows += white ? 1 : 0;
        }
        EXPECT_GE(whiteRows, 6) << "white along the mark's rising stroke";
        // This pixel lies right of the stroke at its lower end and proves that the white is the
        // mark, not an empty box.
        EXPECT_NE(s.canvas->pixel(13, 17), 0xffffffu) << "white off the mark";
    }
    box.setChecked(false);
    // Each block below builds a new surface, since the colours are read from the box at the moment
    // of painting.
    box.setEnable(false);
    {
        const CheckBoxSurface s(box);
        // (9, 14) is the middle of the 18 px box that starts at y 5, and (9, 5) is the middle of
        // its top edge, clear of the rounded corners.
        EXPECT_EQ(s.canvas->pixel(9, 14), 0xf5f5f5u) << "a light disabled fill";
        EXPECT_EQ(s.canvas->pixel(9, 5), 0xbebebeu) << "a light disabled border";
    }
    // The disabled colours follow the lightness of the unchecked background: with 20, 20, 20 the
    // fill becomes 50 per channel and the border 55.
    box.setStyleSheet(RyString("RyCheckBox { background-color-unchecked: rgb(20, 20, 20); }"));
    {
        const CheckBoxSurface s(box);
        EXPECT_EQ(s.canvas->pixel(9, 14), 0x323232u) << "a dark disabled fill";
        EXPECT_EQ(s.canvas->pixel(9, 5), 0x373737u) << "a dark disabled border";
    }
    // Enabled again first, because a disabled box would show its own fill instead of the unchecked
    // one.
    box.setEnable(true);
    // The x is no number, so the whole colour is dropped. The dark value of the previous sheet
    // does not linger either.
    box.setStyleSheet(RyString("RyCheckBox { background-color-unchecked: rgb(1, x, 3); }"));
    {
        const CheckBoxSurface s(box);
        EXPECT_EQ(s.canvas->pixel(9, 14), 0xffffffu) << "an unreadable colour keeps the default";
    }
}

TEST(RyCheckBoxTest, CheckedColoursFromTheSheet)
{
    FakeGuiPlatform platform;
    RyCheckBox box;
    box.setText(RyString());
    box.setChecked(true);
    // The three values read in hexadecimal as dc9a54, c86432 and 0b1216, and being all different
    // they show which part took which property.
    box.setStyleSheet(RyString("RyCheckBox { background-color-checked: rgb(220, 154, 84); "
                               "border-color-checked: rgb(200, 100, 50); indicator-color-checked: rgb(11, 18, 22); }"));
    const CheckBoxSurface s(box);
    // x 5 lies left of the mark, so this is the fill alone.
    EXPECT_EQ(s.canvas->pixel(5, 10), 0xdc9a54u) << "the inner square";
    EXPECT_EQ(s.canvas->pixel(9, 5), 0xc86432u) << "the frame";
    int darkRows = 0;
    for (int y = 10; y <= 17; ++y) {
        bool dark = false;
        for (int x = 8; x <= 14; ++x) {
            dark = dark || s.canvas->pixel(x, y) == 0x0b1216u;
        }
        darkRows += dark ? 1 : 0;
    }
    // The same scan as for the white mark, with the same allowance of two rows for antialiasing.
    EXPECT_GE(darkRows, 6) << "the mark in the indicator colour";
}

TEST(RyCheckBoxTest, SizeHint)
{
    FakeGuiPlatform platform;
    RyCheckBox box;
    // The font comes from the resolved style, because the style sheet can set a size of its own;
    // the default sheet has 14px.
    const RyFont font = box.resolvedStyle().font;
    // The width is indicator 18, gap 10 and text; the height is the larger of the indicator and
    // one text line.
    EXPECT_EQ(box.sizeHint(),
              (RySize{18 + 10 + fontTextWidth(font, RyString("CheckBox")), std::max(18, fontLineHeight(font))}));
    box.setText(RyString());
    // An empty text is measured as if it were "CheckBox", so clearing the text does not shrink the
    // hint.
    EXPECT_EQ(box.sizeHint().width, 18 + 10 + fontTextWidth(font, RyString("CheckBox"))) << "the empty text";
    EXPECT_EQ(box.minimumSizeHint(), box.sizeHint());
}

}  // namespace
