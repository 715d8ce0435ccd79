/*
 * Checks how one device assignment from the workspace changes the settings, the held token and the
 * control channel. The table test sets up an earlier state for each row, applies an assignment
 * through the context's planes and compares what was recorded with the row. Two helpers serve it:
 * one filters the recorded lines, the other builds the expected list for a changed target. URL
 * normalisation is tested first because the rows compare hosts in that form. Expected calls are
 * compared in order, so moving a step in the assignment fails a row even when the end state is the
 * same.
 */
#include "client/agent/CredentialStore.h"
#include "client/agent/DeviceAssignment.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"
#include "tests/client/agent/support/ScopedHome.h"
#include "tests/client/agent/support/VpnTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cplanetest;

TEST(DeviceAssignmentTest, NormalizeControlUrl)
{
    // Outer blanks and both trailing slashes go and HTTPS becomes wss, while the host keeps its
    // capital letter.
    EXPECT_EQ(normalizeControlUrl("  HTTPS://Host/x// "), RyString("wss://Host/x"));
    EXPECT_EQ(normalizeControlUrl("http://h:80/"), RyString("ws://h:80"));
    EXPECT_EQ(normalizeControlUrl("WSS://Host/x"), RyString("WSS://Host/x"));
    EXPECT_EQ(normalizeControlUrl("ftp://h/"), RyString("ftp://h"));
    // A lone slash between blanks leaves nothing, so the result is empty rather than a URL without
    // a host.
    EXPECT_EQ(normalizeControlUrl(" / "), RyString());
    EXPECT_EQ(usableControlUrl("ftp://h/"), RyString());
    EXPECT_EQ(usableControlUrl("file:///x"), RyString());
    EXPECT_EQ(usableControlUrl("Https://h/ws/"), RyString("wss://h/ws"));
    EXPECT_EQ(usableControlUrl("WsS://h"), RyString("WsS://h"));
    // A host and port without a scheme is accepted as it stands; the "h" before the colon isn't
    // taken for an unknown scheme.
    EXPECT_EQ(usableControlUrl("h:9800"), RyString("h:9800"));
}

// One case: the state before, the assignment handed in, and what must hold afterwards. The rows
// fill it by position, so a new field or a changed order has to be carried through all of them.
struct Row {
    const char* name;
    // Before.
    const char* host;
    const char* hotspot;
    bool connectWs;
    const char* heldToken;
    const char* masked;
    const char* issuedAt;
    // The row names pair 0 with a channel that is down or idle, 2 with connecting and 3 with
    // connected.
    int wsState;
    bool authenticated;
    bool tunOpen;
    // Starts as true in some rows with the adapter open: an authenticated channel clears it, while
    // one not yet authenticated must keep it.
    bool pendingBefore;
    // The assignment.
    const char* h;
    const char* url;
    // Empty when the assignment brings no token; whether the held one is kept then depends on the
    // target and the issue time.
    const char* token;
    const char* m;
    const char* i;
    bool wanted;
    // After.
    std::vector<std::string> calls;
    bool pendingAfter;
    const char* tokenAfter;
};

// The lines the assignment itself makes, payloads named only.
std::vector<std::string> assignmentCalls(const RecordingControlPlaneContext& context)
{
    // A line is kept when it starts with one of these. "publishVpn" has no blank after it on
    // purpose of matching both the catalogue and the endpoints line. A call recorded under any
    // other name is dropped and can't fail a row.
    static const char* const kept[] = {"saved ",          "log Remote",       "restartControlChannel",
                                       "createTun",       "sendStateReport",  "buildControlUrl",
                                       "refreshDeviceToken", "persistDeviceToken", "clearDeviceToken",
                                       "disconnectHotspot", "publishVpn",     "authState "};
    std::vector<std::string> out;
    for (const std::string& line : context.lines) {
        // The store's own emptying of the deprecated key.
        if (line == "saved ws/device_token=\"\"")
            continue;
        for (const char* prefix : kept) {
            // Searching backwards from position 0 can match only there, which makes this a
            // starts-with test.
            if (line.rfind(prefix, 0) == 0) {
                // Only the authState line is cut to its name. The others stay whole, so that
                // "restartControlChannel 1" and "restartControlChannel 0" remain different
                // results.
                out.push_back(line.rfind("authState ", 0) == 0 ? "authState" : line);
                // Stops at the first matching prefix, so a recorded line is added once at most.
                break;
            }
        }
    }
    return out;
}

