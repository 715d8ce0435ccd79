#include "core/gui/tooltip/RyToolTipText.h"

#include <utility>

namespace {

RyToolTipText::Source& toolTipTextSource()
{
    static RyToolTipText::Source source;
    return source;
}

}  // namespace

RyString RyToolTipText::of(const RyWidget* widget)
{
    const Source& source = toolTipTextSource();
    if (widget == nullptr || !source) {
        return RyString();
    }
    return source(widget);
}

RyToolTipText::Source RyToolTipText::setSource(Source source)
{
    return std::exchange(toolTipTextSource(), std::move(source));
}
