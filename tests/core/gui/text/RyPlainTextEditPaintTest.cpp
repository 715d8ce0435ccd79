// The plain-text edit's painting, recorded call by call: the frame box from
// the defaults and the style sheet, the selection bands, the placeholder,
// the caret and its blink.
#include "core/gui/text/RyPlainTextEdit.h"

#include "core/base/AtomicThread.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"

#include "support/gui/PinnedFonts.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/FixedAdvanceTextMeasurer.h"
#include "../../../support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

class PlainEditPaintHarness {
public:
    PlainEditPaintHarness() { edit.setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(10, 10, 21)); }

    std::vector<std::string> paint()
    {
        RecordingPainter painter;
        PaintEvent event(&painter, RyRect(0, 0, edit.width(), edit.height()));
        edit.event(&event);
        return painter.lines();
    }
    static std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        }
        return out;
    }

    FakeGuiPlatform platform;
    RyPlainTextEdit edit;
};

// 420 x 160 with border 1 and padding 10, 12, 10, 12: the content starts at
// (13, 11) and is 394 wide; rows are 21 high.

}  // namespace

TEST(RyPlainTextEditPaintTest, FrameRowsAndClipInOrder)
{
    PlainEditPaintHarness h;
    h.edit.setPlainText("ab\ncd");
    const std::vector<std::string> expected = {
        "fillRoundedRect 0 0 420 160 12 ffffff dce0e8 1",
        "pushClip 13 11 394 138",
        "drawText 13 11 394 21 36 181c24 ab",
        "drawText 13 32 394 21 36 181c24 cd",
        "popClip",
        "flush",
    };
    EXPECT_EQ(h.paint(), expected);
}

TEST(RyPlainTextEditPaintTest, PlaceholderOnlyWhileEmptyAndUnfocused)
{
    PlainEditPaintHarness h;
    h.edit.setPlaceholderText("Search & find");
    const std::string placeholder = "drawText 13 11 394 21 36 a0a0a0 Search & find";
    std::vector<std::string> lines = h.paint();
    EXPECT_EQ(PlainEditPaintHarness::starting(lines, "drawText 13 11 394 21 36 a0a0a0"),
              std::vector<std::string>{placeholder});
    EXPECT_TRUE(PlainEditPaintHarness::starting(lines, "drawLine").empty());

    // Focused: no placeholder, the focus border and the caret at the start.
    h.edit.setFocusState(true);
    lines = h.paint();
    EXPECT_TRUE(PlainEditPaintHarness::starting(lines, "drawText 13 11 394 21 36 a0a0a0").empty());
    EXPECT_EQ(lines.front(), "fillRoundedRect 0 0 420 160 12 ffffff 3b82f6 1");
    EXPECT_EQ(PlainEditPaintHarness::starting(lines, "drawLine"),
              std::vector<std::string>{"drawLine 13 15 13 28 181c24 1"});

    // Some text: no placeholder even without focus.
    h.edit.setFocusState(false);
    h.edit.setPlainText("x");
    EXPECT_TRUE(PlainEditPaintHarness::starting(h.paint(), "drawText 13 11 394 21 36 a0a0a0").empty());
}

TEST(RyPlainTextEditPaintTest, SelectionOverALineFeed)
{
    PlainEditPaintHarness h;
    h.edit.setPlainText("ab\n\ncd");
    // From "b" over both line feeds and the empty row to "c".
    h.edit.setSelection(1, 5);
    const std::vector<std::string> bands = PlainEditPaintHarness::starting(h.paint(), "fillRect");
    const std::vector<std::string> expected = {
        "fillRect 23 11 10 21 dbeafe dbeafe 0",
        "fillRect 13 53 10 21 dbeafe dbeafe 0",
    };
    EXPECT_EQ(bands, expected);
}

TEST(RyPlainTextEditPaintTest, CaretFollowsTheMeasuredColumnAndTheFirstVisibleRow)
{
    PlainEditPaintHarness h;
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "row\n";
    text += "a\xE2\x82\xAC" "b";
    h.edit.setPlainText(text);
    h.edit.setFocusState(true);
    h.edit.setCursorPosition(h.edit.length() - 1);  // before "b"
    h.edit.ensureCursorVisible();
    const int first = h.edit.firstVisibleRow();
    ASSERT_GT(first, 0);
    const int y = 11 + (30 - first) * 21;
    const std::vector<std::string> lines = h.paint();
    EXPECT_EQ(PlainEditPaintHarness::starting(lines, "drawLine"),
              std::vector<std::string>{"drawLine 33 " + std::to_string(y + 4) + " 33 " + std::to_string(y + 17) +
                                       " 181c24 1"});
    // The last rows in view: no row after the end.
    EXPECT_EQ(PlainEditPaintHarness::starting(lines, "drawText").size(), 6u);
    // From the top: the rows in view and one partly visible below them.
    h.edit.setFirstVisibleRow(0);
    EXPECT_EQ(PlainEditPaintHarness::starting(h.paint(), "drawText").size(), 7u);

    // A first visible row past the end is clamped while painting.
    h.edit.setFirstVisibleRow(1000);
    h.paint();
    EXPECT_EQ(h.edit.firstVisibleRow(), 31 - 6);
}

