// RyPlainTextEdit: the multi-line plain-text editor widget, base of the code
// editor and the rich-text edit.
//
// The text lives in a piece-table RyTextBuffer; the cursor and the selection
// are byte positions, always at UTF-8 character starts after a public
// operation. Scrolling is by whole display rows (firstVisibleRow); with word
// wrap on, each logical line is cut into rows that fit the content width.
//
// Undo keeps whole-text snapshots in an RyEditHistory: consecutive typing,
// backspaces or forward deletions at the place the previous one left the
// cursor join one step. The history is bounded by steps and by bytes, so a
// huge text does not multiply into gigabytes of snapshots.
//
// Widths come from an RyTextMeasurer (Pango by default; tests hand in a
// fixed-advance one), so hidden widgets wrap the same as shown ones.
//
// A frame (shape 1) that paints its own box. Style answers (frame colours,
// border width, radius, font) come from the widget's resolved style, the
// padding from the merged sheet chain; the frame's own sheet gives the same
// look as the edit's defaults.
//
// Threads: the GUI thread only; nothing is locked.
#pragma once

#include "core/object/RyPointer.h"
#include "core/runtime/RyTimer.h"

#include "core/gui/text/RyEditHistory.h"
#include "core/gui/text/RyEditSnapshot.h"
#include "core/gui/text/RySurrogateJoiner.h"
#include "core/gui/text/RyTextBuffer.h"
#include "core/gui/widgets/RyFrame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class RyPainter;
class RyPlatformIntegration;
class RyStyleSheet;
class RyTextMeasurer;
class RyTimer;

struct RyWrapRow {
    std::size_t start = 0;
    std::size_t length = 0;
    friend bool operator==(const RyWrapRow&, const RyWrapRow&) = default;
};

struct RyCursorLocation {
    int row = 0;
    int column = 0;
    std::size_t rowStart = 0;
};

struct RyContentPadding {
    std::int32_t top = 10;
    std::int32_t right = 12;
    std::int32_t bottom = 10;
    std::int32_t left = 12;
    friend bool operator==(const RyContentPadding&, const RyContentPadding&) = default;
};

class RyPlainTextEdit : public RyFrame {
public:
    RY_OBJECT_CLASS(RyPlainTextEdit, RyFrame)

    enum EditKind : std::int32_t { EditOther = 0, EditTyping = 1, EditBackspace = 2, EditDelete = 3 };
    static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

    explicit RyPlainTextEdit(RyWidget* parent = nullptr);
    ~RyPlainTextEdit() override;

    // ---- text ---------------------------------------------------------------------
    virtual RyEditSnapshot captureState() const;
    virtual void setPlainText(std::string_view text);
    virtual void appendPlainText(std::string_view text);
    virtual void clear();
    std::string text() const { return buffer_.text(); }
    std::string toPlainText() const { return buffer_.text(); }
    std::size_t length() const { return buffer_.length(); }
    bool isEmpty() const { return buffer_.length() == 0; }
    char charAt(std::size_t position) const { return buffer_.charAt(position); }
    std::string textRange(std::size_t position, std::size_t count) const { return buffer_.slice(position, count); }
    int lineCount() const { return buffer_.lineCount(); }
    int lineAtPosition(std::size_t position) const { return buffer_.lineAtPosition(position); }
    std::size_t lineStart(int line) const;
    std::size_t lineLength(int line) const { return buffer_.lineLength(line); }
    std::string lineText(int line) const { return buffer_.lineText(line); }
    const RyTextBuffer& buffer() const { return buffer_; }

    // ---- editing (no-ops while read-only, except the raw insertText and erase) ----
    // Raw: no cursor change, no undo, no signal, no rewrap.
    virtual void insertText(std::size_t position, std::string_view text);
    virtual void erase(std::size_t position, std::size_t count);
    virtual void insertChar(char byte);
    virtual void insertPlainText(std::string_view text);
    virtual void backspace();
    virtual void deleteForward();
    void replaceSelection(std::string_view text, std::int32_t kind);
    // One typed UTF-16 unit as the window system posts it: surrogate halves
    // are joined across two calls before anything is inserted.
    void typeUnit(char16_t unit);
    // Any other input event between two units: a waiting high surrogate is
    // given up as U+FFFD.
    void interruptTyping();

