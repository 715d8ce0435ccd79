/*
 * Turns a frame's stored shape and line widths, together with its resolved style, into a border
 * width and into paint calls. The setters store a value and request a repaint; drawing waits for
 * paintEvent. frameWidth and paintEvent each resolve the style afresh, and where the style sets a
 * border width it wins over the stored line widths.
 */
#include "core/gui/widgets/RyFrame.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/widgets/RyAliveGuard.h"

#include <algorithm>

namespace {

// Both width setters go through this clamp: 35 is stored as 20 and -3 as 0.
int clampFrameLineWidth(int width)
{
    return std::clamp(width, 0, RyFrame::kMaxLineWidth);
}

}  // namespace

RyFrame::RyFrame(RyWidget* parent) : RyWidget(parent)
{
    // Runs while only the base part of a subclass exists, so virtual calls made from here reach no
    // subclass override. Subclasses change the look afterwards, as RyLineEdit does with its shape.
    initFrameStyle();
}

RyFrame::~RyFrame() = default;

void RyFrame::initFrameStyle()
{
    const RyString text(kDefaultStyleSheet);
    if (!(getStyleSheet().size() == text.size() && getStyleSheet() == text)) {
        setStyleSheet(text);
    }
    setFrameShape(0);
    setFrameShadow(0);
    setLineWidth(1);
    setMidLineWidth(0);
}

void RyFrame::setFrameShape(int shape)
{
    if (frameShape_ == shape) {
        return;
    }
    frameShape_ = shape;
    update();
}

void RyFrame::setFrameShadow(int shadow)
{
    if (frameShadow_ == shadow) {
        return;
    }
    frameShadow_ = shadow;
    update();
}

void RyFrame::setLineWidth(int width)
{
    lineWidth_ = clampFrameLineWidth(width);
    update();
}

void RyFrame::setMidLineWidth(int width)
{
    midLineWidth_ = clampFrameLineWidth(width);
    update();
}

int RyFrame::frameWidth() const
{
    if (frameShape_ == kNoFrame) {
        return 0;
    }
    if (!effectiveStyleSheet().rules().empty()) {
        // The reference must be used up before another style read, which rebuilds the record.
        const RyResolvedStyle& style = resolvedStyle(-1);
        if (style.borderStyleNone) {
            return 0;
        }
        return style.hasBorderWidth ? std::max(style.borderWidth, 0) : 1;
    }
    const int sum = lineWidth_ + midLineWidth_;
    // Only a sum of 0 is really changed: 0 + 0 gives 1, 1 + 0 stays 1, 1 + 1 gives 2.
    return sum < 2 ? 1 : sum;
}

void RyFrame::paintEvent(PaintEvent* event)
{
    if (event == nullptr || !isVisible()) {
        return;
    }
    PaintContext context = paintContextFor(event);
    if (context.painter == nullptr) {
        return;
    }
    PaintEvent local(context.painter, context.area);
    // The children must paint with the painter and area of the context. The local event replaces
    // the original when either differs, and lives only until this method returns.
    PaintEvent* children =
        (context.painter != event->painter() || !(context.area == event->rect())) ? &local : event;

    const RyRect box(0, 0, width(), height());
    RyPaintColor background(255, 255, 255);
    bool backgroundDrawn = true;
    float backgroundAlpha = 1.0f;
    RyPaintColor border(220, 224, 232);
    int borderWidth = std::max(lineWidth_, 1);
    int topLeft = 10;
    int topRight = 10;
    int bottomRight = 10;
    int bottomLeft = 10;

    // Copies: the resolved record is rebuilt by any later style read.
    const RyResolvedStyle style = resolvedStyle(-1);
    if (style.hasBackground) {
        backgroundDrawn = style.backgroundVisible && style.backgroundAlpha > 0.0f;
        if (backgroundDrawn) {
            background = style.background;
        }
        backgroundAlpha = style.backgroundAlpha;
    }
    if (style.hasBorderColor) {
        border = style.borderColor;
    }
    if (style.hasBorderWidth) {
        borderWidth = style.borderWidth;
    }
    // Tested after the width, so border style none beats an explicit one: a width of 3 still ends
    // as 0.
    if (style.borderStyleNone) {
        borderWidth = 0;
    }
    if (style.hasBorderRadius) {
        topLeft = topRight = bottomRight = bottomLeft = style.borderRadius;
    }
    // Single corners come after the common radius and override it: a radius of 12 with a top-left
    // of 0 gives 0, 12, 12, 12.
    if (style.hasTopLeftRadius) {
        topLeft = style.topLeftRadius;
    }
    if (style.hasTopRightRadius) {
        topRight = style.topRightRadius;
    }
    if (style.hasBottomRightRadius) {
        bottomRight = style.bottomRightRadius;
    }
    if (style.hasBottomLeftRadius) {
        bottomLeft = style.bottomLeftRadius;
    }

    RyPainter* painter = context.painter;
    if (frameShape_ == kHorizontalLine) {
        // The minimum of 1 keeps a separator visible even when the style brought the border width
        // to 0.
        painter->drawLine(0, box.height / 2, box.width, box.height / 2, border, std::max(borderWidth, 1));
        return;
    }
    if (frameShape_ == kVerticalLine) {
        painter->drawLine(box.width / 2, 0, box.width / 2, box.height, border, std::max(borderWidth, 1));
        return;
    }
    if (frameShape_ != kNoFrame) {
        if (backgroundDrawn && backgroundAlpha > 0.0f) {
            if (topLeft == topRight && topRight == bottomRight && bottomRight == bottomLeft) {
                painter->fillRoundedRect(box, topLeft, background, border, borderWidth);
            } else {
                paintRoundedBox(painter, box, topLeft, topRight, bottomRight, bottomLeft, background, border,
                                borderWidth);
            }
        } else if (borderWidth > 0) {
            painter->drawRect(box, border, borderWidth);
        }
    }
    paintChildren(children);
}
