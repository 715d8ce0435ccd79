// FakeGuiPlatform: the widgets' window services without a window system.
//
// Installed for its lifetime (the previous platform comes back when it is
// destroyed): records every dirty rectangle with its window handle, counts
// wake-ups, keeps each window's cursor shape and records every shape set (by
// its cursor-font name), and answers a configurable client origin and outer
// frame for every window.
//
// Threads: the test's (the GUI thread of the widgets under test).
#pragma once

#include "core/gui/base/RyWidgetPlatform.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

class FakeGuiPlatform : public RyWidgetPlatform {
public:
    struct Dirty {
        void* window = nullptr;
        RyRect rect;
    };

    FakeGuiPlatform();
    ~FakeGuiPlatform() override;
    FakeGuiPlatform(const FakeGuiPlatform&) = delete;
    FakeGuiPlatform& operator=(const FakeGuiPlatform&) = delete;

    void invalidateWindowRect(const RyNativeWindowRef& window, const RyRect& rect) override;
    void wakeUp() override { ++wakeUps; }
    std::optional<RyPoint> clientScreenOrigin(const RyNativeWindowRef& window) override;
    std::optional<RyRect> outerFrame(const RyNativeWindowRef& window) override;
    CursorType cursorShape(const RyNativeWindowRef& window) override;
    void setCursorShape(const RyNativeWindowRef& window, CursorType shape) override;

    // Just the rectangles, in order.
    std::vector<RyRect> dirtyRects() const;
    void clearRecords();

    std::vector<Dirty> dirty;
    int wakeUps = 0;
    std::vector<std::string> cursorRequests;  // cursor-font names, in order
    RyPoint origin;                           // every window's client origin
    std::optional<RyRect> frame;              // every window's outer frame; none: unknown

private:
    std::map<void*, CursorType> cursors_;
    RyWidgetPlatform* previous_ = nullptr;
};
