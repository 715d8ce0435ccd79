/*
 * Drives device start and stop actions against scripted HTTP clients. A call to
 * setEndpointVpnState adds a client to the context; the test finishes that client with a chosen
 * status, which may add a follow-up for a registration, a resend, the device record or the member
 * list. A follow-up exists only once the reply before it was delivered, so the order of the finish
 * calls steers the flow. Outcomes are read from the clients' requests, the catalog's endpoint
 * fields and the lines the context records.
 */
#include "client/agent/DeviceActions.h"
#include "core/types/RyJsonDocument.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"
#include "tests/client/agent/support/ScopedHome.h"
#include "tests/client/agent/support/VpnTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cplanetest;

// Host and workspace here have to match the session that signInForVpn sets up, because whole URLs
// are compared.
const std::string kActionsPath = std::string("https://h:1/api/workspaces/ws-1/devices/") + kLocalClientId + "/actions";
const std::string kDevicePath = std::string("https://h:1/api/workspaces/ws-1/devices/") + kLocalClientId;

class DeviceActionsTest : public ::testing::Test {
protected:
    // An action without a session is turned down before a request is made, so each test starts
    // signed in.
    void SetUp() override { signInForVpn(context); }

    DeviceActions& actions() { return context.actions(); }
    RyJsonObject bodyOf(const ScriptedApiHttpClient& client)
    {
        return RyJsonDocument::fromJson(RyString(client.requestBody)).object();
    }
    // "<method> <url>" of every client, in order.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        for (const auto& client : context.clients)
            out.push_back(std::string(RyHttpClient::methodText(client->method)) + " " + client->url);
        return out;
    }

    // Declared before the context, so it is set up first and destroyed last.
    ScopedHome home;
    RecordingControlPlaneContext context;
};

