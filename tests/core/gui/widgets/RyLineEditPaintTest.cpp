// RyLineEdit's painting through a recording painter, with the measuring
// fall-back of a widget outside a window (each byte an equal share of the
// text area): box and state colours, the placeholder, the selection with
// its white text and the caret; a display text shorter than the cursor;
// and the size hint. With a fixed-advance measurer: scrolling after the
// caret, and one layout per paint of a mebibyte. On an image surface with
// the pinned fonts: the state colours by pixel, and clicks that land where
// the Pango layout put the caret.
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/text/RyPangoTextMeasurer.h"
#include "core/gui/text/RyUtf8Offsets.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/FixedAdvanceTextMeasurer.h"
#include "support/gui/MemberClipboardIntegration.h"
#include "support/gui/PinnedFonts.h"
#include "support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The thread's application for the test's timers, made here and freed at
// the end when the thread has none (one made on demand would outlive the
// test).
struct LineEditPaintCoreApp {
    // Filled only when the thread had no application yet, so the destructor frees just the one
    // made here and leaves an existing one running.
    std::unique_ptr<RyCoreApplication> app;
    LineEditPaintCoreApp()
    {
        if (RyCoreApplication::instance() == nullptr) {
            app = std::make_unique<RyCoreApplication>();
        }
    }
};

using EditLines = std::vector<std::string>;

// Hands the edit a single paint event for its whole rectangle and returns what the painter
// recorded, one line per drawing call in call order. The paint also brings the scroll offset up to
// date, so some tests call this and drop the result before they read scrollOffset().
EditLines lineEditPaintLines(RyLineEdit& edit)
{
    RecordingPainter painter;
    PaintEvent event(&painter, edit.rect());
    (void)edit.event(&event);
    return painter.lines();
}

