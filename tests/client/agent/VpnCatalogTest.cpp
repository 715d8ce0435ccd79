#include "client/agent/VpnCatalog.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"
#include "tests/client/agent/support/ScopedHome.h"
#include "tests/client/agent/support/VpnTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cplanetest;

class VpnCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { signInForVpn(context); }

    VpnCatalog& catalog() { return context.catalog(); }
    // The catalogue loaded with `body` (one call, answered 200).
    void loadCatalog(const std::string& body)
    {
        ASSERT_TRUE(catalog().refreshVpnCatalog());
        context.lastClient().finish(200, body);
    }
    void loadMembers(const char* vpn, const std::string& body)
    {
        ASSERT_TRUE(catalog().refreshVpnEndpoints(vpn));
        context.lastClient().finish(200, body);
    }

    ScopedHome home;
    RecordingControlPlaneContext context;
};

TEST_F(VpnCatalogTest, ListShapes)
{
    struct Case {
        const char* name;
        bool members;
        const char* body;
        const char* status;
        const char* error;
        std::size_t entries;
    };
    const Case cases[] = {
        {"bare array", false, R"([{"id": "a"}, {"id": "b"}])", "ready", "", 2},
        {"hotspots", false, R"({"hotspots": [{"id": "a"}]})", "ready", "", 1},
        {"only nodes", false, R"({"nodes": [{"id": "a"}, 7, {"id": "c"}]})", "ready", "", 3},
        {"hotspots not an array", false, R"({"hotspots": {"id": "a"}})", "error", "VPN list response is invalid", 0},
        {"not JSON", false, "<html>", "error", "VPN list response is invalid", 0},
        {"clients before devices", true, R"({"clients": [{"id": "c1"}], "devices": [{"id": "d1"}, {"id": "d2"}]})",
         "ready", "", 1},
        {"only devices", true, R"({"devices": [{"id": "d1"}, {"id": "d2"}]})", "ready", "", 2},
        {"members invalid", true, R"({"clients": "x"})", "error", "Endpoint response is invalid", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingControlPlaneContext fresh;
        signInForVpn(fresh);
        VpnCatalog& cat = fresh.catalog();
        if (c.members) {
            ASSERT_TRUE(cat.refreshVpnEndpoints(" hs-1 "));
            EXPECT_EQ(fresh.lastClient().url, "https://h:1/api/workspaces/ws-1/hotspots/hs-1/devices");
            fresh.lastClient().finish(200, c.body);
            EXPECT_EQ(cat.endpointsStatus, RyString(c.status));
            EXPECT_EQ(cat.endpointsError, RyString(c.error));
            EXPECT_EQ(cat.endpointsList.size(), c.entries);
            EXPECT_EQ(statusesOf(fresh, "vpnEndpointsState").back(), c.status);
        } else {
            ASSERT_TRUE(cat.refreshVpnCatalog());
            EXPECT_EQ(fresh.lastClient().url, "https://h:1/api/workspaces/ws-1/hotspots");
            fresh.lastClient().finish(200, c.body);
            EXPECT_EQ(cat.catalogStatus, RyString(c.status));
            EXPECT_EQ(cat.catalogError, RyString(c.error));
            EXPECT_EQ(cat.catalogEntries.size(), c.entries);
            EXPECT_EQ(statusesOf(fresh, "vpnCatalogState").back(), c.status);
        }
    }
}

TEST_F(VpnCatalogTest, TheCatalogueRefreshedTwiceSendsOneCall)
{
    EXPECT_TRUE(catalog().refreshVpnCatalog());
    EXPECT_TRUE(catalog().refreshVpnCatalog());
    EXPECT_EQ(context.clients.size(), 1u);
    EXPECT_EQ(statusesOf(context, "vpnCatalogState"), std::vector<std::string>{"loading"});
}

TEST_F(VpnCatalogTest, MembersInFlightForTheSameVpnSendNothingAndAnotherVpnRetiresTheFirstReply)
{
    ASSERT_TRUE(catalog().refreshVpnEndpoints("hs-a"));
    EXPECT_TRUE(catalog().refreshVpnEndpoints(" hs-a "));
    ASSERT_EQ(context.clients.size(), 1u);
    EXPECT_TRUE(catalog().refreshVpnEndpoints("hs-b"));
    ASSERT_EQ(context.clients.size(), 2u);

    const std::size_t published = context.linesStarting("vpnEndpointsState ").size();
    context.clients[0]->finish(200, R"([{"id": "from-a"}])");
    EXPECT_EQ(context.linesStarting("vpnEndpointsState ").size(), published);
    EXPECT_TRUE(catalog().endpointsList.isEmpty());
    EXPECT_TRUE(catalog().endpointsInFlight);

    context.clients[1]->finish(200, R"([{"id": "from-b"}])");
    EXPECT_EQ(catalog().endpointsHotspotId, RyString("hs-b"));
    ASSERT_EQ(catalog().endpointsList.size(), 1u);
    EXPECT_EQ(catalog().endpointsList.at(0).toObject().at("id").toString(), RyString("from-b"));
    EXPECT_EQ(context.linesStarting("storeHotspotPeers ").size(), 1u);
    EXPECT_EQ(context.linesStarting("storeHotspotPeers ").back(), "storeHotspotPeers hs-b 1");
}

// A member list the service pushes (a device revoked or switched off) is
// shown at once for the VPN the list shows; another VPN's is only cached,
// and nothing is shown while no list is.
TEST_F(VpnCatalogTest, APushedMemberListIsShownAtOnceForTheVpnShown)
{
    loadMembers("hs-a", R"([{"clientId": "b", "vpnEnabled": true}])");
    const std::size_t before = context.linesStarting("vpnEndpointsState ").size();
    RyJsonArray pushed;
    pushed.append(RyJsonValue(RyJsonObject{{"clientId", RyJsonValue(RyString("b"))}, {"vpnEnabled", RyJsonValue(false)}}));
    catalog().acceptPushedMembers("hs-a", pushed);
    ASSERT_EQ(context.linesStarting("vpnEndpointsState ").size(), before + 1);
    EXPECT_NE(context.linesStarting("vpnEndpointsState ").back().find(R"("vpnEnabled": false)"), std::string::npos)
        << context.linesStarting("vpnEndpointsState ").back();
    EXPECT_EQ(catalog().endpointsStatus, RyString("ready"));

    catalog().acceptPushedMembers("hs-other", pushed);
    EXPECT_EQ(context.linesStarting("vpnEndpointsState ").size(), before + 1);
    EXPECT_EQ(catalog().endpointsCache.count("hs-other"), 1u);
    EXPECT_EQ(catalog().endpointsList.at(0).toObject().at("vpnEnabled").toBool(), false);

    catalog().resetVpnState();
    catalog().acceptPushedMembers("hs-a", pushed);
    EXPECT_EQ(context.linesStarting("vpnEndpointsState ").size(), before + 1) << "no list shown, none published";
}

TEST_F(VpnCatalogTest, ABackgroundRefreshOfAReadyCataloguePublishesOnceAtItsReply)
{
    loadCatalog(R"([{"id": "a"}])");
    context.lines.clear();
    ASSERT_TRUE(catalog().refreshVpnCatalog());
    EXPECT_TRUE(context.linesStarting("vpnCatalogState ").empty());
    EXPECT_EQ(catalog().catalogStatus, RyString("ready"));
    context.lastClient().finish(200, R"([{"id": "a"}, {"id": "b"}])");
    EXPECT_EQ(statusesOf(context, "vpnCatalogState"), std::vector<std::string>{"ready"});
    EXPECT_EQ(catalog().catalogEntries.size(), 2u);
}

TEST_F(VpnCatalogTest, FailedCallsKeepTheListsWithTheErrorText)
{
    loadCatalog(R"([{"id": "a"}])");
    loadMembers("a", R"([{"id": "m1"}, {"id": "m2"}])");
    context.lines.clear();

    ASSERT_TRUE(catalog().refreshVpnEndpoints("a"));
    context.lastClient().finish(503);
    EXPECT_EQ(catalog().endpointsStatus, RyString("error"));
    EXPECT_EQ(catalog().endpointsError, RyString("Unable to load endpoints (HTTP 503)"));
    EXPECT_EQ(catalog().endpointsList.size(), 2u);
    EXPECT_EQ(context.linesStarting("resetSiteRoutes").size(), 1u);
    const RyJsonObject shown = payloadsOf(context, "vpnEndpointsState").back();
    EXPECT_EQ(shown.at("devices").toArray().size(), 2u);
    EXPECT_EQ(shown.at("error").toString(), RyString("Unable to load endpoints (HTTP 503)"));

    ASSERT_TRUE(catalog().refreshVpnCatalog());
    context.lastClient().fireTimeout();
    EXPECT_EQ(catalog().catalogStatus, RyString("error"));
    EXPECT_EQ(catalog().catalogError, RyString("Unable to load VPN list (timeout)"));
    EXPECT_EQ(catalog().catalogEntries.size(), 1u);
}

TEST_F(VpnCatalogTest, ACatalogueWithoutTheInspectedVpnClearsTheMembersFirst)
{
    loadCatalog(R"([{"id": "a", "name": "Alpha"}])");
    loadMembers("a", R"([{"id": "m1"}])");
    catalog().inspectedHotspotId = "a";
    context.lines.clear();

    ASSERT_TRUE(catalog().refreshVpnCatalog());
    context.lastClient().finish(200, R"([{"id": "b"}])");
    std::vector<std::string> order;
    for (const std::string& line : context.lines)
        if (line.rfind("vpnEndpointsState ", 0) == 0 || line.rfind("vpnCatalogState ", 0) == 0)
            order.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(order, (std::vector<std::string>{"vpnEndpointsState", "vpnCatalogState"}));
    EXPECT_EQ(statusesOf(context, "vpnEndpointsState"), std::vector<std::string>{"idle"});
    EXPECT_TRUE(catalog().inspectedHotspotId.isEmpty());
    EXPECT_TRUE(catalog().endpointsList.isEmpty());
    EXPECT_TRUE(catalog().endpointsCache.empty());
}

TEST_F(VpnCatalogTest, AnInspectedVpnListedOnlyByItsNameKeepsTheMembers)
{
    loadCatalog(R"([{"id": "a", "name": "Alpha"}])");
    loadMembers("Alpha", R"([{"id": "m1"}])");
    catalog().inspectedHotspotId = "Alpha";
    context.lines.clear();

    ASSERT_TRUE(catalog().refreshVpnCatalog());
    context.lastClient().finish(200, R"([{"id": "a2", "name": " Alpha "}])");
    EXPECT_TRUE(context.linesStarting("vpnEndpointsState ").empty());
    EXPECT_EQ(catalog().inspectedHotspotId, RyString("Alpha"));
    EXPECT_EQ(catalog().endpointsList.size(), 1u);
}

TEST_F(VpnCatalogTest, WorkspaceChoice)
{
    struct Case {
        const char* name;
        int status;  // 0: transport failure
        const char* body;
        const char* workspace;
        bool chosen;
    };
    const Case cases[] = {
        {"second owned element", 200,
         R"([{"id": "ws-9", "ownerEmail": "bob@example.test"}, "x", {"id": " ws-7 ", "ownerEmail": " Ada@Example.TEST "},
             {"id": "ws-8", "ownerEmail": "ada@example.test"}])",
         "ws-7", true},
        {"an owned element without id is skipped", 200,
         R"([{"id": " ", "ownerEmail": "ada@example.test"}, {"id": "ws-5", "ownerEmail": "ada@example.test"}])", "ws-5",
         true},
        {"the current workspace owned", 200, R"([{"id": "ws-1", "ownerEmail": "ada@example.test"}])", "ws-1", false},
        {"none owned", 200, R"([{"id": "ws-9", "ownerEmail": "bob@example.test"}])", "ws-1", false},
        {"not an array", 200, R"({"id": "ws-9", "ownerEmail": "ada@example.test"})", "ws-1", false},
        {"failed call", 0, "", "ws-1", false},
        {"error status", 500, R"([{"id": "ws-9", "ownerEmail": "ada@example.test"}])", "ws-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingControlPlaneContext fresh;
        signInForVpn(fresh);
        fresh.layer().sessionRequestId = 5;
        fresh.catalog().requestWorkspaces(5);
        ASSERT_EQ(fresh.clients.size(), 1u);
        EXPECT_EQ(fresh.lastClient().url, "https://h:1/api/workspaces");
        if (c.status == 0)
            fresh.lastClient().fail(-2);
        else
            fresh.lastClient().finish(c.status, c.body);
        EXPECT_EQ(fresh.session().workspaceId, RyString(c.workspace));
        std::vector<std::string> got;
        for (const std::string& line : fresh.lines)
            if (line.rfind("sendApiRequest", 0) != 0 && line.rfind("requestWorkspaces", 0) != 0)
                got.push_back(line.rfind("authState ", 0) == 0 ? "authState" : line);
        std::vector<std::string> expected;
        if (c.chosen)
            expected = {"persistUserSession", std::string("log Preferred workspace selected for VPN catalog: ") + c.workspace,
                        "authState"};
        expected.push_back("updatePeriodicRefresh");
        expected.push_back("onPeriodicRefresh 1");
        EXPECT_EQ(got, expected);
        if (c.chosen) {
            EXPECT_EQ(fresh.lastAuthState().at("workspaceId").toString(), RyString(c.workspace));
        }
    }
}

