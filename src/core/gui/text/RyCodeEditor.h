// RyCodeEditor: the plain-text edit for source and log text. It keeps an
// RyTextDocument in step with its text so an RySyntaxHighlighter can colour
// it, folds brace-delimited regions, shows a line-number gutter and scrolls
// by two scroll bars of its own (whole rows vertically, pixels sideways).
// Layout is a monospace grid: every byte of a line advances one character
// width.
//
// The mirror: every edit of the text reaches the document as one change
// (single-line edits as a block edit, multi-line ones as one edit block), so
// the highlighter colours from the first changed line once. A document
// change made by someone else replaces the editor's text (pullFromDocument);
// the editor's own writes never come back (the pushing/pulling guards).
// Large texts (more than 16383 bytes holding at least 128 line feeds) are
// coloured on screen first and the rest in 256-block steps on a 15 ms timer
// while the editor is visible.
//
// Appending (appendPlainText) adds to the end in place: the document hears of
// one change at its last block and earlier blocks keep their formats. The
// whole-text rebuild is kept behind setIncrementalAppend(false).
//
// A text of 2^31 bytes or more does not fit the document's positions: it is
// not mirrored (the document keeps one empty block) and paints without
// formats.
//
// Ownership: the document, the timers and the scroll bars are children. The
// highlighter belongs to its owner and is held weakly: once it is deleted
// the editor reads it as none.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/text/RyCodeEditorTypes.h"
#include "core/gui/text/RyPlainTextEdit.h"
#include "core/gui/text/RySyntaxHighlighter.h"
#include "core/gui/text/RyTextDocument.h"
#include "core/gui/widgets/RyScrollBar.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyTimer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class KeyEvent;
class MouseEvent;
class RyCompleter;
class RyPainter;
class RyTextMeasurer;

class RyCodeEditor : public RyPlainTextEdit {
public:
    RY_OBJECT_CLASS(RyCodeEditor, RyPlainTextEdit)

    using CompletionProvider =
        std::function<std::vector<RyCompletionItem>(RyCodeEditor*, const RyString& prefix, int position, bool forced)>;

    // The largest text the document mirrors; longer texts stay unmirrored.
    static constexpr std::size_t kMaxMirroredText = 0x7fffffff;
    // Erasing at least this many bytes across lines rewrites the document
    // unless the removal starts at a block start.
    static constexpr std::size_t kEraseRewriteThreshold = 16384;
    static constexpr int kDeferredBlocksPerStep = 256;

    explicit RyCodeEditor(RyWidget* parent = nullptr);
    ~RyCodeEditor() override;

    // ---- document and highlighter ---------------------------------------------------
    RyTextDocument* document() const { return document_.data(); }
    // Attaches `highlighter` to the document (it is not owned). Null detaches.
    void setSyntaxHighlighter(RySyntaxHighlighter* highlighter);
    RySyntaxHighlighter* syntaxHighlighter() const { return highlighter_.data(); }
    // Writes the whole text into the document (guarded: no echo).
    void syncDocument();
    // Takes the document's text as the editor text.
    void pullFromDocument();
    // True for more than 16383 bytes holding at least 128 line feeds.
    static bool isLargeText(std::string_view text);
    // On (the default) appendPlainText edits in place; off it sets the whole
    // text again.
    void setIncrementalAppend(bool on) noexcept { incrementalAppend_ = on; }
    bool incrementalAppend() const noexcept { return incrementalAppend_; }

    // ---- text (overrides) ------------------------------------------------------------
    RyEditSnapshot captureState() const override;
    void setPlainText(std::string_view text) override;
    void appendPlainText(std::string_view text) override;
    void clear() override;
    void insertText(std::size_t position, std::string_view text) override;
    void erase(std::size_t position, std::size_t count) override;
    void moveCursorToPoint(int x, int y) override;

    // ---- cursor ------------------------------------------------------------------------
    // A cursor on the document at the editor's cursor (or its selection).
    RyTextCursor textCursor() const;
    void setTextCursor(const RyTextCursor& cursor);
    // Emits cursorPositionChanged and selectionChanged for what moved since
    // the three values given.
    void notifyCursorChanges(std::size_t oldPosition, std::size_t oldAnchor, std::size_t oldEnd);

