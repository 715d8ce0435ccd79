// The code editor as a log view: appending in place against the whole-text
// rebuild (the same text, document and formats after thousands of appends
// and front trims), and what one append reports.
#include "core/gui/text/RyCodeEditor.h"

#include "CodeEditorTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Both signals are only counted or recorded here, so a test can tell how many times an append was
// reported and where. The object passes itself as the context of its connections, and the lambdas
// hold its address.
struct AppendCounters : RyObject {
    int textChanged = 0;
    std::vector<std::vector<int>> changes;
    // Call this after the starting text is loaded, or the load is counted along with the append
    // under test.
    void watch(RyCodeEditor& editor)
    {
        RyObject::connectWithContext(&editor, &RyPlainTextEdit::textChanged, this, [this] { ++textChanged; });
        // Each entry holds the position, the length removed and the length added, in that order:
        // an "x" put into an empty document in place starts with 0, 0.
        RyObject::connectWithContext(editor.document(), &RyTextDocument::contentsChange, this,
                                     [this](int p, int r, int a) { changes.push_back({p, r, a}); });
    }
};

// A log line of 20..90 bytes: a time stamp, words and numbers, now and then
// a multi-byte character.
std::string logLine(std::mt19937& random)
{
    // The draw below takes random() % 7, so the count of words and that number have to change
    // together.
    static const char* const words[] = {"VPN TX", "VPN RX", "UDP Mesh", "ERROR", "connected", "ready", "10.0.0.7"};
    // Everything in the line comes from the generator passed in, so two generators with the same
    // seed give the same sequence of lines.
    std::string line = std::to_string(random() % 24) + ":" + std::to_string(random() % 60) + "  ";
    // The target, 20 to 89, is a lower bound and not a cap: the loop tests the size before it adds
    // a whole word and number. A line at 88 bytes with target 89 can still grow by 19, to 107.
    const std::size_t target = 20 + random() % 70;
    while (line.size() < target) {
        line += words[random() % 7];
        // About one round in twenty adds a character of two bytes in UTF-8, so that byte offsets
        // in the editor's text and character positions differ on some lines.
        line += random() % 20 == 0 ? " \xc3\xa9 " : " ";
        line += std::to_string(random() % 100000);
        line += ' ';
    }
    return line;
}

}  // namespace

TEST(RyCodeEditorLogTest, AppendTable)
{
    struct Case {
        const char* name;
        const char* start;
        const char* appended;
        const char* result;
    };
    const Case cases[] = {
        {"after a line without its line feed", "a", "x", "a\nx"},
        {"after a line feed", "a\n", "x", "a\nx"},
        {"into an empty editor", "", "x", "x"},
        {"several lines at once", "a", "x\ny", "a\nx\ny"},
        {"an empty line after text", "a", "", "a\n"},
    };
    // Each row runs through both append paths, which must agree on the text and on reporting a
    // single change; only the position of that change is checked for one path alone.
    for (const bool incremental : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (incremental ? " (in place)" : " (rebuild)"));
            CodeEditorHarness h;
            h.editor.setIncrementalAppend(incremental);
            h.editor.setPlainText(c.start);
            AppendCounters counters;
            counters.watch(h.editor);
            h.editor.appendPlainText(c.appended);
            EXPECT_EQ(h.editor.text(), c.result);
            EXPECT_EQ(h.editor.document()->toPlainText().toStdString(), c.result);
            EXPECT_EQ(counters.textChanged, 1);
            ASSERT_EQ(counters.changes.size(), 1u) << "the document reports one change";
            if (incremental) {
                // The starts are plain ASCII, so the byte count is also the document position: "a"
                // gives 1 and "a\n" gives 2.
                const int startLength = static_cast<int>(std::string(c.start).size());
                EXPECT_EQ(counters.changes[0][0], startLength) << "at the end";
                EXPECT_EQ(counters.changes[0][1], 0);
            }
        }
    }

    // An empty append to an empty editor is the counterpart of the table's last row, where the
    // same append after "a" does add a line feed.
    CodeEditorHarness h;
    AppendCounters counters;
    counters.watch(h.editor);
    h.editor.appendPlainText("");
    EXPECT_EQ(counters.textChanged, 0) << "an append that changes nothing does nothing";
    EXPECT_TRUE(counters.changes.empty());
}

