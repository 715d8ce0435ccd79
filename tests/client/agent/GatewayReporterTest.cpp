// The gateway report and configuration fetch over a request seam that
// records each call (and answers it when the case says so) and a hand-set
// calendar clock: who may send, the two cadences, stale replies, and what a
// configuration reply changes.
#include "client/agent/GatewayReporter.h"

#include "client/agent/ApiRequestLayer.h"
#include "core/platform/fake/netcfg/FakeHostNetwork.h"
#include "core/types/RyJsonDocument.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Milliseconds, as the test clock takes them, while the report carries seconds: collectedAt is
// this value divided by 1000.
constexpr std::int64_t kStartMs = 1'700'000'000'000;

// The path, body and content type are copied into strings of their own, so they can be checked
// long after the send. The callback is kept so that a test decides when the reply arrives: at
// once, late, or not at all.
struct SentRequest {
    int method = 0;
    std::string path;
    std::string body;
    std::string contentType;
    ControlPlaneContext::ApiCallback callback;
};

// Records every call instead of sending it; with `answerAtOnce` set, answers
// it inside the send, as the layer does for a request it refuses.
class GatewayTestContext : public cplanetest::RecordingControlPlaneContext {
public:
    // A new context has everything a send needs: a token, a workspace and a device id. Tests then
    // take single pieces away.
    GatewayTestContext()
    {
        clock.set(kStartMs);
        session().sessionToken = "tok-1";
        session().workspaceId = "ws-1";
        agentSettings.clientId = "node-1";
    }

    std::vector<SentRequest> sent;
    std::optional<UserHttpResult_> answerAtOnce;
    int applyCount = 0;
    std::vector<SiteRoute> agentRoutes;

    void sendApiRequest(int method, const RyString& path, const RyByteArray& body, const RyString& contentType,
                        ApiCallback callback) override
    {
        // The request is recorded before any answer, so it counts even when its reply runs inside
        // this call. The body is copied by length, which keeps it whole if it holds a zero byte.
        sent.push_back(SentRequest{method, path.toStdString(), std::string(body.data(), body.size()),
                                   contentType.toStdString(), callback});
        if (answerAtOnce)
            callback(*answerAtOnce);
    }
    bool applySiteRoutes() override
    {
        // Only the number of calls is kept, and success is always returned, so tests see how often
        // the routes were applied and not what applying them does.
        ++applyCount;
        return true;
    }
    void setGatewaySiteRoutes(const std::vector<SiteRoute>& routes) override { agentRoutes = routes; }

    GatewayReporter& gateway() { return planes().gateway(); }
    // Matching the end of the path lets the tests ignore the workspace and device ids before it.
    // The length is compared first because the sizes are unsigned: for a path shorter than the
    // suffix the difference would wrap round, and compare would throw.
    std::size_t sentTo(const std::string& suffix) const
    {
        std::size_t n = 0;
        for (const SentRequest& request : sent)
            n += request.path.size() >= suffix.size() &&
                         request.path.compare(request.path.size() - suffix.size(), suffix.size(), suffix) == 0
                     ? 1
                     : 0;
        return n;
    }
    // The newest request to the path ending in `suffix`.
    SentRequest& last(const std::string& suffix)
    {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->path.size() >= suffix.size() &&
                it->path.compare(it->path.size() - suffix.size(), suffix.size(), suffix) == 0)
                return *it;
        }
        ADD_FAILURE() << "no request to " << suffix;
        // The function returns a reference, so even the failure case needs an object that outlives
        // the call.
        static SentRequest none;
        return none;
    }
};

UserHttpResult_ reply(std::int32_t status, const std::string& body = {}, bool completed = true)
{
    UserHttpResult_ result;
    result.completed = completed;
    // A request that did not complete carries an error code and the status 0, whatever status was
    // asked for, so a test cannot build a failed transfer that looks like a server's answer.
    result.errorCode = completed ? 0 : -7;
    result.statusCode = completed ? status : 0;
    result.body = RyByteArray(body.data(), body.size());
    return result;
}

// The interface name lan0 matches the link that ReportListsNeighboursOfTheFetchedRoutes adds.
// Tests also count on exactly one valid route with the id r1.
const char* kEnabling =
    R"({"gatewayEnabled":true,"siteRoutes":[{"id":"r1","cidr":"10.1.2.0/24","interfaceName":"lan0"}]})";

class GatewayReporterTest : public ::testing::Test {
protected:
    // The order of these members matters, as they are built from top to bottom: the fake host
    // network first, then the context, and last the reference, which is bound by a call on the
    // context. They are destroyed in the reverse order.
    ry::plat::netcfg::ScopedFakeHostNetwork host_;
    GatewayTestContext ctx_;
    GatewayReporter& gw_ = ctx_.gateway();

