// A window layer and clock for the repaint scheduler without a display:
// windows are entries of a table, the clock moves only when told, and
// every hand-over, paint and window timer is logged.
#pragma once

#include "core/gui/paint/RyRepaintScheduler.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace ry::test {

class FakeRepaintHost : public RyRepaintScheduler::Host {
public:
    struct Window {
        bool live = true;
        bool visible = true;
        bool minimised = false;
        int width = 1000;
        int height = 800;
    };
    struct Invalidation {
        Handle handle = 0;
        RyRect rect;
    };

    std::int64_t nowNs = 1'000'000'000;
    std::uint64_t tickMs = 100'000;
    std::map<Handle, Window> windows;
    std::vector<Invalidation> invalidations;
    std::vector<Handle> updates;
    // (window, id) -> interval of the window timers set and not killed.
    std::map<std::pair<Handle, std::uint64_t>, int> timers;
    int timerSets = 0;

    std::int64_t steadyNanoseconds() override { return nowNs; }
    std::uint64_t tickMilliseconds() override { return tickMs; }
    bool isWindow(Handle handle) override { return find_(handle) != nullptr; }
    bool isVisible(Handle handle) override { return find_(handle) != nullptr && find_(handle)->visible; }
    bool isMinimised(Handle handle) override { return find_(handle) != nullptr && find_(handle)->minimised; }
    bool clientSize(Handle handle, RyPlatformSize& size) override
    {
        const Window* w = find_(handle);
        if (w == nullptr) {
            return false;
        }
        size = RyPlatformSize(w->width, w->height);
        return true;
    }
    void invalidate(Handle handle, const RyRect& rect) override { invalidations.push_back({handle, rect}); }
    void updateWindow(Handle handle) override { updates.push_back(handle); }
    bool setWindowTimer(Handle handle, std::uint64_t id, int milliseconds) override
    {
        timers[{handle, id}] = milliseconds;
        ++timerSets;
        return true;
    }
    bool killWindowTimer(Handle handle, std::uint64_t id) override { return timers.erase({handle, id}) != 0; }

    void advanceUs(std::int64_t us) { nowNs += us * 1000; }

private:
    const Window* find_(Handle handle) const
    {
        const auto it = windows.find(handle);
        return it != windows.end() && it->second.live ? &it->second : nullptr;
    }
};

}  // namespace ry::test
