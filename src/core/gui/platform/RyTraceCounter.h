// RyTraceCounter: a named counter of the widget performance trace (the
// painter's ".calls" counters beside its timing scopes, RyTraceScope.h).
//
// Until the trace exists a count reports to an optional hook: `observer`
// (empty by default, so a count costs one test of a std::function) is
// called with the counter's name and the amount. Names are fixed texts that
// trace readers match byte for byte.
//
// Threads: the GUI thread; the hook is set once at start-up or by a test.
#pragma once

#include <cstdint>
#include <functional>

class RyTraceCounter {
public:
    static void add(const char* name, std::int64_t amount = 1)
    {
        if (observer) {
            observer(name, amount);
        }
    }

    static std::function<void(const char* name, std::int64_t amount)> observer;
};