    // A fetch answered with `body` (status 200).
    void configure(const std::string& body)
    {
        // The fetch is forced so that the helper also works right after another fetch. A failed
        // ASSERT leaves only this helper, and the calling test runs on.
        ASSERT_TRUE(gw_.fetchGatewayConfig(true));
        ASSERT_TRUE(gw_.gatewayConfigInFlight);
        ctx_.last("/config").callback(reply(200, body));
    }
};

TEST_F(GatewayReporterTest, WithoutSessionWorkspaceOrDeviceIdNothingIsSent)
{
    struct Row {
        const char* what;
        const char* token;
        const char* workspace;
        bool withoutClientId;
    };
    // A token or workspace made only of blanks or tabs counts as missing. Each row takes away one
    // thing and keeps the rest, so each is needed by itself.
    const std::vector<Row> rows = {{"no session", "", "ws-1", false},
                                   {"blank session", " \t", "ws-1", false},
                                   {"no workspace", "tok-1", "  ", false},
                                   {"no client id", "tok-1", "ws-1", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GatewayTestContext ctx;
        ctx.session().sessionToken = row.token;
        ctx.session().workspaceId = row.workspace;
        if (row.withoutClientId) {
            ctx.agentSettings.clientId = " ";
            ctx.withoutClientId = true;
        }
        // Force skips the waiting time but not these conditions. The false result sets this case
        // apart from a call that merely is not due yet, which returns true.
        EXPECT_FALSE(ctx.gateway().reportGatewayInterfaces(true));
        EXPECT_FALSE(ctx.gateway().fetchGatewayConfig(true));
        EXPECT_TRUE(ctx.sent.empty());
        // A mark left behind here would block later requests for good, since no reply would ever
        // come to clear it.
        EXPECT_FALSE(ctx.gateway().gatewayInterfacesInFlight);
        EXPECT_FALSE(ctx.gateway().gatewayConfigInFlight);
    }
}

TEST_F(GatewayReporterTest, RequestsCarryEncodedIdsAndTheInventory)
{
    // The outer blanks are trimmed and the rest is percent-encoded: the inner blank becomes %20,
    // the slash %2F and é its two UTF-8 bytes %C3%A9. Left as it is, the slash would split the id
    // into two path segments.
    ctx_.session().workspaceId = " w 1/é ";
    ctx_.agentSettings.clientId = " node 1 ";
    ASSERT_TRUE(gw_.reportGatewayInterfaces(false));
    ASSERT_TRUE(gw_.fetchGatewayConfig(false));
    ASSERT_EQ(ctx_.sent.size(), 2u);
    const SentRequest& put = ctx_.sent[0];
    EXPECT_EQ(put.method, 3);
    EXPECT_EQ(put.path, "/api/workspaces/w%201%2F%C3%A9/devices/node%201/gateway/interfaces");
    EXPECT_EQ(put.contentType, "application/json");
    const RyJsonObject body = RyJsonDocument::fromJson(RyString(put.body)).object();
    EXPECT_TRUE(body.at("gatewayCapable").toBool());
    EXPECT_EQ(body.at("platform").toString(), "linux");
    EXPECT_EQ(body.at("agentVersion").toString(), "1.2.3");
    EXPECT_EQ(body.at("collectedAt").toLongLong(), kStartMs / 1000);
    EXPECT_TRUE(body.at("interfaces").isArray());
    // Compact text: no line breaks.
    EXPECT_EQ(put.body.find('\n'), std::string::npos);
    const SentRequest& get = ctx_.sent[1];
    EXPECT_EQ(get.method, 0);
    EXPECT_EQ(get.path, "/api/workspaces/w%201%2F%C3%A9/devices/node%201/gateway/config");
    EXPECT_TRUE(get.body.empty());
    EXPECT_TRUE(get.contentType.empty());
    // Both kinds draw their request ids from one sequence, so the fetch sent right after the
    // report has the next number.
    EXPECT_EQ(ctx_.layer().gatewayInterfacesRequestId + 1, ctx_.layer().gatewayConfigRequestId);
}

// The report every 60 s and the fetch every 30 s, the same rules for both.
TEST_F(GatewayReporterTest, CadenceTable)
{
    // Pointers to members let one run of checks drive both requests, so the two cannot drift apart
    // in their rules.
    struct Kind {
        const char* suffix;
        std::int64_t interval;
        bool (GatewayReporter::*call)(bool);
        bool GatewayReporter::*inFlight;
    };
    const std::vector<Kind> kinds = {
        {"/interfaces", 60, &GatewayReporter::reportGatewayInterfaces, &GatewayReporter::gatewayInterfacesInFlight},
        {"/config", 30, &GatewayReporter::fetchGatewayConfig, &GatewayReporter::gatewayConfigInFlight}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.suffix);
        GatewayTestContext ctx;
        ctx.clock.set(kStartMs);
        GatewayReporter& gw = ctx.gateway();
        auto call = [&](bool force) { return (gw.*kind.call)(force); };

        ASSERT_TRUE(call(false));
        ASSERT_EQ(ctx.sentTo(kind.suffix), 1u);
        // Forced, but the first is still in flight.
        EXPECT_TRUE(call(true));
        // A true result does not mean that anything was sent. It is also returned while a request
        // is in flight, which even force does not override, and before the interval is over, so
        // the number of requests is what counts here.
        EXPECT_EQ(ctx.sentTo(kind.suffix), 1u);
        // A server error frees the way for the next request but does not bring it forward: the
        // interval still runs from the time of the send.
        ctx.last(kind.suffix).callback(reply(500));
        EXPECT_FALSE(gw.*kind.inFlight);

        // That is 59 seconds for the report and 29 for the fetch, one short of being due.
        ctx.clock.advance((kind.interval - 1) * 1000);
        EXPECT_TRUE(call(false));
        EXPECT_EQ(ctx.sentTo(kind.suffix), 1u) << "one second early";
        EXPECT_TRUE(call(true));
        EXPECT_EQ(ctx.sentTo(kind.suffix), 2u) << "forced";
        ctx.last(kind.suffix).callback(reply(204));

        // The interval counts from the forced send, which set a new send time. Exactly 60 or 30
        // seconds later is already enough.
        ctx.clock.advance(kind.interval * 1000);
        EXPECT_TRUE(call(false));
        EXPECT_EQ(ctx.sentTo(kind.suffix), 3u) << "due";
        ctx.last(kind.suffix).callback(reply(204));

        // The clock stepped back an hour: due at once, not in an hour.
        ctx.clock.advance(-3600 * 1000);
        EXPECT_TRUE(call(false));
        EXPECT_EQ(ctx.sentTo(kind.suffix), 4u) << "after the clock went back";
        ctx.last(kind.suffix).callback(reply(204));
        EXPECT_TRUE(call(false));
        EXPECT_EQ(ctx.sentTo(kind.suffix), 4u) << "the new send time counts";
    }
}

