// The code editor's mirror: construction, the large-text boundary and its
// highlight counts, erasing across lines, changes made through the
// document, undo, the timers across hide and show, and a highlighter
// deleted by its owner.
#include "core/gui/text/RyCodeEditor.h"

#include "core/gui/text/RyTextCursor.h"
#include "core/gui/widgets/RyScrollBar.h"
#include "core/runtime/RyTimer.h"

#include "CodeEditorTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// `lines` lines of `width` bytes each ("line " + digits + padding), joined
// by line feeds.
std::string editorLines(int lines, int width)
{
    std::string out;
    for (int i = 0; i < lines; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        // resize pads a short line with x and would cut a long one, so `width` has to leave room
        // for the label and the number if lines are to stay distinct.
        line.resize(static_cast<std::size_t>(width), 'x');
        // The line feed goes before every line but the first, so n lines have n - 1 line feeds and
        // the text does not end with one.
        out += (i ? "\n" : "") + line;
    }
    return out;
}

// Two views of the same edits: `changes` holds each position, removed length and added length,
// while `changed` counts the contentsChanged signals. Attach it after loading, or the load is
// recorded too.
struct ChangeLog : RyObject {
    std::vector<std::vector<int>> changes;
    int changed = 0;
    void watch(RyTextDocument* doc)
    {
        RyObject::connectWithContext(doc, &RyTextDocument::contentsChange, this,
                                     [this](int p, int r, int a) { changes.push_back({p, r, a}); });
        RyObject::connectWithContext(doc, &RyTextDocument::contentsChanged, this, [this] { ++changed; });
    }
};

}  // namespace

TEST(RyCodeEditorTest, ConstructionDefaults)
{
    CodeEditorHarness h;
    RyCodeEditor& e = h.editor;
    EXPECT_EQ(e.className().toStdString(), "RyCodeEditor");
    EXPECT_FALSE(e.wordWrap());
    EXPECT_EQ(e.font().family().toStdString(), "Consolas");
    EXPECT_EQ(e.font().pointSize(), 10);
    EXPECT_EQ(e.font().weight(), 500);
    ASSERT_NE(e.document(), nullptr);
    EXPECT_EQ(e.document()->parent(), &e);
    // The intervals are in microseconds: 250 ms for the folds, 15 ms for a highlighting step and
    // 30 ms for scrolling.
    EXPECT_EQ(e.foldRefreshTimer()->intervalUs(), 250000);
    EXPECT_EQ(e.highlightTimer()->intervalUs(), 15000);
    EXPECT_EQ(e.autoScrollTimer()->intervalUs(), 30000);
    EXPECT_FALSE(e.verticalScrollBar()->getVisible());
    EXPECT_FALSE(e.horizontalScrollBar()->getVisible());
    EXPECT_EQ(e.verticalScrollBar()->singleStep(), 1);
    // One horizontal step is 8 pixels, while the vertical bar above steps by 1.
    EXPECT_EQ(e.horizontalScrollBar()->singleStep(), 8);
    EXPECT_EQ(e.tabWidth(), 4);
    EXPECT_EQ(e.minCompletionPrefix(), 2);
    EXPECT_EQ(e.focusBorderColour(), RyPaintColor(59, 130, 246));
    EXPECT_EQ(e.getStyleSheet().toStdString(),
              "RyCodeEditor { background-color: rgb(255, 255, 255); border-color: rgb(220, 224, 232); "
              "border-width: 1px; border-radius: 10px; padding: 10px 12px 10px 12px; color: rgb(24, 28, 36);}");
    EXPECT_EQ(RyCodeEditor::colorToCss({1, 22, 255}).toStdString(), "rgb(1, 22, 255)");
}

