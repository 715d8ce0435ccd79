// RyTraceScope: a named timing scope of the widget performance trace
// (RyWidgetPerf.h) for the platform and painter code: it times itself into
// the trace like an RyPerfScope and, besides, reports to an optional hook:
// `observer` (empty by default, so a scope costs one test of a
// std::function) is called with the scope's name and true on entry, false
// on exit. Scope names are fixed texts that trace readers match byte for
// byte.
// RyCairoPainter.h lists the painter's; a separate colour-text scope
// ("win32.drawTextD2D" elsewhere) never appears, one path draws all text.
//
// Threads: the GUI thread; the hook is set once at start-up or by a test.
#pragma once

#include "core/gui/base/RyWidgetPerf.h"

#include <functional>

class RyTraceScope {
public:
    explicit RyTraceScope(const char* name) : name_(name), timing_(name)
    {
        if (observer) {
            observer(name_, true);
        }
    }
    ~RyTraceScope()
    {
        if (observer) {
            observer(name_, false);
        }
    }
    RyTraceScope(const RyTraceScope&) = delete;
    RyTraceScope& operator=(const RyTraceScope&) = delete;

    static std::function<void(const char* name, bool entering)> observer;

private:
    const char* name_;
    ry::gui::RyPerfScope timing_;
};
