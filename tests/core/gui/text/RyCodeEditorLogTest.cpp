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

struct AppendCounters : RyObject {
    int textChanged = 0;
    std::vector<std::vector<int>> changes;
    void watch(RyCodeEditor& editor)
    {
        RyObject::connectWithContext(&editor, &RyPlainTextEdit::textChanged, this, [this] { ++textChanged; });
        RyObject::connectWithContext(editor.document(), &RyTextDocument::contentsChange, this,
                                     [this](int p, int r, int a) { changes.push_back({p, r, a}); });
    }
};

// A log line of 20..90 bytes: a time stamp, words and numbers, now and then
// a multi-byte character.
std::string logLine(std::mt19937& random)
{
    static const char* const words[] = {"VPN TX", "VPN RX", "UDP Mesh", "ERROR", "connected", "ready", "10.0.0.7"};
    std::string line = std::to_string(random() % 24) + ":" + std::to_string(random() % 60) + "  ";
    const std::size_t target = 20 + random() % 70;
    while (line.size() < target) {
        line += words[random() % 7];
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
                const int startLength = static_cast<int>(std::string(c.start).size());
                EXPECT_EQ(counters.changes[0][0], startLength) << "at the end";
                EXPECT_EQ(counters.changes[0][1], 0);
            }
        }
    }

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
    h.editor.insertPlainText("9");
    ASSERT_TRUE(h.editor.canUndo());
    h.editor.setSelection(1, 4);
    h.editor.document()->setModified(false);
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
// passed. The in-place editor and the rebuilding one end in the same state.
TEST(RyCodeEditorLogTest, IncrementalAndRebuildAgree)
{
    constexpr int kAppends = 10000;
    constexpr int kKeep = 100;
    constexpr int kTrimAbove = 150;
    CodeEditorHarness incremental;
    CodeEditorHarness rebuild;
    rebuild.editor.setIncrementalAppend(false);
    CountingDigitHighlighter incrementalHighlighter;
    CountingDigitHighlighter rebuildHighlighter;
    for (CodeEditorHarness* h : {&incremental, &rebuild}) {
        h->editor.setReadOnly(true);
        h->editor.setFoldingEnabled(false);
    }
    incremental.editor.setSyntaxHighlighter(&incrementalHighlighter);
    rebuild.editor.setSyntaxHighlighter(&rebuildHighlighter);

    std::mt19937 random(1234);
    for (int i = 0; i < kAppends; ++i) {
        const std::string line = logLine(random);
        for (CodeEditorHarness* h : {&incremental, &rebuild}) {
            RyCodeEditor& e = h->editor;
            e.appendPlainText(line);
            if (e.lineCount() > kTrimAbove)
                e.erase(0, e.lineStart(e.lineCount() - kKeep));
        }
    }
    incremental.drainHighlighting();
    rebuild.drainHighlighting();
    EXPECT_GE(incremental.editor.lineCount(), kKeep);
    EXPECT_LE(incremental.editor.lineCount(), kTrimAbove);
    EXPECT_EQ(incremental.editor.text(), rebuild.editor.text());
    expectSameDocument(*incremental.editor.document(), *rebuild.editor.document());
    EXPECT_EQ(incremental.editor.contentWidth(), rebuild.editor.contentWidth());
    EXPECT_LT(incrementalHighlighter.calls, rebuildHighlighter.calls / 10) << "the in-place path colours new lines only";
}