TEST(RyCodeEditorLogTest, AppendKeepsTheCursorAndEarlierFormats)
{
    CodeEditorHarness h;
    CountingDigitHighlighter highlighter;
    h.editor.setSyntaxHighlighter(&highlighter);
    h.editor.setPlainText("12 ab\n34 cd");
    h.editor.setCursorPosition(2);
    // Typing the 9 leaves an undo step behind, which makes the later canUndo() check mean
    // something: the append has to drop that step.
    h.editor.insertPlainText("9");
    ASSERT_TRUE(h.editor.canUndo());
    // The selection runs from 1 to 4 with the cursor at its end, hence the 4 expected after the
    // append.
    h.editor.setSelection(1, 4);
    h.editor.document()->setModified(false);
    // Loading and typing have coloured blocks already; from here on only the append's calls count.
    highlighter.calls = 0;

    h.editor.appendPlainText("56 ef");
    EXPECT_EQ(h.editor.text(), "129 ab\n34 cd\n56 ef");
    EXPECT_EQ(h.editor.cursorPosition(), 4u) << "the cursor stays where it was";
    EXPECT_FALSE(h.editor.hasSelection()) << "the selection is dropped";
    EXPECT_FALSE(h.editor.canUndo());
    EXPECT_FALSE(h.editor.document()->isModified()) << "modified as it was";
    EXPECT_EQ(highlighter.calls, 2) << "the split last line and the new one, nothing before";
    EXPECT_EQ(h.editor.document()->block(2).formats().size(), 1u);
}

// The log view's loop: append lines, trim the front to a bound once it is
// passed. Ten thousand appends in place end in the state a whole-text load
// of the final text gives; over a shorter run the rebuilding editor (the
// appendPlainText that sets the whole text again) agrees at every step's end.
namespace {

void runLogLoop(RyCodeEditor& editor, std::mt19937& random, int appends, int keep, int trimAbove)
{
    for (int i = 0; i < appends; ++i) {
        editor.appendPlainText(logLine(random));
        // No generated line holds a line feed, so each append adds one line. With keep 200 and
        // trimAbove 300 the 301st line sets off the trim: lineStart(101) is the offset where the
        // last 200 lines begin, and whole lines before it go. The next trim comes 101 appends
        // later.
        if (editor.lineCount() > trimAbove)
            editor.erase(0, editor.lineStart(editor.lineCount() - keep));
    }
}

void setUpLogView(CodeEditorHarness& h, RySyntaxHighlighter& highlighter)
{
    // Read-only here still lets appendPlainText and erase through, which the loop depends on.
    h.editor.setReadOnly(true);
    h.editor.setFoldingEnabled(false);
    h.editor.setSyntaxHighlighter(&highlighter);
}

}  // namespace

TEST(RyCodeEditorLogTest, IncrementalAndRebuildAgree)
{
    constexpr int kKeep = 200;
    constexpr int kTrimAbove = 300;
    CodeEditorHarness incremental;
    CountingDigitHighlighter incrementalHighlighter;
    setUpLogView(incremental, incrementalHighlighter);
    std::mt19937 random(1234);
    // The first trim comes at append 301 and 96 more follow, one per 101 appends, up to append
    // 9997. Three further lines leave 203, inside the bounds checked below.
    runLogLoop(incremental.editor, random, 10000, kKeep, kTrimAbove);
    incremental.drainHighlighting();
    EXPECT_GE(incremental.editor.lineCount(), kKeep);
    EXPECT_LE(incremental.editor.lineCount(), kTrimAbove);
    // Two calls per append, as in the test above, make 20000; the rest of the bound is room for
    // the trims. Colouring some 200 kept lines on each append would go far past it.
    EXPECT_LT(incrementalHighlighter.calls, 10000 * 3) << "the in-place path colours new lines only";

    CodeEditorHarness reference;
    CountingDigitHighlighter referenceHighlighter;
    setUpLogView(reference, referenceHighlighter);
    reference.editor.setPlainText(incremental.editor.text());
    reference.drainHighlighting();
    expectSameDocument(*incremental.editor.document(), *reference.editor.document());
    // The widest line may have been trimmed away by now, so the width has to be that of the lines
    // still there and not the largest ever seen.
    EXPECT_EQ(incremental.editor.contentWidth(), reference.editor.contentWidth());

    // The same seed through both append paths, compared after every step.
    CodeEditorHarness inPlace;
    CodeEditorHarness rebuild;
    CountingDigitHighlighter inPlaceHighlighter;
    CountingDigitHighlighter rebuildHighlighter;
    setUpLogView(inPlace, inPlaceHighlighter);
    setUpLogView(rebuild, rebuildHighlighter);
    rebuild.editor.setIncrementalAppend(false);
    // Two generators, since a shared one would hand the two editors different lines.
    std::mt19937 first(99);
    std::mt19937 second(99);
    for (int step = 0; step < 40; ++step) {
        // Keeping 20 and trimming above 30 means a trim every 11 appends after the first at 31.
        // Steps of 10 therefore end at varying distances from the last trim.
        runLogLoop(inPlace.editor, first, 10, 20, 30);
        runLogLoop(rebuild.editor, second, 10, 20, 30);
        // Formats are compared below, so both editors must first finish the colouring they put
        // off.
        inPlace.drainHighlighting();
        rebuild.drainHighlighting();
        ASSERT_EQ(inPlace.editor.text(), rebuild.editor.text()) << "step " << step;
        expectSameDocument(*inPlace.editor.document(), *rebuild.editor.document());
    }
}
