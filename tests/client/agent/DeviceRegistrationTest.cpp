/*
 * Drives device registration, record fetches and token refreshes with recorded HTTP clients, so
 * that each test decides when and how a request is answered. A call adds a client to the context,
 * and finish() or fail() on it delivers the reply. The reply then updates the settings,
 * credentials and channel and runs the waiting callbacks. Tests compare the number of clients to
 * see whether a request was really sent, and the recorded lines to see what the agent did. Several
 * of them leave requests unanswered on purpose, to check sharing and late replies.
 */
#include "client/agent/ClientIdentity.h"
#include "client/agent/CredentialStore.h"
#include "client/agent/DeviceRegistration.h"
#include "core/types/RyJsonDocument.h"
#include "core/remote/ProcessNaming.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"
#include "tests/client/agent/support/ScopedHome.h"
#include "tests/client/agent/support/VpnTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cplanetest;

// The context is signed in before each test. Table tests build a fresh context for each case
// instead, because flags and recorded lines would carry over from one case to the next.
class DeviceRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { signInForVpn(context); }

    DeviceRegistration& registration() { return context.registration(); }
    // A callback that appends its outcome to `outcomes`.
    DeviceRegistration::Callback recordInto(std::vector<int>& outcomes)
    {
        // The callback holds a reference, so the vector has to live until the reply has been
        // delivered or the callback dropped.
        return [&outcomes](bool ok) { outcomes.push_back(ok ? 1 : 0); };
    }
    // Parses the body of the newest request only; read it before another request is started.
    RyJsonObject lastBody() { return RyJsonDocument::fromJson(RyString(context.lastClient().requestBody)).object(); }
    // Matches the start of a log line, so text after the given part doesn't matter.
    std::size_t logCount(const std::string& text) const { return context.linesStarting("log " + text).size(); }
    // Looks in the recorded lines as well as in the files of the test's home.
    void expectNoToken(const char* token)
    {
        for (const std::string& line : context.lines)
            EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_TRUE(home.filesHolding(token).empty());
    }

    // Declared before the context, so the home is still there while the context is destroyed.
    ScopedHome home;
    RecordingControlPlaneContext context;
};

// Three calls made while a registration is out produce one request, and its reply answers all
// three callbacks. The later calls return true although they send nothing and ask with other
// flags.
TEST_F(DeviceRegistrationTest, RegistrationsWhileOneIsOutShareItsReply)
{
    std::vector<int> outcomes;
    EXPECT_TRUE(registration().registerLocalDevice(recordInto(outcomes), false, false));
    EXPECT_TRUE(registration().registerLocalDevice(recordInto(outcomes), true, false));
    EXPECT_TRUE(registration().registerLocalDevice(recordInto(outcomes), false, true));
    ASSERT_EQ(context.clients.size(), 1u);
    EXPECT_EQ(context.lastClient().method, RyHttpClient::Post);
    EXPECT_EQ(context.lastClient().url, "https://h:1/api/workspaces/ws-1/devices/node-self-1");
    EXPECT_EQ(context.lastClient().contentType, "application/json");
    context.lastClient().finish(200, "{}");
    EXPECT_EQ(outcomes, (std::vector<int>{1, 1, 1}));

    std::vector<int> later;
    // With nothing out any more, the same call sends a new request, and its callback waits for
    // that reply.
    EXPECT_TRUE(registration().registerLocalDevice(recordInto(later), false, false));
    EXPECT_TRUE(later.empty());
    ASSERT_EQ(context.clients.size(), 2u);
    context.lastClient().finish(500);
    EXPECT_EQ(later, std::vector<int>{0});
    // Still three entries: callbacks that were answered are dropped and don't run again for the
    // next reply.
    EXPECT_EQ(outcomes.size(), 3u);
}

