/*
 * Checks how the control channel opens, authenticates, loses, restarts and gives up its WebSocket.
 * A ChannelTestContext stands in for the agent: it holds the settings, the channel flags and a
 * fake socket, and records effects as text lines. A test sets the socket state by hand, calls a
 * handler as the socket would, then reads the lines added after a mark. Timers do not run by
 * themselves; a test finds one by its delay and fires it. The last test builds a real
 * HalvoVpnAgent instead.
 */
#include "client/agent/ControlChannel.h"

#include "client/agent/ControlChannelState.h"
#include "client/agent/HalvoVpnAgent.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "core/platform/fake/sock/FakeResolver.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/client/agent/support/ChannelTestContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using cplanetest::ChannelTestContext;

namespace {

// Keeps order and repeats, so comparing the result with a list checks the exact sequence of
// published states. The search from position 0 acts as a prefix test; a log line that merely
// mentions wsState further in is left out.
std::vector<std::string> wsStates(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.rfind("wsState ", 0) == 0)
            out.push_back(line);
    return out;
}

// Matches a part of a line, unlike the exact lists used elsewhere, so it suits messages checked by
// their start and text that must not turn up anywhere.
bool anyLineContains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// Walks the checks that connectWs makes before it opens a socket. A refused or skipped request
// must not open one, and a true result does not imply an open: the duplicates and the token
// refresh also return true.
TEST(ControlChannelTest, ConnectPreconditionsTable)
{
    struct Case {
        const char* name;
        // Changes a fresh context whose defaults would connect, as the idle row shows, so a row
        // differs from a working setup just by what its lambda sets.
        std::function<void(ChannelTestContext&)> setUp;
        bool result;
        const char* logLine;  // empty: none expected
        std::vector<std::string> states;
        bool opens;
    };
    // Blank text counts as empty. With both host and hotspot blank the channel waits and publishes
    // state 2; with a blank host but the default hotspot it logs an error and publishes no state.
    // A host without a scheme, such as coord.test, counts as insecure.
    const Case cases[] = {
        {"no server", [](ChannelTestContext& c) { c.agentSettings.wsHost = ""; c.agentSettings.wsHotspot = " "; },
         false, "No hotspot selected - waiting for local VPN activation", {"wsState 2 No VPN selected"}, false},
        {"empty URL", [](ChannelTestContext& c) { c.agentSettings.wsHost = " "; }, false,
         "ERROR: Server host is empty", {}, false},
        {"insecure with the default rule", [](ChannelTestContext& c) { c.agentSettings.wsHost = "coord.test"; },
         false,
         "ERROR: Refusing insecure VPN transport. Enable WSS/TLS or disable vpn/require_secure_transport for "
         "development only.",
         {"wsState 3 Secure transport required"}, false},
        {"no token, a refresh under way",
         [](ChannelTestContext& c) {
             // A blank token is treated like a missing one. As the refresh is accepted, connectWs
             // returns true without opening, and the state stays at "Refreshing device token"
             // instead of an error.
             c.token = " ";
             c.refreshAnswer = true;
         },
         true, "", {"wsState 1 Refreshing device token"}, false},
        {"no token and no refresh", [](ChannelTestContext& c) { c.token = ""; }, false,
         "ERROR: No device-scoped VPN token is available for the selected VPN", {"wsState 3 Missing device token"},
         false},
        {"a duplicate while queued", [](ChannelTestContext& c) { c.channel.connectQueued = true; }, true,
         "WebSocket connection already queued - skipping duplicate connect request", {}, false},
        {"connecting", [](ChannelTestContext& c) { c.socket.currentState = 2; }, true,
         "WebSocket connection already in progress - skipping duplicate connect request", {}, false},
        {"connected and authenticated",
         [](ChannelTestContext& c) {
             // State 3 alone does not make a request a duplicate. Authentication is needed too,
             // which is why the row after this one, with the flag left unset, opens again.
             c.socket.currentState = 3;
             c.channel.controlAuthenticated = true;
         },
         true, "WebSocket already connected - skipping duplicate connect request", {}, false},
        {"connected, not authenticated, connects again", [](ChannelTestContext& c) { c.socket.currentState = 3; },
         true, "Connecting to wss://coord.test:9800/ws/hs-1 ...", {"wsState 0 Connecting..."}, true},
        {"idle", [](ChannelTestContext&) {}, true, "Connecting to wss://coord.test:9800/ws/hs-1 ...",
         {"wsState 0 Connecting..."}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelTestContext context;
        c.setUp(context);
        // Must be read after setUp and before connectWs, since the call itself changes the mark
        // that the last check compares with.
        const bool wasQueued = context.channel.connectQueued.load();
        EXPECT_EQ(context.controlChannel().connectWs(), c.result);
        if (*c.logLine != '\0') {
            EXPECT_TRUE(context.hasSince(0, std::string("log ") + c.logLine));
        }
        // Compares the whole list, so an extra state fails the row as much as a missing one.
        EXPECT_EQ(wsStates(context.lines), c.states);
        EXPECT_EQ(anyLineContains(context.lines, "socket open "), c.opens);
        // Only a connect in progress, or the run it stood back for, keeps
        // the mark.
        EXPECT_EQ(context.channel.connectQueued.load(), c.opens || wasQueued);
        // The device token must not reach the recorded lines on any of these paths, whether the
        // connect is refused, skipped or carried out.
        EXPECT_FALSE(anyLineContains(context.lines, ChannelTestContext::kToken));
    }
}

TEST(ControlChannelTest, AConnectHandsTheOptionsOverAndAsksForTheToken)
{
    ChannelTestContext context;
    // The blanks around the path show that it is trimmed before it reaches the socket.
    context.agentSettings.wsCaFile = "  /etc/coord-ca.pem ";
    // Set beforehand to show that a new connect clears it. If it stayed set, a later loss would be
    // taken for a manual disconnect and its reconnection suppressed.
    context.channel.manualDisconnect = true;
    ASSERT_TRUE(context.controlChannel().connectWs());
    EXPECT_TRUE(context.hasSince(0, "socket caFile /etc/coord-ca.pem"));
    EXPECT_TRUE(context.hasSince(0, "socket compression 0"));
    EXPECT_TRUE(context.hasSince(0, std::string("socket open ") + ChannelTestContext::kUrl));
    EXPECT_FALSE(context.channel.manualDisconnect);
    EXPECT_TRUE(context.channel.pendingTunActivation);

    ChannelTestContext refused;
    refused.token = "";
    refused.refreshAnswer = true;
    // The result is not checked here because the table above covers it; what matters is that the
    // refresh is asked for with its reason.
    refused.controlChannel().connectWs();
    EXPECT_TRUE(refused.hasSince(0, "refreshDeviceToken VPN connection requires a device-scoped token"));
}

TEST(ControlChannelTest, AnOpenThatFailsAtOnceReleasesTheQueue)
{
    ChannelTestContext context;
    // Makes the fake socket already closed when open returns. The request still counts as
    // accepted, but the queue mark has to go, or the next connectWs would be skipped as a
    // duplicate.
    context.socket.stateAfterOpen = 0;
    EXPECT_TRUE(context.controlChannel().connectWs());
    EXPECT_FALSE(context.channel.connectQueued.load());
}

TEST(ControlChannelTest, ConnectedHandlerAuthenticatesAndStartsThePings)
{
    ChannelTestContext context;
    context.controlChannel().connectWs();
    // The fake stays at connecting until told otherwise, so the state is moved to connected before
    // the handler runs, as it would be with a live socket.
    context.socket.currentState = 3;
    const std::size_t from = context.mark();
    context.controlChannel().onWebSocketConnected();
    // The full list fixes the order: the client identity exists and old mesh state is cleared
    // before the authentication goes out, and the pings start last. The mark was taken after
    // connectWs, so the lines of the open itself are not part of it.
    EXPECT_EQ(context.since(from),
              (std::vector<std::string>{std::string("log WebSocket connected to ") + ChannelTestContext::kUrl,
                                        "ensureClientId", "resetMeshRelay", "pruneMeshEndpoints 1", "sendAuthentication",
                                        "log Authenticating with device-scoped VPN credentials and client identity...",
                                        "wsState 1 Authenticating...", "startPingTimer"}));
    EXPECT_FALSE(context.channel.connectQueued.load());
}

TEST(ControlChannelTest, AnInsecureConnectionIsClosedWhenConnected)
{
    ChannelTestContext context;
    context.agentSettings.vpnRequireSecureTransport = false;
    context.agentSettings.wsHost = "ws://coord.test:9800";
    context.controlChannel().connectWs();
    context.socket.currentState = 3;
    context.agentSettings.vpnRequireSecureTransport = true;
    const std::size_t from = context.mark();
    context.controlChannel().onWebSocketConnected();
    EXPECT_TRUE(context.hasSince(from, "log ERROR: Connected transport is not secure, closing session"));
    EXPECT_TRUE(context.hasSince(from, "socket close 1008 Secure transport required"));
    EXPECT_EQ(wsStates(context.since(from)), (std::vector<std::string>{"wsState 3 Secure transport required"}));
    // The check has to come before the authentication, so that no credentials go out over the
    // plain connection.
    EXPECT_FALSE(context.hasSince(from, "sendAuthentication"));
}

TEST(ControlChannelTest, AnErrorThenADisconnectArmOneReconnection)
{
    ChannelTestContext context;
    context.openConnection();
    // A protocol fault leaves the connection closing; "disconnected" follows.
    context.socket.currentState = 6;
    const std::size_t from = context.mark();
    context.controlChannel().onWebSocketError(-103);
    // The error armed a zero-delay timer because the socket was still closing. It fires here while
    // the state is still 6, before the disconnected event arrives.
    context.fire(static_cast<std::size_t>(context.lastTimer(0)));
    context.socket.currentState = 0;
    context.controlChannel().onWebSocketDisconnected();
    // The error, its deferred turn and the disconnected event all concern one loss. The counts run
    // over all three, so a second reconnection or a second stop of the pings would show as 2.
    EXPECT_EQ(context.countSince(from, "timer 1000"), 1u);
    EXPECT_EQ(context.countSince(from, "log Auto-reconnect in 1s..."), 1u);
    EXPECT_EQ(context.countSince(from, "stopPingTimer"), 1u);

    const int timer = context.lastTimer(1000);
    // lastTimer gives -1 when no timer has that delay. The assertion stops the test before the
    // cast below would turn -1 into a huge index.
    ASSERT_GE(timer, 0);
    const std::size_t beforeFire = context.mark();
    context.fire(static_cast<std::size_t>(timer));
    EXPECT_TRUE(context.hasSince(beforeFire, std::string("log Reconnecting to ") + ChannelTestContext::kUrl));
    EXPECT_TRUE(context.hasSince(beforeFire, std::string("socket open ") + ChannelTestContext::kUrl));
}

TEST(ControlChannelTest, ALateErrorAfterDisconnectWsDoesNotReconnect)
{
    ChannelTestContext context;
    context.openConnection();
    // Closes with code 1000 and leaves the socket closing, so an error can still arrive after the
    // user asked to disconnect.
    ASSERT_TRUE(context.controlChannel().disconnectWs());
    EXPECT_TRUE(context.hasSince(0, "socket close 1000 "));
    const std::size_t from = context.mark();
    context.controlChannel().onWebSocketError(-106);
    // Still closing: the error settles on the next turn.
    const int settle = context.lastTimer(0);
    ASSERT_GE(settle, 0);
    context.fire(static_cast<std::size_t>(settle));
    // The manual disconnect wins over the late error: the suppression is logged and no
    // reconnection timer is armed, so the channel stays down until something connects it again.
    EXPECT_TRUE(context.hasSince(from, "log Auto-reconnect suppressed by local manual disconnect"));
    EXPECT_EQ(context.countSince(from, "timer 1000"), 0u);
}

TEST(ControlChannelTest, AStaleReconnectionTimerDoesNothing)
{
    ChannelTestContext context;
    context.controlChannel().connectWs();
    // The socket is already closed when the error arrives, so the handler deals with it at once
    // and arms the one-second timer directly, without a zero-delay turn.
    context.socket.currentState = 0;
    context.controlChannel().onWebSocketError(10061);
    const int stale = context.lastTimer(1000);
    ASSERT_GE(stale, 0);
    // A newer attempt moves the generation on.
    context.controlChannel().connectWs();
    // Closes the socket and clears the queue mark so that neither duplicate check can account for
    // the silence. What remains is the generation: the timer belongs to the first attempt and must
    // not act for the second.
    context.socket.currentState = 0;
    context.channel.connectQueued = false;
    const std::size_t from = context.mark();
    context.fire(static_cast<std::size_t>(stale));
    EXPECT_TRUE(context.since(from).empty());
}

TEST(ControlChannelTest, ReconnectionDelayTable)
{
    struct Case {
        const char* hotspot;
        int delaySeconds;
        const char* timer;
        const char* line;
    };
    // With a hotspot selected the delay is one second, whatever the setting says: hs-1 with 30
    // still gives 1000 ms. Without one the setting counts in seconds with a floor of one, so 0 and
    // -4 give 1000 ms and 30 gives 30000 ms.
    const Case cases[] = {
        {"hs-1", 30, "timer 1000", "log Auto-reconnect in 1s..."},
        {"", 0, "timer 1000", "log Auto-reconnect in 1s..."},
        {"", -4, "timer 1000", "log Auto-reconnect in 1s..."},
        {"", 30, "timer 30000", "log Auto-reconnect in 30s..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hotspot) + " " + std::to_string(c.delaySeconds));
        ChannelTestContext context;
        context.agentSettings.wsHotspot = c.hotspot;
        context.agentSettings.wsReconnectDelayS = c.delaySeconds;
        // scheduleReconnect does nothing while wsUrl is empty, so the URL has to be derived first.
        context.controlChannel().buildControlUrl();
        context.controlChannel().scheduleReconnect();
        EXPECT_TRUE(context.hasSince(0, c.timer));
        EXPECT_TRUE(context.hasSince(0, c.line));
    }
}

TEST(ControlChannelTest, ReconnectionIsNotAllowedWhenSuppressedOrOff)
{
    // Any one of these is enough to hold the reconnection back: the setting turned off,
    // suppression, a token refresh under way, or no URL to go to.
    const std::function<void(ChannelTestContext&)> blocks[] = {
        [](ChannelTestContext& c) { c.agentSettings.wsAutoReconnect = false; },
        [](ChannelTestContext& c) { c.channel.reconnectSuppressed = true; },
        [](ChannelTestContext& c) { c.channel.deviceTokenRefreshInFlight = true; },
        [](ChannelTestContext& c) { c.agentSettings.wsUrl = ""; },
    };
    for (const auto& block : blocks) {
        ChannelTestContext context;
        context.controlChannel().buildControlUrl();
        // Applied after the URL was built, since buildControlUrl would otherwise fill in the URL
        // that the last block empties.
        block(context);
        context.controlChannel().scheduleReconnect();
        // The default hotspot makes the delay 1000 ms, so -1 here means that no reconnection was
        // armed. The check below adds that the refusal is silent.
        EXPECT_EQ(context.lastTimer(1000), -1);
        EXPECT_TRUE(context.linesStarting("log ").empty());
    }
}

// An open connection that ends by error reports no "disconnected": the lost
// routine runs from the error handler, once.
TEST(ControlChannelTest, AnErrorOnAnOpenConnectionRunsTheLostRoutineOnce)
{
    auto events = std::make_shared<agenttest::EventLog>();
    // Declared before the context, which keeps a pointer to it, so that it is destroyed after the
    // context.
    agenttest::FakeConfigurator configurator(events);
    ChannelTestContext context;
    context.fakeConfigurator = &configurator;
    context.openConnection();
    context.socket.currentState = 0;
    const std::size_t from = context.mark();
    context.controlChannel().onWebSocketError(-7);
    // The lost routine runs inside the error handling: pings stop, mesh state and tunnel go, and
    // "Disconnected" is published. The error state follows, so that the last state shown names the
    // cause, and then the offline fallback and the reconnection are armed.
    EXPECT_EQ(context.since(from),
              (std::vector<std::string>{"log WebSocket error: -7", "stopPingTimer", "resetMeshRelay",
                                        "pruneMeshEndpoints 1", "runAsync remove-full-tunnel",
                                        "log WebSocket disconnected (code=1005)", "wsState 2 Disconnected",
                                        "wsState 3 Error -7", "armOfflineFallback", "log Auto-reconnect in 1s...",
                                        "timer 1000"}));
    EXPECT_FALSE(context.channel.controlAuthenticated);
    EXPECT_EQ(events->count("removeFullTunnel"), 1u);

    // A repeated error finds the connection already torn down. It must neither remove the tunnel
    // again nor arm a second timer, which would lead to two competing attempts.
    const std::size_t second = context.mark();
    context.controlChannel().onWebSocketError(-7);
    EXPECT_EQ(context.countSince(second, "stopPingTimer"), 0u);
    EXPECT_EQ(context.countSince(second, "runAsync remove-full-tunnel"), 0u);
    EXPECT_EQ(context.countSince(second, "timer 1000"), 0u);
    EXPECT_EQ(events->count("removeFullTunnel"), 1u);

    // A "disconnected" after the routine ran changes nothing either.
    const std::size_t third = context.mark();
    context.controlChannel().onWebSocketDisconnected();
    EXPECT_TRUE(context.since(third).empty());
}

// The socket reports a transport error first and drops the connection after
// the handler returned.
TEST(ControlChannelTest, AnErrorReportedBeforeTheDropSettlesOnTheNextTurn)
{
    ChannelTestContext context;
    context.openConnection();
    const std::size_t from = context.mark();
    context.controlChannel().onWebSocketError(10054);
    // While the socket still reports connected, the handler just logs and puts the rest off by a
    // zero-delay timer. Running the lost routine now would act on a connection that has not
    // dropped yet.
    EXPECT_EQ(context.since(from), (std::vector<std::string>{"log WebSocket error: 10054 connection reset", "timer 0"}));
    context.socket.currentState = 0;
    context.fire(static_cast<std::size_t>(context.lastTimer(0)));
    EXPECT_TRUE(context.hasSince(from, "stopPingTimer"));
    // Once the drop is visible, the deferred turn does what the direct path does: it tears down,
    // publishes "Disconnected" and then the error, and arms the reconnection.
    EXPECT_TRUE(context.hasSince(from, "wsState 2 Disconnected"));
    EXPECT_TRUE(context.hasSince(from, "wsState 3 Error 10054 connection reset"));
    EXPECT_TRUE(context.hasSince(from, "timer 1000"));
    EXPECT_FALSE(context.channel.controlAuthenticated);
}

TEST(ControlChannelTest, AnErrorBeforeTheOpenKeepsThePlainHandler)
{
    ChannelTestContext context;
    context.controlChannel().connectWs();
    context.socket.currentState = 0;
    context.socket.error = "  connection refused ";
    const std::size_t from = context.mark();
    context.controlChannel().onWebSocketError(10061);
    // No connection was up, so nothing is torn down: no ping stop, no relay reset and no
    // "Disconnected" state. The socket's own error text is trimmed and logged on a separate detail
    // line.
    EXPECT_EQ(context.since(from),
              (std::vector<std::string>{"log WebSocket error: 10061 connection refused", "log WebSocket detail: connection refused",
                                        "wsState 3 Error 10061 connection refused", "armOfflineFallback", "log Auto-reconnect in 1s...",
                                        "timer 1000"}));
    // A failed attempt must give up the queue mark, or the reconnection armed above would be
    // skipped as a duplicate when its timer fires.
    EXPECT_FALSE(context.channel.connectQueued.load());
}

// The offline grace counts from the loss of the service: the reconnect
// attempts that follow (refused at once, or opening and dropped before the
// authentication) arm it again, which keeps a running countdown, and never
// stop it.
TEST(ControlChannelTest, ReconnectAttemptsNeverStopTheOfflineGrace)
{
    ChannelTestContext context;
    context.openConnection();
    context.socket.currentState = 0;
    context.socket.recordedCloseCode = 1006;
    const std::size_t from = context.mark();
    context.controlChannel().onWebSocketDisconnected();
    ASSERT_TRUE(context.hasSince(from, "armOfflineFallback"));
    // Each round takes the newest one-second timer, which the previous loss or refusal armed.
    // Rounds 0 and 1 are refused at once; round 2 opens and drops before it is authenticated.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const int reconnect = context.lastTimer(1000);
        ASSERT_GE(reconnect, 0) << "no reconnection was scheduled";
        context.fire(static_cast<std::size_t>(reconnect));
        ASSERT_TRUE(context.hasSince(from, std::string("socket open ") + ChannelTestContext::kUrl));
        if (attempt == 2) {
            // This one opens, and the service is lost again before it answers.
            context.socket.currentState = 3;
            context.controlChannel().onWebSocketConnected();
            context.socket.currentState = 0;
            context.controlChannel().onWebSocketDisconnected();
        } else {
            context.socket.currentState = 0;
            context.controlChannel().onWebSocketError(10061);
        }
    }
    EXPECT_EQ(context.countSince(from, "cancelOfflineFallback"), 0u);
    // One arming for the first loss and one for each of the three failed attempts make four. With
    // no cancel among them, the countdown begun at the first loss is left running.
    EXPECT_EQ(context.countSince(from, "armOfflineFallback"), 4u);

    // A manual disconnect ends the countdown.
    const std::size_t manual = context.mark();
    context.controlChannel().disconnectWs();
    EXPECT_TRUE(context.hasSince(manual, "cancelOfflineFallback"));
}

TEST(ControlChannelTest, TheDisconnectedHandlerRestartsOrReconnects)
{
    ChannelTestContext context;
    context.openConnection();
    // On an open connection a restart takes two steps: it closes with code 1000 and marks the
    // restart as pending, and the new socket opens when the disconnected handler finds the mark.
    context.controlChannel().restartControlChannel(true);
    EXPECT_TRUE(context.channel.controlRestartPending);
    EXPECT_TRUE(context.channel.pendingTunActivation);
    EXPECT_TRUE(context.hasSince(0, "socket close 1000 "));
    context.socket.currentState = 0;
    context.socket.recordedCloseCode = 1000;
    const std::size_t from = context.mark();
    context.controlChannel().onWebSocketDisconnected();
    EXPECT_TRUE(context.hasSince(from, "log WebSocket disconnected (code=1000)"));
    EXPECT_TRUE(context.hasSince(from, std::string("log Reconnecting control channel to ") + ChannelTestContext::kUrl));
    EXPECT_TRUE(context.hasSince(from, std::string("socket open ") + ChannelTestContext::kUrl));
    // A wanted restart is not a loss of the service, so the offline countdown is not started, and
    // the new socket opens in the handler itself without a reconnection delay.
    EXPECT_FALSE(context.hasSince(from, "armOfflineFallback"));
    EXPECT_FALSE(context.channel.controlRestartPending);
}

// A close before the open is an abort that reports nothing: the restart must
// not wait for a "disconnected" that never comes.
TEST(ControlChannelTest, ARestartWhileConnectingReconnectsAtOnce)
{
    ChannelTestContext context;
    context.controlChannel().connectWs();
    // Guards the premise of the test: the attempt must still be connecting, otherwise the restart
    // would take the path for an open connection.
    ASSERT_EQ(context.socket.currentState, 2);
    const std::size_t from = context.mark();
    context.controlChannel().restartControlChannel(false);
    EXPECT_EQ(context.countSince(from, std::string("socket open ") + ChannelTestContext::kUrl), 1u);
    EXPECT_TRUE(context.hasSince(from, std::string("log Reconnecting control channel to ") + ChannelTestContext::kUrl));
    EXPECT_FALSE(context.channel.controlRestartPending);
    // The mark now belongs to the new attempt. The abort of the old one must not leave it cleared,
    // or a further connectWs could start a second attempt beside it.
    EXPECT_TRUE(context.channel.connectQueued.load());
}

TEST(ControlChannelTest, DisconnectWsWhileConnectingPublishesDisconnected)
{
    ChannelTestContext context;
    context.controlChannel().connectWs();
    const std::size_t from = context.mark();
    EXPECT_TRUE(context.controlChannel().disconnectWs());
    // Aborting an unfinished attempt brings no disconnected event, so disconnectWs has to publish
    // the state itself, and exactly once. Otherwise the last state shown would stay at
    // "Connecting...".
    EXPECT_EQ(wsStates(context.since(from)), (std::vector<std::string>{"wsState 2 Disconnected"}));
    EXPECT_TRUE(context.hasSince(from, "log Disconnecting WebSocket..."));
    EXPECT_TRUE(context.hasSince(from, "resetMeshRelay"));
    EXPECT_TRUE(context.channel.manualDisconnect);
}

TEST(ControlChannelTest, TheWatchdogAbortsAStalledAttemptAndIsInertOnceConnected)
{
    ChannelTestContext stalled;
    stalled.controlChannel().connectWs();
    // connectWs arms this timer along with the open. It is looked up by the channel's own
    // constant, so the test follows a change of the delay, though the text expected below still
    // says 15s.
    const int watchdog = stalled.lastTimer(ControlChannel::kConnectWatchdogMs);
    ASSERT_GE(watchdog, 0);
    const std::size_t from = stalled.mark();
    stalled.fire(static_cast<std::size_t>(watchdog));
    EXPECT_TRUE(stalled.hasSince(from, "log WARNING: WebSocket connection attempt timed out after 15s"));
    EXPECT_TRUE(stalled.hasSince(from, "socket abort"));
    // The abort reports nothing by itself, so the watchdog publishes a timeout error, arms the
    // reconnection and releases the queue mark.
    EXPECT_TRUE(stalled.hasSince(from, "wsState 3 Error 10060 timed out"));
    EXPECT_TRUE(stalled.hasSince(from, "timer 1000"));
    EXPECT_FALSE(stalled.channel.connectQueued.load());

    ChannelTestContext connected;
    connected.openConnection();
    // The timer armed at the connect is still there once the connection is up. Firing it must
    // leave no line at all, or a healthy connection would be aborted.
    const int inert = connected.lastTimer(ControlChannel::kConnectWatchdogMs);
    ASSERT_GE(inert, 0);
    const std::size_t after = connected.mark();
    connected.fire(static_cast<std::size_t>(inert));
    EXPECT_TRUE(connected.since(after).empty());
}

TEST(ControlChannelTest, MissedPongsGiveTheConnectionUp)
{
    struct Case {
        std::int64_t ageMs;
        int intervalS;
        bool givesUp;
    };
    // The rows lie on either side of two ping intervals. At 30 s the limit is 60000 ms, so 61000
    // gives up and 59000 does not; at 1 s it is 2000 ms, so 2500 gives up and 1900 does not. An
    // age of -1 means that no ping is waiting for an answer.
    const Case cases[] = {{61000, 30, true}, {59000, 30, false}, {2500, 1, true}, {1900, 1, false}, {-1, 30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ageMs);
        ChannelTestContext context;
        context.agentSettings.wsPingIntervalS = c.intervalS;
        context.openConnection();
        context.socket.pingAgeMs = c.ageMs;
        const std::size_t from = context.mark();
        context.messages().onPingTimer();
        if (c.givesUp) {
            // The age is cut to whole seconds: 61000 ms is logged as 61s and 2500 ms as 2s.
            EXPECT_TRUE(context.hasSince(from, "log WARNING: Control channel missed its pongs for "
                                                   + std::to_string(c.ageMs / 1000) + "s, reconnecting"));
            EXPECT_TRUE(context.hasSince(from, "socket abort"));
            EXPECT_TRUE(context.hasSince(from, "stopPingTimer"));
            EXPECT_TRUE(context.hasSince(from, "wsState 2 Disconnected"));
            EXPECT_TRUE(context.hasSince(from, "timer 1000"));
            // The age is checked before the next ping goes out, so a connection that is given up
            // gets no further ping.
            EXPECT_FALSE(context.hasSince(from, "socket ping"));
            EXPECT_FALSE(context.channel.controlAuthenticated);
        } else {
            EXPECT_TRUE(context.hasSince(from, "socket ping"));
            EXPECT_FALSE(context.hasSince(from, "socket abort"));
        }
    }
}

// A ping that is still unanswered once its wait is over gives the
// connection up at once, not two intervals later, and the offline grace
// counts the silence as spent; an answered ping, a pong that is merely late
// under the wait, or a connection that changed meanwhile leave it alone.
TEST(ControlChannelTest, APongWaitThatRunsOutGivesTheConnectionUp)
{
    struct Case {
        const char* name;
        int intervalS;
        std::int64_t ageAtDeadlineMs;
        bool reconnected;  // the channel was restarted before the deadline
        bool givesUp;
        int waitMs;
    };
    // The wait is kPongWaitMs but no longer than two intervals, hence 2000 ms for an interval of 1
    // s. A pending age of 400 ms belongs to a later ping, so the earlier one was answered and the
    // connection stays.
    const Case cases[] = {
        {"silent", 30, 10000, false, true, ControlChannel::kPongWaitMs},
        {"answered", 30, -1, false, false, ControlChannel::kPongWaitMs},
        {"a newer ping is pending", 30, 400, false, false, ControlChannel::kPongWaitMs},
        {"short interval: two intervals", 1, 2000, false, true, 2000},
        {"another connection by then", 30, 10000, true, false, ControlChannel::kPongWaitMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelTestContext context;
        context.agentSettings.wsPingIntervalS = c.intervalS;
        context.openConnection();
        // No ping is outstanding yet, so the ping timer sends one and arms the wait instead of
        // giving the connection up.
        context.socket.pingAgeMs = -1;
        context.messages().onPingTimer();
        const int deadline = context.lastTimer(c.waitMs);
        ASSERT_GE(deadline, 0) << "the ping armed no pong wait";
        // Moves the generation on, as a new attempt would. The deadline then belongs to an older
        // connection and must do nothing, even though the age of 10000 ms would otherwise end it.
        if (c.reconnected)
            ++context.channel.controlGeneration;
        context.socket.pingAgeMs = c.ageAtDeadlineMs;
        const std::size_t from = context.mark();
        context.fire(static_cast<std::size_t>(deadline));
        EXPECT_EQ(context.hasSince(from, "socket abort"), c.givesUp);
        EXPECT_EQ(context.hasSince(from, "wsState 2 Disconnected"), c.givesUp);
        // The age is handed to the offline fallback so that the silence counts toward the grace:
        // the silent row expects "armOfflineFallback 10000".
        EXPECT_EQ(context.hasSince(from, "armOfflineFallback " + std::to_string(c.ageAtDeadlineMs)), c.givesUp);
    }
}

TEST(ControlChannelTest, ControlServerHostTable)
{
    ry::plat::sock::ScopedFakeResolver resolver;
    resolver.script("coord.test", {"::1", "192.0.2.7", "192.0.2.8"});
    resolver.fail("bad.test", 11001);
    struct Case {
        const char* name;
        const char* host;
        const char* peer;  // null: not connected
        const char* expected;
    };
    const Case cases[] = {
        {"loopback literal", "wss://127.0.0.1:9800", nullptr, ""},
        {"localhost", "wss://localhost:9800", nullptr, ""},
        {"IPv4 literal with port and path", "wss://10.1.2.3:9800/x", nullptr, "10.1.2.3"},
        {"a name: the first IPv4 answer", "wss://coord.test:9800", nullptr, "192.0.2.7"},
        {"the live IPv4 peer wins", "wss://coord.test:9800", "::ffff:198.51.100.4", "198.51.100.4"},
        {"an IPv6 peer counts as none", "wss://coord.test:9800", "2001:db8::1", "192.0.2.7"},
        {"a failing name", "wss://bad.test:9800", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelTestContext context;
        context.agentSettings.wsHost = c.host;
        context.agentSettings.wsHotspot = "";
        if (c.peer != nullptr) {
            context.socket.peer = c.peer;
            context.openConnection();
        } else {
            // Without a connection the host comes from the derived URL alone, so the URL has to be
            // built before the query.
            context.controlChannel().buildControlUrl();
        }
        EXPECT_EQ(context.controlChannel().controlServerHost().toStdString(), c.expected);
    }
}

TEST(ControlChannelTest, ControlServerHostIsSafeBesideTheAgentsThread)
{
    ry::plat::sock::ScopedFakeResolver resolver;
    resolver.script("coord.test", {"192.0.2.7"});
    ChannelTestContext context;
    context.agentSettings.wsHotspot = "";
    // Built before the worker starts, because a query without a URL could return an empty host,
    // which the worker would count as wrong.
    context.controlChannel().buildControlUrl();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread worker([&] {
        while (!stop.load()) {
            const std::string host = context.controlChannel().controlServerHost().toStdString();
            // Either host is right, since the URL may change between two reads. Anything else,
            // such as an empty text or a mix of both addresses, would mean that the worker saw a
            // half-written URL.
            if (host != "192.0.2.7" && host != "10.9.8.7")
                ++wrong;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        context.agentSettings.wsHost = (i % 2) ? "wss://coord.test:9800/a-rather-long-path-segment"
                                               : "wss://10.9.8.7:9800/another-long-path-segment";
        context.controlChannel().buildControlUrl();
    }
    stop = true;
    // The worker uses the context and both atomics by reference, so it has to end before the count
    // is read and these locals go away.
    worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ControlChannelTest, HostNameOfTheControlUrl)
{
    ChannelTestContext context;
    context.controlChannel().buildControlUrl();
    EXPECT_EQ(context.controlChannel().controlServerHostName().toStdString(), "coord.test");
}

// The agent's own planes: the address keys' reaction derives the URL the
// worker's host query reads, and the remote methods reach the channel.
TEST(ControlChannelTest, TheAgentWiresTheChannelIn)
{
    agenttest::ScopedWorkFolder folder;
    ry::test::runInLoop([&] {
        // Declared before the agent, because the log tap writes to it by reference for as long as
        // the agent lives.
        std::vector<std::string> lines;
        HalvoVpnAgent::Parts parts;
        parts.withoutConfigurator = true;
        parts.logTap = [&lines](const RyString& line) { lines.push_back(line.toStdString()); };
        HalvoVpnAgent agent(RyString(ry::test::uniqueIpcName("chan")), "ns", "Agent", nullptr, std::move(parts));
        EXPECT_FALSE(agent.connectWs());
        EXPECT_TRUE(anyLineContains(lines, "No hotspot selected - waiting for local VPN activation"));

        agent.setRemoteConfig("ws/host", "wss://10.1.2.3:9800/ws");
        agent.setRemoteConfig("ws/hotspot", "hs-1");
        // Setting the keys is enough to derive the URL, with the hotspot appended to the path; no
        // successful connect is needed first.
        EXPECT_EQ(agent.settings().wsUrl.toStdString(), "wss://10.1.2.3:9800/ws/hs-1");
        std::string host;
        // The query runs off the loop's thread, as a worker's would. The address is a literal, so
        // no name lookup is involved, and the join comes before host is read.
        std::thread worker([&] { host = agent.controlContext().controlServerHost().toStdString(); });
        worker.join();
        EXPECT_EQ(host, "10.1.2.3");
        EXPECT_EQ(agent.controlContext().controlServerHostName().toStdString(), "10.1.2.3");

        // A host without a wss scheme replaces the earlier address, so the refusal also shows that
        // the agent connects with the new value and keeps the secure transport rule on by default.
        agent.setRemoteConfig("ws/host", "coord.test");
        EXPECT_FALSE(agent.connectWs());
        EXPECT_TRUE(anyLineContains(lines, "ERROR: Refusing insecure VPN transport."));
    });
}
