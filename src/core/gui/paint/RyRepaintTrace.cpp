#include "core/gui/paint/RyRepaintTrace.h"

#include "core/gui/base/RyWidgetPerf.h"

#include <string>
#include <utility>

namespace {

RyRepaintTrace::Sink& repaintTraceSink()
{
    static RyRepaintTrace::Sink sink;
    return sink;
}

}  // namespace

void RyRepaintTrace::count(std::string_view name)
{
    if (ry::gui::widgetPerfEnabled()) {
        ry::gui::widgetPerfCount(std::string(name).c_str());
    }
    const Sink& sink = repaintTraceSink();
    if (sink) {
        sink(name);
    }
}

RyRepaintTrace::Sink RyRepaintTrace::setSink(Sink sink)
{
    return std::exchange(repaintTraceSink(), std::move(sink));
}
