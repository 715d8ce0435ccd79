/*
 * Checks how a log view colours, cuts, trims and follows the lines appended to it. setUpLogView
 * turns a RyCodeEditor into such a view and attaches the highlighter; appendLogLine then feeds it,
 * and the tests read formats, rows, cursor and scroll offsets back from the view and its document.
 * A harness is built anew for each test or table case, because line counts and cursor position
 * carry over from one append to the next. Several expectations depend on the same limits: a trim
 * from 5101 lines to 5000, following within the last 60 lines and a cut at 4096 bytes.
 */
#include "client/console/HalvoVpnLogView.h"

#include "core/gui/text/RyCodeEditor.h"
#include "core/runtime/RyCoreApplication.h"

#include "../../support/gui/FakeGuiPlatform.h"
#include "../../support/gui/FixedAdvanceTextMeasurer.h"
#include "../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A log view as the main window sets it up, on the fake platform with a
// fixed measurer, 400 x 300 pixels.
struct LogViewHarness {
    LogViewHarness()
    {
        // A fixed measurer makes widths and rows independent of the installed fonts.
        view.setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(8, 8, 17));
        view.resize(400, 300);
        RyCodeEditorTheme dark;
        // A background that SetUpAndOwnership can recognise: it reads the 10 back to see that the
        // theme arrived.
        dark.background = RyPaintColor(10, 22, 30);
        highlighter = setUpLogView(&view, dark);
    }
    // "start+length:r,g,b" per format range of a line, in order.
    std::vector<std::string> ranges(int line) const
    {
        std::vector<std::string> out;
        // Keeps the order in which the block holds its ranges, which is part of what the colour
        // table checks. An amber range of 6 bytes at byte 10 becomes "10+6:220,154,84".
        for (const RyTextFormatRange& r : view.document()->block(line).formats()) {
            const RyPaintColor& c = r.format.foreground;
            out.push_back(std::to_string(r.start) + "+" + std::to_string(r.length) + ":" + std::to_string(c.red) + "," +
                          std::to_string(c.green) + "," + std::to_string(c.blue));
        }
        return out;
    }
    void appendLines(int count, int from = 0)
    {
        // `from` changes only the number in the text, so a test can tell lines apart after a trim.
        // The first 8 bytes form a time stamp, which gives every such line one coloured range.
        for (int i = 0; i < count; ++i)
            appendLogLine(&view, RyString("12:00:00  line " + std::to_string(from + i)));
    }

    // Declared before the view, so the application and the platform are there when it is built and
    // still there when it is destroyed.
    RyCoreApplication app;
    FakeGuiPlatform platform;
    RyCodeEditor view;
    // A plain pointer that the harness never deletes; its parent is the view's document.
    HalvoVpnLogSyntaxHighlighter* highlighter = nullptr;
};

constexpr const char* kTime = "127,145,151";
constexpr const char* kAmber = "220,154,84";
constexpr const char* kBlue = "94,156,194";
constexpr const char* kGreen = "86,176,145";
constexpr const char* kRed = "203,102,102";

std::string span(int start, int length, const char* colour)
{
    return std::to_string(start) + "+" + std::to_string(length) + ":" + colour;
}

TEST(HalvoVpnLogSyntaxHighlighterTest, LineColoursTable)
{
    struct LogColourCase {
        const char* name;
        const char* line;
        std::vector<std::string> ranges;
    };
    // The table pins these rules: a time stamp needs colons at bytes 2 and 5 and at least 8 bytes;
    // a keyword counts only without an ASCII letter or digit touching it, so "disconnected" does
    // not light up its "connected"; case matters; and ranges come in keyword order, so "FAILED VPN
    // RX" lists byte 7 before byte 0.
    const LogColourCase cases[] = {
        {"time stamp and VPN TX", "12:34:56  VPN TX 1200 bytes", {span(0, 8, kTime), span(10, 6, kAmber)}},
        {"console notice", "Backend lost", {}},
        {"Disconnected is red as a whole", "Disconnected", {span(0, 12, kRed)}},
        {"lower-case disconnected has no colour", "disconnected", {}},
        {"a letter after ERROR", "ERRORS and ERROR1", {}},
        {"ready with a full stop and in brackets", "ready. (ready)", {span(0, 5, kGreen), span(8, 5, kGreen)}},
        {"short line has no time stamp", "12:34:5", {}},
        {"eight bytes make a time stamp", "12:34:56", {span(0, 8, kTime)}},
        {"colons elsewhere", "123:45:6 x", {}},
        {"meshes", "UDP Mesh up, WSS Mesh down", {span(0, 8, kGreen), span(13, 8, kAmber)}},
        {"keyword order, not text order", "FAILED VPN RX", {span(7, 6, kBlue), span(0, 6, kRed)}},
        {"the rest",
         "RTSP DISCOVERY Connecting Authenticated connected",
         {span(0, 4, kAmber), span(5, 9, kBlue), span(15, 10, kBlue), span(26, 13, kGreen), span(40, 9, kGreen)}},
        // Byte offsets: the two-byte characters before a keyword move it.
        {"e acute before ready", "\xc3\xa9 ready", {span(3, 5, kGreen)}},
        {"two umlauts before VPN TX", "\xc3\x84\xc3\x96 VPN TX", {span(5, 6, kAmber)}},
        // A byte of a multi-byte character is no ASCII letter: the keyword
        // right after it counts, whatever the locale says.
        {"umlaut directly before VPN TX", "\xc3\x84VPN TX", {span(2, 6, kAmber)}},
        {"umlaut directly after ready", "ready\xc3\xa4", {span(0, 5, kGreen)}},
    };
    for (const LogColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogViewHarness h;
        appendLogLine(&h.view, RyString(c.line));
        // The first line fills the empty block of a new document instead of adding a second one,
        // so it can be read as block 0.
        ASSERT_EQ(h.view.document()->blockCount(), 1);
        EXPECT_EQ(h.ranges(0), c.ranges);
        EXPECT_EQ(h.view.document()->block(0).userState(), 0);
    }
}