    // ---- selection and cursor -----------------------------------------------------
    bool hasSelection() const { return anchor_ != selectionEnd_; }
    std::string selectedText() const;
    std::size_t selectionStart() const { return std::min(anchor_, selectionEnd_); }
    std::size_t selectionEnd() const { return std::max(anchor_, selectionEnd_); }
    std::size_t cursorPosition() const { return cursorPosition_; }
    std::size_t anchor() const { return anchor_; }
    // Places all three positions (clamped to a character start).
    void setCursorPosition(std::size_t position);
    // anchor .. position, the cursor at position (both clamped).
    void setSelection(std::size_t anchor, std::size_t position);

    // ---- undo -----------------------------------------------------------------------
    bool canUndo() const { return undoEnabled_ && history_.undoCount() > 0; }
    bool canRedo() const { return undoEnabled_ && history_.redoCount() > 0; }
    void undo();
    void redo();
    void restoreState(const RyEditSnapshot& snapshot);
    void clearUndoRedo();
    void markLastEdit(std::int32_t kind);
    const RyEditHistory& history() const { return history_; }
    std::int32_t lastEditKind() const { return lastEditKind_; }
    std::size_t lastEditPosition() const { return lastEditPosition_; }

    // ---- settings -------------------------------------------------------------------
    bool isReadOnly() const { return readOnly_; }
    void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
    bool isUndoEnabled() const { return undoEnabled_; }
    void setUndoEnabled(bool enabled) { undoEnabled_ = enabled; }
    std::int64_t undoLimit() const { return history_.limit(); }
    void setUndoLimit(std::int64_t limit) { history_.setLimit(limit); }
    const std::string& placeholderText() const { return placeholderText_; }
    void setPlaceholderText(std::string_view text);
    RyPaintColor focusBorderColour() const { return focusBorderColour_; }
    void setFocusBorderColour(const RyPaintColor& colour) { focusBorderColour_ = colour; }
    bool isCaretVisible() const { return caretVisible_; }
    // Null until an application runs on the edit's thread (made then, at
    // construction or at the first focus).
    RyTimer* caretTimer() const { return caretTimer_.get(); }
    // Null restores the Pango measurer.
    void setTextMeasurer(std::shared_ptr<const RyTextMeasurer> measurer);
    const RyTextMeasurer& textMeasurer() const { return *measurer_; }

    // ---- position utilities (UTF-8) -------------------------------------------------
    std::size_t charStartAtOrBefore(std::size_t position) const;
    std::size_t nextCharPosition(std::size_t position) const;
    std::size_t previousCharPosition(std::size_t position) const;
    static std::size_t charBoundaryAtOrBefore(std::string_view text, std::size_t offset);
    static std::size_t nextCharEnd(std::string_view text, std::size_t offset);
    static bool isWordChar(char byte);
    std::size_t wordStartBefore(std::size_t position) const;
    bool isBlankRange(std::size_t a, std::size_t b) const;
    char nextNonBlankOnCursorRow(std::size_t position) const;
    char previousNonBlankOnCursorRow(std::size_t position) const;
    bool isCursorRowBlankBefore() const;

    // ---- rows, wrap, padding and sizes ---------------------------------------------
    bool wordWrap() const { return wordWrap_; }
    void setWordWrap(bool on);
    void rewrap();
    const std::vector<RyWrapRow>& wrapRows() const { return wrapRows_; }
    int wrapWidth() const;
    int rowCount() const;
    int rowAtPosition(std::size_t position) const;
    std::string rowText(int row) const;
    std::size_t rowLength(int row) const;
    std::size_t rowStart(int row) const;
    RyCursorLocation cursorLineColumn() const;
    int lineHeight() const;
    int borderWidth() const;
    // The content padding from `sheet` (null: the defaults) for a widget of
    // the class list `classHierarchy` (most derived first).
    static RyContentPadding resolvePadding(const RyStyleSheet* sheet, const RyList<RyString>& classHierarchy);
    RyContentPadding contentPadding() const;
    int firstVisibleRow() const { return firstVisibleRow_; }
    void setFirstVisibleRow(int row) { firstVisibleRow_ = row; }
    void clampFirstVisibleRow(int visibleRows);
    void ensureCursorVisible();
    int rowsForHeight(int height) const;
    // Only the cursor moves, to the character under (x, y) in widget
    // coordinates; the anchor and the selection end are the caller's.
    virtual void moveCursorToPoint(int x, int y);
    RySize sizeHint() const override;
    RySize minimumSizeHint() const override;

