// RyScrollBar: the scroll bar of the list, table, text and code views.
//
// Value model: an int range [minimum, maximum] (the setters order their
// arguments, so minimum <= maximum always holds), a value kept inside it, a
// page step (the owner sets it to the visible extent) and a single step.
// Arithmetic that can leave the int range (the range itself, page and wheel
// steps, thumb positions) is done in 64 bits and clamped before it reaches
// the value, so a bar over INT_MIN..INT_MAX behaves like any other.
//
// Look: the bar's own sheet makes the track transparent (not painted) and
// drops the borders; replacing the StyleSheet brings the key defaults. The
// bar reads its keys by class name from its effective sheet on
// every paint and geometry call (no caching, no resolved style): "padding",
// "thumb-min-length", "border-width", "border-radius", "thumb-radius" and
// the track and thumb colours with their "-hover", "-pressed" and
// "-disabled" variants. A "RyScrollBar" selector beats a "RyWidget" one;
// pseudo-state selectors are not consulted (the states have key names of
// their own).
//
// Input: a press on the thumb starts a drag (the "slider" signals), a press
// on the track beside it steps one page, the wheel steps by
// max(single step, page step / 10). A drag ends with the next release,
// including the synthetic one the window layer delivers when the window
// system takes the pointer away in the middle of it.
//
// Signals (each by name, then by member key): "valueChanged"(int),
// "rangeChanged"(int minimum, int maximum), "sliderPressed"(int),
// "sliderMoved"(int), "sliderReleased"(int), each carrying the value.
// Slots may delete the bar; no member is touched after an emission that
// might have done so.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/itemviews/RyItemEnums.h"
#include "core/gui/base/RyWidget.h"

#include <cstdint>

class RyScrollBar : public RyWidget {
public:
    RY_OBJECT_CLASS(RyScrollBar, RyWidget)

    // The sheet every bar carries as its own (StyleSheet property): a
    // transparent widget box without border, so only the track and thumb
    // show.
    static constexpr const char* kOwnStyleSheet = "RyScrollBar { background-color: rgba(0,0,0,0); border-width: 0px; }";

    // `orientation` is RyOrientation::Horizontal (0) or Vertical (1); any
    // other value is taken as vertical. Then initDefaults().
    explicit RyScrollBar(int orientation = RyOrientation::Vertical, RyWidget* parent = nullptr);
    ~RyScrollBar() override;

    // 14 x 180 (vertical) or 180 x 14, Hand cursor, NoFocus, the own sheet
    // kOwnStyleSheet (each set only when different, with hook and signal);
    // range 0..100, page step 10, single step 1. The value and the drag
    // state are left alone.
    void initDefaults();

    int orientation() const noexcept { return vertical_ ? RyOrientation::Vertical : RyOrientation::Horizontal; }
    bool isVertical() const noexcept { return vertical_; }

    // ---- value model ---------------------------------------------------------------
    // minimum = min(a, b), maximum = max(a, b). A value outside the new range
    // is clamped into it with "valueChanged" and a repaint; "rangeChanged"
    // follows in every case, then a repaint.
    void setRange(int a, int b);
    // Clamped to the range; an unchanged result does nothing, else the value
    // is stored, "valueChanged" emitted and the bar repainted.
    void setValue(int value);
    int value() const noexcept { return value_; }
    int minimum() const noexcept { return minimum_; }
    int maximum() const noexcept { return maximum_; }
    // maximum - minimum, saturated at 2147483647 (a full-range bar).
    int range() const noexcept;
    int pageStep() const noexcept { return pageStep_; }
    // Below 1 stores 0 (read as 1 where a page is stepped); repaints, no
    // signal.
    void setPageStep(int step);
    int singleStep() const noexcept { return singleStep_; }
    // Below 1 stores 0 (read as 1 where the wheel steps); no signal.
    void setSingleStep(int step);
    bool isDragging() const noexcept { return dragging_; }
    bool isSliderDown() const noexcept { return dragging_; }
    int grabOffset() const noexcept { return grabOffset_; }

    // `requested` when it is 0 or more; otherwise half the smaller side of
    // `rect`, clamped to 2..10.
    static int cornerRadius(const RyRect& rect, int requested);

    // ---- geometry (every call reads "padding" and "thumb-min-length") --------------
    // The track inside `rect`: inset by the padding along the axis, at least
    // 8 px thick across it and centred.
    RyRect trackRect(const RyRect& rect) const;
    // The thumb length for `track`: proportional to page / (page + range),
    // never below max("thumb-min-length", track length / 8); the whole track
    // when the range is empty. A track shorter than that minimum gives a
    // thumb longer than the track.
    int thumbLength(const RyRect& track) const;
    // The thumb for the current value inside `rect`.
    RyRect thumbRect(const RyRect& rect) const;
    // Moves the value to follow a thumb held at the grab offset, the point
    // (x, y) in the bar's coordinates; "valueChanged" and a repaint when the
    // value changes.
    void setValueFromPosition(int x, int y);

    // ---- signals -------------------------------------------------------------------
    void valueChanged(int value);
    void rangeChanged(int minimum, int maximum);
    void sliderPressed(int value);
    void sliderMoved(int value);
    void sliderReleased(int value);

protected:
    // Paints the track, then the thumb (RyPainter::fillRoundedRect each),
    // nothing else; nothing without a painter.
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    // Taken only by a bar of the wheel's direction (Shift set for a
    // horizontal bar, clear for a vertical one), enabled, with the pointer
    // inside; accepted only when the value changed. A positive delta
    // decreases the value.
    void wheelEvent(WheelEvent* event) override;

private:
    // The style key read as a length: parseStyleLength(value, fallback)
    // clamped to [low, high].
    int lengthKey_(const char* key, int fallback, int low, int high) const;
    // The key's colour, or `fallback` when it is missing or unreadable.
    RyPaintColor colourKey_(const char* key, const RyPaintColor& fallback) const;
    // The key is set to a colour with alpha 0.
    bool transparentKey_(const char* key) const;
    // -1 (automatic) when the key is not set, else the length clamped 0..32.
    int radiusKey_(const char* key) const;
    RyString key_(const char* key) const;
    // setValue for a 64-bit target: clamped into the range first.
    void setValueClamped_(std::int64_t value);
    // The length along the axis and the room the thumb moves in (at least 1).
    std::int64_t trackLength_(const RyRect& track) const noexcept { return vertical_ ? track.height : track.width; }
    std::int64_t span_(const RyRect& track, int thumbLength) const;

    bool vertical_ = true;
    int minimum_ = 0;
    int maximum_ = 100;
    int value_ = 0;
    int pageStep_ = 10;
    int singleStep_ = 1;
    bool dragging_ = false;
    int grabOffset_ = 0;
};