TEST(RyPlainTextEditPaintTest, StyleSheetAndDisabledLooks)
{
    struct Case {
        const char* name;
        const char* sheet;
        bool enabled;
        std::vector<std::string> expected;  // the frame call, the clip, the text
    };
    const std::vector<Case> cases = {
        {"transparent background draws only the border", "RyPlainTextEdit { background-color: transparent }", true,
         {"drawRect 0 0 420 160 3b82f6 1", "pushClip 13 11 394 138", "drawText 13 11 394 21 36 181c24 a&b"}},
        {"disabled: grey text and no focus colour", "", false,
         {"fillRoundedRect 0 0 420 160 12 ffffff dce0e8 1", "pushClip 13 11 394 138",
          "drawText 13 11 394 21 36 969696 a&b"}},
        {"border style none: the content starts at the padding",
         "RyPlainTextEdit { border-style: none; border-radius: 4px; color: #102030; border-color: #ff0000 }", true,
         {"fillRoundedRect 0 0 420 160 4 ffffff 3b82f6 0", "pushClip 12 10 396 140",
          "drawText 12 10 396 21 36 102030 a&b"}},
        {"background colour and border width", "RyPlainTextEdit { background-color: #00ff00; border-width: 3px }",
         true,
         {"fillRoundedRect 0 0 420 160 12 00ff00 3b82f6 3", "pushClip 15 13 390 134",
          "drawText 15 13 390 21 36 181c24 a&b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainEditPaintHarness h;
        h.edit.setPlainText("a&b");
        h.edit.setStyleSheet(c.sheet);
        h.edit.setEnabled(c.enabled);
        h.edit.setFocusState(true);
        const std::vector<std::string> lines = h.paint();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), c.expected);
        const std::vector<std::string> caret = PlainEditPaintHarness::starting(lines, "drawLine");
        ASSERT_EQ(caret.size(), 1u);
        EXPECT_NE(caret[0].find(c.enabled ? " 181c24 1" : " 969696 1"), std::string::npos) << caret[0];
    }
}

TEST(RyPlainTextEditPaintTest, CaretBlinksWhileFocused)
{
    RyCoreApplication app;
    PlainEditPaintHarness h;
    EXPECT_FALSE(h.edit.caretTimer()->isActive());
    h.edit.setFocusState(true);
    ASSERT_TRUE(h.edit.caretTimer()->isActive());
    ASSERT_TRUE(h.edit.isCaretVisible());
    ASSERT_EQ(PlainEditPaintHarness::starting(h.paint(), "drawLine").size(), 1u);

    // Each timeout flips the phase: the caret is painted in the on phase
    // only. The loop runs until two timeouts came.
    std::vector<std::pair<bool, std::size_t>> phases;
    RyObject waiter;
    RyObject::connectWithContext(h.edit.caretTimer(), &RyTimer::timeout, &waiter, [&] {
        phases.emplace_back(h.edit.isCaretVisible(), PlainEditPaintHarness::starting(h.paint(), "drawLine").size());
        if (phases.size() == 2)
            app.quit();
    });
    app.exec();
    const std::vector<std::pair<bool, std::size_t>> expected = {{false, 0u}, {true, 1u}};
    EXPECT_EQ(phases, expected);

    // Losing focus stops the blink and shows the caret again at the next focus.
    h.edit.setFocusState(false);
    EXPECT_FALSE(h.edit.caretTimer()->isActive());
    EXPECT_TRUE(h.edit.isCaretVisible());
    h.edit.setFocusState(true);
    h.edit.hide();
    EXPECT_FALSE(h.edit.caretTimer()->isActive());
    // Hiding may take the focus away; shown again, the blink runs exactly
    // while the edit is focused.
    h.edit.show();
    EXPECT_EQ(h.edit.caretTimer()->isActive(), h.edit.hasFocus());
    h.edit.setFocusState(true);
    EXPECT_TRUE(h.edit.caretTimer()->isActive());
}

