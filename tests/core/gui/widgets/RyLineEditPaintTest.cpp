// RyLineEdit's painting through a recording painter, with the measuring
// fall-back of a widget outside a window (each byte an equal share of the
// text area): box and state colours, the placeholder, the selection with
// its white text and the caret; a display text shorter than the cursor;
// and the size hint.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The thread's application for the test's timers, made here and freed at
// the end when the thread has none (one made on demand would outlive the
// test).
struct LineEditPaintCoreApp {
    std::unique_ptr<RyCoreApplication> app;
    LineEditPaintCoreApp()
    {
        if (RyCoreApplication::instance() == nullptr) {
            app = std::make_unique<RyCoreApplication>();
        }
    }
};

using EditLines = std::vector<std::string>;

EditLines lineEditPaintLines(RyLineEdit& edit)
{
    RecordingPainter painter;
    PaintEvent event(&painter, edit.rect());
    (void)edit.event(&event);
    return painter.lines();
}

TEST(RyLineEditPaintTest, PaintTable)
{
    struct Case {
        const char* name;
        const char* text;
        bool focus, hover, disabled;
        std::uint64_t anchor, cursor;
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
        {"focused with the caret at the end", "abc", true, false, false, 3, 3,
         {"fillRoundedRect 0 0 300 30 12 ffffff 3b82f6 1", "pushClip 11 7 278 16", "drawText 11 7 278 16 36 181c24 abc",
          "fillRect 289 7 1 16 181c24 181c24 0", "popClip", "flush"}},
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
        const LineEditPaintCoreApp application;
        FakeGuiPlatform platform;
        RyLineEdit edit;
        edit.setText(RyString(c.text));
        if (c.focus) {
            edit.setFocusState(true);
        }
        edit.setHover(c.hover);
        edit.setSelection(c.anchor, c.cursor);
        if (c.disabled) {
            edit.setEnable(false);
            edit.setFocusState(c.focus);
        }
        EXPECT_EQ(lineEditPaintLines(edit), c.lines);
    }
}

TEST(RyLineEditPaintTest, ShortDisplayTextReadsNothingOutOfRange)
{
    const LineEditPaintCoreApp application;
    FakeGuiPlatform platform;
    RyLineEdit edit;
    edit.setText(RyString("secret"));
    edit.setFocusState(true);
    edit.setSelection(1, 6);
    edit.setDisplayText(RyString());
    const EditLines lines = lineEditPaintLines(edit);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "flush");
    EXPECT_EQ(edit.scrollOffset(), 0u);
}

TEST(RyLineEditPaintTest, SizeHint)
{
    FakeGuiPlatform platform;
    RyLineEdit edit;
    const RyFont font = edit.resolvedStyle().font;
    EXPECT_EQ(edit.sizeHint(), (RySize{fontTextWidth(font, RyString("Enter text...")) + 20 + 2,
                                       fontLineHeight(font) + 12 + 2}));
    edit.setPlaceholder(RyString());
    EXPECT_EQ(edit.sizeHint().width, fontTextWidth(font, RyString("M")) + 22) << "the sample M";
    edit.setText(RyString("wide text"));
    EXPECT_EQ(edit.sizeHint().width, fontTextWidth(font, RyString("wide text")) + 22);
    edit.setMinimumSize(500, 0);
    edit.setMaximumSize(400, 1000);
    EXPECT_EQ(edit.sizeHint().width, 400) << "the maximum wins over a larger minimum";
    EXPECT_EQ(edit.minimumSizeHint(), edit.sizeHint());
}

}  // namespace