// Expected lines, in order, when the assignment changes the target or turns connecting on:
// settings, then the published states, then the restart. The hotspot is fixed, so this suits only
// rows that assign "hs-1". The last line ends in 1 when the tunnel still has to be activated and
// in 0 when the adapter is already open.
std::vector<std::string> rewriteCalls(const std::string& host, bool tunActivation)
{
    return {"saved ws/url=\"\"",
            "saved ws/host=\"" + host + "\"",
            "saved ws/hotspot=\"hs-1\"",
            "saved startup/connect_ws=true",
            "buildControlUrl",
            "authState",
            "publishVpnCatalogState",
            "publishVpnEndpointsState",
            "log Remote policy selected hotspot: hs-1",
            std::string("restartControlChannel ") + (tunActivation ? "1" : "0")};
}

TEST(DeviceAssignmentTest, Table)
{
    const char* target = "wss://c.test/ws";
    const Row rows[] = {
        {"same assignment, authenticated, adapter down", target, "hs-1", true, "tok-1", "", "", 3, true, false, false,
         "hs-1", "https://c.test/ws/", "tok-1", "", "", true, {"createTun"}, true, "tok-1"},
        {"same assignment, adapter up", target, "hs-1", true, "tok-1", "", "", 3, true, true, true, "hs-1", target,
         "tok-1", "", "", true, {"sendStateReport"}, false, "tok-1"},
        {"same hotspot, connect off", target, "hs-1", false, "tok-1", "", "", 0, false, false, false, "hs-1", target,
         "tok-1", "", "", true, rewriteCalls(target, true), true, "tok-1"},
        {"https in any case and trailing slashes are the same target", "wss://Host/x", "hs-1", true, "tok-1", "", "", 3,
         true, false, false, "hs-1", "HTTPS://Host/x//", "tok-1", "", "", true, {"createTun"}, true, "tok-1"},
        {"an upper-case wss is another target", "wss://Host/x", "hs-1", true, "tok-1", "", "", 3, true, true, false,
         "hs-1", "WSS://Host/x", "tok-1", "", "", true, rewriteCalls("WSS://Host/x", false), false, "tok-1"},
        {"no token in the record keeps the held one", target, "hs-1", true, "tok-1", "ab**", "2026-01-01", 3, true,
         false, false, "hs-1", target, "", "", "", true, {"createTun"}, true, "tok-1"},
        {"the same issue time keeps it too", target, "hs-1", true, "tok-1", "ab**", "2026-01-01", 3, true, false,
         false, "hs-1", target, "", "", "2026-01-01", true, {"createTun"}, true, "tok-1"},
        {"another issue time asks for a refresh", target, "hs-1", true, "tok-1", "ab**", "2026-01-01", 3, true, false,
         false, "hs-1", target, "", "", "2026-02-02", true,
         {"refreshDeviceToken Workspace rotated the VPN device token"}, true, "tok-1"},
        {"a new target without token asks for a fresh one", target, "hs-1", true, "tok-1", "", "", 3, true, false,
         false, "hs-2", target, "", "", "", true,
         {"refreshDeviceToken Workspace assignment requires a fresh device token"}, true, "tok-1"},
        {"off while idle without token", "", "", true, "", "", "", 0, false, false, false, "", "", "", "", "", false,
         {}, false, ""},
        {"off with a token", target, "hs-1", true, "tok-1", "ab**", "2026-01-01", 3, true, true, false, "hs-1", target,
         "tok-1", "", "", false,
         {"clearDeviceToken", "saved ws/device_token_masked=\"\"", "saved ws/device_token_issued_at=\"\"",
          "log Remote policy disabled local VPN session", "disconnectHotspot"},
         false, ""},
        {"off while idle with a token", "", "", true, "tok-1", "", "", 0, false, false, false, "hs-1", target, "", "",
         "", false, {"clearDeviceToken", "log Remote policy disabled local VPN session", "disconnectHotspot"}, false,
         ""},
        {"connecting, a new token", target, "hs-1", true, "tok-1", "", "", 2, false, false, false, "hs-1", target,
         "tok-2", "cd**", "", true,
         {"persistDeviceToken", "saved ws/device_token_masked=\"cd**\"", "saved ws/device_token_issued_at=\"\"",
          "restartControlChannel 1"},
         true, "tok-2"},
        {"connecting, the same token", target, "hs-1", true, "tok-1", "", "", 2, false, false, false, "hs-1", target,
         "tok-1", "", "", true, {}, true, "tok-1"},
        {"connected, not yet authenticated", target, "hs-1", true, "tok-1", "", "", 3, false, true, true, "hs-1",
         target, "tok-1", "", "", true, {}, true, "tok-1"},
        {"down, the same token", target, "hs-1", true, "tok-1", "", "", 0, false, false, false, "hs-1", target, "tok-1",
         "", "", true, {"restartControlChannel 1"}, true, "tok-1"},
        {"an empty URL changes nothing", target, "hs-1", true, "tok-1", "", "", 0, false, false, false, "hs-2", "",
         "tok-2", "", "", true, {}, false, "tok-1"},
        {"ftp URL", target, "hs-1", true, "tok-1", "", "", 0, false, false, false, "hs-1", "ftp://x", "tok-2", "", "",
         true, {}, false, "tok-1"},
        {"FTP URL with slash", target, "hs-1", true, "tok-1", "", "", 0, false, false, false, "hs-1", "FTP://x/",
         "tok-2", "", "", true, {}, false, "tok-1"},
        {"file URL", target, "hs-1", true, "tok-1", "", "", 0, false, false, false, "hs-1", "file:///x", "tok-2", "",
         "", true, {}, false, "tok-1"},
        {"ws URL", target, "hs-1", true, "tok-1", "", "", 0, false, false, false, "hs-1", "ws://x", "tok-1", "", "",
         true, rewriteCalls("ws://x", true), true, "tok-1"},
        {"WSS URL", target, "hs-1", true, "tok-1", "", "", 0, false, false, false, "hs-1", "WSS://x", "tok-1", "", "",
         true, rewriteCalls("WSS://x", true), true, "tok-1"},
        {"bare host", target, "hs-1", true, "tok-1", "", "", 0, false, false, false, "hs-1", "x:9800", "tok-1", "", "",
         true, rewriteCalls("x:9800", true), true, "tok-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own home and context, so a token kept by one row can't be the held
        // token of the next. The home is declared first and therefore outlives the context.
        ScopedHome home;
        RecordingControlPlaneContext context;
        signInForVpn(context);
        context.agentSettings.wsHost = row.host;
        context.agentSettings.wsHotspot = row.hotspot;
        context.agentSettings.startupConnectWs = row.connectWs;
        context.agentSettings.wsDeviceTokenMasked = row.masked;
        context.agentSettings.wsDeviceTokenIssuedAt = row.issuedAt;
        if (*row.heldToken) {
            ASSERT_TRUE(context.credentials().persistDeviceToken(row.heldToken));
        }
        context.channel.webSocketState = row.wsState;
        context.channel.controlAuthenticated = row.authenticated;
        context.channel.pendingTunActivation = row.pendingBefore;
        // Starts as true so that the check below can see whether the assignment cleared it.
        context.channel.reconnectSuppressed = true;
        context.tunOpen = row.tunOpen;
        context.registration().missingTokenHotspotId = "hs-1";
        // Drops what the set-up recorded; only lines made by the assignment may be compared.
        context.lines.clear();

        context.planes().assignment().applyDeviceAssignment({row.h, row.url, row.token, row.m, row.i, row.wanted});
        EXPECT_EQ(assignmentCalls(context), row.calls);
        EXPECT_EQ(context.channel.pendingTunActivation, row.pendingAfter);
        EXPECT_EQ(context.credentials().currentDeviceToken(), RyString(row.tokenAfter));
        // An assignment counts as applied when it is wanted, its URL is usable and its first call
        // isn't a token refresh. No calls at all also counts, as for "connecting, the same token".
        // The empty() test must come before front(), which is undefined on an empty vector. Rows
        // that switch off, refuse the URL or ask for a refresh leave reconnecting suppressed.
        const bool applied = row.wanted && !usableControlUrl(row.url).isEmpty() &&
                             (row.calls.empty() || row.calls.front().rfind("refreshDeviceToken", 0) != 0);
        EXPECT_EQ(context.channel.reconnectSuppressed, !applied);
        // The token never reaches a key, a log line or a payload.
        for (const std::string& line : context.lines) {
            // The unfiltered lines are searched, so a token in a line that assignmentCalls drops
            // fails the row too.
            EXPECT_EQ(line.find("tok-1"), std::string::npos) << line;
            EXPECT_EQ(line.find("tok-2"), std::string::npos) << line;
        }
    }
}

// Starts with hs-1 marked as lacking a token and applies an assignment for hs-1 that brings one.
// The mark must go, and the host, hotspot and token must all be taken over.
TEST(DeviceAssignmentTest, ANewTokenEndsTheMissingTokenState)
{
    ScopedHome home;
    RecordingControlPlaneContext context;
    signInForVpn(context);
    context.registration().missingTokenHotspotId = "hs-1";
    context.planes().assignment().applyDeviceAssignment({"hs-1", "wss://c/ws", "tok-new", "", "", true});
    EXPECT_TRUE(context.registration().missingTokenHotspotId.isEmpty());
    EXPECT_EQ(context.credentials().currentDeviceToken(), RyString("tok-new"));
    EXPECT_EQ(context.agentSettings.wsHost, RyString("wss://c/ws"));
    EXPECT_EQ(context.agentSettings.wsHotspot, RyString("hs-1"));
    RyString stored;
    // Loads from the token store directly, so the check doesn't rest on what credentials()
    // reports.
    EXPECT_TRUE(credentials::deviceTokenVolt().load("deviceToken", stored));
    EXPECT_EQ(stored, RyString("tok-new"));
    EXPECT_TRUE(home.filesHolding("tok-new").empty());
}

}  // namespace
