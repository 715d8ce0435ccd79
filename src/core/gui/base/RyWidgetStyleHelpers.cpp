/*
 * Looks up style values and colours for widgets and finds their outermost ancestors, in
 * independent functions that share no state.
 */
#include "core/gui/base/RyWidgetStyleHelpers.h"

#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/base/RyWidget.h"

#include <algorithm>
#include <exception>

RyString styleValueForClasses(const RyStyleSheet* sheet, const RyList<RyString>& classNames, const RyString& property)
{
    RyString result;
    if (sheet == nullptr || property.isEmpty())
        return result;
    // `i-- > 0` compares before it decrements, so three names are visited as 2, 1, 0 and an empty
    // list skips the body.
    for (std::size_t i = classNames.size(); i-- > 0;) {
        const RyString& name = classNames[i];
        if (name.isEmpty())
            continue;
        RyString value = sheet->valueFor(name, property);
        if (!value.isEmpty())
            result = std::move(value);
    }
    return result;
}

bool parseStyleColor(const RyStyleSheet* sheet, const RyString& text, RyPaintColor& colour)
{
    if (sheet == nullptr || text.isEmpty())
        return false;
    try {
        // The assignment runs only after parsing and clamping succeed, so an exception cannot
        // leave a half-changed colour.
        colour = RyStyleSheet::parseColor(text.view()).clamped();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

RyWidget* topLevelWidgetOf(RyObject* object)
{
    RyWidget* found = nullptr;
    for (RyObject* at = object; at != nullptr; at = at->parent()) {
        if (auto* widget = dynamic_cast<RyWidget*>(at))
            found = widget;
    }
    return found;
}

RyWidget* windowRootWidgetOf(RyWidget* widget)
{
    if (widget == nullptr)
        return nullptr;
    // The cast gives null for a missing parent as well as for one that is not a widget, so either
    // ends the climb.
    while (auto* parent = dynamic_cast<RyWidget*>(widget->parent()))
        widget = parent;
    return widget;
}
