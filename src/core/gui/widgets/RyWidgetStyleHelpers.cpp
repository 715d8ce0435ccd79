/*
 * Finds one style value over a list of classes and turns colour text into a paint colour.
 */
#include "core/gui/widgets/RyWidgetStyleHelpers.h"

#include "core/gui/style/RyStyleSheet.h"

#include <algorithm>
#include <exception>

RyString styleValueForClasses(const RyStyleSheet* sheet, const RyList<RyString>& classNames, const RyString& property)
{
    RyString result;
    if (sheet == nullptr || property.isEmpty())
        return result;
    // The index is tested before it is decremented, so an empty list skips the body and the
    // unsigned index stays in range.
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
        // The assignment follows a successful parse, so a throw leaves the caller's colour
        // unchanged.
        colour = RyStyleSheet::parseColor(text.view()).clamped();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}