    // ---- keys, mouse and clipboard --------------------------------------------------
    // A paste reads at most this much from the clipboard; a larger offer
    // is refused with one log line and the text stays as it was.
    static constexpr std::size_t kMaxPasteBytes = std::size_t(64) << 20;
    // A selection the mouse made in a read-only edit is offered to
    // middle-click pasting (the platform's selection text), as readers of a
    // log expect; nothing for an editable one or an empty selection.
    void offerMouseSelection();
    void copy();
    void cut();
    void paste();
    void selectAll();
    void selectWordAtCursor();
    // Cursor moves on display rows; each changes only the cursor position.
    void moveCursorLeft();
    void moveCursorRight();
    // The byte column carries over to the row above (below); the first
    // (last) row stays.
    void moveCursorUp();
    void moveCursorDown();
    void moveCursorToRowStart();
    std::size_t moveCursorToRowEnd();
    bool isDragging() const { return dragging_; }

    // Emitted by name "textChanged", then by member key.
    void textChanged();

protected:
    // Only the cursor moves (clamped to a character start); for the
    // pointer mapping of subclasses.
    void placeCursor(std::size_t position)
    {
        cursorPosition_ = charStartAtOrBefore(std::min(buffer_.length(), position));
    }

    // The frame box as the style gives it, defaults where it is silent.
    struct FrameLook {
        bool fill = true;
        float alpha = 1.0f;
        RyPaintColor background;
        RyPaintColor border;
        int borderWidth = 1;
        int radius = 12;
        bool hasTextColour = false;
        RyPaintColor textColour;
    };
    FrameLook frameLook_() const;
    // Draws the frame box over the whole widget (the focus colour on an
    // enabled, focused edit).
    void paintFrame_(RyPainter& painter, const FrameLook& look);
    // The text's area inside the frame's border and the padding.
    RyRect textContentRect_(const FrameLook& look) const;

    void keyPressEvent(KeyEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    void mouseDoubleClickEvent(MouseEvent* event) override;
    void paintEvent(PaintEvent* event) override;
    void wheelEvent(WheelEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;
    void onFocusChanged(const bool& focus) override;
    void onVisibleChanged(const bool& visible) override;

private:
    bool canGroupEdit_(std::int32_t kind) const;
    void recordUndo_(std::int32_t kind);
    void pushUndoSnapshot_(RyEditSnapshot snapshot);
    bool rowsWrapped_() const { return wordWrap_ && !wrapRows_.empty(); }
    RySize sizeHintFor_(int minWidth, int minHeight, int emCount, int rowFactor) const;
    void onCaretTimeout_();
    bool ensureCaretTimer_();
    static RyPlatformIntegration* clipboardIntegration_();
    bool shiftHeldNow_() const;
    bool handleShortcut_(std::int32_t key, bool shift);
    bool handleNavigation_(std::int32_t key, bool shift);
    void moveCursorToRowColumn_(int row, int column);
    void startCaretTimer_();
    void stopCaretTimer_();

    // The style answers this class reads, in one place.
    const RyStyleSheet* effectiveStyleSheet_() const;
    const RyResolvedStyle& styleRecord_() const;
    RyFont styleFont_() const;

    RyTextBuffer buffer_;
    std::string placeholderText_;
    std::vector<RyWrapRow> wrapRows_;
    std::size_t cursorPosition_ = 0;
    std::size_t anchor_ = 0;
    std::size_t selectionEnd_ = 0;
    bool dragging_ = false;
    int firstVisibleRow_ = 0;
    bool readOnly_ = false;
    bool undoEnabled_ = true;
    RyEditHistory history_;
    std::int32_t lastEditKind_ = EditOther;
    std::size_t lastEditPosition_ = kNoPosition;
    bool caretVisible_ = true;
    // Tracked: the focus and visibility hooks can run while the object tree
    // is taken down, after the timer (a child) is gone.
    RyPointer<RyTimer> caretTimer_;
    RyPaintColor focusBorderColour_{59, 130, 246};
    bool wordWrap_ = false;

    RySurrogateJoiner joiner_;
    std::shared_ptr<const RyTextMeasurer> measurer_;
};