TEST_F(VpnCatalogTest, AWorkspaceReplyOfAnEarlierSessionCallIsDropped)
{
    context.layer().sessionRequestId = 5;
    catalog().requestWorkspaces(5);
    context.layer().sessionRequestId = 6;
    context.lastClient().finish(200, R"([{"id": "ws-7", "ownerEmail": "ada@example.test"}])");
    EXPECT_EQ(context.session().workspaceId, RyString("ws-1"));
    EXPECT_TRUE(context.linesStarting("onPeriodicRefresh").empty());
}

TEST_F(VpnCatalogTest, TwelveServiceMembersReachTheConsoleProjected)
{
    const RyJsonArray peers = servicePeerList(12);
    RyJsonObject reply;
    reply["devices"] = peers;
    loadMembers("hs-1", jsonText(RyJsonValue(reply)));

    // The whole list would not fit one signal value: without the projection
    // nothing would reach the console.
    RyJsonObject whole;
    whole["activeHotspotId"] = "";
    whole["devices"] = peers;
    whole["error"] = "";
    whole["hotspotId"] = "hs-1";
    whole["status"] = "ready";
    whole["workspaceId"] = "ws-1";
    ASSERT_GT(jsonText(RyJsonValue(whole)).size(), VpnCatalog::kMaxPayloadBytes);

    const std::vector<std::string> sent = context.linesStarting("vpnEndpointsState ");
    ASSERT_FALSE(sent.empty());
    const std::string text = sent.back().substr(std::string("vpnEndpointsState ").size());
    EXPECT_LE(text.size(), VpnCatalog::kMaxPayloadBytes);
    const RyJsonObject payload = RyJsonDocument::fromJson(RyString(text)).object();
    EXPECT_EQ(payload.at("status").toString(), RyString("ready"));
    const RyJsonArray shown = payload.at("devices").toArray();
    ASSERT_EQ(shown.size(), 12u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const RyJsonObject member = shown.at(i).toObject();
        EXPECT_EQ(member.size(), VpnCatalog::kMemberKeys.size());
        for (const char* key : VpnCatalog::kMemberKeys)
            EXPECT_TRUE(jsonValuesEqual(member.at(key), peers.at(i).toObject().at(key))) << key;
    }
    // The agent's own lists keep everything.
    EXPECT_EQ(jsonText(RyJsonValue(catalog().endpointsList)), jsonText(RyJsonValue(peers)));
    EXPECT_EQ(jsonText(RyJsonValue(catalog().endpointsCache.at("hs-1"))), jsonText(RyJsonValue(peers)));
    EXPECT_EQ(jsonText(RyJsonValue(context.recordingPlanes().storedPeers)), jsonText(RyJsonValue(peers)));
}

