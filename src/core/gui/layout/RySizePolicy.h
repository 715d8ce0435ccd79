// Size policies: whether a layout item may grow beyond or shrink below its
// size hint and whether it wants extra room, per direction; the class table
// of defaults and the "HorizontalPolicy" / "VerticalPolicy" overrides.
//
// Pure functions over widgets and items, GUI thread only (they read widget
// properties). Nothing is cached: layouts ask on every pass.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

class RyLayoutItem;
class RyWidget;

// Four bits: 1 grow, 2 expand, 4 shrink, 8 ignore (the preferred size is no
// limit). Other values may be stored (they are named "Preferred").
enum class RySizePolicy : std::int32_t {
    Fixed = 0,
    Minimum = 1,
    MinimumExpanding = 3,
    Maximum = 4,
    Preferred = 5,
    Expanding = 7,
    Ignored = 13,
};

constexpr bool sizePolicyHasBit(RySizePolicy policy, std::int32_t bit) noexcept
{
    return (static_cast<std::int32_t>(policy) & bit) != 0;
}

struct RySizePolicyPair {
    RySizePolicy horizontal = RySizePolicy::Preferred;
    RySizePolicy vertical = RySizePolicy::Preferred;
    friend bool operator==(const RySizePolicyPair&, const RySizePolicyPair&) = default;
};

// 0 "Fixed", 1 "Minimum", 3 "MinimumExpanding", 4 "Maximum", 7 "Expanding",
// 13 "Ignored"; every other value "Preferred".
RyString sizePolicyName(RySizePolicy policy);

// Trims blanks (space, tab, LF, CR), keeps what follows the last ':' (then
// trims again) and compares case included; any other text, the empty one
// included, reads as Minimum, not Preferred.
RySizePolicy sizePolicyFromName(const RyString& name);

// The class default by the most derived class name (a subclass of a listed
// class gets (Preferred, Preferred)); (Preferred, Preferred) for null.
RySizePolicyPair defaultSizePolicyForClass(const RyWidget* widget);

// The class default with each half replaced by the text property
// "HorizontalPolicy" / "VerticalPolicy" when the widget has it. A property
// holding something other than a text counts as absent; the first such read
// per widget and name logs a warning in "ry.core.gui.layout".
RySizePolicyPair widgetSizePolicy(const RyWidget* widget);

// A spacer's own pair, else the pair of the item's widget; (Preferred,
// Preferred) for null.
RySizePolicyPair itemSizePolicy(const RyLayoutItem* item);

// Grow or ignore bit along the axis; false for null.
bool itemCanGrow(const RyLayoutItem* item, bool horizontal);
// Expand bit along the axis; false for null.
bool itemExpands(const RyLayoutItem* item, bool horizontal);

// The hint for Fixed and Maximum, else 2147483647.
std::int32_t maxExtentForPolicy(std::int32_t hint, RySizePolicy policy);