TEST(RyCodeEditorTest, LargeTextBoundary)
{
    // This text has far more than 128 line feeds, so the answer shows that many lines alone do not
    // make a text large; its size has to pass the limit as well.
    EXPECT_FALSE(RyCodeEditor::isLargeText(std::string(16383, '\n'))) << "not more than 16383 bytes";
    struct Case {
        const char* name;
        int lineFeeds;
        bool large;
    };
    for (const Case& c : {Case{"127 line feeds", 127, false}, Case{"128 line feeds", 128, true}}) {
        SCOPED_TRACE(c.name);
        // A line takes 156 bytes with its line feed. 128 lines make 19967 bytes and are not cut;
        // 129 lines make 20123 and lose the end of the last one. The 128th line feed is at offset
        // 19967, so it survives the cut.
        const std::string text = editorLines(c.lineFeeds + 1, 155).substr(0, 20000);
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), c.lineFeeds);
        EXPECT_EQ(RyCodeEditor::isLargeText(text), c.large);

        CodeEditorHarness h;
        CountingDigitHighlighter highlighter;
        h.editor.setSyntaxHighlighter(&highlighter);
        // Attaching a highlighter may already have coloured the empty document, so counting starts
        // after it.
        highlighter.calls = 0;
        h.editor.setPlainText(text);
        const int blocks = c.lineFeeds + 1;
        if (!c.large) {
            // The small text is just as far over the byte limit as it can be with 127 line feeds,
            // yet every block is coloured inside setPlainText and nothing is left for the timer.
            EXPECT_EQ(highlighter.calls, blocks) << "highlighted at once";
            EXPECT_FALSE(highlighter.hasDeferredWork());
            continue;
        }
        // On screen first: the visible rows and eight beyond, eight before.
        const int window = h.editor.rowsPerPage() + 8 + 8 + 1;
        EXPECT_EQ(highlighter.calls, window);
        EXPECT_TRUE(highlighter.hasDeferredWork());
        EXPECT_TRUE(h.editor.highlightTimer()->isActive());
        // A return of false means no work is left after this step.
        EXPECT_TRUE(h.editor.processHighlightChunk() == false) << "129 blocks fit one 256-block step";
        // The step goes through all 129 blocks, those of the first window included, so the counts
        // add up instead of ending at 129.
        EXPECT_EQ(highlighter.calls, window + blocks);
        EXPECT_FALSE(h.editor.highlightTimer()->isActive());
        // A state of 0 or more is how these tests tell that the highlighter has been at a block.
        for (int i = 0; i < blocks; ++i)
            ASSERT_GE(h.editor.document()->block(i).userState(), 0) << i;
    }
}