TEST_F(VpnCatalogTest, TheCatalogueProjectionKeepsTheConsoleKeysAndOtherEntries)
{
    loadCatalog(R"([{"id": "a", "name": "A", "subnet": "10.1.0.0/24", "owner": {"id": 1}, "wsUrl": "wss://x/ws",
                     "secretish": "y"}, "plain", {"name": "B"}])");
    const RyJsonArray shown = payloadsOf(context, "vpnCatalogState").back().at("hotspots").toArray();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(jsonText(shown.at(0)), R"({"id": "a","name": "A","owner": {"id": 1},"subnet": "10.1.0.0/24"})");
    EXPECT_EQ(shown.at(1).toString(), RyString("plain"));
    EXPECT_EQ(jsonText(shown.at(2)), R"({"name": "B"})");
    EXPECT_EQ(catalog().catalogEntries.at(0).toObject().at("wsUrl").toString(), RyString("wss://x/ws"));
}

TEST_F(VpnCatalogTest, AListTooLongEvenProjectedIsPublishedCutToTheSlot)
{
    RyJsonArray many;
    for (int i = 0; i < 200; ++i)
        many.append(RyJsonValue(RyJsonObject{{"id", RyString("member-with-a-long-id-" + std::to_string(i))}}));
    context.lines.clear();
    loadMembers("hs-1", jsonText(RyJsonValue(many)));
    EXPECT_EQ(statusesOf(context, "vpnEndpointsState"), (std::vector<std::string>{"loading", "ready"}));
    const RyJsonObject shown = payloadsOf(context, "vpnEndpointsState").back();
    EXPECT_EQ(shown.at("devices").toArray().size() + static_cast<std::size_t>(shown.at("truncated").toInt()), 200u);
    EXPECT_EQ(shown.at("error").toString(), RyString("VPN list truncated"));
    EXPECT_EQ(catalog().endpointsList.size(), 200u);
    EXPECT_EQ(catalog().endpointsStatus, RyString("ready"));
}

