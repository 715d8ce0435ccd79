// Pumping an X11 integration in tests: the server's input into records,
// the records to the window procedure, the posted callbacks on the
// thread's application, until a condition holds. Between rounds it waits
// for the X connection (or `alsoWake`, e.g. a peer's exit descriptor) to
// become readable, never for a fixed time.
#pragma once

#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/platform/gui/InputWait.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/wait/TestDeadline.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace ry::test {

// A round trip of the integration's own connection: the server has carried
// out every request sent before it, and every event it caused is read.
inline void settleIntegration(RyX11PlatformIntegration& integration)
{
    xcb_connection_t* c = integration.connection().raw();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// True once `done` held; false when `limitMs` (scaled to the build) passed
// first.
inline bool pumpIntegrationUntil(RyX11PlatformIntegration& integration, RyCoreApplication& app,
                                 const std::function<bool()>& done, int limitMs = 10000, int alsoWake = -1)
{
    const auto deadline = std::chrono::steady_clock::now() + scaledLimit(std::chrono::milliseconds(limitMs));
    for (;;) {
        settleIntegration(integration);
        (void)integration.prepareToSleep();
        (void)integration.processEvents();
        while (app.processEvents(false) == 0) {
        }
        if (done()) {
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // A reply waited for while handling the last events (frame extents,
        // a property the manager changed) reads later events into XCB's
        // buffer, where they never make the socket readable: take them
        // before sleeping, as the application's own loop does.
        if (integration.prepareToSleep()) {
            continue;
        }
        (void)ry::plat::gui::waitForReadable(alsoWake, integration.inputDescriptor(), left.count());
    }
}

// Runs the application's own loop in short rounds until `done` holds; true
// once it held, false when `limitMs` passed first. Unlike
// pumpIntegrationUntil it wakes for the application's timers too (a
// repaint waits for its frame timer).
inline bool runApplicationUntil(RyCoreApplication& app, const std::function<bool()>& done, int limitMs = 10000)
{
    constexpr int kRoundUs = 20000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        (void)app.exec(kRoundUs);
    }
    return true;
}

}  // namespace ry::test
