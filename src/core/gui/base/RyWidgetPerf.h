// The widget performance trace: named call counters and timings of the
// toolkit's hot paths (repaint requests, geometry changes, paint and resize
// handlers, painter text and rounded rectangles, live resize), gathered in
// one process-wide table while "RY_WIDGET_PERF_TRACE" switches it on.
//
// The switch is read once, on the first call of widgetPerfEnabled (thread
// safe): on when the variable is set, not empty and not exactly "0" ("00",
// "false" and "yes" all switch it on). Off, every call returns after one read
// of the cached switch; an RyPerfScope still reads the clock when it starts.
// Names are fixed texts that trace readers match byte for byte; a null or
// empty name is ignored.
//
// The table is allocated on first use and never destroyed, so a scope ending
// on another thread or in a static destructor after main returned still has
// a table to write to. Any thread may count or time; the table's mutex is a
// leaf lock (nothing else is taken while it is held).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ry::gui {

struct WidgetPerfEntry {
    std::uint64_t count = 0;
    double totalMs = 0.0;
    double maximumMs = 0.0;
};

bool widgetPerfEnabled();
// One call more under `name`.
void widgetPerfCount(const char* name);
// One call more under `name`, `milliseconds` added to its total and taken as
// its maximum when larger.
void widgetPerfRecord(const char* name, double milliseconds);

// The entry of `name`, or none when nothing was recorded under it.
std::optional<WidgetPerfEntry> widgetPerfEntry(const std::string& name);

// Tests only: forces the switch (true or false) or, with none, goes back to
// the variable's answer; and empties the table.
void TEST_setWidgetPerfEnabled(std::optional<bool> enabled);
void TEST_clearWidgetPerf();

// Times its own lifetime under `name` (a text that outlives the scope).
class RyPerfScope {
public:
    explicit RyPerfScope(const char* name) noexcept : name_(name), start_(std::chrono::steady_clock::now()) {}
    ~RyPerfScope();
    RyPerfScope(const RyPerfScope&) = delete;
    RyPerfScope& operator=(const RyPerfScope&) = delete;

private:
    const char* name_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace ry::gui
