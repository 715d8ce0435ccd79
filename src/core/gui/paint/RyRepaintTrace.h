// RyRepaintTrace: the named counters the repaint and live-resize paths
// count into (the widget performance trace's counters, by name).
//
// The counter itself belongs to the widget performance trace; until that is
// attached through setSink, counting does nothing. The names are printed by
// the trace report byte for byte, so they stay as written at each call.
//
// Threads: the GUI thread. setSink answers the previous sink so a test can
// put it back.
#pragma once

#include <functional>
#include <string_view>

class RyRepaintTrace {
public:
    using Sink = std::function<void(std::string_view name)>;

    static void count(std::string_view name);
    static Sink setSink(Sink sink);
};