TEST_F(VpnCatalogTest, FindCatalogEntryTakesTheFirstMatchByIdOrName)
{
    loadCatalog(R"([7, {"id": "a", "name": " key "}, {"id": "key", "name": "b"}, {"id": "Key2"}])");
    EXPECT_EQ(catalog().findCatalogEntry(" key ").at("id").toString(), RyString("a"));
    EXPECT_EQ(catalog().findCatalogEntry("Key2").at("id").toString(), RyString("Key2"));
    EXPECT_TRUE(catalog().findCatalogEntry("key2").isEmpty());
    EXPECT_TRUE(catalog().findCatalogEntry("  ").isEmpty());
}

TEST_F(VpnCatalogTest, CurrentHotspotFallsBackFromTheKeyToTheMembersToTheInspectedVpn)
{
    catalog().inspectedHotspotId = "insp";
    EXPECT_EQ(catalog().currentHotspotId(), RyString("insp"));
    catalog().endpointsHotspotId = " members ";
    EXPECT_EQ(catalog().currentHotspotId(), RyString("members"));
    context.agentSettings.wsHotspot = " \tconfigured ";
    EXPECT_EQ(catalog().currentHotspotId(), RyString("configured"));
    context.agentSettings.wsHotspot = "  ";
    EXPECT_EQ(catalog().currentHotspotId(), RyString("members"));
}

