/*
 * Answers tip texts through one replaceable reader, held in a function-local static so that of and
 * setSource share it.
 */
#include "core/gui/tooltip/RyToolTipText.h"

#include "core/gui/base/RyWidget.h"

#include <utility>

namespace {

RyToolTipText::Source& toolTipTextSource()
{
    // The widget's ToolTips property unless a test put another reader in.
    static RyToolTipText::Source source = [](const RyWidget* widget) { return widget->getToolTips(); };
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
    // An empty source is accepted; of then answers empty text instead of calling it.
    return std::exchange(toolTipTextSource(), std::move(source));
}
