// The "Monitor" tab's log view: a read-only code editor holding the agent's
// log lines ("HH:MM:SS  text") and the console's own notices, coloured by
// HalvoVpnLogSyntaxHighlighter.
//
// HalvoVpnLogSyntaxHighlighter colours, per line and with no state carried
// between lines: the time stamp (the first 8 bytes of a line longer than 7
// bytes with ":" at bytes 2 and 5), then the keywords "VPN TX", "VPN RX",
// "RTSP", "DISCOVERY", "UDP Mesh", "WSS Mesh", "ERROR", "FAILED",
// "Disconnected", "Connecting", "Authenticated", "connected", "ready", in
// that order. A keyword counts only where the bytes on either side are no
// ASCII letter or digit, so "connected" inside "Disconnected" stays
// uncoloured; the test looks at the unsigned byte and never at the locale,
// so bytes of multi-byte characters count as separators. Positions are
// byte offsets into the line's UTF-8 text.
//
// appendLogLine keeps the view bounded and following:
// - a line longer than 4096 bytes is cut there (at the last character
//   boundary at or before it): no signal payload carries more;
// - past 5100 lines the leading lines are removed in one step down to
//   5000, so the document is trimmed once every 100 lines;
// - while the first visible line lies within the last 60 lines (or the
//   view holds at most one line) the cursor moves to the end and the view
//   scrolls to it; otherwise the view stays where the user put it.
//
// Ownership: the highlighter's parent is the view's document (set up by
// setUpLogView), so it goes with the view. GUI thread only.
#pragma once

#include "core/gui/text/RyCharFormat.h"
#include "core/gui/text/RySyntaxHighlighter.h"

#include <string_view>

class RyCodeEditor;
struct RyCodeEditorTheme;

class HalvoVpnLogSyntaxHighlighter : public RySyntaxHighlighter {
public:
    RY_OBJECT_CLASS(HalvoVpnLogSyntaxHighlighter, RySyntaxHighlighter)

    explicit HalvoVpnLogSyntaxHighlighter(RyObject* parent = nullptr);
    ~HalvoVpnLogSyntaxHighlighter() override;

    const RyCharFormat& timeFormat() const noexcept { return timeFormat_; }
    const RyCharFormat& txFormat() const noexcept { return txFormat_; }
    const RyCharFormat& rxFormat() const noexcept { return rxFormat_; }
    const RyCharFormat& okFormat() const noexcept { return okFormat_; }
    const RyCharFormat& errorFormat() const noexcept { return errorFormat_; }
    const RyCharFormat& udpMeshFormat() const noexcept { return udpMeshFormat_; }
    const RyCharFormat& wssMeshFormat() const noexcept { return wssMeshFormat_; }

protected:
    void highlightBlock(const RyString& text) override;

private:
    void highlightKeyword(std::string_view text, std::string_view keyword, const RyCharFormat& format);

    RyCharFormat timeFormat_;
    RyCharFormat txFormat_;
    RyCharFormat rxFormat_;
    RyCharFormat okFormat_;
    RyCharFormat errorFormat_;
    RyCharFormat udpMeshFormat_;
    RyCharFormat wssMeshFormat_;
};

// The longest line appendLogLine keeps, in bytes.
inline constexpr std::size_t kLogLineMaxBytes = 4096;

// Appends one line to the log view (nothing for a null view); see above.
void appendLogLine(RyCodeEditor* view, const RyString& line);

// The log view's settings: read-only, line numbers on, word wrap and
// folding off, `theme`, and a new highlighter on the view's document (its
// child), which is returned. Null for a null view.
HalvoVpnLogSyntaxHighlighter* setUpLogView(RyCodeEditor* view, const RyCodeEditorTheme& theme);