TEST(RyCodeEditorTest, EraseAcrossLines)
{
    const std::string text = editorLines(400, 79);  // 80 bytes a line with its line feed
    CodeEditorHarness onePass;
    CountingDigitHighlighter onePassHighlighter;
    onePass.editor.setSyntaxHighlighter(&onePassHighlighter);
    onePass.editor.setPlainText(text);
    // Any colouring still put off would otherwise be counted as part of the erase.
    onePass.drainHighlighting();
    ChangeLog log;
    log.watch(onePass.editor.document());

    // 20000 bytes of whole leading lines: the document removes them in one
    // pass and only the first block is coloured again.
    onePassHighlighter.calls = 0;
    // 20000 bytes are exactly 250 lines of 80, so the cut falls on a line start and the 150 lines
    // left keep their content.
    onePass.editor.erase(0, 20000);
    EXPECT_EQ(log.changes, (std::vector<std::vector<int>>{{0, 20000, 0}}));
    EXPECT_LE(onePassHighlighter.calls, 2);
    CodeEditorHarness rewrite;
    CountingDigitHighlighter rewriteHighlighter;
    rewrite.editor.setSyntaxHighlighter(&rewriteHighlighter);
    // The same remaining text loaded afresh serves as the reference, so blocks and formats kept
    // through the erase must equal newly made ones.
    rewrite.editor.setPlainText(text.substr(20000));
    rewrite.drainHighlighting();
    expectSameDocument(*onePass.editor.document(), *rewrite.editor.document());
    EXPECT_EQ(onePass.editor.text(), rewrite.editor.text());

    // From inside a line: the whole text is written again, the visible rows
    // coloured first and the rest in steps.
    CodeEditorHarness middle;
    CountingDigitHighlighter middleHighlighter;
    middle.editor.setSyntaxHighlighter(&middleHighlighter);
    middle.editor.setPlainText(text);
    middle.drainHighlighting();
    middleHighlighter.calls = 0;
    middle.editor.erase(5, 20000);
    EXPECT_EQ(middle.editor.text(), text.substr(0, 5) + text.substr(20005));
    // Fewer calls than the 150 blocks means that erase returned before all the colouring was done.
    EXPECT_LT(middleHighlighter.calls, middle.editor.document()->blockCount());
    EXPECT_TRUE(middleHighlighter.hasDeferredWork());
    middle.drainHighlighting();
    EXPECT_EQ(middle.editor.document()->toPlainText().toStdString(), middle.editor.text());
    for (int i = 0; i < middle.editor.document()->blockCount(); ++i)
        ASSERT_GE(middle.editor.document()->block(i).userState(), 0) << i;

    // 100 bytes across two lines: in place.
    log.changes.clear();
    // Bytes 30 to 129 include the line feed at 79, so the first two lines become one. The size of
    // the erase matters as well as where it starts: this one also begins inside a line, but it is
    // reported as a removal of just its 100 bytes.
    onePass.editor.erase(30, 100);
    EXPECT_EQ(log.changes, (std::vector<std::vector<int>>{{30, 100, 0}}));
    EXPECT_EQ(onePass.editor.document()->toPlainText().toStdString(), onePass.editor.text());
    EXPECT_TRUE(onePass.editor.document()->isModified());
}

TEST(RyCodeEditorTest, EditsReachTheDocumentAsOneChange)
{
    CodeEditorHarness h;
    h.editor.setPlainText("ab\ncd");
    ChangeLog log;
    log.watch(h.editor.document());
    h.editor.setCursorPosition(1);
    // Two line feeds in the inserted text split the block twice, yet listeners must hear of it
    // once.
    h.editor.insertPlainText("1\n2\n3");
    EXPECT_EQ(h.editor.text(), "a1\n2\n3b\ncd");
    EXPECT_EQ(h.editor.document()->toPlainText().toStdString(), h.editor.text());
    EXPECT_EQ(log.changed, 1) << "one edit block";
    h.editor.setCursorPosition(0);
    // The z is typed and removed again, so of these edits only the last backspace, which takes the
    // "d", shows in the final text.
    h.editor.insertChar('z');
    h.editor.backspace();
    h.editor.setCursorPosition(h.editor.length());
    h.editor.backspace();
    EXPECT_EQ(h.editor.document()->toPlainText().toStdString(), "a1\n2\n3b\nc");
    // One for the inserted lines, then one each for the typed character and the two backspaces;
    // moving the cursor adds none.
    EXPECT_EQ(log.changed, 4);
}

TEST(RyCodeEditorTest, DocumentChangesComeBackWithoutEcho)
{
    CodeEditorHarness h;
    h.editor.setPlainText("hello\nworld");
    ChangeLog log;
    log.watch(h.editor.document());
    RyTextCursor cursor(h.editor.document());
    // The edit goes through a cursor on the document, not through the editor. Positions 6 to 11
    // are "world", just after the line feed.
    cursor.setSelection(6, 11);
    cursor.removeSelectedText();
    EXPECT_EQ(h.editor.text(), "hello\n") << "pulled from the document";
    // An editor that answered the change by writing its text back would raise this to 2.
    EXPECT_EQ(log.changed, 1) << "the pull did not write the document back";

    // An undo step brings its text into the document too.
    h.editor.setCursorPosition(h.editor.length());
    h.editor.insertPlainText("again");
    EXPECT_EQ(h.editor.document()->toPlainText().toStdString(), "hello\nagain");
    // Only the inserted "again" is undone; the removal made through the document stays, so the
    // text returns to "hello\n" and not to the text first loaded.
    h.editor.undo();
    EXPECT_EQ(h.editor.text(), "hello\n");
    EXPECT_EQ(h.editor.document()->toPlainText().toStdString(), "hello\n");
    h.editor.redo();
    EXPECT_EQ(h.editor.document()->toPlainText().toStdString(), "hello\nagain");
}

