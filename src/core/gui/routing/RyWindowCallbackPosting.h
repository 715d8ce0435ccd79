// From the window procedure's scalar callbacks to the owner's platform
// callbacks: the posting that moves input out of the window procedure onto
// the loop (lane 1), and the adapters that build the platform records.
//
// Threads: the GUI thread.
#pragma once

#include "core/gui/platform/RyPlatformWindowCallbacks.h"
#include "core/gui/platform/RyWin32WindowCallbacks.h"
#include "core/runtime/RyCoreApplication.h"

#include <functional>
#include <tuple>
#include <utility>

namespace ry::gui {

// Posts a copy of `callback` with copies of `args` on lane 1 of the thread's
// application (made when the thread has none); the closure calls it. An
// empty callback posts nothing.
template <typename Callback, typename... Args>
void postWindowCallback(const Callback& callback, Args... args)
{
    if (!callback) {
        return;
    }
    RyCoreApplication::instance(true)->postEventOnLane(
        [callback, stored = std::make_tuple(std::move(args)...)]() mutable { std::apply(callback, stored); }, 1);
}

// The wheel's posting: a scroll-input log line first (source "dispatch",
// "wheel-horizontal" when shift is held, else "wheel-vertical").
void postWheelCallback(const std::function<void(int, int, int, bool, bool, bool)>& callback, int x, int y,
                       int delta, bool ctrl, bool shift, bool alt);

// The scalar callback set the window procedure calls, each member building
// the record and calling the owner's member (nothing when that is empty).
// `clientSize` answers a window's client size for paint records.
RyWin32WindowCallbacks adaptWindowCallbacks(const RyPlatformWindowCallbacks& callbacks,
                                            std::function<RyPlatformSize(void* window)> clientSize);

}  // namespace ry::gui