TEST_F(GatewayReporterTest, ReplyCompletedInsideTheSendClearsItsMark)
{
    // The reply arrives before the send returns, so the mark has to be set before sending. Set
    // afterwards, it would stay on with no reply left to clear it, and even a forced call would
    // then send nothing.
    ctx_.answerAtOnce = reply(0, "", false);
    EXPECT_TRUE(gw_.reportGatewayInterfaces(true));
    EXPECT_TRUE(gw_.fetchGatewayConfig(true));
    EXPECT_FALSE(gw_.gatewayInterfacesInFlight);
    EXPECT_FALSE(gw_.gatewayConfigInFlight);
    EXPECT_EQ(ctx_.sent.size(), 2u);
}

TEST_F(GatewayReporterTest, StaleRepliesChangeNothing)
{
    ASSERT_TRUE(gw_.fetchGatewayConfig(true));
    // Copied now, because after the next fetch last() finds the newer request.
    const ControlPlaneContext::ApiCallback first = ctx_.last("/config").callback;
    gw_.dropInFlight();
    ASSERT_TRUE(gw_.fetchGatewayConfig(true));
    ASSERT_EQ(ctx_.sentTo("/config"), 2u);
    // This reply would enable a route if it were accepted. It must neither do so nor clear the
    // mark, which now belongs to the second request.
    first(reply(200, kEnabling));
    EXPECT_TRUE(gw_.gatewaySiteRoutes.empty());
    EXPECT_TRUE(gw_.gatewayConfigInFlight);
    EXPECT_EQ(ctx_.applyCount, 0);

    ASSERT_TRUE(gw_.reportGatewayInterfaces(true));
    const ControlPlaneContext::ApiCallback report = ctx_.last("/interfaces").callback;
    gw_.dropInFlight();
    ASSERT_TRUE(gw_.reportGatewayInterfaces(true));
    // A late 401 must not end the session, as it answers a request that a newer one has replaced.
    report(reply(401));
    EXPECT_TRUE(ctx_.linesStarting("handleAuthenticationRequired").empty());
    EXPECT_TRUE(gw_.gatewayInterfacesInFlight);

    // The second dropInFlight came after this request was sent, yet its reply still counts,
    // because no newer configuration request has taken its place.
    ctx_.last("/config").callback(reply(200, kEnabling));
    EXPECT_EQ(gw_.gatewaySiteRoutes.size(), 1u);
}

