/*
 * Paints an on/off switch from the arguments alone; it keeps no state, so the caller must repaint
 * after a change.
 */
#include "client/console/VpnToggleSwitch.h"

#include "core/gui/painting/RyPainter.h"

namespace {

constexpr RyPaintColor kSwitchDisabledFill(35, 45, 52);
constexpr RyPaintColor kSwitchDisabledBorder(45, 55, 62);
constexpr RyPaintColor kSwitchOn(76, 154, 230);
constexpr RyPaintColor kSwitchOffFill(70, 82, 90);
constexpr RyPaintColor kSwitchOffBorder(80, 92, 100);
constexpr RyPaintColor kSwitchKnob(255, 255, 255);
constexpr RyPaintColor kSwitchDisabledKnob(90, 100, 108);

}  // namespace

void drawToggleSwitch(RyPainter* painter, const RyRect& rect, bool on, bool enabled)
{
    if (painter == nullptr)
        return;
    const RyPaintColor& fill = !enabled ? kSwitchDisabledFill : (on ? kSwitchOn : kSwitchOffFill);
    const RyPaintColor& border = !enabled ? kSwitchDisabledBorder : (on ? kSwitchOn : kSwitchOffBorder);
    painter->fillRoundedRect(rect, rect.height / 2, fill, border, 1);
    // For a rect of 44 x 24 at (0, 0) the knob's side is 20 and its top 2; x is 44 - 20 - 2 = 22
    // when on and 2 when off, which leaves the same gap at either end.
    const int side = rect.height - 4;
    const int x = on ? rect.x + rect.width - side - 2 : rect.x + 2;
    const RyPaintColor& knob = enabled ? kSwitchKnob : kSwitchDisabledKnob;
    painter->fillRoundedRect(RyRect(x, rect.y + 2, side, side), side / 2, knob, knob, 0);
}