// Built where no application runs, the edit belongs to the framework's
// fallback thread; a caret timer then would take its starts and stops to that
// thread, where they race the edit's destruction here. The caret stays
// steady instead, and the first focus under an application makes a timer of
// the calling thread.
TEST(RyPlainTextEditPaintTest, NoCaretTimerWithoutAnApplicationOnTheThread)
{
    ASSERT_EQ(RyCoreApplication::instance(), nullptr);
    PlainEditPaintHarness h;
    EXPECT_EQ(h.edit.caretTimer(), nullptr);
    h.edit.setFocusState(true);
    EXPECT_EQ(h.edit.caretTimer(), nullptr);
    EXPECT_TRUE(h.edit.isCaretVisible());
    EXPECT_EQ(PlainEditPaintHarness::starting(h.paint(), "drawLine").size(), 1u);
    h.edit.setFocusState(false);
    // Starting a timer would have made an application on this thread.
    EXPECT_EQ(RyCoreApplication::instance(), nullptr);

    {
        RyCoreApplication app;
        h.edit.setFocusState(true);
        RyTimer* timer = h.edit.caretTimer();
        ASSERT_NE(timer, nullptr);
        EXPECT_TRUE(timer->isActive());
        EXPECT_EQ(timer->thread(), ry::atomic::Thread::currentThread());
        h.edit.setFocusState(false);
        EXPECT_FALSE(timer->isActive());
    }
    // The application is gone: a focus starts nothing and makes no new one.
    h.edit.setFocusState(true);
    EXPECT_FALSE(h.edit.caretTimer()->isActive());
    EXPECT_EQ(RyCoreApplication::instance(), nullptr);
}

// ---- on an image surface, through the cairo painter and the Pango measurer ----------

namespace {

#define RY_PLAIN_EDIT_PIN_FONTS()                                              \
    const std::string missingFonts = ry::test::missingFontPackage(false, true); \
    if (!missingFonts.empty()) {                                               \
        GTEST_SKIP() << "font not installed: " << missingFonts;                \
    }                                                                          \
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);                     \
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error()

constexpr std::uint32_t kPlainEditClear = 0x102030;

// Paints `edit` onto a surface of its size cleared to kPlainEditClear.
std::unique_ptr<ry::plat::gui::CairoCanvas> paintPlainEditOnSurface(RyPlainTextEdit& edit)
{
    auto canvas = ry::plat::gui::CairoCanvas::createImage(edit.width(), edit.height());
    if (!canvas)
        return nullptr;
    RyNativeGraphics graphics;
    graphics.canvas = canvas.get();
    graphics.kind = RyNativeGraphics::Kind::Image;
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    target.clientSize = RyPlatformSize(edit.width(), edit.height());
    RyCairoPainter painter;
    painter.begin(target);
    painter.clear(RyPaintColor(0x10, 0x20, 0x30));
    PaintEvent event(&painter, RyRect(0, 0, edit.width(), edit.height()));
    edit.event(&event);
    painter.end();
    return canvas;
}

}  // namespace

TEST(RyPlainTextEditPaintTest, InvalidBytesOnASurfaceDrawReplacementsAndPlaceTheCaret)
{
    RY_PLAIN_EDIT_PIN_FONTS();
    FakeGuiPlatform platform;
    RyPlainTextEdit edit;
    const std::string text("\xff\0a&b", 5);
    edit.setPlainText(text);
    edit.setCursorPosition(text.size());
    edit.setFocusState(true);

    testing::internal::CaptureStderr();
    const auto canvas = paintPlainEditOnSurface(edit);
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(errors, "");

    // The caret: a 1 px column in the caret colour from y + 4 to y + h - 4
    // of the first row, at the measured width of the whole line.
    RyFont font = edit.font();
    const int h = edit.lineHeight();
    const int caretX = 13 + edit.textMeasurer().width(font, text, text.size());
    int caretPixels = 0;
    for (int y = 11 + 5; y < 11 + h - 5; ++y) {
        for (int x = caretX - 1; x <= caretX + 1; ++x)
            caretPixels += canvas->pixel(x, y) == 0x181c24 ? 1 : 0;
    }
    EXPECT_GE(caretPixels, h - 10);

    // The two replacement glyphs leave ink before the "a" starts.
    const int aStart = 13 + edit.textMeasurer().width(font, text, 2);
    ASSERT_GT(aStart, 13 + 4);
    int ink = 0;
    for (int y = 11; y < 11 + h; ++y) {
        for (int x = 13; x < aStart; ++x)
            ink += canvas->pixel(x, y) != 0xffffff ? 1 : 0;
    }
    EXPECT_GT(ink, 10);
}

TEST(RyPlainTextEditPaintTest, TransparentBackgroundOnASurfaceKeepsTheClearColour)
{
    RY_PLAIN_EDIT_PIN_FONTS();
    FakeGuiPlatform platform;
    RyPlainTextEdit edit;
    edit.setStyleSheet("RyPlainTextEdit { background-color: transparent }");
    auto canvas = paintPlainEditOnSurface(edit);
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->pixel(edit.width() / 2, edit.height() / 2), kPlainEditClear);
    EXPECT_EQ(canvas->pixel(0, edit.height() / 2), 0xdce0e8u);

    edit.setStyleSheet("");
    canvas = paintPlainEditOnSurface(edit);
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->pixel(edit.width() / 2, edit.height() / 2), 0xffffffu);
}
