// RyTraceCounter: a named counter of the widget performance trace (the
// painter's ".calls" counters beside its timing scopes, RyTraceScope.h).
//
// A count goes into the widget performance trace (RyWidgetPerf.h) and to an
// optional hook: `observer` (empty by default, so it costs one test of a
// std::function) is called with the counter's name and the amount. Names are fixed texts that
// trace readers match byte for byte.
//
// Threads: the GUI thread; the hook is set once at start-up or by a test.
#pragma once

#include "core/gui/base/RyWidgetPerf.h"

#include <cstdint>
#include <functional>

class RyTraceCounter {
public:
    static void add(const char* name, std::int64_t amount = 1)
    {
        if (ry::gui::widgetPerfEnabled()) {
            for (std::int64_t i = 0; i < amount; ++i) {
                ry::gui::widgetPerfCount(name);
            }
        }
        if (observer) {
            observer(name, amount);
        }
    }

    static std::function<void(const char* name, std::int64_t amount)> observer;
};