TEST(HalvoVpnLogSyntaxHighlighterTest, SetUpAndOwnership)
{
    LogViewHarness h;
    ASSERT_NE(h.highlighter, nullptr);
    EXPECT_EQ(h.highlighter->parent(), h.view.document());
    EXPECT_EQ(h.view.syntaxHighlighter(), h.highlighter);
    EXPECT_TRUE(h.view.isReadOnly());
    EXPECT_TRUE(h.view.lineNumbersVisible());
    EXPECT_FALSE(h.view.wordWrap());
    EXPECT_FALSE(h.view.foldingEnabled());
    EXPECT_EQ(h.view.theme().background.red, 10);
    EXPECT_EQ(h.highlighter->className().toStdString(), "HalvoVpnLogSyntaxHighlighter");
    const RyList<RyString> names = h.highlighter->classHierarchy();
    EXPECT_NE(std::find(names.begin(), names.end(), RyString("RySyntaxHighlighter")), names.end());
    // A null view is accepted by both functions: the set-up returns null and the append does
    // nothing.
    EXPECT_EQ(setUpLogView(nullptr, RyCodeEditorTheme()), nullptr);
    appendLogLine(nullptr, RyString("nothing happens"));
}

TEST(HalvoVpnLogSyntaxHighlighterTest, TrimsOnceEveryHundredLines)
{
    LogViewHarness h;
    h.appendLines(5100);
    EXPECT_EQ(h.view.lineCount(), 5100);
    EXPECT_EQ(h.view.document()->blockCount(), 5100);
    h.appendLines(1, 5100);
    EXPECT_EQ(h.view.lineCount(), 5000) << "the 5101st line trims to 5000";
    EXPECT_EQ(h.view.document()->blockCount(), 5000);
    EXPECT_EQ(h.view.lineText(0), "12:00:00  line 101");
    EXPECT_EQ(h.view.lineText(4999), "12:00:00  line 5100");
    EXPECT_EQ(h.ranges(0), std::vector<std::string>{span(0, 8, kTime)}) << "formats move with their lines";
    // From 5000 lines another 100 fit without a trim. The one after them removes numbers 101 to
    // 201, which leaves 202 at the top.
    h.appendLines(100, 5101);
    EXPECT_EQ(h.view.lineCount(), 5100);
    h.appendLines(1, 5201);
    EXPECT_EQ(h.view.lineCount(), 5000) << "the next trim at line 5101 again";
    EXPECT_EQ(h.view.lineText(0), "12:00:00  line 202");
}

TEST(HalvoVpnLogSyntaxHighlighterTest, FollowsOnlyNearTheEnd)
{
    LogViewHarness h;
    SignalRecorder recorder;
    recorder.record(&h.view, "cursorPositionChanged", &RyCodeEditor::cursorPositionChanged);
    // 4999 lines leave room for the two appends below, which reach 5001 and so cause no trim that
    // would shift the rows.
    h.appendLines(4999);
    const int rowsPerPage = h.view.rowsPerPage();
    ASSERT_GT(rowsPerPage, 1);
    EXPECT_EQ(h.view.cursorPosition(), h.view.length());
    EXPECT_GE(h.view.firstVisibleRow() + rowsPerPage, h.view.lineCount()) << "the last line shows";
    EXPECT_GT(recorder.count("cursorPositionChanged"), 0);

    // Scrolled to the top: a new line moves neither the view nor the cursor.
    h.view.setScrollPosition(0, 0);
    h.view.setCursorPosition(0);
    // Drops the signals of the fill and of the cursor move above, so the counts below belong to
    // the appends alone.
    recorder.clear();
    h.appendLines(1, 4999);
    EXPECT_EQ(h.view.lineCount(), 5000);
    EXPECT_EQ(h.view.firstVisibleRow(), 0);
    EXPECT_EQ(h.view.cursorPosition(), 0u);
    EXPECT_EQ(recorder.count("cursorPositionChanged"), 0);

    // Within the last 60 lines: the view moves to the new end.
    h.view.setScrollPosition(h.view.lineCount() - 59, 0);
    h.appendLines(1, 5000);
    EXPECT_EQ(h.view.cursorPosition(), h.view.length());
    EXPECT_FALSE(h.view.hasSelection());
    EXPECT_GE(h.view.firstVisibleRow() + rowsPerPage, h.view.lineCount());
    // One append moves the cursor in a single step, from 0 to the end, and without dragging a
    // selection along.
    EXPECT_EQ(recorder.count("cursorPositionChanged"), 1);
}

