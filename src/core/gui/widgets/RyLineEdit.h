// RyLineEdit: the single-line text field. It keeps its text as UTF-8 bytes,
// shows that text or a mask of it, shows a placeholder while it is empty,
// and has a cursor, a selection, clipboard copy, cut and paste, a
// read-only mode, echo modes for passwords and a blinking caret.
//
// Every position (cursor, selection anchor and end, scroll offset) is a byte
// offset into Text, kept on character boundaries; none ever exceeds the
// text's length. DisplayText is what is drawn: Text itself, or in
// PasswordEcho one '*' per byte of it, so offsets address both alike.
//
// Declared properties, in order: Text, DisplayText, EchoMode, Placeholder
// ("Enter text..." unless the constructor gets one), ReadOnly; each set of a
// new value stores, runs its hook, then emits "<Name>Changed" by name and by
// member key with the stored value ("DisplayTextChanged" in PasswordEcho
// carries the mask, never the clear text). setText moves the cursor to the
// end; the display text follows every "TextChanged". Any echo-mode change
// shows the right text at once.
//
// Secrets: outside NormalEcho copy and cut are refused (the clipboard, the
// text and the selection stay as they are); the field keeps no undo
// history, so a cleared text cannot come back; and an old Text, and the
// shown copy of it, is overwritten (secureClear) before its memory is given
// back (on every new text and in the destructor). Edits build the new text
// in memory of its final size, so no grown copy leaves bytes behind.
// Nothing is ever placed on the primary selection.
//
// Threads: the GUI thread only; the caret timer fires there.
#pragma once

#include "core/gui/widgets/RyDeclaredProperty.h"
#include "core/gui/widgets/RyFrame.h"
#include "core/types/RyEnums.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/gui/text/RySurrogateJoiner.h"

class KeyEvent;
class MouseEvent;
class RyTextMeasurer;
class RyTimer;

class RyLineEdit : public RyFrame {
public:
    RY_OBJECT_CLASS(RyLineEdit, RyFrame)

    static constexpr const char* kDefaultPlaceholder = "Enter text...";
    static constexpr int kCaretBlinkMs = 500;

    // Parent may be null. 300 x 30 at the current position, IBeam cursor,
    // frame shape 1, font "Segoe UI" 14 px (11 pt) weight 500, the
    // placeholder (`placeholder`, "Enter text..." when empty), focus policy
    // Strong, and the stopped 500 ms caret timer.
    explicit RyLineEdit(const RyString& placeholder, RyWidget* parent = nullptr);
    explicit RyLineEdit(RyWidget* parent = nullptr);
    // Stops the caret timer and overwrites the text's bytes first.
    ~RyLineEdit() override;

    // ---- Text: the set rule of the declared properties, by hand so the old
    // bytes can be overwritten before they are released.
    const RyString& getText() const noexcept { return TextValue_; }
    void setText(const RyString& text);
    void TextChanged(const RyString& text);

    // ---- positions -------------------------------------------------------------
    std::uint64_t cursorPosition() const noexcept { return cursor_; }
    std::uint64_t selectionAnchor() const noexcept { return anchor_; }
    std::uint64_t selectionEnd() const noexcept { return selectionEnd_; }
    bool hasSelection() const noexcept { return anchor_ != selectionEnd_; }
    std::uint64_t scrollOffset() const noexcept { return scrollOffset_; }
    bool caretVisible() const noexcept { return caretVisible_; }
    bool capsLock() const noexcept { return capsLock_; }
    bool isDragging() const noexcept { return dragging_; }

    // ---- editing ---------------------------------------------------------------
    // Erases the selection; cursor, anchor and end to its start; the scroll
    // offset lowered to the new length. Emits nothing (callers emit
    // "TextChanged").
    void removeSelectedText();
    // With a selection in NormalEcho the selected bytes to the platform
    // clipboard; dropped without a GUI application or its platform
    // integration. Without a selection, or outside NormalEcho, nothing.
    void copySelection();
    // The double-click selection: the word at (or just behind) the cursor,
    // else the one character there.
    void selectWordAtCursor();
    // Inserts the clipboard text at the cursor over the selection: invalid
    // UTF-8 as U+FFFD, line breaks and NUL bytes kept, at most the first
    // kMaxPasteBytes (cut at a character boundary). Nothing without an
    // application, its integration, or for an empty clipboard. The caller
    // emits and repaints.
    void paste();
    // Selection end at the length, anchor and cursor 0, scroll offset 0; a
    // repaint.
    void selectAll();
    // Anchor 0, cursor and selection end at the length; nothing else.
    void selectAllToEnd();
    // Anchor and end to the cursor; nothing else.
    void clearSelection();
    // Remembers a double click's position and the steady-clock time; nothing
    // for null.
    void setDoubleClickMarker(const MouseEvent* event);
    void clearDoubleClickMarker();
    bool hasDoubleClickMarker() const noexcept { return doubleClicked_; }
    int doubleClickX() const noexcept { return doubleClickX_; }
    int doubleClickY() const noexcept { return doubleClickY_; }
    std::int64_t doubleClickTimeNs() const noexcept { return doubleClickTimeNs_; }