// Compares the complete list of drawing calls, so an extra, missing or reordered call fails a
// case. Selected text is drawn twice: first the whole text in its normal colour, then the same
// text at the same place in white under a clip of the selection's box, which keeps the glyph
// positions identical.
TEST(RyLineEditPaintTest, PaintTable)
{
    struct Case {
        const char* name;
        const char* text;
        bool focus, hover, disabled;
        // Byte offsets into the text, the anchor being the fixed end of the selection and the
        // cursor the moving one. Equal values mean no selection.
        std::uint64_t anchor, cursor;
        // With three bytes in 278 px the boundary behind byte 1 is at 278 / 3 = 92, so the
        // selection box is 92 wide and its caret stands at 11 + 92 = 103. The boundary behind byte
        // 3 would be 11 + 278 = 289, one past the area, so the caret is moved back to 288.
        EditLines lines;
    };
    // 300 x 30, frame width 1, padding 6/10: the text area is (11, 7, 278, 16).
    const Case cases[] = {
        {"empty and unfocused: the placeholder", "", false, false, false, 0, 0,
         {"fillRoundedRect 0 0 300 30 12 ffffff dce0e8 1", "pushClip 11 7 278 16",
          "drawText 11 7 278 16 36 a0a0a0 Enter text...", "popClip", "flush"}},
        {"hovered", "abc", false, true, false, 3, 3,
         {"fillRoundedRect 0 0 300 30 12 fafbfd 969696 1", "pushClip 11 7 278 16", "drawText 11 7 278 16 36 181c24 abc",
          "popClip", "flush"}},
        {"focused with the caret at the end, on the area's last column inside the clip", "abc", true, false, false, 3, 3,
         {"fillRoundedRect 0 0 300 30 12 ffffff 3b82f6 1", "pushClip 11 7 278 16", "drawText 11 7 278 16 36 181c24 abc",
          "fillRect 288 7 1 16 181c24 181c24 0", "popClip", "flush"}},
        {"a focused selection", "abc", true, false, false, 0, 1,
         {"fillRoundedRect 0 0 300 30 12 ffffff 3b82f6 1", "pushClip 11 7 278 16", "fillRect 11 7 92 16 3b82f6 3b82f6 0",
          "drawText 11 7 278 16 36 181c24 abc", "pushClip 11 7 92 16", "drawText 11 7 278 16 36 ffffff abc", "popClip",
          "fillRect 103 7 1 16 181c24 181c24 0", "popClip", "flush"}},
        {"disabled and focused", "abc", true, false, true, 3, 3,
         {"fillRoundedRect 0 0 300 30 12 f5f5f5 d2d2d2 1", "pushClip 11 7 278 16", "drawText 11 7 278 16 36 969696 abc",
          "popClip", "flush"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the edit and so destroyed after it, which keeps the application there
        // for as long as the edit's caret timer exists.
        const LineEditPaintCoreApp application;
        FakeGuiPlatform platform;
        RyLineEdit edit;
        edit.setText(RyString(c.text));
        if (c.focus) {
            edit.setFocusState(true);
        }
        edit.setHover(c.hover);
        // Has to follow setText, which puts the cursor at the end of the new text and would undo a
        // selection made earlier.
        edit.setSelection(c.anchor, c.cursor);
        if (c.disabled) {
            edit.setEnable(false);
            // Set again after disabling, so that the case is painted with the focus its row asks
            // for whatever setEnable did to it. The row then proves that a disabled edit shows
            // neither the focus border nor a caret.
            edit.setFocusState(c.focus);
        }
        EXPECT_EQ(lineEditPaintLines(edit), c.lines);
    }
}

// The selection and cursor count bytes of the real text, while painting measures the display text.
// Here the offsets 1 and 6 meet a display text of 0 bytes, and the paint must still run through to
// its flush without scrolling.
TEST(RyLineEditPaintTest, ShortDisplayTextReadsNothingOutOfRange)
{
    const LineEditPaintCoreApp application;
    FakeGuiPlatform platform;
    RyLineEdit edit;
    edit.setText(RyString("secret"));
    edit.setFocusState(true);
    edit.setSelection(1, 6);
    // Replaces only what is shown; the text "secret" and the selection made on it stay.
    edit.setDisplayText(RyString());
    const EditLines lines = lineEditPaintLines(edit);
    // An assertion that ends the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "flush");
    EXPECT_EQ(edit.scrollOffset(), 0u);
}

TEST(RyLineEditPaintTest, SizeHint)
{
    FakeGuiPlatform platform;
    RyLineEdit edit;
    // The expected sizes are measured with the font the edit resolves from its style, so the test
    // holds for whatever widths that font gives.
    const RyFont font = edit.resolvedStyle().font;
    // Added to the text are the padding and the frame on both sides: 2 x 10 and 2 x 1 in width, 2
    // x 6 and 2 x 1 in height.
    EXPECT_EQ(edit.sizeHint(), (RySize{fontTextWidth(font, RyString("Enter text...")) + 20 + 2,
                                       fontLineHeight(font) + 12 + 2}));
    // With neither text nor placeholder left to measure, a sample letter keeps the hint from
    // shrinking to the bare padding and frame.
    edit.setPlaceholder(RyString());
    EXPECT_EQ(edit.sizeHint().width, fontTextWidth(font, RyString("M")) + 22) << "the sample M";
    // A text takes the place of the placeholder and of the sample as the thing measured.
    edit.setText(RyString("wide text"));
    EXPECT_EQ(edit.sizeHint().width, fontTextWidth(font, RyString("wide text")) + 22);
    edit.setMinimumSize(500, 0);
    edit.setMaximumSize(400, 1000);
    EXPECT_EQ(edit.sizeHint().width, 400) << "the maximum wins over a larger minimum";
    EXPECT_EQ(edit.minimumSizeHint(), edit.sizeHint());
}

// Ten pixels a character; counts the layouts it makes.
class CountingLineEditMeasurer : public FixedAdvanceTextMeasurer {
public:
    CountingLineEditMeasurer() : FixedAdvanceTextMeasurer(10, 10, 16) {}
    // Mutable because the measuring function that raises it is const. Tests set it to 0 just
    // before the step they want to count.
    mutable int layouts = 0;

protected:
    // The hook of the base class in which a text's boundary positions are worked out, so each call
    // stands for one layout. The positions themselves are left to the base class, and counting
    // changes no result.
    std::vector<int> validBoundaryPositions(const RyFont& font, std::string_view validText) const override
    {
        ++layouts;
        return FixedAdvanceTextMeasurer::validBoundaryPositions(font, validText);
    }
};

// The caret's x in the recorded lines ("fillRect x y 1 h 181c24 ..."), -1
// without a caret.
int lineEditCaretX(const EditLines& lines)
{
    for (const std::string& line : lines) {
        int x = 0, y = 0, w = 0, h = 0;
        // The format below reads at most 15 characters, which leaves room for the terminating
        // zero.
        char fill[16] = {};
        // The width of 1 and the text colour tell the caret from the selection box, which is also
        // a fillRect but is filled with 3b82f6. Lines of other calls fail at the literal
        // "fillRect" and give no match.
        if (std::sscanf(line.c_str(), "fillRect %d %d %d %d %15s", &x, &y, &w, &h, fill) == 5 && w == 1 &&
            std::string(fill) == "181c24") {
            return x;
        }
    }
    return -1;
}

// Sends one key press without modifiers straight to the edit and tells whether the edit took it.
// Key 0 with a character types that character; the calls with a key code and no character move the
// cursor or delete.
bool typeIntoLineEdit(RyLineEdit& edit, int key, char16_t text = 0)
{
    KeyEvent event(key, false, false, false, text, false, Event::KeyPress);
    // Cleared first, so that accepted() afterwards can be true only if the edit itself accepted
    // the key.
    event.ignore();
    (void)edit.event(&event);
    return event.accepted();
}

TEST(RyLineEditPaintTest, ScrollingFollowsTheCaret)
{
    const LineEditPaintCoreApp application;
    FakeGuiPlatform platform;
    RyLineEdit edit;
    edit.setTextMeasurer(std::make_shared<CountingLineEditMeasurer>());
    edit.setFocusState(true);
    // The text area is 278 px from x 11: 27 characters fit, the 28th not.
    // Past that the offset leaves no blank at the right, so the end of the
    // last character is hidden and the caret sits on the area's last
    // column, x 288.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(typeIntoLineEdit(edit, 0, u'x'));
        // The paint must come before the offset is read, since it is the paint that scrolls.
        const int caret = lineEditCaretX(lineEditPaintLines(edit));
        SCOPED_TRACE(i);
        ASSERT_GE(caret, 11);
        // After 27 characters the caret is at 11 + 270 = 281. After 28 it would be at 291, so it
        // is held at 288 while the offset is still 0. The 29th character moves the offset to 1,
        // and from then on 28 characters reach into the area.
        EXPECT_EQ(caret, i + 1 <= 27 ? 11 + 10 * (i + 1) : 288) << "the caret stays inside the text area";
        EXPECT_EQ(edit.scrollOffset(), i + 1 <= 28 ? 0u : std::uint64_t(i + 1 - 28));
    }

    ASSERT_TRUE(typeIntoLineEdit(edit, 36));
    EXPECT_EQ(lineEditCaretX(lineEditPaintLines(edit)), 11);
    EXPECT_EQ(edit.scrollOffset(), 0u) << "Home shows the first character again";

    ASSERT_TRUE(typeIntoLineEdit(edit, 35));
    (void)lineEditPaintLines(edit);
    // 40 characters less the 28 that reach into the area.
    EXPECT_EQ(edit.scrollOffset(), 12u);
    EXPECT_EQ(lineEditCaretX(lineEditPaintLines(edit)), 288) << "End from a text shown from its start";
    // Thirteen backspaces shorten the text from 40 to 27 characters, 270 px, which fits into 278.
    // Painting after each one lets the offset fall step by step, as it would on screen.
    for (int i = 0; i < 13; ++i) {
        ASSERT_TRUE(typeIntoLineEdit(edit, 8));
        (void)lineEditPaintLines(edit);
    }
    EXPECT_EQ(edit.getText().size(), 27u);
    EXPECT_EQ(edit.scrollOffset(), 0u) << "once the text fits it is shown from its start";
}

TEST(RyLineEditPaintTest, AMebibytePastePaintsFromOneLayout)
{
    FakeGuiPlatform platform;
    // Borrowed: the application owns the integration, and the pointer is good only while the
    // application lives.
    ry::test::MemberClipboardIntegration* integration = nullptr;
    RyGuiApplication app([&integration] {
        auto made = std::make_unique<ry::test::MemberClipboardIntegration>();
        integration = made.get();
        // Converted by name to a pointer to the base, so that the lambda returns the type the
        // application's factory needs.
        return std::unique_ptr<RyPlatformIntegration>(std::move(made));
    });
    RyLineEdit edit;
    auto measurer = std::make_shared<CountingLineEditMeasurer>();
    edit.setTextMeasurer(measurer);
    edit.setFocusState(true);
    // One-byte characters, so byte offsets and character counts are the same number in all the
    // checks below.
    integration->clipboard = RyString(std::string(std::size_t(1) << 20, 'p'));
    KeyEvent paste(86, true, false, false, 0, false, Event::KeyPress);
    (void)edit.event(&paste);
    ASSERT_EQ(edit.getText().size(), std::size_t(1) << 20);
    ASSERT_TRUE(typeIntoLineEdit(edit, 35));
    // Set back to 0 so that the layouts made by the paste and the End key are not counted.
    measurer->layouts = 0;
    const EditLines lines = lineEditPaintLines(edit);
    EXPECT_EQ(measurer->layouts, 1) << "one layout serves scrolling, selection and caret";
    EXPECT_EQ(lineEditCaretX(lines), 288);
    EXPECT_EQ(edit.scrollOffset(), (std::uint64_t(1) << 20) - 28);
    measurer->layouts = 0;
    // The area's left edge shows the character at the scroll offset, so a click there must give
    // that offset, 1048576 - 28 = 1048548, and not 0.
    EXPECT_EQ(edit.cursorIndexAt(11), (std::uint64_t(1) << 20) - 28) << "a click at the left edge";
    EXPECT_EQ(measurer->layouts, 1) << "and one per click";

    ASSERT_TRUE(typeIntoLineEdit(edit, 36));
    const EditLines atHome = lineEditPaintLines(edit);
    // rfind with position 0 looks only at the start of the line, so this finds the first line that
    // begins with drawText.
    const auto drawn = std::find_if(atHome.begin(), atHome.end(),
                                    [](const std::string& l) { return l.rfind("drawText", 0) == 0; });
    ASSERT_NE(drawn, atHome.end());
    EXPECT_LT(drawn->size(), 200u) << "only what reaches into the area is drawn";
    // 278 px hold 27.8 characters of 10 px, so the 28th, cut by the clip, still has to be among
    // those drawn.
    EXPECT_NE(drawn->find(std::string(28, 'p')), std::string::npos);
}

// A line edit painted alone on a white image surface of its size.
class LineEditSurface {
public:
    // Paints once, in the constructor, so the edit must have its final state before the surface is
    // made; later changes do not show. The painter and the graphics description are locals that
    // borrow the canvas, which alone is kept for reading pixels. If no canvas could be made,
    // nothing is painted and valid() is false.
    explicit LineEditSurface(RyLineEdit& edit) : canvas_(ry::plat::gui::CairoCanvas::createImage(edit.width(), edit.height()))
    {
        if (canvas_ == nullptr) {
            return;
        }
        RyNativeGraphics graphics;
        graphics.canvas = canvas_.get();
        graphics.kind = RyNativeGraphics::Kind::Image;
        RyCairoPainter painter;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics;
        target.clientSize = RyPlatformSize(edit.width(), edit.height());
        painter.begin(target);
        // The painter does not fill the whole rectangle, as the box has rounded corners, so the
        // ground is given a known colour first.
        painter.clear(RyPaintColor(255, 255, 255));
        PaintEvent event(&painter, edit.rect());
        (void)RyObject::sendEvent(&edit, &event);
        // Painting is finished here, before a caller can read a pixel.
        painter.end();
    }
    bool valid() const { return canvas_ != nullptr; }
    // Drops the top byte, so a pixel compares directly with a 0xRRGGBB colour. Needs a canvas: ask
    // valid() first.
    std::uint32_t rgb(int x, int y) const { return canvas_->pixel(x, y) & 0xffffffu; }

private:
    std::unique_ptr<ry::plat::gui::CairoCanvas> canvas_;
};

TEST(RyLineEditPaintTest, StateColoursOnAnImageSurface)
{
    // Without the pinned fonts the text pixels could not be foreseen, so the test is skipped
    // instead of failing.
    const std::string missing = ry::test::missingFontPackage(false, true);
    if (!missing.empty()) {
        GTEST_SKIP() << "font not installed: " << missing;
    }
    ry::test::PinnedFonts fonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(fonts.started()) << fonts.error();
    const LineEditPaintCoreApp application;
    FakeGuiPlatform platform;
    // Text area (11, 7, 278, 16); the caret column is x 11 = left padding
    // 10 + frame width 1.
    {
        SCOPED_TRACE("empty and unfocused");
        RyLineEdit edit;
        const LineEditSurface surface(edit);
        ASSERT_TRUE(surface.valid());
        EXPECT_EQ(surface.rgb(150, 0), 0xdce0e8u) << "the border";
        EXPECT_EQ(surface.rgb(150, 15), 0xffffffu) << "the box's centre";
        int inked = 0;
        for (int y = 7; y < 23; ++y) {
            for (int x = 11; x < 289; ++x) {
                const std::uint32_t p = surface.rgb(x, y);
                // The placeholder is a0a0a0, 160 in each channel, and smoothed glyph edges mix it
                // with white, so channels stay between 160 and 255 apart from a tolerance of 8. A
                // caret in 181c24 would fall far below, so this also proves that an unfocused edit
                // has none.
                const int lowest = std::min({int(p >> 16), int((p >> 8) & 0xff), int(p & 0xff)});
                EXPECT_GE(lowest, 160 - 8) << "no pixel darker than the placeholder grey at " << x << "," << y;
                inked += p != 0xffffffu ? 1 : 0;
            }
        }
        EXPECT_GT(inked, 20) << "the placeholder is drawn";
    }
    {
        SCOPED_TRACE("focused");
        RyLineEdit edit;
        edit.setFocusState(true);
        const LineEditSurface surface(edit);
        EXPECT_EQ(surface.rgb(150, 0), 0x3b82f6u) << "the focus border";
        // An empty text puts the caret at the area's left edge. It fills all 16 rows, 7 to 22, and
        // is one pixel wide, so the next column is already white.
        for (int y = 7; y < 23; ++y) {
            EXPECT_EQ(surface.rgb(11, y), 0x181c24u) << "the caret column at row " << y;
            EXPECT_EQ(surface.rgb(12, y), 0xffffffu);
        }
        EXPECT_EQ(surface.rgb(60, 15), 0xffffffu) << "no placeholder while focused";
    }
    {
        SCOPED_TRACE("disabled and focused");
        RyLineEdit edit;
        edit.setEnable(false);
        edit.setFocusState(true);
        const LineEditSurface surface(edit);
        EXPECT_EQ(surface.rgb(150, 0), 0xd2d2d2u);
        EXPECT_EQ(surface.rgb(150, 15), 0xf5f5f5u);
        EXPECT_EQ(surface.rgb(11, 15), 0xf5f5f5u) << "no caret";
    }
    {
        SCOPED_TRACE("a dark style, hovered");
        RyLineEdit edit;
        edit.setStyleSheet(RyString("background-color: rgb(40, 44, 52); border-color: rgb(70, 70, 70);"));
        edit.setHover(true);
        const LineEditSurface surface(edit);
        EXPECT_EQ(surface.rgb(150, 0), 0x555555u) << "the dark hover border 85";
        // 40, 44, 52 plus 5 each is 45, 49, 57, in hexadecimal 2d, 31, 39.
        EXPECT_EQ(surface.rgb(150, 15), 0x2d3139u) << "five lighter per channel";
    }
    {
        SCOPED_TRACE("a dark style, disabled");
        RyLineEdit edit;
        edit.setStyleSheet(RyString("background-color: rgb(40, 44, 52); border-color: rgb(70, 70, 70);"));
        edit.setEnable(false);
        const LineEditSurface surface(edit);
        // The border goes from 70 to 55, hexadecimal 37. The background goes from 40, 44, 52 to
        // 25, 29, 37, hexadecimal 19, 1d, 25.
        EXPECT_EQ(surface.rgb(150, 0), 0x373737u) << "15 darker per channel";
        EXPECT_EQ(surface.rgb(150, 15), 0x191d25u);
    }
}

TEST(RyLineEditPaintTest, ClicksLandWhereThePangoLayoutPutsTheCaret)
{
    const std::string missing = ry::test::missingFontPackage(false, true);
    if (!missing.empty()) {
        GTEST_SKIP() << "font not installed: " << missing;
    }
    ry::test::PinnedFonts fonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(fonts.started()) << fonts.error();
    const LineEditPaintCoreApp application;
    FakeGuiPlatform platform;
    // Three texts in which a caret is not simply a sum of single letter widths: a pair that fonts
    // often kern, an e followed by a combining accent, and a four-byte emoji between letters.
    for (const char* text : {"AVA", "e\xCC\x81x", "To\xF0\x9F\x98\x80W"}) {
        SCOPED_TRACE(text);
        RyLineEdit edit;
        edit.setTextMeasurer(std::make_shared<RyPangoTextMeasurer>());
        edit.setText(RyString(text));
        edit.setFocusState(true);
        const std::string_view view(text);
        std::vector<int> carets;
        // Walks the character boundaries in bytes, for the emoji text 0, 1, 2, 6, 7. The end is a
        // caret position too, so the loop stops only after handling it.
        for (std::size_t b = 0;; b = ry::gui::utf8NextCharBoundary(view, b)) {
            edit.setCursorPosition(b);
            carets.push_back(lineEditCaretX(lineEditPaintLines(edit)));
            if (b == view.size()) {
                break;
            }
        }
        EXPECT_GT(carets.back(), carets.front()) << "the text has a width";
        std::size_t b = 0;
        for (const int x : carets) {
            SCOPED_TRACE(b);
            const std::uint64_t hit = edit.cursorIndexAt(x);
            edit.setCursorPosition(hit);
            // Compares the caret's x and not the byte index, since two boundaries may share one x,
            // as an e and its accent can, and the click may then give either of them.
            EXPECT_EQ(lineEditCaretX(lineEditPaintLines(edit)), x) << "the click lands on the caret drawn there";
            b = ry::gui::utf8NextCharBoundary(view, b);
        }
    }
}

}  // namespace
