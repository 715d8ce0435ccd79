// The scroll bar's painting and pointer handling.
#include "core/gui/widgets/RyScrollBar.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/widgets/RyAliveGuard.h"

#include <algorithm>

namespace {

// Point-in-rectangle with the right and bottom edges included, as the
// thumb and track hit tests want.
bool scrollBarHitInclusive(const RyRect& r, int x, int y) noexcept
{
    // The sums are made in 64 bits so that a rectangle near INT_MAX does not overflow.
    return x >= r.x && y >= r.y && std::int64_t(x) <= std::int64_t(r.x) + r.width &&
           std::int64_t(y) <= std::int64_t(r.y) + r.height;
}

}  // namespace

void RyScrollBar::paintEvent(PaintEvent* event)
{
    RyPainter* painter = event != nullptr ? event->painter() : nullptr;
    if (painter == nullptr)
        return;
    const RyRect r = rect();
    const RyRect track = trackRect(r);
    // Painting and the press handler both take the thumb from thumbRect(rect()), so what is drawn
    // is what can be grabbed.
    const RyRect thumb = thumbRect(r);

    RyPaintColor trackFill = colourKey_("background-color", {236, 236, 236});
    RyPaintColor trackBorder = colourKey_("border-color", {210, 210, 210});
    RyPaintColor thumbFill = colourKey_("thumb-color", {200, 200, 200});
    RyPaintColor thumbBorder = colourKey_("thumb-border-color", {170, 170, 170});
    const RyPaintColor thumbHover = colourKey_("thumb-color-hover", {186, 186, 186});
    const RyPaintColor thumbBorderHover = colourKey_("thumb-border-color-hover", {160, 160, 160});
    const RyPaintColor thumbPressed = colourKey_("thumb-color-pressed", {160, 160, 160});
    const RyPaintColor thumbBorderPressed = colourKey_("thumb-border-color-pressed", {140, 140, 140});
    const RyPaintColor trackFillDisabled = colourKey_("background-color-disabled", {245, 245, 245});
    const RyPaintColor trackBorderDisabled = colourKey_("border-color-disabled", {230, 230, 230});
    const RyPaintColor thumbFillDisabled = colourKey_("thumb-color-disabled", {230, 230, 230});
    const RyPaintColor thumbBorderDisabled = colourKey_("thumb-border-color-disabled", {210, 210, 210});
    const int borderWidth = lengthKey_("border-width", 1, 0, 8);
    const int trackRadius = cornerRadius(track, radiusKey_("border-radius"));
    const int thumbRadius = cornerRadius(thumb, radiusKey_("thumb-radius"));

    // The painter's colours are opaque: a track whose fill is fully
    // transparent (the bar's own sheet says so) is left unpainted instead of
    // being filled black.
    bool trackShown = !transparentKey_("background-color");
    // Disabled outranks dragging, and dragging outranks hover, so a dragged thumb keeps its
    // pressed colours when the pointer leaves the bar.
    if (!getEnable()) {
        trackShown = !transparentKey_("background-color-disabled");
        trackFill = trackFillDisabled;
        trackBorder = trackBorderDisabled;
        thumbFill = thumbFillDisabled;
        thumbBorder = thumbBorderDisabled;
    } else if (dragging_) {
        thumbFill = thumbPressed;
        thumbBorder = thumbBorderPressed;
    } else if (getHover()) {
        thumbFill = thumbHover;
        thumbBorder = thumbBorderHover;
    }
    if (trackShown)
        painter->fillRoundedRect(track, trackRadius, trackFill, trackBorder, borderWidth);
    // Drawn after the track so that it lies on top of it.
    painter->fillRoundedRect(thumb, thumbRadius, thumbFill, thumbBorder, borderWidth);
}

void RyScrollBar::mousePressEvent(MouseEvent* event)
{
    const int x = event->x();
    const int y = event->y();
    if (!containsPoint(x, y)) {
        RyWidget::mousePressEvent(event);
        event->ignore();
        return;
    }
    const RyRect r = rect();
    const RyRect thumb = thumbRect(r);
    // The thumb is tested before the track because it lies within the track's area; the other
    // order would page instead of starting a drag.
    if (scrollBarHitInclusive(thumb, x, y)) {
        dragging_ = true;
        // The distance from the thumb's leading edge to the pointer: a press at y 89 on a thumb
        // starting at 79 stores 10. setValueFromPosition subtracts it on each move.
        grabOffset_ = vertical_ ? y - thumb.y : x - thumb.x;
        event->accept();
        // The drag state is complete before the signal, so slots see isDragging() true, and a slot
        // may delete the bar.
        RyAliveGuard alive(this);
        sliderPressed(value_);
        if (alive.gone())
            return;
        update();
        return;
    }
    const RyRect track = trackRect(r);
    if (scrollBarHitInclusive(track, x, y)) {
        const std::int64_t page = pageStep_ < 2 ? 1 : pageStep_;
        // A press before the thumb's leading edge pages down in value, any other press on the
        // track pages up. With value 50 and page step 10 this gives 40 or 60.
        const bool before = vertical_ ? y < thumb.y : x < thumb.x;
        event->accept();
        // The last step on purpose: a valueChanged slot may delete the bar, and nothing after it
        // touches a member.
        setValueClamped_(std::int64_t(value_) + (before ? -page : page));
        return;
    }
    RyWidget::mousePressEvent(event);
    event->ignore();
}

void RyScrollBar::mouseMoveEvent(MouseEvent* event)
{
    if (!dragging_) {
        RyWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    RyAliveGuard alive(this);
    setValueFromPosition(event->x(), event->y());
    if (alive.gone())
        return;
    // Emitted for each move of a drag, also when the value stayed the same, and after any
    // valueChanged.
    sliderMoved(value_);
}

void RyScrollBar::mouseReleaseEvent(MouseEvent* event)
{
    if (!dragging_) {
        RyWidget::mouseReleaseEvent(event);
        event->ignore();
        return;
    }
    // Cleared before the signal, so slots of sliderReleased see isDragging() false.
    dragging_ = false;
    event->accept();
    RyAliveGuard alive(this);
    sliderReleased(value_);
    if (alive.gone())
        return;
    update();
}

void RyScrollBar::wheelEvent(WheelEvent* event)
{
    const bool horizontalWheel = event->shift();
    // The comparison rejects the wrong direction: Shift set on a vertical bar, or Shift clear on a
    // horizontal one.
    if (horizontalWheel == vertical_ || !getEnable() || !containsPoint(event->x(), event->y()) ||
        event->delta() == 0) {
        event->ignore();
        return;
    }
    std::int64_t notches = event->delta() / 120;
    // A delta smaller than 120 divides to 0 and still counts as one notch in its direction, so
    // fine wheel movements are not lost.
    if (notches == 0)
        notches = event->delta() > 0 ? 1 : -1;
    // With single step 1 and page step 50 the step is 5, so a delta of -240 raises the value by
    // 10.
    std::int64_t step = std::max<std::int64_t>(singleStep_, pageStep_ / 10);
    if (step < 2)
        step = 1;
    const int before = value_;
    RyAliveGuard alive(this);
    setValueClamped_(std::int64_t(value_) - notches * step);
    // A bar deleted by a "valueChanged" slot had its value changed.
    event->setAccepted(alive.gone() || value_ != before);
}