TEST_F(GatewayReporterTest, UnauthorisedReportEndsTheSession)
{
    ASSERT_TRUE(gw_.reportGatewayInterfaces(true));
    ctx_.last("/interfaces").callback(reply(401));
    EXPECT_FALSE(gw_.gatewayInterfacesInFlight);
    EXPECT_EQ(ctx_.linesStarting("handleAuthenticationRequired"),
              (std::vector<std::string>{"handleAuthenticationRequired Session expired"}));
}

TEST_F(GatewayReporterTest, EnablingReplyKeepsValidObjectRoutesAppliesAndReportsAtOnce)
{
    // This report is sent and answered first, and the clock does not move afterwards, so a second
    // one would not be due for 60 seconds. If one still goes out, the configuration reply has
    // caused it.
    ASSERT_TRUE(gw_.reportGatewayInterfaces(false));
    ctx_.last("/interfaces").callback(reply(204));
    ASSERT_EQ(ctx_.sentTo("/interfaces"), 1u);
    configure(R"({"gatewayEnabled":true,"siteRoutes":[)"
              R"({"id":" r1 ","cidr":"10.1.2.0/24","interfaceName":" lan0 ","firewallManaged":false},)"
              R"("10.9.0.0/16",7,null,[{"cidr":"10.8.0.0/16"}],)"
              R"({"id":"bad","cidr":"10.1.2.3/24"},{"id":"wide","cidr":"10.0.0.0/7"},)"
              R"({"id":"r2","cidr":"192.168.40.0/24","natEnabled":1}]})");
    ASSERT_EQ(gw_.gatewaySiteRoutes.size(), 2u);
    EXPECT_EQ(gw_.gatewaySiteRoutes[0].id, "r1");
    EXPECT_EQ(gw_.gatewaySiteRoutes[0].interfaceName, "lan0");
    EXPECT_FALSE(gw_.gatewaySiteRoutes[0].firewallManaged);
    EXPECT_EQ(gw_.gatewaySiteRoutes[1].id, "r2");
    // The number 1 counts as true here.
    EXPECT_TRUE(gw_.gatewaySiteRoutes[1].natEnabled);
    // The raw list keeps all eight elements as they came, including those that gave no route.
    EXPECT_EQ(gw_.gatewaySiteRouteValues.size(), 8u);
    EXPECT_EQ(gw_.gatewayConfig.at("gatewayEnabled").toBool(), true);
    EXPECT_EQ(ctx_.agentRoutes.size(), 2u);
    // Applied once for the whole list, not once for each route.
    EXPECT_EQ(ctx_.applyCount, 1);
    // The last report was seconds ago, yet the routes change its LAN nodes.
    EXPECT_EQ(ctx_.sentTo("/interfaces"), 2u);
}