    // ---- settings ----------------------------------------------------------------------
    const RyCodeEditorTheme& theme() const noexcept { return theme_; }
    void setTheme(const RyCodeEditorTheme& theme);
    bool foldingEnabled() const noexcept { return foldingEnabled_; }
    void setFoldingEnabled(bool on);
    bool lineNumbersVisible() const noexcept { return lineNumbersVisible_; }
    void setLineNumbersVisible(bool on);
    bool highlightCurrentLine() const noexcept { return highlightCurrentLine_; }
    void setHighlightCurrentLine(bool on);
    int tabWidth() const noexcept { return tabWidth_; }
    int minCompletionPrefix() const noexcept { return minCompletionPrefix_; }
    void setCompletionProvider(CompletionProvider provider) { completionProvider_ = std::move(provider); }
    // Not owned; held weakly, so a completer deleted by its owner reads as
    // none. Null: no completion.
    void setCompleter(RyCompleter* completer);
    RyCompleter* completer() const noexcept;
    bool autoCompletion() const noexcept { return autoCompletion_; }
    void setAutoCompletion(bool on) noexcept { autoCompletion_ = on; }
    const std::vector<RyCodeDiagnostic>& diagnostics() const noexcept { return diagnostics_; }
    void setDiagnostics(std::vector<RyCodeDiagnostic> diagnostics);
    const std::vector<RyExtraSelection>& extraSelections() const noexcept { return extraSelections_; }
    void setExtraSelections(std::vector<RyExtraSelection> selections);
    // "rgb(r, g, b)" with decimal channels.
    static RyString colorToCss(const RyPaintColor& color);
    // The editor's and the scroll bars' sheets from the theme.
    void applyThemeStyleSheets();

    // ---- deferred highlighting -----------------------------------------------------------
    void startHighlightTimerIfNeeded();
    // One 256-block step; true while work remains.
    bool processHighlightChunk();
    RyTimer* foldRefreshTimer() const { return foldRefreshTimer_.data(); }
    RyTimer* highlightTimer() const { return highlightTimer_.data(); }
    RyTimer* autoScrollTimer() const { return autoScrollTimer_.data(); }

    // ---- folding and visible rows (RyCodeEditorFolding.cpp) -----------------------------
    static constexpr int kFoldPreviewMaxLines = 40;
    static constexpr std::size_t kFoldPreviewMaxBytes = 4096;
    const std::vector<RyFoldRegion>& foldRegions() const noexcept { return foldRegions_; }
    std::vector<RyFoldRegion> computeFoldRegions() const;
    // The regions of `text` (no folding settings consulted), sorted.
    static std::vector<RyFoldRegion> scanFoldRegions(std::string_view text);
    void refreshFoldRegions();
    void scheduleFoldRefresh();
    void rebuildVisibleRows();
    int visibleRowCount() const;
    int rowOfLine(int line) const;
    int visibleRowOfLine(int line) const;
    int documentLineOfRow(int row) const;
    int foldRegionContaining(int line) const;
    int foldRegionStartingAt(int line) const;
    int foldHeaderLineOf(int line) const;
    bool canFold() const { return foldingEnabled_ && !wordWrap(); }
    bool toggleFold(int line);
    // direction 1 up, 2 down, 0 neither.
    void moveCursorOutOfFold(int direction, bool keepAnchor);
    int foldMarkerColumnWidth() const { return canFold() && lineNumbersVisible_ ? 18 : 0; }
    RyRect foldMarkerRect(int row, int firstRow, int lineHeight, const RyRect& gutter) const;
    // The line of the marker under the point, -1 for none.
    int foldMarkerAt(int x, int y) const;
    // Header "Click to expand lines a-b" / "Click to collapse lines a-b",
    // then a blank line and the region's text (tabs as four spaces), cut at
    // 40 lines or 4 KiB with "..." on a line of its own.
    RyString foldToolTip(const RyFoldRegion& region) const;
    RyString foldToolTipAt(int x, int y) const;
    int hoveredUnfoldedRegion() const;
    int lineCountAtLeastOne() const { return std::max(1, lineCount()); }

