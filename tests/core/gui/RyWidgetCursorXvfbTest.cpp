// A widget's cursor on a real window under the private Xvfb (no window
// manager): every shape loads from the core cursor font, and only changes
// reach the server.
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "core/gui/base/RyWidget.h"
#include "core/gui/base/RyWidgetPlatform.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

TEST(RyWidgetCursorXvfb, AllShapesLoadWithoutAnXError)
{
    RY_REQUIRE_XVFB(server);
    const ry::test::ScopedDisplay display(server->display());
    RyCoreApplication app;
    RyX11PlatformIntegration integration;
    RyX11PlatformWindow window(&integration, RyString("cursors"), 80, 60, RyPlatformWindowCallbacks{},
                               RyPlatformWindowFlags{});
    RyWidget root;
    root.setNativeWindow({window.nativeHandle(), &window});

    const CursorType shapes[] = {CursorType::Hand,    CursorType::IBeam,    CursorType::Cross,
                                 CursorType::Wait,    CursorType::SizeAll,  CursorType::SizeNS,
                                 CursorType::SizeWE,  CursorType::SizeNWSE, CursorType::SizeNESW,
                                 CursorType::Arrow};
    for (CursorType shape : shapes) {
        SCOPED_TRACE(cursorShapeName(shape));
        EXPECT_NE(integration.cursors().load({cursorShapeName(shape)}), 0u) << "the core cursor font lacks the name";
        root.setCursor(shape);
        EXPECT_EQ(window.cursor(), shape);
    }
    root.setCursor(CursorType::Default);  // the arrow again: nothing sent
    EXPECT_EQ(window.TEST_cursorChanges(), 10);

    xcb_connection_t* c = integration.connection().raw();
    xcb_generic_error_t* error = nullptr;
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error));
    EXPECT_EQ(error, nullptr);
    std::free(error);
    // Errors of the cursor requests arrive as events before the round trip's
    // reply; none may be waiting.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
        EXPECT_NE(event->response_type, 0) << "an X error came back for a cursor request";
        std::free(event);
    }
    EXPECT_EQ(xcb_connection_has_error(c), 0);
}

}  // namespace
