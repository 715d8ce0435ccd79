#include "client/console/HalvoVpnLogView.h"

#include "core/gui/text/RyCodeEditor.h"

#include <algorithm>

namespace {

// The view keeps between 5000 and 5100 lines: removing text once per 100
// appended lines rather than on every line.
constexpr int kLogTrimAbove = 5100;
constexpr int kLogKeepLines = 5000;
// The view follows new lines while the user looks at the last 60.
constexpr int kLogFollowWindow = 60;

RyCharFormat foregroundFormat(int red, int green, int blue)
{
    RyCharFormat format;
    format.setForeground(RyPaintColor(red, green, blue));
    return format;
}

// isalnum would be undefined for bytes of 0x80 and above and would depend
// on the locale; log keywords are ASCII, so the neighbours' test is too.
bool isAsciiWordByte(char c) noexcept
{
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

}  // namespace

HalvoVpnLogSyntaxHighlighter::HalvoVpnLogSyntaxHighlighter(RyObject* parent)
    : RySyntaxHighlighter(parent),
      timeFormat_(foregroundFormat(127, 145, 151)),
      txFormat_(foregroundFormat(220, 154, 84)),
      rxFormat_(foregroundFormat(94, 156, 194)),
      okFormat_(foregroundFormat(86, 176, 145)),
      errorFormat_(foregroundFormat(203, 102, 102)),
      udpMeshFormat_(foregroundFormat(86, 176, 145)),
      wssMeshFormat_(foregroundFormat(220, 154, 84))
{
}

HalvoVpnLogSyntaxHighlighter::~HalvoVpnLogSyntaxHighlighter() = default;

void HalvoVpnLogSyntaxHighlighter::highlightBlock(const RyString& text)
{
    const std::string_view line = text.view();
    if (line.size() > 7 && line[2] == ':' && line[5] == ':')
        setFormat(0, 8, timeFormat_);
    highlightKeyword(line, "VPN TX", txFormat_);
    highlightKeyword(line, "VPN RX", rxFormat_);
    highlightKeyword(line, "RTSP", txFormat_);
    highlightKeyword(line, "DISCOVERY", rxFormat_);
    highlightKeyword(line, "UDP Mesh", udpMeshFormat_);
    highlightKeyword(line, "WSS Mesh", wssMeshFormat_);
    highlightKeyword(line, "ERROR", errorFormat_);
    highlightKeyword(line, "FAILED", errorFormat_);
    highlightKeyword(line, "Disconnected", errorFormat_);
    highlightKeyword(line, "Connecting", rxFormat_);
    highlightKeyword(line, "Authenticated", okFormat_);
    highlightKeyword(line, "connected", okFormat_);
    highlightKeyword(line, "ready", okFormat_);
    setCurrentBlockState(0);
}

void HalvoVpnLogSyntaxHighlighter::highlightKeyword(std::string_view text, std::string_view keyword,
                                                    const RyCharFormat& format)
{
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = text.find(keyword, from);
        if (at == std::string_view::npos)
            return;
        const std::size_t end = at + keyword.size();
        const bool freeBefore = at == 0 || !isAsciiWordByte(text[at - 1]);
        const bool freeAfter = end >= text.size() || !isAsciiWordByte(text[end]);
        if (freeBefore && freeAfter)
            setFormat(static_cast<int>(at), static_cast<int>(keyword.size()), format);
        from = end;
    }
}

void appendLogLine(RyCodeEditor* view, const RyString& line)
{
    if (view == nullptr)
        return;
    bool follow = true;
    if (const RyTextDocument* document = view->document()) {
        const int blocks = document->blockCount();
        const int firstLine = view->documentLineOfRow(view->firstVisibleRow());
        if (blocks > 1 && firstLine < blocks - kLogFollowWindow)
            follow = false;
    }
    std::string_view text = line.view();
    if (text.size() > kLogLineMaxBytes)
        text = text.substr(0, RyPlainTextEdit::charBoundaryAtOrBefore(text, kLogLineMaxBytes));
    // An append never scrolls sideways: following a long line to its end
    // would hide the time stamps of every shorter line after it.
    const int horizontalOffset = view->horizontalOffset();
    view->appendPlainText(text);
    if (view->lineCount() > kLogTrimAbove) {
        const int removed = view->lineCount() - kLogKeepLines;
        view->erase(0, view->lineStart(removed));
        // A reader further up keeps the lines they look at.
        if (!follow)
            view->setScrollPosition(std::max(view->firstVisibleRow() - removed, 0), horizontalOffset);
    }
    if (!follow)
        return;
    const std::size_t oldPosition = view->cursorPosition();
    const std::size_t oldAnchor = view->anchor();
    view->setCursorPosition(view->length());
    // The cursor's row into view, rows only (the view never wraps).
    const int rows = view->rowsPerPage();
    const int cursorRow = std::max(view->rowOfLine(view->lineCount() - 1), 0);
    int first = view->firstVisibleRow();
    if (cursorRow >= first + rows)
        first = cursorRow - rows + 1;
    else if (cursorRow < first)
        first = cursorRow;
    view->setScrollPosition(first, horizontalOffset);
    // The moving end of a selection is the cursor.
    view->notifyCursorChanges(oldPosition, oldAnchor, oldPosition);
}

HalvoVpnLogSyntaxHighlighter* setUpLogView(RyCodeEditor* view, const RyCodeEditorTheme& theme)
{
    if (view == nullptr)
        return nullptr;
    view->setReadOnly(true);
    view->setLineNumbersVisible(true);
    view->setWordWrap(false);
    view->setFoldingEnabled(false);
    view->setTheme(theme);
    auto* highlighter = new HalvoVpnLogSyntaxHighlighter(view->document());
    view->setSyntaxHighlighter(highlighter);
    return highlighter;
}
