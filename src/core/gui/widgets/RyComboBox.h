// RyComboBox: a closed field showing the current item's text with a chevron,
// and a drop-down list of texts from which the user picks one.
//
// Items are plain UTF-8 texts; the list only grows (addItem). The current
// index is -1 for none and every index handed in is clamped, never refused.
//
// The drop-down opens as a native pop-up window when the platform gives one
// (the combo box has a native window and the pop-up took the pointer and
// the keyboard); otherwise it opens inside the top-level widget: a
// transparent PopupOverlay over the whole top-level widget that closes the
// list on a press outside it (passing the press on to what lies under it),
// and the PopupList of rows. Both run on the combo box's highlight model
// (highlightedIndex, firstVisibleRow) and keep no items of their own.
//
// Lifetimes: the combo box owns the overlay (the overlay owns the list) and
// deletes both with itself, and closes a native pop-up it has open, grabs
// included. The overlay and the list hold the combo box weakly and do
// nothing once it is gone, so a slot that deletes the box from inside their
// handlers is safe.
//
// Signals, each by name text then by member key: "currentIndexChanged"
// (int), "currentTextChanged" (const RyString&, always right after the
// first, with the text of the index just announced), "activated" (int, a
// pick from the drop-down, also of the current row), "highlighted" (int),
// and the declared property's "PressedChanged" (bool). A slot of any of
// them may delete the box: nothing of it is touched afterwards.
//
// Look: read key by key from the effective sheet over classHierarchy()
// ("RyComboBox" before "RyWidget"): "border-width", "border-radius",
// "background-color", "border-color", "color", "focus-border-color" (else
// "focus-color"); the drop-down adds the "popup-" keys (popupCornerRadii and
// friends below). The combo box sets no sheet of its own.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/gui/widgets/RyDeclaredProperty.h"
#include "core/gui/base/RyWidget.h"
#include "core/object/RyPointer.h"
#include "core/types/RyList.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class KeyEvent;
class RyPopupSurface;

class RyComboBox : public RyWidget {
public:
    RY_OBJECT_CLASS(RyComboBox, RyWidget)

    class PopupOverlay;
    class PopupList;

    // Corner order of popupCornerRadii: top-left, top-right, bottom-right,
    // bottom-left.
    using CornerRadii = std::array<int, 4>;

    // Fixed values of every combo box.
    static constexpr int kMaxVisibleItems = 8;
    static constexpr int kItemHeight = 28;
    static constexpr int kPopupPadding = 8;
    // A release this soon after the native drop-down lost activation does
    // not reopen it: that click is the one that closed it.
    static constexpr std::uint64_t kReopenGuardMs = 300;

    // Parent may be null. 220 x 34, Hand cursor, focus policy Strong, font
    // "Segoe UI" at 14 px (11 pt) weight 500; no style sheet of its own.
    explicit RyComboBox(RyWidget* parent = nullptr);
    // Closes an open native drop-down (its grabs go with it), then hides and
    // deletes the in-window overlay and list when they still live.
    ~RyComboBox() override;

    // ---- items and the current index ------------------------------------------------
    // Appends; the first item on a box without a current one becomes
    // current (with both signals). Then positionPopup() and a repaint.
    void addItem(const RyString& text);
    int count() const noexcept { return static_cast<int>(items_.size()); }
    // Below -1 gives -1, at or past count() gives count() - 1. An unchanged
    // result does nothing (no signal, no repaint); else it is stored, an
    // open drop-down's highlight follows it, "currentIndexChanged" and
    // "currentTextChanged" are emitted and the box repaints, each step only
    // while the box still lives.
    void setCurrentIndex(int index);
    int currentIndex() const noexcept { return currentIndex_; }
    // Empty when there is no current item.
    RyString currentText() const;
    // Empty for an index outside the items.
    RyString itemText(int index) const;

    // The wheel on the closed field: nothing without items or for 0; from
    // no current item the last (negative) or the first item; else the index
    // moved by `delta`, kept inside the items.
    void stepCurrentIndex(int delta);
    // The first item from `start` on (0 when out of range), wrapping once,
    // whose first code point equals `character`'s; ASCII letters compare
    // without case. -1 when none or without items.
    int findItemByFirstChar(char32_t character, int start) const;