TEST_F(DeviceActionsTest, RetryTable)
{
    struct Step {
        int status;
        const char* body;
    };
    struct Case {
        const char* name;
        const char* device;
        std::vector<Step> answers;  // in order: action, then whatever follows
        std::vector<std::string> expectedCalls;
        const char* status;
        const char* error;
        // Marks the row whose registration must ask for the workspace transfer and must end
        // without a further published state.
        bool transfer;
    };
    const std::string other = "https://h:1/api/workspaces/ws-1/devices/dev-other/actions";
    // The match on this text is case-sensitive: the row that spells "Workspace" with a capital is
    // treated as a plain error and registers nothing.
    const char* belongs = R"j({"error": "Device already belongs to another workspace (ws-0)"})j";
    // In the first row the action gets 404, the registration 201 and the resent action 404 again,
    // which ends in an error after three requests. The resend happens once, so a service that
    // keeps answering 404 can't cause a loop. After the 409 transfer the action is not resent and
    // the status stays "loading".
    const Case cases[] = {
        {"404 for the local device registers and resends once",
         kLocalClientId,
         {{404, ""}, {201, "{}"}, {404, ""}},
         {"POST " + kActionsPath, "POST " + kDevicePath, "POST " + kActionsPath},
         "error",
         "Unable to update endpoint (HTTP 404)",
         false},
        {"a second 404 shows the service's text",
         kLocalClientId,
         {{404, ""}, {200, "{}"}, {404, R"({"error": "No such device"})"}},
         {"POST " + kActionsPath, "POST " + kDevicePath, "POST " + kActionsPath},
         "error",
         "No such device",
         false},
        {"404 for another device is reported at once",
         "dev-other",
         {{404, ""}},
         {"POST " + other},
         "error",
         "Unable to update endpoint (HTTP 404)",
         false},
        {"409 of another workspace registers with the transfer and stops",
         kLocalClientId,
         {{409, belongs}, {202, "{}"}},
         {"POST " + kActionsPath, "POST " + kDevicePath},
         "loading",
         "",
         true},
        {"409 with another text is an error",
         kLocalClientId,
         {{409, R"({"error": "Device already belongs to another Workspace"})"}},
         {"POST " + kActionsPath},
         "error",
         "Device already belongs to another Workspace",
         false},
        {"a failed registration is reported",
         kLocalClientId,
         {{404, ""}, {500, ""}},
         {"POST " + kActionsPath, "POST " + kDevicePath},
         "error",
         "Unable to register local device",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome own;
        // A new context per row keeps the client indexes starting at 0 and the recorded lines free
        // of earlier rows.
        RecordingControlPlaneContext fresh;
        signInForVpn(fresh);
        // Gives the registration a token to send along, and a distinct text to look for in the
        // recorded lines below.
        ASSERT_TRUE(fresh.credentials().persistDeviceToken("dev-held-8"));
        ASSERT_TRUE(fresh.actions().setEndpointVpnState("hs-1", c.device, true));
        std::size_t answered = 0;
        std::size_t publishedBeforeLast = 0;
        // The client count is read anew each round, since finishing one client may add the next.
        // If an expected follow-up is not sent, the loop ends and the count check below fails,
        // instead of indexing past the end.
        while (answered < c.answers.size() && answered < fresh.clients.size()) {
            // Overwritten each round, so after the loop it holds the count from just before the
            // last reply.
            publishedBeforeLast = fresh.linesStarting("vpnEndpointsState ").size();
            fresh.clients[answered]->finish(c.answers[answered].status, c.answers[answered].body);
            ++answered;
        }
        EXPECT_EQ(answered, c.answers.size());
        std::vector<std::string> got;
        for (const auto& client : fresh.clients)
            got.push_back(std::string(RyHttpClient::methodText(client->method)) + " " + client->url);
        // Comparing the whole list also catches a request too many, such as a second resend.
        EXPECT_EQ(got, c.expectedCalls);
        EXPECT_EQ(fresh.catalog().endpointsStatus, RyString(c.status));
        EXPECT_EQ(fresh.catalog().endpointsError, RyString(c.error));
        if (c.transfer) {
            // Client 0 was the action, so client 1 is the registration. Its reply must clear the
            // in-flight flag without publishing another state.
            const RyJsonObject registration =
                RyJsonDocument::fromJson(RyString(fresh.clients[1]->requestBody)).object();
            EXPECT_TRUE(registration.at("allowWorkspaceTransfer").toBool());
            EXPECT_EQ(registration.at("currentVpnDeviceToken").toString(), RyString("dev-held-8"));
            EXPECT_EQ(fresh.linesStarting("vpnEndpointsState ").size(), publishedBeforeLast);
            EXPECT_FALSE(fresh.catalog().endpointsInFlight);
        }
        // The token may travel in the request body, but not in a log line or a published state.
        for (const std::string& line : fresh.lines)
            EXPECT_EQ(line.find("dev-held-8"), std::string::npos) << line;
    }
}

TEST_F(DeviceActionsTest, AStartOfTheLocalDeviceRegistersForTheActionsVpnThenRefreshesTheMembers)
{
    // Differs from the VPN being started, so the registration body shows which of the two was
    // used.
    context.agentSettings.wsHotspot = "hs-a";
    ASSERT_TRUE(actions().setEndpointVpnState(" hs-b ", kLocalClientId, true));
    const RyJsonObject action = bodyOf(context.lastClient());
    EXPECT_EQ(action.at("action").toString(), RyString("vpn-start"));
    EXPECT_EQ(action.at("hotspotId").toString(), RyString("hs-b"));
    EXPECT_EQ(statusesOf(context, "vpnEndpointsState"), std::vector<std::string>{"loading"});
    context.lastClient().finish(200, "{}");

    ASSERT_EQ(context.clients.size(), 2u);
    EXPECT_EQ(context.lastClient().url, kDevicePath);
    const RyJsonObject registration = bodyOf(context.lastClient());
    // The VPN being switched to, not the one still configured.
    EXPECT_EQ(registration.at("hotspotId").toString(), RyString("hs-b"));
    EXPECT_TRUE(registration.at("desiredVpnEnabled").toBool());
    // The transfer is requested only after the 409 answer, not in an ordinary registration.
    EXPECT_FALSE(registration.contains("allowWorkspaceTransfer"));
    EXPECT_EQ(context.linesStarting("log Reasserting configured VPN assignment while refreshing device token: hs-b").size(),
              1u);
    // The member list has to wait for the registration's reply; the action's success alone does
    // not refresh it.
    EXPECT_TRUE(context.linesStarting("refreshVpnEndpoints").empty());
    context.lastClient().finish(200, "{}");
    EXPECT_EQ(context.linesStarting("refreshVpnEndpoints").size(), 1u);
    EXPECT_EQ(context.linesStarting("refreshVpnEndpoints").back(), "refreshVpnEndpoints hs-b");
    EXPECT_EQ(context.lastClient().url, "https://h:1/api/workspaces/ws-1/hotspots/hs-b/devices");
}

TEST_F(DeviceActionsTest, AStartWhoseRegistrationFailsRefreshesNothing)
{
    ASSERT_TRUE(actions().setEndpointVpnState("hs-b", kLocalClientId, true));
    // A 204 without a body counts as success and sends the registration, so lastClient() on the
    // next line is already a different client.
    context.lastClient().finish(204);
    context.lastClient().fail(-2);
    EXPECT_TRUE(context.linesStarting("refreshVpnEndpoints").empty());
    EXPECT_EQ(context.catalog().endpointsError, RyString("Unable to register local device"));
    EXPECT_FALSE(context.catalog().endpointsInFlight);
}

TEST_F(DeviceActionsTest, AStopOfAnotherDeviceFetchesTheLocalRecordThenRefreshesTheMembers)
{
    ASSERT_TRUE(actions().setEndpointVpnState("hs-1", " dev-other ", false));
    EXPECT_EQ(context.lastClient().url, "https://h:1/api/workspaces/ws-1/devices/dev-other/actions");
    EXPECT_EQ(bodyOf(context.lastClient()).at("action").toString(), RyString("vpn-stop"));
    // One reply triggers both follow-ups: the second GET goes out without waiting for the first to
    // be answered.
    context.lastClient().finish(200, "{}");
    std::vector<std::string> got;
    // Comparing rfind with 0 is a prefix test. Both kinds go into one list, so their order is
    // checked too.
    for (const std::string& line : context.lines)
        if (line.rfind("fetchDeviceRecord", 0) == 0 || line.rfind("refreshVpnEndpoints", 0) == 0)
            got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"fetchDeviceRecord 1", "refreshVpnEndpoints hs-1"}));
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST https://h:1/api/workspaces/ws-1/devices/dev-other/actions",
                                                 "GET " + kDevicePath,
                                                 "GET https://h:1/api/workspaces/ws-1/hotspots/hs-1/devices"}));
}

