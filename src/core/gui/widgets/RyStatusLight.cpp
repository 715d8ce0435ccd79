/*
 * Draws a round indicator as four stacked rounded rectangles whose colours follow an integer
 * state. State and diameter setters return early when nothing changes; otherwise they store the
 * value and request a repaint. A new diameter also goes through applyDiameterBounds_, which the
 * constructor uses too, so the size limits match the diameter from the start.
 */
#include "core/gui/widgets/RyStatusLight.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"

#include <algorithm>

namespace {

struct StatusLightColours {
    RyPaintColor ring;
    RyPaintColor core;
    RyPaintColor highlight;
};

StatusLightColours statusLightColoursFor(int state)
{
    switch (state) {
    case 1:
        return {RyPaintColor(45, 95, 78), RyPaintColor(74, 165, 132), RyPaintColor(149, 214, 191)};
    case 2:
        return {RyPaintColor(104, 77, 43), RyPaintColor(214, 154, 88), RyPaintColor(242, 203, 146)};
    case 3:
        return {RyPaintColor(101, 52, 52), RyPaintColor(196, 93, 93), RyPaintColor(233, 167, 167)};
    default:
        return {RyPaintColor(38, 52, 60), RyPaintColor(83, 99, 109), RyPaintColor(157, 170, 178)};
    }
}

}  // namespace

RyStatusLight::RyStatusLight(RyWidget* parent) : RyWidget(parent)
{
    setFocusPolicy(FocusPolicyEnum::NoFocus);
    setCursor(CursorType::Arrow);
    applyDiameterBounds_();
    setStyleSheet(RyString(kDefaultStyleSheet));
}

RyStatusLight::~RyStatusLight() = default;

// Only ever raises the maximum and the current size. Going from diameter 48 to 12 lowers the
// minimum from 52 to 16, but a light already 52 px wide stays that wide until something else
// resizes it.
void RyStatusLight::applyDiameterBounds_()
{
    const int s = std::max(diameter_ + 4, 0);
    setMinimumSize(s, s);
    const RySize maximum = maximumSize();
    setMaximumSize(std::max(maximum.width, s), std::max(maximum.height, s));
    resize(std::max(width(), s), std::max(height(), s));
}

void RyStatusLight::setState(int state)
{
    if (state == state_) {
        return;
    }
    state_ = state;
    update();
}

void RyStatusLight::setDiameter(int diameter)
{
    const int clamped = std::clamp(diameter, kMinDiameter, kMaxDiameter);
    // Compared after clamping, so asking for 100 while the diameter is already 48 does nothing.
    if (clamped == diameter_) {
        return;
    }
    diameter_ = clamped;
    applyDiameterBounds_();
    update();
}

RySize RyStatusLight::sizeHint() const
{
    return {diameter_ + 4, diameter_ + 4};
}

void RyStatusLight::paintEvent(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr) {
        return;
    }
    RyPainter* painter = event->painter();
    const StatusLightColours colours = statusLightColoursFor(state_);
    // The disc follows the widget's actual size, not diameter_, and leaves 1 px on each side. At
    // 16 x 16, d is 14 at (1, 1), the ring 10 px, the core 6 px, and the highlight 4 x 3 at (4,
    // 3), up and left of the centre.
    const int d = std::max(std::min(width(), height()) - 2, 8);
    const int x0 = (width() - d) / 2;
    const int y0 = (height() - d) / 2;
    painter->fillRoundedRect(RyRect(x0, y0, d, d), d / 2, RyPaintColor(14, 22, 28), RyPaintColor(25, 36, 44), 1);
    const int s1 = std::max(d - 4, 4);
    painter->fillRoundedRect(RyRect(x0 + 2, y0 + 2, s1, s1), std::max(s1 / 2, 2), colours.ring, colours.ring, 0);
    // The lower limit keeps the core visible on the smallest disc: at d = 8 the subtraction gives
    // 0, and 2 is used.
    const int s2 = std::max(d - 8, 2);
    painter->fillRoundedRect(RyRect(x0 + 4, y0 + 4, s2, s2), std::max(s2 / 2, 1), colours.core, colours.core, 0);
    const int h = std::max(d / 4, 2);
    painter->fillRoundedRect(RyRect(x0 + d / 4, y0 + d / 5, std::max(d / 3, 3), h), std::max(h / 2, 1),
                             colours.highlight, colours.highlight, 0);
}