// When something needed is missing, the callback gets false before the call returns, and the call
// itself returns false too. A caller must therefore be ready for its callback to run inside the
// call.
TEST_F(DeviceRegistrationTest, PreconditionsCallBackFalseBeforeReturning)
{
    struct Case {
        const char* name;
        const char* token;
        const char* workspace;
        bool clientId;
    };
    // A single blank or a tab counts as missing, so these values are trimmed before they are
    // tested.
    const Case cases[] = {
        {"no session token", " ", "ws-1", true},
        {"no workspace", kVpnSessionToken, "\t", true},
        {"no client id", kVpnSessionToken, "ws-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingControlPlaneContext fresh;
        signInForVpn(fresh);
        fresh.session().sessionToken = c.token;
        fresh.session().workspaceId = c.workspace;
        if (!c.clientId) {
            fresh.agentSettings.clientId = "  ";
            fresh.withoutClientId = true;
        }
        std::vector<int> outcomes;
        EXPECT_FALSE(fresh.registration().registerLocalDevice(recordInto(outcomes), true, false));
        EXPECT_EQ(outcomes, std::vector<int>{0});
        // A fetch is refused under the same conditions, even when it may register a missing
        // device.
        EXPECT_FALSE(fresh.registration().fetchDeviceRecord(true));
        EXPECT_TRUE(fresh.clients.empty());
        // A refused call must not leave the flag set, or later registrations would wait for a
        // reply that never comes.
        EXPECT_FALSE(fresh.registration().registrationInFlight);
    }
}

// Delivers one reply per case to a fresh context and compares the callback's outcome, the exact
// log lines and the endpoints state.
TEST_F(DeviceRegistrationTest, ReplyTable)
{
    struct Case {
        const char* name;
        int status;  // 0: transport failure
        const char* body;
        bool outcome;
        std::vector<std::string> logs;
    };
    // Each of the 2xx replies is a success, even if the body isn't a JSON object; that only adds a
    // log line. An error text from the service is trimmed and used as the reason. Without one the
    // reason names the HTTP status, or no status when the transport failed. A 401 logs nothing
    // here and asks for authentication instead.
    const Case cases[] = {
        {"transfer pending", 202, R"({"transferPending": true})", true,
         {"Device workspace transfer request is pending source workspace approval",
          "Device workspace transfer request submitted"}},
        {"new device", 201, "{}", true, {"Registered local device in workspace"}},
        {"known device, not JSON", 200, "registered", true,
         {"Device registration response was not valid JSON", "Local device already registered in workspace"}},
        {"known device, an array", 204, "[]", true,
         {"Device registration response was not valid JSON", "Local device already registered in workspace"}},
        {"service error", 500, R"({"error": " Quota reached "})", false,
         {"Unable to register local device: Quota reached"}},
        {"status without text", 403, "", false, {"Unable to register local device: Device registration failed (HTTP 403)"}},
        {"transport failure", 0, "", false, {"Unable to register local device: Device registration failed"}},
        {"rejected session", 401, "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingControlPlaneContext fresh;
        signInForVpn(fresh);
        std::vector<int> outcomes;
        ASSERT_TRUE(fresh.registration().registerLocalDevice(recordInto(outcomes), false, false));
        // Lines recorded while the request was being sent are dropped, so only the handling of the
        // reply is compared.
        fresh.lines.clear();
        if (c.status == 0)
            fresh.lastClient().fail(-2);
        else
            fresh.lastClient().finish(c.status, c.body);
        EXPECT_EQ(outcomes, std::vector<int>{c.outcome ? 1 : 0});
        std::vector<std::string> logs;
        // Cuts off "log ", which is four characters, to leave the bare message.
        for (const std::string& line : fresh.linesStarting("log "))
            logs.push_back(line.substr(4));
        EXPECT_EQ(logs, c.logs);
        // The case is recognised by its name, so renaming that row also changes what is expected
        // of it.
        const bool pending = std::string(c.name) == "transfer pending";
        EXPECT_EQ(fresh.catalog().endpointsStatus, RyString(pending ? "error" : "idle"));
        EXPECT_EQ(fresh.catalog().endpointsError,
                  RyString(pending ? "Device transfer pending source workspace approval" : ""));
        if (pending) {
            EXPECT_EQ(payloadsOf(fresh, "vpnEndpointsState").back().at("error").toString(),
                      RyString("Device transfer pending source workspace approval"));
        }
        // Only the rejected session asks for authentication, and only once; the other failures
        // leave the session alone.
        EXPECT_EQ(fresh.linesStarting("handleAuthenticationRequired Session expired").size(), c.status == 401 ? 1u : 0u);
        EXPECT_FALSE(fresh.registration().registrationInFlight);
    }
}

// Fills in every source the body draws on and checks each member, then shows that most of them are
// left out when nothing is asked for.
TEST_F(DeviceRegistrationTest, TheBodyCarriesTheDeviceAndWhatWasAskedFor)
{
    ASSERT_TRUE(context.credentials().persistDeviceToken("dev-held-5"));
    context.agentSettings.wsHotspot = " hs-conf ";
    context.agentSettings.meshDataTransport = " UDP ";
    // Comes out as "udp,wss": "auto" is dropped, names are trimmed and put in lower case, and the
    // second udp is removed while the order stays.
    context.agentSettings.meshSupportedTransports = "auto, UDP ,wss,udp";
    RyJsonObject e2ee;
    e2ee["e2eeCapable"] = true;
    e2ee["e2eeIdentityPubKey"] = "idk";
    e2ee["e2eeStaticEncPubKey"] = "sek";
    e2ee["e2eeFingerprint"] = "fp";
    e2ee["e2eeKeyVersion"] = 3;
    // Handed in to show that the e2ee object isn't copied whole; the member count below would be
    // 15 if this one were sent.
    e2ee["e2eeVerifiedAt"] = "never sent";
    context.recordingPlanes().e2ee = e2ee;

    // An empty callback is allowed for callers that don't need the outcome.
    ASSERT_TRUE(registration().registerLocalDevice({}, true, true));
    const RyJsonObject body = lastBody();
    EXPECT_EQ(body.at("machineName").toString(), ry::ipc::localMachineName());
    EXPECT_EQ(body.at("agentVersion").toString(), RyString("1.1.8"));
    EXPECT_EQ(body.at("platform").toString(), RyString("linux"));
    EXPECT_TRUE(body.at("allowWorkspaceTransfer").toBool());
    EXPECT_EQ(body.at("currentVpnDeviceToken").toString(), RyString("dev-held-5"));
    EXPECT_EQ(body.at("hotspotId").toString(), RyString("hs-conf"));
    EXPECT_TRUE(body.at("desiredVpnEnabled").toBool());
    EXPECT_TRUE(body.at("e2eeCapable").toBool());
    EXPECT_EQ(body.at("e2eeIdentityPubKey").toString(), RyString("idk"));
    EXPECT_EQ(body.at("e2eeStaticEncPubKey").toString(), RyString("sek"));
    EXPECT_EQ(body.at("e2eeFingerprint").toString(), RyString("fp"));
    EXPECT_EQ(body.at("e2eeKeyVersion").toInt(), 3);
    EXPECT_EQ(body.at("e2eeDataTransportPreference").toString(), RyString("udp"));
    EXPECT_EQ(body.at("e2eeSupportedTransports").toString(), RyString("udp,wss"));
    // Three device members, four for the transfer, the held token, the hotspot and the wanted
    // state, five from the e2ee object and two for the transports make 14. A member added to the
    // body has to be counted here.
    EXPECT_EQ(body.size(), 14u);
    EXPECT_EQ(logCount("Reasserting configured VPN assignment while refreshing device token: hs-conf"), 1u);
    // The held token may travel in the request body, but must not appear in a recorded line or a
    // file.
    expectNoToken("dev-held-5");
    // The request has to be finished first; while it is out, the next call would share its reply
    // and send no body of its own.
    context.lastClient().finish(200, "{}");

    // Nothing asked: the three device members only.
    context.recordingPlanes().e2ee.reset();
    ASSERT_TRUE(registration().registerLocalDevice({}, false, false));
    EXPECT_EQ(lastBody().size(), 3u);
    context.lastClient().finish(200, "{}");
    // A re-assertion of another VPN names that one.
    ASSERT_TRUE(registration().registerLocalDevice({}, true, false, " hs-other "));
    EXPECT_EQ(lastBody().at("hotspotId").toString(), RyString("hs-other"));
    EXPECT_EQ(logCount("Reasserting configured VPN assignment while refreshing device token: hs-other"), 1u);
}

// The outer blanks are trimmed, then the inner blank becomes %20, the slash %2F and the percent
// sign %25. Left as it is, the slash would split the id into two path segments and address
// something else.
TEST_F(DeviceRegistrationTest, AClientIdWithSlashAndBlanksIsOneEncodedSegment)
{
    context.agentSettings.clientId = " node a/b%c ";
    ASSERT_TRUE(registration().fetchDeviceRecord(false));
    EXPECT_EQ(context.lastClient().method, RyHttpClient::Get);
    EXPECT_EQ(context.lastClient().url, "https://h:1/api/workspaces/ws-1/devices/node%20a%2Fb%25c");
    EXPECT_TRUE(context.lastClient().requestBody.empty());
    // A fetch is still out, so this one returns true without sending a second request.
    EXPECT_TRUE(registration().fetchDeviceRecord(false));
    EXPECT_EQ(context.clients.size(), 1u);
}

// Follows a record that is enabled but carries no token through four requests: a fetch, the
// registration it causes, the fetch after that, and one more fetch asked for by the test. The
// registration must not be repeated, or fetch and registration would call each other without end.
TEST_F(DeviceRegistrationTest, AMissingTokenRegistersOnceThenOnlyRaisesTheState)
{
    const char* record = R"({"vpnEnabled": true, "hotspotId": " hs-1 ", "assignedHotspotWsUrl": "wss://c/ws"})";
    // Both flags start as true so that their clearing can be seen once the token is known to be
    // missing.
    context.channel.pendingTunActivation = true;
    context.channel.controlRestartPending = true;
    ASSERT_TRUE(registration().fetchDeviceRecord(true));
    context.lastClient().finish(200, record);
    // The first record without a token isn't reported yet; the device registers first, since that
    // reply might bring one.
    ASSERT_EQ(context.clients.size(), 2u);
    EXPECT_EQ(context.lastClient().method, RyHttpClient::Post);

    // The registration's record: no token either.
    context.lastClient().finish(201, record);
    EXPECT_EQ(registration().missingTokenHotspotId, RyString("hs-1"));
    EXPECT_TRUE(context.channel.reconnectSuppressed);
    EXPECT_FALSE(context.channel.pendingTunActivation);
    EXPECT_FALSE(context.channel.controlRestartPending);
    // Its success fetches again, without registering if missing.
    ASSERT_EQ(context.clients.size(), 3u);
    EXPECT_EQ(context.lastClient().method, RyHttpClient::Get);
    context.lastClient().finish(200, record);
    // This fetch may register, but hs-1 is already marked as lacking its token, so its reply
    // starts no further request and the count stays at four.
    ASSERT_TRUE(registration().fetchDeviceRecord(true));
    context.lastClient().finish(200, record);
    EXPECT_EQ(context.clients.size(), 4u);
    EXPECT_EQ(logCount("Device assignment is enabled but no device-scoped VPN token was returned"), 1u);
    // The log line appears once, while the state is raised for each of the three replies after the
    // first: the registration's and those of the two later fetches.
    EXPECT_EQ(context.linesStarting("wsState 3 Missing device token").size(), 3u);
    // Without a token the assignment isn't applied, so the host from the record is never saved.
    EXPECT_TRUE(context.linesStarting("saved ws/host").empty());
}

// A 404 makes the fetch register the device and then fetch again. The second 404 ends it, because
// the repeated fetch doesn't register.
TEST_F(DeviceRegistrationTest, AFetchOfAnUnknownDeviceRegistersAndFetchesAgain)
{
    ASSERT_TRUE(registration().fetchDeviceRecord(true));
    context.lastClient().finish(404);
    ASSERT_EQ(context.clients.size(), 2u);
    EXPECT_EQ(context.lastClient().method, RyHttpClient::Post);
    // Three members are the plain registration: no VPN is named and no transfer allowed.
    EXPECT_EQ(lastBody().size(), 3u);
    context.lastClient().finish(201, "{}");
    ASSERT_EQ(context.clients.size(), 3u);
    context.lastClient().finish(404);
    EXPECT_EQ(context.clients.size(), 3u);
    EXPECT_FALSE(registration().fetchInFlight);
}

// Starts a refresh, answers its registration and compares what happens to the channel. A refresh
// has four endings: a token arrived, none arrived with or without a control server configured, or
// the registration failed.
TEST_F(DeviceRegistrationTest, TokenRefreshTable)
{
    struct Case {
        const char* name;
        int status;  // the registration's answer
        const char* record;
        const char* host;
        int wsState;
        std::vector<std::string> calls;
        const char* missing;
    };
    const char* withToken =
        R"({"desiredVpnEnabled": true, "hotspotId": "hs-1", "wsUrl": "wss://c/ws", "assignedHotspotDeviceToken": "dev-new-1"})";
    const Case cases[] = {
        // The assignment restarts the channel for the new token first; the
        // refresh's end restarts it only while it is still down.
        {"a token arrived, channel down", 200, withToken, "wss://c/ws", 0,
         {"restartControlChannel 1", "log Device token refresh completed", "restartControlChannel 1"}, ""},
        {"a token arrived, channel connecting", 200, withToken, "wss://c/ws", 2,
         {"restartControlChannel 1", "log Device token refresh completed"}, ""},
        {"no token, a control server", 200, "{}", "wss://c/ws", 0,
         {"log Device token refresh completed but no device-scoped VPN token was returned",
          "wsState 3 Missing device token"},
         "hs-1"},
        {"no token, no control server", 200, "{}", "", 0,
         {"log Device token refresh completed with no active VPN assignment", "wsState 2 No VPN selected"}, ""},
        {"registration failed", 500, "", "wss://c/ws", 0, {"log Device token refresh failed", "scheduleReconnect"},
         "hs-x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome own;
        RecordingControlPlaneContext fresh;
        signInForVpn(fresh);
        fresh.agentSettings.wsHost = c.host;
        // The hotspot is set only together with a host, so the row without a control server has no
        // VPN selected either.
        fresh.agentSettings.wsHotspot = *c.host ? "hs-1" : "";
        fresh.channel.webSocketState = c.wsState;
        fresh.channel.controlGeneration = 7;
        // A marker that no record uses. Afterwards an empty value means it was cleared, "hs-1"
        // that it was replaced, and "hs-x" that it was left alone, as when the registration fails.
        fresh.registration().missingTokenHotspotId = "hs-x";
        ASSERT_TRUE(fresh.registration().refreshDeviceToken("testing why"));
        EXPECT_TRUE(fresh.channel.deviceTokenRefreshInFlight);
        // Starting a refresh raises the generation by exactly one, from 7 to 8.
        EXPECT_EQ(fresh.channel.controlGeneration, 8u);
        EXPECT_TRUE(fresh.channel.pendingTunActivation);
        EXPECT_EQ(fresh.linesStarting("log Refreshing device-scoped VPN token: testing why").size(), 1u);
        // A second refresh meanwhile sends nothing.
        EXPECT_TRUE(fresh.registration().refreshDeviceToken("again"));
        ASSERT_EQ(fresh.clients.size(), 1u);
        // The lines of the start are checked above; from here on only the end of the refresh
        // counts.
        fresh.lines.clear();
        fresh.lastClient().finish(c.status, c.record);
        EXPECT_FALSE(fresh.channel.deviceTokenRefreshInFlight);
        std::vector<std::string> got;
        // Keeps only the refresh's own logs, state changes, restarts and reconnects. Saved
        // settings and other logs also occur, but are not part of this comparison.
        for (const std::string& line : fresh.lines)
            if (line.rfind("log Device token", 0) == 0 || line.rfind("wsState", 0) == 0 ||
                line.rfind("restartControlChannel", 0) == 0 || line.rfind("scheduleReconnect", 0) == 0)
                got.push_back(line);
        EXPECT_EQ(got, c.calls);
        EXPECT_EQ(fresh.registration().missingTokenHotspotId, RyString(c.missing));
        for (const std::string& line : fresh.lines)
            EXPECT_EQ(line.find("dev-new-1"), std::string::npos) << line;
    }
}

// A registration and a fetch are both out when the user signs out. Their replies arrive later with
// a complete assignment, and nothing of it may be taken over.
TEST_F(DeviceRegistrationTest, RepliesAfterSignOutChangeNothing)
{
    const char* record = R"({"desiredVpnEnabled": true, "assignedHotspotId": "hs-9",
                             "assignedHotspotWsUrl": "https://127.0.0.1:9/ws/hs-9",
                             "assignedHotspotDeviceToken": "dev-late-1"})";
    std::vector<int> outcomes;
    ASSERT_TRUE(registration().registerLocalDevice(recordInto(outcomes), true, false));
    ASSERT_TRUE(registration().fetchDeviceRecord(true));
    // The fetch doesn't share the registration's request, so there are two clients: the
    // registration at index 0 and the fetch at index 1.
    ASSERT_EQ(context.clients.size(), 2u);

    // Sign-out: the session goes and the periodic refresh stops.
    context.session().clearUserSession(true);
    context.stopPeriodicRefresh();
    // A registration asked meanwhile is refused at once.
    std::vector<int> refused;
    EXPECT_FALSE(registration().registerLocalDevice(recordInto(refused), false, false));
    EXPECT_EQ(refused, std::vector<int>{0});
    context.lines.clear();

    context.clients[0]->finish(201, record);
    context.clients[1]->finish(200, record);
    // The waiting callback isn't called at all, not even with false; the one refused after
    // sign-out was answered at once.
    EXPECT_TRUE(outcomes.empty());
    // The message is built only if the check fails, and then there is a line, so front() is never
    // called on an empty list.
    EXPECT_TRUE(context.lines.empty()) << context.lines.front();
    EXPECT_TRUE(context.credentials().currentDeviceToken().isEmpty());
    EXPECT_TRUE(context.agentSettings.wsHost.isEmpty());
    EXPECT_TRUE(context.agentSettings.wsHotspot.isEmpty());
    RyString stored;
    EXPECT_FALSE(credentials::deviceTokenVolt().load("deviceToken", stored));
    // Both flags must be down again, so that requests can be sent after the next sign-in.
    EXPECT_FALSE(registration().registrationInFlight);
    EXPECT_FALSE(registration().fetchInFlight);
}

TEST_F(DeviceRegistrationTest, AReplyAfterTheSessionExpiredDropsTheWaitingCallbacks)
{
    // No stop of the refresh: the reply itself finds the session gone.
    std::vector<int> outcomes;
    ASSERT_TRUE(registration().registerLocalDevice(recordInto(outcomes), false, false));
    // Only the session token goes; the request stays out, and its reply is still delivered.
    context.session().sessionToken.clear();
    context.lines.clear();
    context.lastClient().finish(201, R"({"desiredVpnEnabled": true, "hotspotId": "hs-9", "wsUrl": "wss://x",
                                        "assignedHotspotDeviceToken": "dev-late-2"})");
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(context.lines.empty());
    EXPECT_FALSE(registration().registrationInFlight);
    // The callbacks are removed and not just skipped; otherwise the next registration's reply
    // would run them.
    EXPECT_TRUE(registration().pendingRegistrationCallbacks.empty());
}