TEST(RyCodeEditorTest, HidingStopsTheTimersAndShowingResumesThem)
{
    CodeEditorHarness h;
    CountingDigitHighlighter highlighter;
    h.editor.setSyntaxHighlighter(&highlighter);
    // 2000 lines of 21 bytes pass both the size and the line limit, and they are many more than
    // one 256-block step can colour.
    h.editor.setPlainText(editorLines(2000, 20));
    ASSERT_TRUE(highlighter.hasDeferredWork());
    EXPECT_TRUE(h.editor.highlightTimer()->isActive());
    EXPECT_TRUE(h.editor.foldRefreshTimer()->isActive());
    // Nothing in this test drags the mouse, so the timer is started by hand to see that hiding
    // stops it.
    h.editor.autoScrollTimer()->start();
    h.editor.hide();
    EXPECT_FALSE(h.editor.highlightTimer()->isActive());
    EXPECT_FALSE(h.editor.foldRefreshTimer()->isActive());
    EXPECT_FALSE(h.editor.autoScrollTimer()->isActive());
    // The step itself may run while hidden and may report work left; what must not happen is that
    // it starts the timer again.
    EXPECT_FALSE(h.editor.processHighlightChunk() && h.editor.highlightTimer()->isActive())
        << "a hidden editor does not restart the step timer";
    h.editor.show();
    EXPECT_TRUE(h.editor.highlightTimer()->isActive());
    EXPECT_TRUE(h.editor.foldRefreshTimer()->isActive()) << "a refresh was scheduled before";

    // The timers run the work from the loop.
    while (highlighter.hasDeferredWork() && h.editor.highlightTimer()->isActive())
        (void)h.app.processEvents(true);
    // The loop above also ends when the timer stops, so work left without a running timer fails
    // here instead of hanging the test.
    EXPECT_FALSE(highlighter.hasDeferredWork());
    for (int i = 0; i < h.editor.document()->blockCount(); ++i)
        ASSERT_GE(h.editor.document()->block(i).userState(), 0) << i;
}

TEST(RyCodeEditorTest, DeletedHighlighterReadsAsNone)
{
    CodeEditorHarness h;
    RyObject owner;
    // The highlighter belongs to `owner`, and attaching it to the editor must not change that, as
    // the parent check below confirms.
    auto* highlighter = new CountingDigitHighlighter(&owner);
    h.editor.setSyntaxHighlighter(highlighter);
    EXPECT_EQ(highlighter->document(), h.editor.document());
    EXPECT_EQ(highlighter->parent(), &owner) << "the owner keeps it";
    delete highlighter;
    // The editor has not been told of the deletion by the test, so it has to notice by itself; a
    // kept address would be used by the calls that follow.
    EXPECT_EQ(h.editor.syntaxHighlighter(), nullptr);
    // 300 lines of 70 bytes count as large text, so this load would put off colouring if there
    // were still a highlighter.
    h.editor.setPlainText(editorLines(300, 70));
    h.editor.insertPlainText("12");
    // With no highlighter there is nothing to do, and the step says so instead of asking to be
    // called again.
    EXPECT_FALSE(h.editor.processHighlightChunk());
    EXPECT_EQ(h.editor.document()->toPlainText().toStdString(), h.editor.text());
}
