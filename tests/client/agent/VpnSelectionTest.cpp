/*
 * Runs VpnSelection against a recording context whose side effects come back as text lines, so a
 * test can compare what was saved, sent or published and in which order. Each case first shapes
 * the catalogue, session, channel or settings, makes one selection call, then reads the lines and
 * the state left behind. Connecting, disconnecting, inspecting a VPN and the periodic refresh are
 * covered, along with the URL rules that connecting relies on. The order of lines is part of the
 * expectation wherever whole vectors are compared.
 */
#include "client/agent/VpnSelection.h"

#include "client/agent/AgentPlanes.h"
#include "client/agent/ControlChannelState.h"
#include "core/types/RyJsonDocument.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using cplanetest::RecordingControlPlaneContext;

namespace {

// A catalogue of one VPN and, unless told otherwise, a signed-in user.
struct SelectionContext : RecordingControlPlaneContext {
    // With signedIn false the session token and workspace id are left unset, and deviceToken
    // starts out empty, so the context then holds no credential at all until a test sets one.
    explicit SelectionContext(const std::string& entryJson, bool signedIn = true)
    {
        recordMeshHooks();
        RyJsonArray entries;
        entries.append(RyJsonDocument::fromJson(RyString(entryJson)).object());
        catalog().catalogEntries = entries;
        if (signedIn) {
            session().sessionToken = "tok-1";
            session().workspaceId = "ws-1";
        }
        agentSettings.clientId = "node-a";
    }
    std::string deviceToken;
    // Reads the field at call time, so a test may set deviceToken after construction and before
    // the selection call.
    RyString currentDeviceToken() const override { return RyString(deviceToken); }
    VpnSelection& selection() { return planes().selection(); }
    std::vector<std::string> saved() const { return linesStarting("saved "); }
    // Matches a whole recorded line exactly, whereas linesStarting takes a prefix.
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

constexpr const char* kEntry = R"({"id": "hs-1", "name": "Lab", "wsUrl": "https://127.0.0.1:9443/ws/hs-1"})";

TEST(VpnSelectionTest, NormalizeRuntimeUrlMapsTheSchemeAndDropsTrailingSlashes)
{
    // Outer spaces go, the scheme is matched in any case and https becomes wss, and both trailing
    // slashes are dropped. The case of host and path must survive, since the path check below is
    // case-sensitive.
    EXPECT_EQ(VpnSelection::normalizeRuntimeUrl(" HTTPS://Lab.Example/Ws/hs-1// ").toStdString(),
              "wss://Lab.Example/Ws/hs-1");
    EXPECT_EQ(VpnSelection::normalizeRuntimeUrl("Http://h/x").toStdString(), "ws://h/x");
    EXPECT_EQ(VpnSelection::normalizeRuntimeUrl("///").toStdString(), "");
    // The id is trimmed before it is compared. An empty id, as in the last check, asks for no
    // path, so every URL passes it.
    EXPECT_TRUE(VpnSelection::runtimeUrlHasHotspotPath("wss://h/ws/hs-1", " hs-1 "));
    EXPECT_FALSE(VpnSelection::runtimeUrlHasHotspotPath("wss://h/ws/HS-1", "hs-1"));
    EXPECT_TRUE(VpnSelection::runtimeUrlHasHotspotPath("wss://h/ws", ""));
}

TEST(VpnSelectionTest, ConnectWritesTheKeysInOrderAndSendsTheAction)
{
    SelectionContext c(R"({"id": "hs-1", "name": "Lab", "wsUrl": "HTTPS://Lab.Example/Ws/hs-1//"})");
    c.agentSettings.wsUrl = "wss://Lab.Example/Ws/hs-1";  // what the rebuilt URL gives
    // The VPN is picked by its name here. What gets saved and sent is still its id, hs-1.
    EXPECT_TRUE(c.selection().connectHotspot("Lab"));
    // An exact list: ws/url is blanked before the normalized URL goes to ws/host, and the startup
    // flag comes last, after host and hotspot are in place.
    EXPECT_EQ(c.saved(), (std::vector<std::string>{R"(saved ws/url="")", R"(saved ws/host="wss://Lab.Example/Ws/hs-1")",
                                                   R"(saved ws/hotspot="hs-1")", "saved startup/connect_ws=true"}));
    EXPECT_TRUE(c.has("log Activating local hotspot: hs-1"));
    EXPECT_TRUE(c.has("sendEndpointAction hs-1 node-a"));
    // The tunnel is not up yet when connectHotspot returns: the activation stays pending while the
    // channel state reports the assignment being updated.
    EXPECT_TRUE(c.channel.pendingTunActivation);
    EXPECT_EQ(c.lines.back(), "wsState 1 Updating workspace assignment");
}

TEST(VpnSelectionTest, ConnectWithOnlyADeviceTokenRestartsTheChannel)
{
    SelectionContext c(kEntry, false);
    c.deviceToken = "dev-tok-1";
    // This URL ends at /ws without /hs-1, so the path check fails. That only logs a warning: the
    // call still returns true and all four keys are written.
    c.agentSettings.wsUrl = "wss://127.0.0.1:9443/ws";
    EXPECT_TRUE(c.selection().connectHotspot("hs-1"));
    EXPECT_EQ(c.saved().size(), 4U);
    EXPECT_TRUE(c.has("log WARNING: Runtime URL does not include the selected hotspot path"));
    // The endpoint action goes out in the signed-in case above; with a device token alone,
    // restarting the channel takes its place.
    EXPECT_TRUE(c.linesStarting("sendEndpointAction").empty());
    EXPECT_EQ(c.lines.back(), "restartControlChannel 1");
}

TEST(VpnSelectionTest, ConnectRefusalsWriteNoKey)
{
    // A null error marks the row refused for lack of credentials, which is reported in the
    // session's authError and authStatus instead of catalogError.
    struct Row {
        const char* entry;
        bool signedIn;
        const char* vpn;
        const char* error;
    };
    const Row rows[] = {
        {kEntry, false, "hs-1", nullptr},
        {kEntry, true, "hs-2", "Selected VPN not found in this workspace"},
        {R"({"id": "hs-1"})", true, "hs-1", "Selected VPN is missing its runtime connection URL"},
        {R"({"id": "hs-1", "wsUrl": "ftp://x/ws/hs-1"})", true, "hs-1",
         "Selected VPN is missing its runtime connection URL"},
        {R"({"id": "hs-1", "wsUrl": "file:///x"})", true, "hs-1", "Selected VPN is missing its runtime connection URL"},
        {R"({"id": "hs-1", "wsUrl": "FTP://127.0.0.1/x"})", true, "hs-1",
         "Selected VPN is missing its runtime connection URL"},
    };
    for (const Row& row : rows) {
        SelectionContext c(row.entry, row.signedIn);
        EXPECT_FALSE(c.selection().connectHotspot(row.vpn)) << row.entry;
        // Every refusal has to come before the first write, otherwise a failed connect would leave
        // half of a new selection in the settings.
        EXPECT_TRUE(c.saved().empty()) << row.entry;
        if (row.error == nullptr) {
            EXPECT_EQ(c.session().authError.toStdString(), "Authentication required");
            EXPECT_EQ(c.session().authStatus.toStdString(), "logged_out");
        } else {
            EXPECT_EQ(c.catalog().catalogError.toStdString(), row.error) << row.entry;
        }
    }
    // A bare host stays usable.
    SelectionContext bare(R"({"id": "hs-1", "wsUrl": "127.0.0.1:9800"})");
    // Only a foreign scheme is refused. With no scheme the text is saved unchanged, at index 1
    // because ws/url is written first.
    EXPECT_TRUE(bare.selection().connectHotspot("hs-1"));
    EXPECT_EQ(bare.saved()[1], R"(saved ws/host="127.0.0.1:9800")");
}

TEST(VpnSelectionTest, DisconnectClearsKeysAndAssignmentAndClosesWhatIsOpen)
{
    // The two states differ in one line: disconnectWs is expected last, and only when the socket
    // is not already unconnected.
    for (const int wsState : {ControlChannelState::kUnconnected, ControlChannelState::kConnected}) {
        SelectionContext c(kEntry);
        c.channel.webSocketState = wsState;
        c.channel.pendingTunActivation = true;
        c.assigned = {"10.77.0.2", "", 24, 1320};
        const std::uint64_t generation = c.channel.controlGeneration;
        EXPECT_TRUE(c.selection().disconnectHotspot());
        // The keys are cleared before buildControlUrl runs, so the URL is rebuilt from the emptied
        // settings. The assignment is then published blank, and the tunnel closes before the
        // socket.
        std::vector<std::string> expected = {R"(saved startup/connect_ws=false)", R"(saved ws/host="")",
                                             R"(saved ws/hotspot="")",           R"(saved ws/url="")",
                                             "buildControlUrl",                  "assignedNetworkState   ",
                                             "publishVpnCatalogState",           "publishVpnEndpointsState",
                                             "log Disconnecting local hotspot",  "leaveOfflineMode 0",
                                             "closeTun"};
        if (wsState != ControlChannelState::kUnconnected)
            expected.push_back("disconnectWs");
        std::vector<std::string> got;
        // authState lines are left out, so their number and position are free to change without
        // failing this test.
        for (const std::string& line : c.lines)
            if (line.rfind("authState ", 0) != 0)
                got.push_back(line);
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(c.assigned.address.isEmpty());
        EXPECT_TRUE(c.channel.manualDisconnect);
        EXPECT_FALSE(c.channel.pendingTunActivation);
        // The generation moves by exactly one in both states, even with no socket to close.
        EXPECT_EQ(c.channel.controlGeneration, generation + 1);
    }
}

TEST(VpnSelectionTest, InspectingChangesOnlyWhatIsStaleOrNew)
{
    RyJsonArray list;
    list.append(RyJsonObject());
    struct Row {
        const char* name;
        const char* status;
        const char* id;
        std::vector<std::string> expected;
    };
    // hs-1 is already inspected in each row. Choosing it again while ready does nothing, after an
    // error it publishes and forces a refresh, and clearing it publishes without a refresh.
    const std::vector<Row> rows = {
        {"same, ready", "ready", "hs-1", {}},
        {"same, error", "error", "hs-1", {"publishVpnEndpointsState", "onPeriodicRefresh 1"}},
        {"cleared", "ready", "", {"publishVpnEndpointsState"}},
    };
    for (const Row& row : rows) {
        SelectionContext c(kEntry);
        c.catalog().inspectedHotspotId = "hs-1";
        c.catalog().endpointsHotspotId = "hs-1";
        c.catalog().endpointsStatus = row.status;
        c.catalog().endpointsList = list;
        c.catalog().endpointsCache[RyString("hs-1")] = list;
        // The leading space checks trimming: " hs-1" must count as the same VPN, and a lone space
        // as no selection.
        EXPECT_TRUE(c.selection().setInspectedHotspot(RyString(" ") + row.id));
        EXPECT_EQ(c.lines, row.expected) << row.name;
    }
    // endpointsList starts empty here, so the one entry found afterwards came from the cache.
    // Cached members give "refreshing", while hs-2 below has none and gives "loading".
    SelectionContext c(kEntry);
    c.catalog().inspectedHotspotId = "hs-1";
    c.catalog().endpointsHotspotId = "hs-1";
    c.catalog().endpointsStatus = "error";
    c.catalog().endpointsCache[RyString("hs-1")] = list;
    c.selection().setInspectedHotspot("hs-1");
    EXPECT_EQ(c.catalog().endpointsStatus.toStdString(), "refreshing");
    EXPECT_EQ(c.catalog().endpointsList.size(), 1U);
    SelectionContext empty(kEntry);
    empty.selection().setInspectedHotspot("hs-2");
    EXPECT_EQ(empty.catalog().endpointsStatus.toStdString(), "loading");
    SelectionContext cleared(kEntry);
    cleared.catalog().inspectedHotspotId = "hs-1";
    cleared.selection().setInspectedHotspot("");
    EXPECT_EQ(cleared.catalog().endpointsStatus.toStdString(), "idle");
}

TEST(VpnSelectionTest, RefreshTicksSkipWhatIsInFlightAndForcedRunsSendAll)
{
    // Without a session or device token even a forced refresh must record nothing.
    SelectionContext none(kEntry, false);
    none.selection().onPeriodicRefresh(true);
    EXPECT_TRUE(none.lines.empty());

    for (const bool force : {false, true}) {
        SelectionContext c(kEntry);
        // Everything is marked in flight, and the endpoints request is for the inspected VPN
        // itself, so an ordinary tick has nothing left to ask for.
        c.catalog().inspectedHotspotId = "hs-1";
        c.catalog().catalogInFlight = true;
        c.catalog().endpointsInFlight = true;
        c.catalog().endpointsInFlightHotspotId = "hs-1";
        c.registration().fetchInFlight = true;
        c.selection().onPeriodicRefresh(force);
        // An entry is filled only when exactly one matching line was recorded, so on the forced
        // run a doubled request fails just as a missing one does.
        const std::vector<std::string> calls = {c.linesStarting("fetchDeviceRecord").size() == 1 ? "fetch" : "",
                                                c.linesStarting("refreshVpnCatalog").size() == 1 ? "catalog" : "",
                                                c.linesStarting("refreshVpnEndpoints hs-1").size() == 1 ? "members"
                                                                                                        : ""};
        if (force) {
            EXPECT_EQ(calls, (std::vector<std::string>{"fetch", "catalog", "members"}));
            EXPECT_EQ(c.linesStarting("fetchDeviceRecord")[0], "fetchDeviceRecord 1");
        } else {
            EXPECT_EQ(calls, (std::vector<std::string>{"", "", ""}));
        }
    }

    SelectionContext stopped(kEntry);
    stopped.catalog().catalogInFlight = true;
    stopped.catalog().endpointsInFlight = true;
    stopped.catalog().endpointsInFlightHotspotId = "hs-1";
    stopped.registration().fetchInFlight = true;
    stopped.registration().registrationInFlight = true;
    bool called = false;
    // Stopping discards waiting registration callbacks without calling them, so a caller that
    // waits on one gets no answer, not even false.
    stopped.registration().pendingRegistrationCallbacks.push_back([&called](bool) { called = true; });
    stopped.selection().stopPeriodicRefresh();
    EXPECT_FALSE(stopped.catalog().catalogInFlight);
    EXPECT_FALSE(stopped.catalog().endpointsInFlight);
    EXPECT_TRUE(stopped.catalog().endpointsInFlightHotspotId.isEmpty());
    EXPECT_FALSE(stopped.registration().fetchInFlight);
    EXPECT_FALSE(stopped.registration().registrationInFlight);
    EXPECT_TRUE(stopped.registration().pendingRegistrationCallbacks.empty());
    EXPECT_FALSE(called);
}

}  // namespace