// A registration reply can bring the whole assignment. The https URL with its trailing slash is
// saved as wss without it, and the token is trimmed before it is kept.
TEST_F(DeviceRegistrationTest, ARecordWithATokenIsAppliedAndTheTokenSealed)
{
    ASSERT_TRUE(registration().registerLocalDevice({}, false, false));
    context.lastClient().finish(201, R"({"desiredVpnEnabled": true, "assignedHotspotId": "hs-2",
                                        "assignedHotspotWsUrl": "https://c.test/ws/hs-2/",
                                        "assignedHotspotDeviceToken": " dev-tok-3 ",
                                        "assignedHotspotDeviceTokenMasked": "dev***3"})");
    EXPECT_EQ(context.credentials().currentDeviceToken(), RyString("dev-tok-3"));
    EXPECT_EQ(context.agentSettings.wsHost, RyString("wss://c.test/ws/hs-2"));
    EXPECT_EQ(context.agentSettings.wsHotspot, RyString("hs-2"));
    EXPECT_EQ(context.agentSettings.wsDeviceTokenMasked, RyString("dev***3"));
    // Taking over the host, hotspot and token together leads to a single restart.
    EXPECT_EQ(context.linesStarting("restartControlChannel 1").size(), 1u);
    expectNoToken("dev-tok-3");
    // The masked form may be in the settings file, the token itself may not.
    EXPECT_EQ(ScopedHome::read(home.settingsFile()).find("dev-tok-3"), std::string::npos);
}