    // ---- viewport (RyCodeEditorViewport.cpp) --------------------------------------------
    struct ViewportLayout {
        bool vertical = false;
        bool horizontal = false;
        RyRect viewport;
    };
    int gutterWidth() const;
    RyRect contentRect() const;
    RyRect gutterRect() const;
    RyRect gutterBackgroundRect() const;
    void updateCharacterWidth();
    int characterWidth() const noexcept { return characterWidth_; }
    // How often the border and padding were read from the style (tests).
    int TEST_frameMetricsReads() const noexcept { return frameMetricsReads_; }
    // Longest line × character width, saturated at INT_MAX.
    int contentWidth();
    ViewportLayout viewportLayout();
    RyRect viewportRect();
    int rowsPerPage();
    void layoutScrollBars();
    void updateScrollBars();
    void clampFirstVisibleRow(int rowsPerPage);
    void clampHorizontalOffset();
    void setScrollPosition(int firstRow, int horizontalOffset);
    void ensureCursorVisible();
    void highlightVisibleRows();
    RyRect cursorRect();
    int positionAtPoint(int x, int y);
    int verticalSideOfPoint(int x, int y);
    int horizontalOffset() const noexcept { return horizontalOffset_; }
    RyScrollBar* verticalScrollBar() const { return verticalScrollBar_.data(); }
    RyScrollBar* horizontalScrollBar() const { return horizontalScrollBar_.data(); }
    // The longest line in bytes, kept as lines change.
    std::size_t longestLineLength();

    // ---- painting (RyCodeEditorPaint.cpp) -----------------------------------------------
    // Runs longer than this are drawn only around the visible columns.
    static constexpr std::size_t kLongRunBytes = 1024;
    // The block's format ranges plus the diagnostics over the line (wave
    // underlined in the severity's colour unless they say otherwise); none
    // for an unmirrored text.
    std::vector<RyTextFormatRange> lineFormats(int line) const;
    // Draws the line's text in runs of equal formatting from lineRect.x minus
    // the horizontal offset; answers the x after the text.
    int drawLineText(RyPainter* painter, const RyRect& lineRect, int line, const RyPaintColor& textColor);
    void drawFoldGuides(RyPainter* painter, const RyRect& gutter, int firstRow, int endRow, int lineHeight);

    // ---- input (RyCodeEditorInput.cpp) --------------------------------------------------
    // One auto-scroll step toward the point (widget coordinates) while a drag
    // selection is outside the viewport: (distance / line height) + 1 rows.
    // True when the view, the cursor or the selection moved.
    bool autoScrollStep(int x, int y);
    void updateAutoScrollTimer();
    // The fold marker's tool tip or the diagnostic message under the point;
    // null clears the hover.
    void updateHoverAndToolTip(const MouseEvent* event);
    int hoveredFoldLine() const noexcept { return hoveredFoldLine_; }
    bool isSelecting() const noexcept { return selecting_; }
    // The word (letters, digits, underscore) ending at the cursor.
    std::string completionPrefix() const;
    // Nothing without a completer. Unless forced, a word shorter than
    // minCompletionPrefix (or automatic completion off) hides the pop-up.
    // Otherwise: with a provider and a completer on a standard item model,
    // the model is refilled from the provider (label shown, insert text as
    // the edit text, detail as the tool tip); the editor becomes the
    // completer's widget, the word its prefix, and the pop-up shows under
    // the cursor's rectangle.
    void updateCompletion(bool forced);
    std::string indentationOfLine(int line) const;
    std::string indentationAtPosition(std::size_t position) const;
    // The indentation of the line holding the innermost "{" still open
    // before the cursor (comments and strings skipped); with none open, the
    // cursor line's less one tab width.
    std::string braceIndentation() const;
    // The cursor's column with tabs advancing to the next tab stop.
    int visualColumn() const;
    void insertTabStop();
    void unindentCurrentLine();
    void newlineWithAutoIndent();
    void closeBraceDedent();
    // The plain edit's paste (line breaks made "\n", the selection
    // replaced), then this editor's ensureCursorVisible, which knows the
    // gutter and the folded rows. Ctrl+V runs it and hides the pop-up.
    void paste();