    // ---- drop-down ------------------------------------------------------------------
    bool isPopupVisible() const noexcept { return popupVisible_; }
    void showPopup() { setPopupVisible(true); }
    void hidePopup() { setPopupVisible(false); }
    // Opening takes the focus, puts the highlight on the current item (else
    // the old highlight clamped, 0 from none), then opens the native pop-up
    // or, failing that, the in-window one. Closing closes whichever is open
    // and resets the highlight to -1 and the first visible row to 0. Each
    // change repaints the box (and on closing its parent).
    void setPopupVisible(bool show);
    int highlightedIndex() const noexcept { return highlightedIndex_; }
    int firstVisibleRow() const noexcept { return firstVisibleRow_; }
    // min(kMaxVisibleItems, count()).
    int visibleItemCount() const noexcept;
    // The drop-down's height: visible rows x 28 + 2 x 8 (16 without items).
    int popupHeight() const noexcept;
    // A negative first visible row becomes 0, one past the last full page
    // comes down to max(count() - visibleItemCount(), 0).
    void clampFirstVisibleRow() noexcept;
    // Stores a first visible row as it is, for the clamp's tests.
    void TEST_setFirstVisibleRow(int row) noexcept { firstVisibleRow_ = row; }
    // The highlight onto the current item (else the old one clamped, 0 from
    // none) and scrolled into view; -1 and row 0 without items.
    void syncHighlightedIndex();
    // Scrolls the least that shows the highlighted row.
    void ensureHighlightedVisible();
    // Clamped into the items; a change scrolls it into view, emits
    // "highlighted" and repaints the drop-down.
    void setHighlightedIndex(int row);
    void moveHighlight(int delta);
    // The item under a drop-down y coordinate, or -1 (the inset, below the
    // visible rows, past the items).
    int rowAt(int y) const noexcept;
    // Makes the highlighted row (else the current, else the first) current,
    // emits "activated", then closes the drop-down it was called for; stops
    // at once when a slot deleted the box, and leaves a drop-down a slot
    // reopened alone.
    void activateHighlighted();

    // ---- look values of the drop-down ------------------------------------------------
    RyPaintColor popupBackgroundColor() const;
    // "popup-border-color", else stateBorderColor().
    RyPaintColor popupBorderColor() const;
    // The field's border colour for its state (the focus colour when
    // focused and enabled).
    RyPaintColor stateBorderColor() const;
    // Each corner's "popup-border-<corner>-radius", else
    // "border-<corner>-radius", else the box's "border-radius" (10), in
    // 0..32.
    CornerRadii popupCornerRadii() const;
    // "popup-border-width", else "border-width" (1), in 0..10.
    int popupBorderWidth() const;
    // "popup-offset" (0), in 0..20.
    int popupOffset() const;
    // The pop-up window's class name, "RyComboBoxPopup".
    static const char* popupWindowClassName() noexcept { return "RyComboBoxPopup"; }

    // ---- in-window drop-down ---------------------------------------------------------
    // Creates the overlay (child of the top-level widget, its full size) and
    // the list (child of the overlay) when missing; nothing without a
    // top-level widget.
    void ensurePopupWidgets();
    // Places the overlay over the top-level widget and the list under the
    // box (kept 2 px inside the top-level widget, moved up over the box when
    // there is no room below); nothing unless both exist.
    void positionPopup();
    PopupOverlay* popupOverlay() const noexcept;
    PopupList* popupList() const noexcept;

    // ---- signals --------------------------------------------------------------------
    void currentIndexChanged(int index);
    void currentTextChanged(const RyString& text);
    void activated(int index);
    void highlighted(int index);

    // (text width + 44, line height + 16) of the current item's text (else
    // the first item's, else "ComboBox") in the resolved font, bounded like
    // RyWidget::sizeHint.
    RySize sizeHint() const override;
    RySize minimumSizeHint() const override { return sizeHint(); }