TEST_F(VpnCatalogTest, PreconditionsOfTheRefreshes)
{
    loadCatalog(R"([{"id": "a"}])");
    loadMembers("a", R"([{"id": "m1"}])");
    const std::size_t calls = context.clients.size();

    context.session().workspaceId = " ";
    EXPECT_FALSE(catalog().refreshVpnCatalog());
    EXPECT_EQ(catalog().catalogStatus, RyString("error"));
    EXPECT_EQ(catalog().catalogError, RyString("Workspace context unavailable"));
    EXPECT_TRUE(catalog().catalogEntries.isEmpty());
    context.lines.clear();
    EXPECT_FALSE(catalog().refreshVpnEndpoints("a"));
    EXPECT_EQ(catalog().endpointsError, RyString("Workspace context unavailable"));
    EXPECT_TRUE(catalog().endpointsList.isEmpty());
    EXPECT_EQ(context.linesStarting("resetSiteRoutes").size(), 1u);
    EXPECT_EQ(statusesOf(context, "vpnEndpointsState"), std::vector<std::string>{"error"});

    context.session().workspaceId = "ws-1";
    context.lines.clear();
    EXPECT_TRUE(catalog().refreshVpnEndpoints(" \t"));
    EXPECT_EQ(statusesOf(context, "vpnEndpointsState"), std::vector<std::string>{"idle"});
    EXPECT_EQ(context.linesStarting("resetSiteRoutes").size(), 1u);

    context.session().sessionToken = " ";
    EXPECT_FALSE(catalog().refreshVpnCatalog());
    EXPECT_FALSE(catalog().refreshVpnEndpoints("a"));
    EXPECT_EQ(context.lastAuthState().at("status").toString(), RyString("logged_out"));
    EXPECT_EQ(context.lastAuthState().at("error").toString(), RyString("Authentication required"));
    EXPECT_EQ(context.clients.size(), calls);
}

TEST_F(VpnCatalogTest, ResetEmptiesEverythingAndPublishesNothing)
{
    loadCatalog(R"([{"id": "a"}])");
    loadMembers("a", R"([{"id": "m1"}])");
    catalog().inspectedHotspotId = "a";
    ASSERT_TRUE(catalog().refreshVpnCatalog());
    context.lines.clear();
    catalog().resetVpnState();
    EXPECT_EQ(context.lines, (std::vector<std::string>{"stopPeriodicRefresh", "resetSiteRoutes", "resetGatewayState"}));
    EXPECT_EQ(catalog().catalogStatus, RyString("idle"));
    EXPECT_FALSE(catalog().catalogInFlight);
    EXPECT_TRUE(catalog().catalogEntries.isEmpty());
    EXPECT_TRUE(catalog().endpointsList.isEmpty());
    EXPECT_TRUE(catalog().endpointsCache.empty());
    EXPECT_TRUE(catalog().inspectedHotspotId.isEmpty());
    EXPECT_TRUE(catalog().endpointsHotspotId.isEmpty());
    // The catalogue call still out no longer blocks a new one.
    EXPECT_TRUE(catalog().refreshVpnCatalog());
    EXPECT_EQ(context.linesStarting("sendApiRequest").size(), 1u);
}

}  // namespace