TEST_F(DeviceActionsTest, ANewerActionRetiresTheRepliesAndRegistrationsBeforeIt)
{
    ASSERT_TRUE(actions().setEndpointVpnState("hs-1", kLocalClientId, true));
    ASSERT_TRUE(actions().setEndpointVpnState("hs-2", "dev-other", true));
    // This reply belongs to the replaced hs-1 action. It must not start a registration, so the
    // count stays at two.
    context.clients[0]->finish(200, "{}");
    EXPECT_EQ(context.clients.size(), 2u);

    // An action answered, its registration out, then a newer action.
    ASSERT_TRUE(actions().setEndpointVpnState("hs-3", kLocalClientId, true));
    // Client 2 is the hs-3 action and its reply creates client 3, the registration. The hs-4
    // action then becomes client 4.
    context.clients[2]->finish(200, "{}");
    ASSERT_EQ(context.clients.size(), 4u);
    ASSERT_TRUE(actions().setEndpointVpnState("hs-4", "dev-other", false));
    // The registration succeeds but belongs to hs-3, which hs-4 has replaced, so no refresh may
    // follow.
    context.clients[3]->finish(201, "{}");
    EXPECT_TRUE(context.linesStarting("refreshVpnEndpoints").empty());
    // Even a late failure, here for hs-2, must leave the newer action's state alone.
    context.clients[1]->finish(500);
    EXPECT_EQ(context.catalog().endpointsStatus, RyString("loading"));
    EXPECT_EQ(context.catalog().endpointsHotspotId, RyString("hs-4"));
}

TEST_F(DeviceActionsTest, ABlankVpnIdSendsTheActionAlone)
{
    // Seeded with an old id, so the last check proves that a blank id clears it.
    context.catalog().endpointsHotspotId = "hs-old";
    ASSERT_TRUE(actions().setEndpointVpnState(" \t ", "dev-other", false));
    // The exact text shows that the hotspotId field is left out, not sent empty.
    EXPECT_EQ(context.lastClient().requestBody, R"({"action": "vpn-stop"})");
    EXPECT_TRUE(context.catalog().endpointsHotspotId.isEmpty());
}

TEST_F(DeviceActionsTest, FailuresBeforeAndInTransport)
{
    // The slash must be escaped as %2F, or the id would split into two path segments.
    ASSERT_TRUE(actions().setEndpointVpnState("hs-1", "dev/other", true));
    EXPECT_EQ(context.lastClient().url, "https://h:1/api/workspaces/ws-1/devices/dev%2Fother/actions");
    context.lastClient().fireTimeout();
    EXPECT_EQ(context.catalog().endpointsError, RyString("Unable to update endpoint (timeout)"));

    ASSERT_TRUE(actions().setEndpointVpnState("hs-1", "dev-other", true));
    // A 401 ends the session, which is why the next action is refused without a request.
    context.lastClient().finish(401);
    EXPECT_EQ(context.linesStarting("handleAuthenticationRequired Session expired").size(), 1u);

    // Counted after the 401, so the final check shows that neither refused call created a client.
    const std::size_t sent = context.clients.size();
    EXPECT_FALSE(actions().setEndpointVpnState("hs-1", "dev-other", true));
    EXPECT_EQ(context.lastAuthState().at("error").toString(), RyString("Authentication required"));
    signInForVpn(context);
    context.session().workspaceId = " ";
    // Puts an entry in the list, so that its clearing on the workspace error can be seen.
    context.catalog().endpointsList.append(RyJsonValue("x"));
    EXPECT_FALSE(actions().setEndpointVpnState("hs-1", "dev-other", true));
    EXPECT_EQ(context.catalog().endpointsError, RyString("Workspace context unavailable"));
    EXPECT_TRUE(context.catalog().endpointsList.isEmpty());
    EXPECT_EQ(context.clients.size(), sent);
}

}  // namespace
