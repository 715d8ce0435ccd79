// The monitor: the summary line and the light over the edge cases, "Clear
// Log" without an agent, the connection notice once per VPN through the
// notification mock, and the main window shown when no tray owner exists.
#include "client/console/ConsoleMonitor.h"

#include "client/console/ConsoleTexts.h"
#include "support/console/ConsoleRig.h"
#include "support/console/NotificationMock.h"
#include "support/console/StandInAgent.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ry::test::ConsoleRig;

// Tests build their ConsoleRig inside the body, so it lives and dies within the running loop. The
// notification mock stays outside, because its calls are read after the loop has ended.
void monitorInLoop(const std::function<void()>& body)
{
    ry::test::runInLoop(body, std::chrono::seconds(60), RyFiberPool::Config{});
}

// A session the agent restored with its VPN up.
void restoreWithVpnUp(ConsoleSessionState& state)
{
    // Fills the record and refreshes nothing, so the caller has to trigger the header or the
    // monitor. requestedHotspotId is left alone, which is what makes this VPN a restored one and
    // not one the user asked for.
    state.backendConnected = true;
    state.authState = "ready";
    state.activeHotspotId = "hs-1";
    state.tunOpen = true;
    state.wsStateCode = 1;
    state.wsStateText = "CONTROL connected";
}

}  // namespace

