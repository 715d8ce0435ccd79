// RyTraceScope: a named timing scope of the widget performance trace.
//
// Until the trace exists the scope reports to an optional hook: `observer`
// (empty by default, so a scope costs one test of a std::function) is
// called with the scope's name and true on entry, false on exit; count
// reports one more occurrence of a named counter to `counter` the same way.
// Scope and counter names are fixed texts that trace readers match byte for
// byte.
//
// Threads: the GUI thread; the hook is set once at start-up or by a test.
#pragma once

#include <functional>

class RyTraceScope {
public:
    explicit RyTraceScope(const char* name) : name_(name)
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

    // Adds one to the trace counter `name`.
    static void count(const char* name)
    {
        if (counter) {
            counter(name);
        }
    }

    static std::function<void(const char* name, bool entering)> observer;
    static std::function<void(const char* name)> counter;

private:
    const char* name_;
};
