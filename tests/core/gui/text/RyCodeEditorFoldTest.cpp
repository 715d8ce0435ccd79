// Code-editor folding: the brace lexer, the row tables with nested folds,
// folded state across a refresh, moving the cursor out of a fold, the
// marker geometry and the marker's tool tip with its size bound.
#include "core/gui/text/RyCodeEditor.h"

#include "CodeEditorTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Newlines go between the lines and not after the last, so the count equals the number of document
// lines: 3 gives "l0\nl1\nl2". A count of 0 gives an empty string.
std::string numberedLines(int count, const std::string& prefix = "l")
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i ? "\n" : "") + prefix + std::to_string(i);
    return out;
}

// This toggles, so a second call for the same line unfolds it. The assertion returns from this
// helper only; after a failure the calling test carries on with the fold unchanged.
void foldAt(RyCodeEditor& editor, int line)
{
    ASSERT_TRUE(editor.toggleFold(line)) << "no region starts at line " << line;
}

}  // namespace

TEST(RyCodeEditorFoldTest, LexerTable)
{
    // A region is written as first line, last line and folded state, with lines counted from 0 and
    // the closing brace's line included.
    struct Case {
        const char* name;
        const char* text;
        std::vector<RyFoldRegion> regions;
    };
    const Case cases[] = {
        {"one region over three lines", "a {\nb\n}", {{0, 2, false}}},
        {"braces on one line", "a { b }\nc", {}},
        {"line comment", "a // {\nb\n}", {}},
        {"block comment across lines", "/* {\n*/ x\n}", {}},
        {"double-quoted with an escaped quote", "s = \"\\\" {\";\nb\n}", {}},
        {"single-quoted brace", "c = '{';\nb\n}", {}},
        {"escaped backslash ends the escape", "s = \"\\\\\" {\nb\n}", {{0, 2, false}}},
        {"unmatched closing brace ignored", "}\n{\nx\n}", {{1, 3, false}}},
        {"open brace never closed", "{\nx", {}},
        {"nested", "{\n{\nx\n}\n}", {{0, 4, false}, {1, 3, false}}},
        {"equal starts: the longer first", "{ {\nx\n}\ny\n}", {{0, 4, false}, {0, 2, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RyCodeEditor::scanFoldRegions(c.text), c.regions);
    }
}

TEST(RyCodeEditorFoldTest, RowTables)
{
    CodeEditorHarness h;
    h.editor.setPlainText("{\na\n}\nb\nc");
    h.editor.refreshFoldRegions();
    ASSERT_EQ(h.editor.foldRegions(), (std::vector<RyFoldRegion>{{0, 2, false}}));
    EXPECT_EQ(h.editor.visibleRowCount(), 5);
    foldAt(h.editor, 0);
    EXPECT_EQ(h.editor.visibleRowCount(), 3);
    EXPECT_EQ(h.editor.documentLineOfRow(0), 0);
    EXPECT_EQ(h.editor.documentLineOfRow(1), 3);
    EXPECT_EQ(h.editor.documentLineOfRow(2), 4);
    EXPECT_EQ(h.editor.documentLineOfRow(9), 4) << "clamped";
    EXPECT_EQ(h.editor.rowOfLine(1), -1);
    EXPECT_EQ(h.editor.visibleRowOfLine(1), 0);
    EXPECT_EQ(h.editor.rowOfLine(3), 1);
    EXPECT_EQ(h.editor.foldHeaderLineOf(2), 0);
    EXPECT_EQ(h.editor.foldRegionStartingAt(1), -1);
    EXPECT_FALSE(h.editor.toggleFold(1));
    foldAt(h.editor, 0);
    EXPECT_EQ(h.editor.visibleRowCount(), 5) << "unfolded again";

    CodeEditorHarness nested;
    nested.editor.setPlainText("{\nx\n{\nx\nx\n}\nx\nx\nx\n}\nend");
    nested.editor.refreshFoldRegions();
    ASSERT_EQ(nested.editor.foldRegions(), (std::vector<RyFoldRegion>{{0, 9, false}, {2, 5, false}}));
    foldAt(nested.editor, 2);
    foldAt(nested.editor, 0);
    EXPECT_EQ(nested.editor.foldRegionContaining(3), 0) << "the outermost folded region";
    EXPECT_EQ(nested.editor.visibleRowOfLine(3), 0);
    EXPECT_EQ(nested.editor.visibleRowCount(), 2);
}

TEST(RyCodeEditorFoldTest, FoldedStateFollowsTheStartLine)
{
    CodeEditorHarness h;
    h.editor.setPlainText("a\n{\nx\n}\nb");
    h.editor.refreshFoldRegions();
    foldAt(h.editor, 1);
    h.editor.setCursorPosition(h.editor.length());
    h.editor.insertPlainText("\n{\ny\n}");
    h.editor.refreshFoldRegions();
    EXPECT_EQ(h.editor.foldRegions(), (std::vector<RyFoldRegion>{{1, 3, true}, {5, 7, false}}))
        << "a region keeps its state while its start line stays";

    // One line added on top shifts the start from 1 to 2. The state is matched by line number, not
    // by content, so the unchanged block comes back unfolded.
    h.editor.setCursorPosition(0);
    h.editor.insertPlainText("top\n");
    h.editor.refreshFoldRegions();
    EXPECT_EQ(h.editor.foldRegions(), (std::vector<RyFoldRegion>{{2, 4, false}, {6, 8, false}}))
        << "its first line moved: the folded state is lost";
}

TEST(RyCodeEditorFoldTest, DownSkipsAFoldedBlockAndUpLandsOnItsFirstLine)
{
    CodeEditorHarness h;
    h.editor.setPlainText("{ abcdef\nxx\n}\nab\nlast line");
    h.editor.refreshFoldRegions();
    foldAt(h.editor, 0);
    // The cursor on the hidden line 1, column 2; Down goes past the fold.
    h.editor.setCursorPosition(h.editor.lineStart(1) + 2);
    h.editor.moveCursorOutOfFold(2, false);
    EXPECT_EQ(h.editor.cursorPosition(), h.editor.lineStart(3) + 2);
    h.editor.setCursorPosition(h.editor.lineStart(2) + 1);
    h.editor.moveCursorOutOfFold(1, false);
    EXPECT_EQ(h.editor.cursorPosition(), 1u) << "Up or any other move: the fold's first line";

    CodeEditorHarness clamp;
    clamp.editor.setPlainText("{\nabcdefgh\n}\nab");
    clamp.editor.refreshFoldRegions();
    foldAt(clamp.editor, 0);
    clamp.editor.setSelection(0, clamp.editor.lineStart(1) + 6);
    clamp.editor.moveCursorOutOfFold(2, true);
    EXPECT_EQ(clamp.editor.cursorPosition(), clamp.editor.lineStart(3) + 2) << "column clamped to the line";
    EXPECT_EQ(clamp.editor.anchor(), 0u) << "kept with Shift";
}

TEST(RyCodeEditorFoldTest, WrapOrDisabledFoldingGivesNoRegions)
{
    CodeEditorHarness h;
    h.editor.setPlainText("{\nx\n}");
    h.editor.refreshFoldRegions();
    EXPECT_EQ(h.editor.foldMarkerColumnWidth(), 18);
    h.editor.setFoldingEnabled(false);
    EXPECT_TRUE(h.editor.foldRegions().empty());
    EXPECT_EQ(h.editor.foldMarkerColumnWidth(), 0);
    // Switching folding back on finds the region without a call to refreshFoldRegions, unlike the
    // word-wrap step below, which makes that call before checking.
    h.editor.setFoldingEnabled(true);
    EXPECT_EQ(h.editor.foldRegions().size(), 1u);
    h.editor.setWordWrap(true);
    h.editor.refreshFoldRegions();
    EXPECT_TRUE(h.editor.foldRegions().empty());
}

TEST(RyCodeEditorFoldTest, MarkerGeometry)
{
    CodeEditorHarness h;
    const RyRect gutter{13, 11, 44, 100};
    // Line height 20: marker 10, centred in the 18 px column and the row.
    EXPECT_EQ(h.editor.foldMarkerRect(3, 1, 20, gutter), RyRect(13 + 44 - 22 + 4, 2 * 20 + 5 + 11, 10, 10));
    // The marker is half the line height, kept within 8 to 12: a height of 40 would give 20 and a
    // height of 12 would give 6.
    EXPECT_EQ(h.editor.foldMarkerRect(0, 0, 40, gutter).width, 12) << "clamped to 12";
    EXPECT_EQ(h.editor.foldMarkerRect(0, 0, 12, gutter).width, 8) << "clamped to 8";
    h.editor.setLineNumbersVisible(false);
    EXPECT_EQ(h.editor.foldMarkerRect(0, 0, 20, gutter), RyRect());

    CodeEditorHarness hit;
    hit.editor.setPlainText("{\nx\n}\ny");
    hit.editor.refreshFoldRegions();
    // The rectangle comes from the editor's own line height and gutter, so the hit test is checked
    // against the painted position whatever those measure.
    const RyRect marker = hit.editor.foldMarkerRect(0, 0, hit.editor.lineHeight(), hit.editor.gutterRect());
    EXPECT_EQ(hit.editor.foldMarkerAt(marker.x, marker.y), 0);
    EXPECT_EQ(hit.editor.foldMarkerAt(marker.x + marker.width, marker.y + marker.height), 0) << "edges included";
    EXPECT_EQ(hit.editor.foldMarkerAt(marker.x - 1, marker.y), -1);
    EXPECT_EQ(hit.editor.foldMarkerAt(marker.x, marker.y + hit.editor.lineHeight()), -1) << "no region on line 1";
}

TEST(RyCodeEditorFoldTest, ToolTipText)
{
    CodeEditorHarness h;
    std::string text = "a\nb\n{\n\tone\n";
    for (int i = 0; i < 4; ++i)
        text += "x" + std::to_string(i) + "\n";
    text += "}\nz";
    h.editor.setPlainText(text);
    h.editor.refreshFoldRegions();
    ASSERT_EQ(h.editor.foldRegions(), (std::vector<RyFoldRegion>{{2, 8, false}}));
    EXPECT_EQ(h.editor.foldToolTip(h.editor.foldRegions()[0]).toStdString(),
              "Click to collapse lines 3-9\n\n{\n    one\nx0\nx1\nx2\nx3\n}");
    foldAt(h.editor, 2);
    const std::string folded = h.editor.foldToolTip(h.editor.foldRegions()[0]).toStdString();
    EXPECT_EQ(folded.substr(0, folded.find('\n')), "Click to expand lines 3-9");
    const RyRect marker = h.editor.foldMarkerRect(2, 0, h.editor.lineHeight(), h.editor.gutterRect());
    EXPECT_EQ(h.editor.foldToolTipAt(marker.x + 1, marker.y + 1).toStdString(), folded);
    EXPECT_TRUE(h.editor.foldToolTipAt(0, 0).isEmpty());
    // A region made by hand, beyond the ten lines of text, must not be used to read lines; the tip
    // keeps the header and drops the blank line and preview.
    EXPECT_EQ(h.editor.foldToolTip(RyFoldRegion{20, 30, false}).toStdString(), "Click to collapse lines 21-31")
        << "outside the text: the header alone";
}

TEST(RyCodeEditorFoldTest, LongRegionPreviewIsBounded)
{
    CodeEditorHarness h;
    // The braces add two lines to the thousand, hence 1-1002 in the header.
    h.editor.setPlainText("{\n" + numberedLines(1000) + "\n}");
    h.editor.refreshFoldRegions();
    ASSERT_EQ(h.editor.foldRegions().size(), 1u);
    const std::string tip = h.editor.foldToolTip(h.editor.foldRegions()[0]).toStdString();
    const std::string header = "Click to collapse lines 1-1002\n\n";
    ASSERT_EQ(tip.substr(0, header.size()), header);
    const std::string preview = tip.substr(header.size());
    // Forty kept lines have 39 newlines between them, and the one before the dots makes 40.
    EXPECT_EQ(std::count(preview.begin(), preview.end(), '\n'), 40) << "40 lines, then the marker line";
    EXPECT_EQ(preview.substr(preview.size() - 4), "\n...");

    // A few very long lines: cut at 4 KiB on a character boundary.
    CodeEditorHarness wide;
    std::string line;
    for (int i = 0; i < 1500; ++i)
        line += "\xc3\xa9";  // two bytes each
    wide.editor.setPlainText("{\n" + line + "\n" + line + "\n}");
    wide.editor.refreshFoldRegions();
    const std::string wideTip = wide.editor.foldToolTip(wide.editor.foldRegions()[0]).toStdString();
    const std::string widePreview = wideTip.substr(wideTip.find("\n\n") + 2);
    // The four extra bytes are the newline and three dots that follow the cut.
    EXPECT_LE(widePreview.size(), RyCodeEditor::kFoldPreviewMaxBytes + 4);
    EXPECT_EQ(widePreview.substr(widePreview.size() - 4), "\n...");
    const std::string kept = widePreview.substr(0, widePreview.size() - 4);
    // 0xc3 is the first byte of each two-byte character here, so finding it last would mean its
    // second byte was cut off. Without the cast a signed char would be negative and never equal
    // 0xc3.
    EXPECT_NE(static_cast<unsigned char>(kept.back()), 0xc3) << "not cut inside a character";
}