// If the record has no usable URL, the catalogue entry with the same hotspot id supplies it. If
// that one can't be used either, the assignment is not applied.
TEST_F(DeviceRegistrationTest, AnUnusableRecordUrlFallsBackToTheCatalogue)
{
    // The catalogue has to be loaded before the fetch, because the reply looks up the hotspot in
    // the list held at that moment.
    ASSERT_TRUE(context.catalog().refreshVpnCatalog());
    context.lastClient().finish(200, R"([{"id": "hs-3", "wsUrl": "https://c.test/ws/hs-3"},
                                         {"id": "hs-4", "wsUrl": "ftp://c.test/ws/hs-4"}])");
    ASSERT_TRUE(registration().fetchDeviceRecord(false));
    // The file URL is refused, so the https URL of hs-3 from the catalogue is used and saved as
    // wss.
    context.lastClient().finish(200, R"({"vpnEnabled": 1, "hotspotId": "hs-3", "wsUrl": "file:///etc/x",
                                        "assignedHotspotDeviceToken": "dev-tok-4"})");
    EXPECT_EQ(context.agentSettings.wsHost, RyString("wss://c.test/ws/hs-3"));
    ASSERT_TRUE(registration().fetchDeviceRecord(false));
    // This record has no URL, and the catalogue offers only ftp for hs-4. The hotspot therefore
    // stays hs-3 from the step before.
    context.lastClient().finish(200, R"({"vpnEnabled": 1, "hotspotId": "hs-4", "assignedHotspotDeviceToken": "dev-tok-4"})");
    EXPECT_EQ(context.agentSettings.wsHotspot, RyString("hs-3"));
}

}  // namespace