TEST(ConsoleMonitorTest, TheSummaryLineAndTheLightFollowTheAgentsState)
{
    // The remote part needs code 1 and a channel text that begins with CONTROL or VPN: " CONTROL
    // up" passes despite its space, "control up" fails on case, and code 0 reads as connecting.
    // The light is 0 without a VPN, 2 when the remote is up but the TUN is down, 1 when both are
    // up, and 3 for the remaining trouble. Without an agent the counters read 0 whatever is passed
    // in.
    const struct {
        bool connected;
        bool open;
        int code;
        const char* channel;
        const char* vpn;
        const char* line;
        int light;
    } cases[] = {
        {true, false, 2, "", "", "No local VPN  |  TUN down  |  RX 10  |  TX 20  |  DROP 0", 0},
        {true, true, 1, " CONTROL up", "hs-1", "VPN hs-1  |  Remote up  |  TUN up  |  RX 10  |  TX 20  |  DROP 0", 1},
        {true, false, 1, "VPN relay", "hs-1", "VPN hs-1  |  Remote up  |  TUN down  |  RX 10  |  TX 20  |  DROP 0", 2},
        {true, true, 1, "control up", "hs-1", "VPN hs-1  |  Remote down  |  TUN up  |  RX 10  |  TX 20  |  DROP 0", 3},
        {true, true, 0, "CONTROL", "hs-1", "VPN hs-1  |  Remote connecting  |  TUN up  |  RX 10  |  TX 20  |  DROP 0", 3},
        {false, true, 1, "CONTROL", "hs-1", "Agent disconnected  |  RX 0  |  TX 0  |  DROP 0", 3},
        {false, false, 2, "", "", "Agent disconnected  |  RX 0  |  TX 0  |  DROP 0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The counters are padded on purpose: " 10" and "20 " must come out as "RX 10" and "TX
        // 20".
        EXPECT_EQ(formatStatusLine(c.connected, c.open, c.code, c.channel, c.vpn, " 10", "20 ", "0").toStdString(),
                  c.line);
        EXPECT_EQ(statusLightState(c.connected, c.open, c.code, c.channel, c.vpn), c.light);
    }
}

TEST(ConsoleMonitorTest, ClearLogWithoutAnAgentClearsTheViewAndTheCountersOnly)
{
    monitorInLoop([] {
        ConsoleRig rig;
        rig.ui().logView->appendPlainText("an old line");
        rig.state().rxCount = 4;
        rig.state().txCount = 5;
        rig.state().dropCount = 6;
        // The rig has no agent connected, so what can change is the console's own view, its
        // counters and the line and button derived from them.
        rig.flows->monitor.clearLogAndCounters();
        EXPECT_EQ(rig.ui().logView->toPlainText(), "");
        EXPECT_EQ(rig.state().rxCount + rig.state().txCount + rig.state().dropCount, 0);
        EXPECT_FALSE(rig.ui().clearLogButton->isEnabled());
        EXPECT_EQ(rig.ui().monitorStatusLabel->getText().toStdString(),
                  "Agent disconnected  |  RX 0  |  TX 0  |  DROP 0");
    });
}

TEST(ConsoleMonitorTest, ARestoredSessionWithItsVpnUpIsAnnouncedOnce)
{
    RY_SKIP_UNLESS_NOTIFICATION_MOCK();
    ry::test::NotificationMock mock("body");
    ASSERT_TRUE(mock.ready());
    monitorInLoop([&] {
        ConsoleRig rig(mock.address());
        // The catalogue is loaded first so that the notice can name the VPN: hs-1 becomes
        // "Connected to Office".
        rig.flows->catalog.applyCatalogReply(R"({"status": "ready", "hotspots": [{"id": "hs-1", "name": "Office"}]})");
        restoreWithVpnUp(rig.state());
        rig.flows->header.refreshHeaderStatus();
        EXPECT_EQ(rig.state().currentPage, kConsolePageMain);
        EXPECT_EQ(rig.state().announcedHotspotId.toStdString(), "hs-1");
        // announcedHotspotId already holds hs-1, so this second refresh must not send another
        // notice.
        rig.flows->header.refreshHeaderStatus();
        // The notice travels to the mock asynchronously, so the loop has to keep running until it
        // arrives.
        ASSERT_TRUE(ry::test::waitInLoop([&] { return !mock.calls("Notify").empty(); }, "the notice"));
    });
    // Comparing with a list of one entry checks the text and the "once" together. The 0 replaces
    // no earlier notice and 10000 is its lifetime in milliseconds.
    EXPECT_EQ(mock.calls("Notify"),
              (std::vector<std::string>{
                  R"(Notify "HALVO VPN Console" 0 "dialog-information" "HALVO VPN" "Connected to Office" [] {} 10000)"}));
}

TEST(ConsoleMonitorTest, WithoutATrayOwnerTheNoticeShowsTheMainWindowElseItHidesThemAll)
{
    monitorInLoop([] {
        for (const bool tray : {false, true}) {
            SCOPED_TRACE(tray ? "tray owner" : "no tray owner");
            ConsoleRig rig;
            std::vector<std::string> windows;
            ConsoleMonitor::Hooks hooks;
            hooks.showMainWindow = [&] { windows.push_back("show main"); };
            hooks.hideAllWindows = [&] { windows.push_back("hide all"); };
            hooks.trayAvailable = [tray] { return tray; };
            // A separate monitor with recording hooks, so the test sees which window action is
            // asked for without real windows.
            ConsoleMonitor monitor(rig.scope, nullptr, hooks);
            restoreWithVpnUp(rig.state());
            EXPECT_TRUE(monitor.shouldAnnounceConnection());
            monitor.announceConnection();
            // The repeated call must add nothing, since hs-1 is already announced; the expected
            // list therefore has a single entry.
            monitor.announceConnection();
            EXPECT_EQ(windows, std::vector<std::string>{tray ? "hide all" : "show main"});
        }
    });
}

TEST(ConsoleMonitorTest, TheSmallSignalsUpdateTheStateAndTheLine)
{
    monitorInLoop([] {
        ConsoleRig rig;
        // Without this the summary line would read "Agent disconnected" with zero counters,
        // whatever the signals below report.
        rig.state().backendConnected = true;
        auto& monitor = rig.flows->monitor;
        // The identifier arrives padded and has to be stored trimmed, as "id-1".
        monitor.onClientConfigState("  id-1 ", true);
        EXPECT_EQ(rig.state().localDeviceId.toStdString(), "id-1");
        monitor.onTunState(true, "ignored");
        monitor.onStats(10, 20, 0);
        EXPECT_TRUE(rig.state().tunOpen);
        // The TUN is up but no VPN is active yet, so the line still begins with "No local VPN".
        EXPECT_EQ(rig.ui().monitorStatusLabel->getText().toStdString(),
                  "No local VPN  |  TUN up  |  RX 10  |  TX 20  |  DROP 0");
        EXPECT_TRUE(rig.ui().clearLogButton->isEnabled());
        rig.state().activeHotspotId = "hs-1";
        monitor.onWsState(1, "CONTROL connected");
        EXPECT_EQ(rig.ui().statusLight->state(), 1);
        // The TUN stays open and hs-1 stays active, so losing the channel turns the light from 1
        // to 3 and not to 0.
        monitor.onWsState(2, "Disconnected");
        EXPECT_EQ(rig.ui().statusLight->state(), 3);
    });
}

TEST(ConsoleMonitorTest, AVpnTheUserAskedForIsNotAnnounced)
{
    monitorInLoop([] {
        ConsoleRig rig;
        restoreWithVpnUp(rig.state());
        // The request matches the active VPN, so the user already expects this connection. The
        // announcement is dropped and hs-1 is not recorded as announced.
        rig.state().requestedHotspotId = "hs-1";
        EXPECT_FALSE(rig.flows->monitor.shouldAnnounceConnection());
        rig.flows->monitor.announceConnection();
        EXPECT_TRUE(rig.state().announcedHotspotId.isEmpty());
        rig.state().requestedHotspotId = "hs-2";  // asked for another: forgotten
        // With hs-2 requested and hs-1 active the two no longer match, so hs-1 is announced like a
        // restored VPN.
        rig.flows->monitor.announceConnection();
        EXPECT_EQ(rig.state().announcedHotspotId.toStdString(), "hs-1");
    });
}