    // ---- signals -------------------------------------------------------------------------
    void cursorPositionChanged();
    void selectionChanged();
    void updateRequest(RyRect rect, int dy);

protected:
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    void mouseDoubleClickEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void keyPressEvent(KeyEvent* event) override;
    void wheelEvent(WheelEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;

private:
    void hookUpDocument_();
    void ensureDocument_();
    void onTextChanged_();
    void onVisibleChanged_(bool visible);
    // The mirror written with the pushing guard (a text too long for the
    // document leaves it with one empty block).
    void writeDocument_(std::string_view text);
    void rebuildSetPlainText_(std::string_view text);
    void appendInPlace_(std::string_view text);
    // Raises the longest-line record for lines first..last (logical).
    void noteLinesGrown_(int first, int last);
    bool mirrorable_() const { return length() <= kMaxMirroredText; }
    // A shown scroll bar under the point, or one being dragged.
    bool scrollBarTakes_(int x, int y) const;
    void onAutoScrollTick_();
    // Replaces the selection (or inserts at the cursor) recording undo.
    void replaceWithUndo_(std::string_view text);
    void hideCompletionPopup_();

    // The border and padding the rectangles are built from. Reading them
    // walks the style sheet, so they are kept: across operations while the
    // style revision (sheets here or above, font, re-parenting), the state
    // mask, the class and the object name stay as they were; inside one
    // operation (a scroll-bar update, a paint, an append) without even that
    // check.
    struct FrameMetrics {
        int border = 0;
        RyContentPadding padding;
    };
    class MetricsScope {
    public:
        explicit MetricsScope(const RyCodeEditor& editor) noexcept : editor_(editor) { ++editor_.metricsScopes_; }
        ~MetricsScope()
        {
            if (--editor_.metricsScopes_ == 0)
                editor_.metricsCached_ = false;
        }
        MetricsScope(const MetricsScope&) = delete;
        MetricsScope& operator=(const MetricsScope&) = delete;

    private:
        const RyCodeEditor& editor_;
    };
    FrameMetrics frameMetrics_() const;
    // Draws bytes [from, to) of `text` at grid column `from`, tabs as
    // spaces (one column each, as the grid counts them).
    void drawRunPiece_(RyPainter* painter, const std::string& text, std::size_t from, std::size_t to, int x,
                       const RyRect& lineRect, const RyPaintColor& colour, RyFont& font);

    RyPointer<RyTextDocument> document_;
    RyPointer<RySyntaxHighlighter> highlighter_;
    RyPointer<RyCompleter> completer_;
    CompletionProvider completionProvider_;
    RyPointer<RyTimer> foldRefreshTimer_;
    RyPointer<RyTimer> highlightTimer_;
    RyPointer<RyTimer> autoScrollTimer_;
    RyPointer<RyScrollBar> verticalScrollBar_;
    RyPointer<RyScrollBar> horizontalScrollBar_;
    bool syncingScrollBars_ = false;
    int horizontalOffset_ = 0;
    std::vector<RyCodeDiagnostic> diagnostics_;
    std::vector<RyExtraSelection> extraSelections_;
    std::vector<RyFoldRegion> foldRegions_;
    std::vector<int> rowToLine_;
    std::vector<int> lineToRow_;
    bool identityRows_ = true;
    bool lineNumbersVisible_ = true;
    bool foldingEnabled_ = true;
    bool highlightCurrentLine_ = true;
    bool pushingToDocument_ = false;
    bool pullingFromDocument_ = false;
    bool ownsDocument_ = false;
    bool autoCompletion_ = true;
    bool foldRefreshPending_ = false;
    // Steady-clock time the pending fold refresh is due (250 ms after the
    // latest structural edit).
    std::int64_t foldRefreshDueNs_ = 0;
    static constexpr int kFoldRefreshDelayMs = 250;
    bool skipFoldRefresh_ = false;
    bool incrementalAppend_ = true;
    // The longest line in bytes; recomputed by a walk only when dirty (a
    // removal that may have taken the longest line, a whole-text change).
    std::size_t longestLine_ = 0;
    bool longestLineDirty_ = true;
    int minCompletionPrefix_ = 2;
    int tabWidth_ = 4;
    int hoveredFoldLine_ = -1;
    bool selecting_ = false;
    RyPoint dragPoint_;
    int characterWidth_ = 0;
    RyFont metricsFont_ = RyFont(RyString("Segoe UI"), 9, 400);
    // The measurer characterWidth_ came from (the owner may install another).
    const RyTextMeasurer* metricsMeasurer_ = nullptr;
    RyCodeEditorTheme theme_;
    mutable int metricsScopes_ = 0;
    mutable bool metricsCached_ = false;
    mutable FrameMetrics cachedMetrics_;
    struct FrameMetricsKey {
        bool valid = false;
        std::uint64_t styleRevision = 0;
        int stateMask = 0;
        RyString className;
        RyString objectName;
    };
    mutable FrameMetricsKey keptMetricsKey_;
    // Where layoutScrollBars last put the bars: what it asked, the bars'
    // style revisions and the geometry they then had.
    struct ScrollBarPlacement {
        bool valid = false;
        RyRect vertical;
        RyRect horizontal;
        std::uint64_t verticalRevision = 0;
        std::uint64_t horizontalRevision = 0;
        RyRect verticalGeometry;
        RyRect horizontalGeometry;
        friend bool operator==(const ScrollBarPlacement&, const ScrollBarPlacement&) = default;
    };
    ScrollBarPlacement scrollBarPlacement_;
    mutable FrameMetrics keptMetrics_;
    mutable int frameMetricsReads_ = 0;
};