// Each reply after an enabling one: what it leaves of the routes.
TEST_F(GatewayReporterTest, ConfigurationReplyTable)
{
    // `routes` is the number left at the end, while `applies` and `reports` count only what the
    // second reply adds to the enabling one before it.
    struct Row {
        const char* what;
        UserHttpResult_ result;
        std::size_t routes;
        int applies;
        std::size_t reports;
        bool sessionExpired;
    };
    // Only a JSON object with a success status changes anything, and 201 is as good as 200. Such
    // an object replaces the routes completely: without a true gatewayEnabled they are dropped
    // even if it lists some. An unchanged configuration is still applied and reported again.
    const std::vector<Row> rows = {
        {"array body", reply(200, R"([{"gatewayEnabled":false}])"), 1, 0, 0, false},
        {"text body", reply(200, R"("gatewayEnabled")"), 1, 0, 0, false},
        {"unparsable body", reply(200, "{gatewayEnabled"), 1, 0, 0, false},
        {"empty body", reply(200, ""), 1, 0, 0, false},
        {"transport failure", reply(0, "", false), 1, 0, 0, false},
        {"server error with an object", reply(500, R"({"gatewayEnabled":false})"), 1, 0, 0, false},
        {"401", reply(401, R"({"gatewayEnabled":false})"), 1, 0, 0, true},
        {"disabled", reply(200, R"({"gatewayEnabled":false,"siteRoutes":[{"id":"r1","cidr":"10.1.2.0/24"}]})"), 0, 1,
         1, false},
        {"enabled key missing", reply(200, R"({"siteRoutes":[{"id":"r1","cidr":"10.1.2.0/24"}]})"), 0, 1, 1, false},
        {"enabled, routes not an array", reply(201, R"({"gatewayEnabled":true,"siteRoutes":{"id":"r1"}})"), 0, 1, 1,
         false},
        {"enabled again", reply(200, kEnabling), 1, 1, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GatewayTestContext ctx;
        GatewayReporter& gw = ctx.gateway();
        ASSERT_TRUE(gw.fetchGatewayConfig(true));
        ctx.last("/config").callback(reply(200, kEnabling));
        ASSERT_EQ(gw.gatewaySiteRoutes.size(), 1u);
        // The enabling reply has sent a report of its own. It has to be answered first, or its
        // mark would hold back the report that the second reply may cause.
        ctx.last("/interfaces").callback(reply(204));
        const int appliesBefore = ctx.applyCount;
        const std::size_t reportsBefore = ctx.sentTo("/interfaces");

        ASSERT_TRUE(gw.fetchGatewayConfig(true));
        ctx.last("/config").callback(row.result);
        EXPECT_FALSE(gw.gatewayConfigInFlight);
        EXPECT_EQ(gw.gatewaySiteRoutes.size(), row.routes);
        EXPECT_EQ(ctx.agentRoutes.size(), row.routes);
        EXPECT_EQ(ctx.applyCount - appliesBefore, row.applies);
        EXPECT_EQ(ctx.sentTo("/interfaces") - reportsBefore, row.reports);
        EXPECT_EQ(ctx.linesStarting("handleAuthenticationRequired Session expired").size(),
                  row.sessionExpired ? 1u : 0u);
    }
}

TEST_F(GatewayReporterTest, ReportListsNeighboursOfTheFetchedRoutes)
{
    const int lan = host_.addLink("lan0", {}, "10.1.2.1", 24);
    host_.linkRows.back().type = 1;
    ry::plat::netcfg::NeighbourRow row;
    row.index = lan;
    row.address = (10u << 24) | (1u << 16) | (2u << 8) | 7u;
    row.mac = {0x02, 0, 0, 0, 0, 0x07};
    row.state = 0x80;
    host_.neighbourRows.push_back(row);
    // The link and the neighbour have to be in place before this call, because the configuration
    // reply builds and sends the report itself. The body read below is that report.
    configure(kEnabling);
    const RyJsonObject body = RyJsonDocument::fromJson(RyString(ctx_.last("/interfaces").body)).object();
    const RyJsonArray nodes = body.at("lanNodes").toArray();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes.at(0).toObject().at("ip").toString(), "10.1.2.7");
    EXPECT_EQ(nodes.at(0).toObject().at("routeId").toString(), "r1");
}

TEST_F(GatewayReporterTest, ResetForgetsEverythingAndALateReplyChangesNothing)
{
    configure(kEnabling);
    // Both marks are now set, one by the report that the configuration caused and one by this
    // fetch, so the reset has something to clear in each.
    ASSERT_TRUE(gw_.fetchGatewayConfig(true));
    const ControlPlaneContext::ApiCallback late = ctx_.last("/config").callback;
    const int appliesBefore = ctx_.applyCount;

    gw_.resetGatewayState();
    EXPECT_FALSE(gw_.gatewayInterfacesInFlight);
    EXPECT_FALSE(gw_.gatewayConfigInFlight);
    // With both send times back at 0, a new session does not have to wait out the intervals of the
    // old one.
    EXPECT_EQ(gw_.lastGatewayInterfacesReport, 0);
    EXPECT_EQ(gw_.lastGatewayConfigFetch, 0);
    EXPECT_TRUE(gw_.gatewayConfig.isEmpty());
    EXPECT_TRUE(gw_.gatewaySiteRouteValues.isEmpty());
    EXPECT_TRUE(gw_.gatewaySiteRoutes.empty());
    EXPECT_TRUE(ctx_.agentRoutes.empty());
    // The reset hands over an empty route list and applies it right away, rather than leaving the
    // old routes until the next configuration reply.
    EXPECT_EQ(ctx_.applyCount, appliesBefore + 1) << "the session's forwarding goes at once";

    // No newer fetch was sent this time, so the reset by itself has to make the old reply stale.
    // Otherwise the routes of the ended session would come back.
    late(reply(200, kEnabling));
    EXPECT_TRUE(gw_.gatewaySiteRoutes.empty());
    EXPECT_EQ(ctx_.applyCount, appliesBefore + 1);

    // The routes are already gone, so a second reset has no reason to apply anything.
    gw_.resetGatewayState();
    EXPECT_EQ(ctx_.applyCount, appliesBefore + 1) << "nothing to take off";
}

}  // namespace
