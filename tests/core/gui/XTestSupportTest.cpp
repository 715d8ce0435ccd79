// The X test support itself: the private server, the probe's XTEST input
// and the window manager runner, so a failure of a GUI suite is never the
// fixture's.
#include "support/x11/OpenboxRunner.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(XTestSupport, PrivateServerAndScopedDisplay)
{
    RY_REQUIRE_XVFB(server);
    // With the start at 0, rfind can match only at the very front, so this passes only when the
    // display name begins with a colon.
    ASSERT_EQ(server->display().rfind(':', 0), 0u);
    const char* before = std::getenv("DISPLAY");
    // Copied into a string because a later setenv may invalidate the pointer from getenv;
    // "<unset>" lets a missing variable be compared like a set one.
    const std::string saved = before != nullptr ? before : "<unset>";
    {
        // The inner block ends before DISPLAY is read again, so the check below sees what the
        // destructor restored.
        ry::test::ScopedDisplay scoped(server->display());
        EXPECT_EQ(std::string(std::getenv("DISPLAY")), server->display());
        ry::test::XProbe probe(server->display());
        ASSERT_TRUE(probe.ok());
        EXPECT_TRUE(probe.windowExists(probe.root()));
    }
    const char* after = std::getenv("DISPLAY");
    EXPECT_EQ(after != nullptr ? std::string(after) : std::string("<unset>"), saved);
}

TEST(XTestSupport, PointerMovesThroughXtest)
{
    RY_REQUIRE_XVFB(server);
    ry::test::XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    probe.moveTo(123, 45);
    // The probe synchronised, so the server has moved the pointer already.
    ry::test::XProbe other(server->display());
    // A second connection reads the position from the server, not from anything the first probe
    // remembers.
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.pointer(), (std::pair<int, int>(123, 45)));
    probe.moveTo(7, 8);
    EXPECT_EQ(other.pointer(), (std::pair<int, int>(7, 8)));
    // X keycodes start at 8, so 0 can only mean that no key carries this keysym.
    EXPECT_NE(probe.keycodeFor(0xff0d), 0) << "no keycode for Return in the server's map";
}

TEST(XTestSupport, OpenboxComesUpAndGoes)
{
    RY_REQUIRE_XVFB(server);
    if (!ry::test::OpenboxRunner::available()) {
        GTEST_SKIP() << "openbox not found (install the package openbox)";
    }
    ry::test::XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    {
        ry::test::OpenboxRunner openbox(server->display());
        ASSERT_TRUE(openbox.ready()) << openbox.error();
        const auto named = probe.property32(probe.root(), "_NET_SUPPORTING_WM_CHECK");
        ASSERT_FALSE(named.empty());
        EXPECT_TRUE(probe.windowExists(named[0]));
    }
    const auto named = probe.property32(probe.root(), "_NET_SUPPORTING_WM_CHECK");
    // The root property may still name a window after the manager is gone, so an empty property
    // and a dead window both pass.
    EXPECT_TRUE(named.empty() || !probe.windowExists(named[0])) << "the manager outlived its runner";
}

}  // namespace