// The cursor stays at the end a followed log left it at; a reader who
// scrolled back (wheel or thumb, neither moves the cursor) keeps the lines
// and the sideways position they look at while lines arrive.
TEST(HalvoVpnLogSyntaxHighlighterTest, AReaderWhoScrolledBackIsNotMovedByNewLines)
{
    LogViewHarness h;
    h.appendLines(200);
    appendLogLine(&h.view, RyString("12:00:01  " + std::string(300, 'w')));
    ASSERT_EQ(h.view.cursorPosition(), h.view.length());
    // Without a line wider than the view the sideways offset of 160 in the second case could not
    // be reached.
    ASSERT_GT(h.view.contentWidth(), 400) << "the long line is wider than the view";

    struct Case {
        const char* what;
        int firstRow;
        int offset;
    };
    const Case cases[] = {{"at the top", 0, 0}, {"further down, scrolled sideways", 100, 160}};
    int next = 200;
    for (const Case& c : cases) {
        h.view.setScrollPosition(c.firstRow, c.offset);
        ASSERT_EQ(h.view.firstVisibleRow(), c.firstRow) << c.what;
        ASSERT_EQ(h.view.horizontalOffset(), c.offset) << c.what;
        const std::size_t cursor = h.view.cursorPosition();
        // Both cases start well above the last 60 lines: row 0 of 201 lines and row 100 of 231.
        // The cursor is at the end in both, so a check by cursor position would wrongly follow.
        for (int i = 0; i < 30; ++i, ++next)
            appendLogLine(&h.view, RyString("12:00:02  line " + std::to_string(next)));
        EXPECT_EQ(h.view.firstVisibleRow(), c.firstRow) << c.what;
        EXPECT_EQ(h.view.horizontalOffset(), c.offset) << c.what;
        EXPECT_EQ(h.view.cursorPosition(), cursor) << c.what;
    }

    // A trim keeps the same lines in front of the reader.
    h.appendLines(5100 - h.view.lineCount(), next);
    ASSERT_EQ(h.view.lineCount(), 5100);
    h.view.setScrollPosition(1000, 0);
    const std::string shown = h.view.lineText(1000);
    // The 101 lines removed above the reader must be taken off the first row too, or the text
    // would jump; row 1000 becomes 899 with the same text.
    h.appendLines(1, 6000);
    ASSERT_EQ(h.view.lineCount(), 5000);
    EXPECT_EQ(h.view.firstVisibleRow(), 1000 - 101) << "101 lines went from the top";
    EXPECT_EQ(h.view.lineText(h.view.firstVisibleRow()), shown);
}

// Following the end never scrolls sideways: a line longer than the view
// leaves the time stamps of the lines after it in sight.
TEST(HalvoVpnLogSyntaxHighlighterTest, FollowingALongLineKeepsTheViewAtTheLeft)
{
    LogViewHarness h;
    h.appendLines(3);
    // The cursor goes to the end of a line far wider than 400 pixels, yet that must not pull the
    // view sideways.
    appendLogLine(&h.view, RyString("12:00:01  " + std::string(300, 'w')));
    EXPECT_EQ(h.view.horizontalOffset(), 0);
    h.appendLines(2, 3);
    EXPECT_EQ(h.view.horizontalOffset(), 0);
    EXPECT_EQ(h.view.cursorPosition(), h.view.length());

    // Where the reader put the view sideways, following keeps it there.
    h.view.setScrollPosition(h.view.firstVisibleRow(), 80);
    appendLogLine(&h.view, RyString("12:00:03  " + std::string(200, 'v')));
    EXPECT_EQ(h.view.horizontalOffset(), 80);
    EXPECT_GE(h.view.firstVisibleRow() + h.view.rowsPerPage(), h.view.lineCount());
}

TEST(HalvoVpnLogSyntaxHighlighterTest, LinesAreCutAt4096Bytes)
{
    LogViewHarness h;
    appendLogLine(&h.view, RyString(std::string(5000, 'a')));
    EXPECT_EQ(h.view.lineLength(0), kLogLineMaxBytes);
    // A two-byte character across the limit goes as a whole.
    appendLogLine(&h.view, RyString(std::string(4095, 'b') + "\xc3\xa9"));
    EXPECT_EQ(h.view.lineText(1), std::string(4095, 'b'));
    // 4094 + 2 = 4096 bytes fit. The line has 4095 characters, so lineLength counts bytes.
    appendLogLine(&h.view, RyString(std::string(4094, 'c') + "\xc3\xa9"));
    EXPECT_EQ(h.view.lineLength(2), kLogLineMaxBytes) << "exactly 4096 bytes stay whole";
}

}  // namespace
