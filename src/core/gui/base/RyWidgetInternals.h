// What RyWidget's implementation files (RyWidget.cpp, RyWidgetGeometry.cpp,
// RyWidgetPaint.cpp) share; nothing else includes it. The GUI thread only,
// as RyWidget.
#pragma once

#include "core/gui/base/RyWidget.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ry::gui::widgetdetail {

// A snapshot of the child widgets with their serials: a handler run for one
// child may delete another, so each is re-checked before use.
struct ChildSnapshot {
    RyWidget* widget;
    std::uint64_t serial;
};

inline std::vector<ChildSnapshot> snapshotOf(const std::vector<RyWidget*>& children)
{
    std::vector<ChildSnapshot> copy;
    copy.reserve(children.size());
    for (RyWidget* child : children) {
        copy.push_back({child, child->serial()});
    }
    return copy;
}

// The border width the style implies: 0 for border style none, never below
// 0.
inline int styleBorderWidth(const RyResolvedStyle& style)
{
    if (style.borderStyleNone || !style.hasBorderWidth) {
        return 0;
    }
    return std::max(style.borderWidth, 0);
}

}  // namespace ry::gui::widgetdetail