    // ---- native drop-down, for the platform pop-up and tests --------------------------
    // The steady clock in ms the reopen guard reads (a test may set its
    // own; null restores the real one).
    void setClockForTesting(std::function<std::uint64_t()> nowMs);
    std::uint64_t popupClosedAt() const noexcept { return popupClosedAt_; }
    // The native pop-up lost activation (a press outside it, the owner
    // losing the focus, a lost grab): notes the time for the reopen guard
    // and posts the close.
    void nativePopupDeactivated();
    // The open native pop-up's object; null while none is open.
    RyPopupSurface* nativePopup() const noexcept { return nativePopup_.get(); }
    // What the look values were when the native pop-up opened.
    const CornerRadii& openedCornerRadii() const noexcept { return openedRadii_; }

protected:
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    // Only while enabled and focused; with the drop-down open the keys act
    // on the highlight.
    void keyPressEvent(KeyEvent* event) override;
    void wheelEvent(WheelEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;

    RY_PROPERTY_HOOKED(bool, Pressed, false)

private:
    friend class PopupOverlay;
    friend class PopupList;

    RyList<RyString> checkedClassList_() const;
    RyString styleKey_(const char* key) const;
    // The typed character of a key press for type-ahead, 0 when none:
    // the event's own character up to `limit`, else the US-layout character
    // of its key.
    static char32_t typedCharacter_(const KeyEvent& event, char32_t limit);
    void keyOnOpenPopup_(KeyEvent* event);
    // The combo box's position relative to the top-level widget `top`.
    RyPoint positionIn_(const RyWidget* top) const;
    bool openNativePopup_();
    void closeNativePopup_();
    // The native pop-up's input, in its own coordinates.
    void nativePopupKey_(int key);
    void nativePopupPress_(int y);
    void nativePopupMove_(int y);
    void nativePopupWheel_(int delta);
    void paintPopupRows_(RyPainter& painter, int width, bool nativeLook, const RyPaintColor& background);
    std::uint64_t nowMs_() const;

    RyList<RyString> items_;
    int currentIndex_ = -1;
    bool popupVisible_ = false;
    RyPaintColor accentColor_{0, 120, 215};
    int firstVisibleRow_ = 0;
    int highlightedIndex_ = -1;
    RyPointer<RyWidget> popupOverlay_;
    RyPointer<RyWidget> popupList_;
    std::unique_ptr<RyPopupSurface> nativePopup_;
    // Counts openings, so a posted close or pick applies only to the
    // opening it was posted for.
    std::uint64_t popupOpening_ = 0;
    std::uint64_t popupClosedAt_ = 0;
    CornerRadii openedRadii_{10, 10, 10, 10};
    RyPaintColor openedBorderColor_{200, 200, 200};
    RyPaintColor openedBackgroundColor_{255, 255, 255};
    int openedBorderWidth_ = 1;
    std::function<std::uint64_t()> clock_;
};

// The transparent cover of the top-level widget while the in-window
// drop-down is open.
class RyComboBox::PopupOverlay : public RyWidget {
public:
    RY_OBJECT_CLASS(RyComboBox::PopupOverlay, RyWidget)

    // NoFocus. Closes the drop-down whenever `clickTarget` is resized, so no
    // strip of the window is left uncovered while it is open.
    PopupOverlay(RyComboBox* comboBox, RyWidget* clickTarget, RyWidget* parent);
    ~PopupOverlay() override;

    RyComboBox* comboBox() const noexcept { return comboBox_.data(); }
    RyWidget* clickTarget() const noexcept { return clickTarget_.data(); }
    PopupList* list() const noexcept;
    void setList(PopupList* list);

protected:
    // Outside the list: closes the drop-down and, when the press was outside
    // the box too, presses again what lies under the point. Inside the list
    // (edges included): not taken.
    void mousePressEvent(MouseEvent* event) override;

private:
    RyPointer<RyComboBox> comboBox_;
    RyPointer<RyWidget> clickTarget_;
    RyPointer<RyWidget> list_;
};

// The rows of the in-window drop-down.
class RyComboBox::PopupList : public RyWidget {
public:
    RY_OBJECT_CLASS(RyComboBox::PopupList, RyWidget)

    // Hand cursor, NoFocus: the keyboard stays with the combo box.
    PopupList(RyComboBox* comboBox, RyWidget* parent);
    ~PopupList() override;

    RyComboBox* comboBox() const noexcept { return comboBox_.data(); }

protected:
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void wheelEvent(WheelEvent* event) override;

private:
    RyPointer<RyComboBox> comboBox_;
};
