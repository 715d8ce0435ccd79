// RyWindowProc: the one dispatcher of window records. X events become
// records with the Windows message encodings, and the records the layer
// synthesises (paints, destroys, timers) take the same path, so this table
// is testable without a server.
//
// Posting: input callbacks are posted on lane 1 of the thread's application
// with copies of their arguments, each closure holding the window's alive
// token weakly; a window destroyed before the closure runs (an owner
// deleting its platform window in its destructor) makes it do nothing.
// Size, paint, the minimum size and the close question are called at once.
//
// Threads: the GUI thread.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/platform/RyWin32WindowCallbacks.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>

// What the procedure needs from the window layer.
class RyWindowProcHost {
public:
    virtual ~RyWindowProcHost() = default;
    // Destroys the window (its Destroy record dispatched inside the call).
    virtual void destroyWindow(std::uint32_t handle) = 0;
    // The window's frame extents (left, right, top, bottom); 0 without a
    // window manager.
    virtual RyRect frameExtents(std::uint32_t handle) { (void)handle; return RyRect(); }
    virtual RyPlatformSize clientSize(std::uint32_t handle) = 0;
    // BeginPaint: the window's invalid rectangle, after which the window has
    // none. Without a layer region, the whole client area.
    // The surface a paint of the window draws on; null without one.
    virtual RyNativeGraphics* paintContext(std::uint32_t handle) { (void)handle; return nullptr; }
    virtual RyRect beginPaint(std::uint32_t handle)
    {
        const RyPlatformSize size = clientSize(handle);
        return RyRect(0, 0, size.width, size.height);
    }
    // The token posted closures hold; empty when the window is gone.
    virtual std::weak_ptr<void> aliveToken(std::uint32_t handle) = 0;
    // Held modifiers (GetKeyState's answer for Control, Shift, Alt).
    virtual bool keyDown(int virtualKey) { (void)virtualKey; return false; }
    // A screen position in the window's client coordinates.
    virtual std::pair<int, int> screenToClient(std::uint32_t handle, int x, int y)
    {
        (void)handle;
        return {x, y};
    }
    // The pointer in client coordinates of the window.
    virtual std::pair<int, int> cursorInClient(std::uint32_t handle) { (void)handle; return {0, 0}; }
};

class RyWindowProc {
public:
    struct Result {
        std::int64_t value = 0;
        bool handled = false;  // false: the default procedure's answer (0)
    };
    // WM_GETMINMAXINFO's record, reduced to what is read and written.
    struct MinMaxInfo {
        int minTrackX = 0;
        int minTrackY = 0;
    };
    // WM_GESTURE's record as injected (there is no X source yet).
    struct GestureInfo {
        int id = 0;
        int flags = 0;
        int x = 0;  // screen position
        int y = 0;
        bool valid = true;  // false: the query failed
    };

    static constexpr int kGidPan = 4;
    static constexpr int kGfEnd = 4;

    explicit RyWindowProc(RyWindowProcHost* host) : host_(host) {}

    Result dispatch(std::uint32_t handle, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

    bool hasCapture(std::uint32_t handle) const { return captured_.count(handle) != 0; }
    // CaptureChanged on a captured window posts one release per held button
    // (left, right, middle) at the last position the window saw, then
    // forgets the capture; the widgets see the drag end as if the buttons
    // had come up. Without a capture it does nothing.
    bool tracksLeave(std::uint32_t handle) const { return leaveSet_.count(handle) != 0; }
    // The WM_HSCROLL / WM_VSCROLL request's wheel delta; 0: not a scroll.
    static int scrollRequestDelta(int request);

private:
    bool handleScrollRequest_(std::uint32_t handle, const RyWin32WindowCallbacks& callbacks, bool horizontal,
                              int request);
    bool handlePanGesture_(std::uint32_t handle, const RyWin32WindowCallbacks& callbacks, const GestureInfo* info);

    struct PanEntry {
        bool valid = false;
        int x = 0;
        int y = 0;
    };

    // The buttons a captured window holds (MK_ bits) and the last pointer
    // position it saw, for the releases a lost capture delivers.
    struct HeldButtons {
        std::uint64_t buttons = 0;
        int x = 0;
        int y = 0;
    };

    RyWindowProcHost* host_;
    std::set<std::uint32_t> captured_;
    std::map<std::uint32_t, HeldButtons> held_;
    std::set<std::uint32_t> leaveSet_;
    std::map<std::uint32_t, PanEntry> pans_;
};