    // Sets every position to `offset` (clipped to the text and moved back to
    // a character start). For the input handlers and tests.
    void setCursorPosition(std::uint64_t offset);
    // Anchor and end (each clipped and moved to a character start); the
    // cursor follows the end.
    void setSelection(std::uint64_t anchor, std::uint64_t end);

    // Moves the scroll offset so the cursor shows within `width` pixels of
    // `text` (the shown text), the whole text from 0 when it fits, and no
    // blank space at the right while text is hidden at the left.
    void ensureCursorVisible(const RyString& text, int width);

    // The sample text (DisplayText, else Placeholder, else "M") in the
    // resolved font, with the text padding and twice the frame width, within
    // the widget's and the style's bounds (the maximum wins).
    RySize sizeHint() const override;
    RySize minimumSizeHint() const override { return sizeHint(); }

    // The byte offset in Text under widget x: the click measured on the
    // shown text (DisplayText) past the scrolled-away part.
    std::uint64_t cursorIndexAt(int x);

    // Where widths come from. Null (the default): a widget in a window
    // measures with the painter's Pango layout, one outside a window gives
    // each byte an equal share of the text area. A set measurer is used
    // in and out of a window. Each paint and each click lays the shown
    // text out once and reads every prefix width from that one layout.
    void setTextMeasurer(std::shared_ptr<const RyTextMeasurer> measurer);
    const RyTextMeasurer* textMeasurer() const noexcept { return measurer_.get(); }

    // At most this much of a paste is inserted, cut back to a character
    // boundary.
    static constexpr std::size_t kMaxPasteBytes = std::size_t(1) << 20;

    RyTimer* TEST_caretTimer() const noexcept { return caretTimer_; }

private:
    // First of the declared properties: registered before the others.
    RyString TextValue_;
    bool TextRegistered_ = registerProperty<RyLineEdit>("Text", &TextValue_,
                                                        [this](const RyString& value) { setText(value); });

protected:
    // The framed box in its state colours, the text or placeholder clipped
    // to the text area, the selection with its text redrawn white, and the
    // caret; no children.
    void paintEvent(PaintEvent* event) override;
    // Only while focused; every key is then accepted. Ctrl+C, V, X and A
    // (Ctrl+Alt with a character is AltGr typing), the editing keys
    // (Backspace, Delete, Left, Right, Home, End with Shift extending, Caps
    // Lock), and typed characters (a surrogate pair as one character, a
    // lone half as U+FFFD). A read-only field refuses every change and still
    // copies, selects and moves.
    void keyPressEvent(KeyEvent* event) override;
    // Read-only: drops focus and the selection, unaccepted. Otherwise takes
    // focus; a third click close to a double click selects all; else the
    // cursor goes under the click (Shift keeps the anchor) and a drag begins.
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    // Focus unless read-only, then the word under the click.
    void mouseDoubleClickEvent(MouseEvent* event) override;
    // The drag selection, the cursor shape, then hover.
    void mouseMoveEvent(MouseEvent* event) override;

    virtual void onTextChanged(const RyString& text);
    RY_PROPERTY_HOOKED(RyString, DisplayText, RyString())
    RY_PROPERTY_HOOKED(EchoModeEnum, EchoMode, EchoModeEnum::NormalEcho)
    RY_PROPERTY_HOOKED(RyString, Placeholder, RyString())
    RY_PROPERTY_HOOKED(bool, ReadOnly, false)

private:
    // The text with its bytes overwritten, then emptied.
    static void wipe_(RyString& text) noexcept;
    // setDisplayText, but outside NormalEcho the old shown text is
    // overwritten before it is replaced.
    void showText_(const RyString& text);
    // The mask of `text`: one '*' per byte.
    static RyString maskOf_(const RyString& text);
    // Stores an edited text in place (the old bytes overwritten outside
    // NormalEcho); no hook, no signal.
    void storeEditedText_(std::string text);
    // Inserts `bytes` at the cursor over the selection; every position
    // behind the insert.
    void insertAtCursor_(const std::string& bytes);
    void clipScrollOffset_() noexcept;
    void blink_();
    void focusChanged_(bool focus);
    std::uint64_t clip_(std::uint64_t offset) const noexcept;
    // Entry k (0 .. text.size()) is the width of the first k bytes of
    // `text` in `font`, all from one layout; outside a window and without
    // a set measurer k x fallbackWidth / text.size().
    std::vector<int> prefixWidths_(const RyString& text, const RyFont& font, int fallbackWidth) const;
    // ensureCursorVisible over prefix widths already taken.
    void ensureCursorVisibleIn_(std::string_view text, const std::vector<int>& widths, int width);

    // The rest in table order, after the declared properties.
    std::uint64_t cursor_ = 0;
    std::uint64_t anchor_ = 0;
    std::uint64_t selectionEnd_ = 0;
    bool dragging_ = false;
    bool capsLock_ = false;
    RyTimer* caretTimer_ = nullptr;
    bool caretVisible_ = true;
    std::uint64_t scrollOffset_ = 0;
    RyPaintColor accentColor_{59, 130, 246};
    bool doubleClicked_ = false;
    int doubleClickX_ = 0;
    int doubleClickY_ = 0;
    std::int64_t doubleClickTimeNs_ = 0;
    RySurrogateJoiner surrogates_;
    std::shared_ptr<const RyTextMeasurer> measurer_;
};
