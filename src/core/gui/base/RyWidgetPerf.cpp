/*
 * Collects call counts and timings by name in one mutex-guarded map. A scope measures its lifetime
 * and hands the milliseconds to widgetPerfRecord; counting and recording test the switch and the
 * name before they take the lock. Reading and clearing ignore the switch, so entries gathered
 * earlier stay readable after it goes off.
 */
#include "core/gui/base/RyWidgetPerf.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace ry::gui {

namespace {

struct PerfTable {
    std::mutex mutex;
    std::map<std::string, WidgetPerfEntry> entries;  // guarded by mutex
};

// Leaked on purpose: scopes may end after static destruction began.
PerfTable& perfTable()
{
    static PerfTable* table = new PerfTable();
    return *table;
}

bool switchFromEnvironment()
{
    const char* value = std::getenv("RY_WIDGET_PERF_TRACE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// -1: follow the variable; 0 or 1: forced by a test.
std::atomic<int> forcedSwitch{-1};

bool usableName(const char* name)
{
    return name != nullptr && name[0] != '\0';
}

}  // namespace

bool widgetPerfEnabled()
{
    // The forced value is tested before the static below, so a forced call does not fix the
    // variable's cached answer.
    const int forced = forcedSwitch.load(std::memory_order_relaxed);
    if (forced >= 0) {
        return forced == 1;
    }
    static const bool enabled = switchFromEnvironment();
    return enabled;
}

void widgetPerfCount(const char* name)
{
    if (!widgetPerfEnabled() || !usableName(name)) {
        return;
    }
    PerfTable& table = perfTable();
    std::lock_guard<std::mutex> hold(table.mutex);
    // The first use of a name inserts an entry that starts at zero.
    ++table.entries[name].count;
}

void widgetPerfRecord(const char* name, double milliseconds)
{
    if (!widgetPerfEnabled() || !usableName(name)) {
        return;
    }
    PerfTable& table = perfTable();
    std::lock_guard<std::mutex> hold(table.mutex);
    WidgetPerfEntry& entry = table.entries[name];
    ++entry.count;
    entry.totalMs += milliseconds;
    if (milliseconds > entry.maximumMs) {
        entry.maximumMs = milliseconds;
    }
}

std::optional<WidgetPerfEntry> widgetPerfEntry(const std::string& name)
{
    PerfTable& table = perfTable();
    std::lock_guard<std::mutex> hold(table.mutex);
    const auto it = table.entries.find(name);
    if (it == table.entries.end()) {
        return std::nullopt;
    }
    // The entry is copied while the lock is still held, so the caller gets a consistent count,
    // total and maximum.
    return it->second;
}

void TEST_setWidgetPerfEnabled(std::optional<bool> enabled)
{
    forcedSwitch.store(enabled.has_value() ? (*enabled ? 1 : 0) : -1, std::memory_order_relaxed);
}

void TEST_clearWidgetPerf()
{
    PerfTable& table = perfTable();
    std::lock_guard<std::mutex> hold(table.mutex);
    table.entries.clear();
}

RyPerfScope::~RyPerfScope()
{
    // The switch counts at the end of the scope: one begun while it was off is recorded if it is
    // on by now.
    if (!widgetPerfEnabled()) {
        return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    // Going through nanoseconds keeps fractions: 1500000 ns is recorded as 1.5 ms.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    widgetPerfRecord(name_, static_cast<double>(ns) / 1000000.0);
}

}  // namespace ry::gui
