// The connection notice against python3-dbusmock's notification template on
// a private session bus: the fields of Notify, the name escaped only for a
// server that reads body markup, and no server at all.
#include "client/console/DesktopNotifier.h"

#include "support/console/NotificationMock.h"
#include "support/console/StandInAgent.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The id the server gave, once the notice went out.
std::uint32_t announce(const std::string& address, const RyString& name)
{
    std::uint32_t id = 0;
    bool done = false;
    ry::test::runInLoop(
        [&] {
            DesktopNotifier notifier(address);
            notifier.announceConnected(name, [&](std::uint32_t got) {
                id = got;
                done = true;
            });
            ry::test::waitInLoop([&] { return done; }, "the server's answer");
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
    return id;
}

}  // namespace

TEST(DesktopNotifierTest, TheNoticeCarriesTheConsolesFieldsAndAMarkupServerGetsTheNameEscaped)
{
    RY_SKIP_UNLESS_NOTIFICATION_MOCK();
    struct Case {
        const char* capabilities;
        const char* body;
    } cases[] = {
        {"body body-markup", R"("Connected to &lt;b&gt;x&lt;/b&gt;&amp;")"},
        {"body", R"("Connected to <b>x</b>&")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities);
        ry::test::NotificationMock mock(c.capabilities);
        ASSERT_TRUE(mock.ready());
        EXPECT_NE(announce(mock.address(), "<b>x</b>&"), 0u);
        EXPECT_EQ(mock.calls("Notify"),
                  (std::vector<std::string>{std::string(R"(Notify "HALVO VPN Console" 0 "dialog-information" "HALVO VPN" )") +
                                            c.body + " [] {} 10000"}));
    }
}

TEST(DesktopNotifierTest, WithoutABusNothingIsShown)
{
    EXPECT_EQ(announce("unix:path=/nonexistent/ry-console-no-bus", "x"), 0u);
}
