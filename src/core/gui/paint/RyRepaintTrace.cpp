#include "core/gui/paint/RyRepaintTrace.h"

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
    const Sink& sink = repaintTraceSink();
    if (sink) {
        sink(name);
    }
}

RyRepaintTrace::Sink RyRepaintTrace::setSink(Sink sink)
{
    return std::exchange(repaintTraceSink(), std::move(sink));
}
