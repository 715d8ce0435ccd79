/*
 * Checks the authentication step of the control channel: the message it sends, and what an
 * accepted or refused answer sets off. The context records each effect of the agent as a text
 * line, so one list shows both the content and the order of the steps; tail returns the part
 * recorded after the constructor's mark. accept and refuse parse a JSON text and pass the object
 * straight to the handler, while lasting results are read from the channel flags and the assigned
 * network. Settings and adapter fields are set before the handler runs, because its choices depend
 * on them.
 */
#include "client/agent/ControlAuthentication.h"

#include "client/agent/AgentPlanes.h"
#include "client/agent/ControlChannelState.h"
#include "core/types/RyJsonDocument.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/client/agent/support/ChannelTestContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using cplanetest::ChannelTestContext;

namespace {

// A connected channel for VPN "hs-1" with a fixed identity, marked at the
// point the authentication's answer arrives.
struct AuthContext : ChannelTestContext {
    AuthContext()
    {
        agentSettings.clientId = "node-a";
        agentSettings.meshDataTransport = "udp";
        agentSettings.meshSupportedTransports = "udp";
        hotspotId = "hs-1";
        socket.currentState = 3;
        // Taken last, so that anything recorded while the context was being set up stays out of
        // tail.
        from = mark();
    }
    ControlAuthentication& auth() { return planes().authentication(); }
    std::vector<std::string> tail() const { return since(from); }
    // A line counts only if the prefix stands at its very start. The order of recording is kept,
    // and an empty result is how tests show that a step did not happen.
    std::vector<std::string> tailStarting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& line : tail())
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }
    // The handler is called directly, without a message passing through the socket, so a reply
    // here needs no type field.
    void accept(const std::string& json) { auth().handleAccepted(RyJsonDocument::fromJson(RyString(json)).object()); }
    void refuse(const std::string& json) { auth().handleRefused(RyJsonDocument::fromJson(RyString(json)).object()); }
    std::size_t from = 0;
};

// The inside of the meshV2 object without its braces, so that a test can place it in a larger
// text. It follows from the two "udp" settings in AuthContext and has to change along with them.
constexpr const char* kTransport =
    R"("e2eeDataTransportPreference": "udp","e2eeSupportedTransports": "udp","preferred": "udp",)"
    R"("protocolVersion": 2,"supported": ["udp"],"supportsUdp": true,"supportsWss": false)";

TEST(ControlAuthenticationTest, MessageWithoutIdentityHoldsTransportAndVersionOnly)
{
    AuthContext c;
    // The blanks around the token must be gone in the message, which carries plain dev-tok-1.
    c.token = "  dev-tok-1 \t";
    c.auth().sendAuthentication();
    ASSERT_EQ(c.socket.sent.size(), 1U);
    // The whole text is compared, so key order and spacing count as well as the values.
    EXPECT_EQ(c.socket.sent[0], std::string(R"({"agentVersion": "1.2.3","clientId": "node-a","deviceToken": "dev-tok-1",)"
                                             R"("hotspot": "hs-1","machineName": "host-a","meshV2": {)") +
                                     kTransport + R"(},"platform": "linux","tunOpen": false,"vpnEnabled": false})");
    // The token reaches nothing but the message.
    for (const std::string& line : c.tail())
        if (line.rfind("socket send ", 0) != 0) {
            EXPECT_EQ(line.find("dev-tok-1"), std::string::npos) << line;
        }
}

TEST(ControlAuthenticationTest, MessageLeavesOutEmptyClientIdAndHotspotAndLayersTheIdentity)
{
    AuthContext c;
    c.agentSettings.clientId = "";
    // hotspotId is still "hs-1" from the constructor, yet the message has no hotspot: the field
    // comes from this setting, and an empty value leaves the key out.
    c.agentSettings.wsHotspot = "";
    // This one flag turns both tunOpen and vpnEnabled true in the message.
    c.tunOpen = true;
    RyJsonObject e2ee;
    e2ee["e2eeCapable"] = true;
    e2ee["e2eeFingerprint"] = RyString("fp");
    e2ee["e2eeIdentityPubKey"] = RyString("ik");
    e2ee["e2eeKeyVersion"] = 1;
    // Empty values of the identity are sent as they are, unlike an empty clientId, whose key is
    // dropped.
    e2ee["e2eeRevokedAt"] = RyString("");
    e2ee["e2eeStaticEncPubKey"] = RyString("sk");
    e2ee["e2eeVerifiedAt"] = RyString("t0");
    // The identity claims "wss" here and "wss,udp" below, but the message says "udp" for both
    // keys: the transport values from the settings are laid over the identity's.
    e2ee["e2eeDataTransportPreference"] = RyString("wss");
    e2ee["e2eeSupportedTransports"] = RyString("wss,udp");
    c.meshHooks->e2ee = e2ee;
    EXPECT_EQ(c.auth().authenticationMessage().toStdString(),
              std::string(R"({"agentVersion": "1.2.3","deviceToken": "dev-token-0123456789-secret",)"
                          R"("machineName": "host-a","meshV2": {"e2eeCapable": true,)"
                          R"("e2eeDataTransportPreference": "udp","e2eeFingerprint": "fp","e2eeIdentityPubKey": "ik",)"
                          R"("e2eeKeyVersion": 1,"e2eeRevokedAt": "","e2eeStaticEncPubKey": "sk",)"
                          R"("e2eeSupportedTransports": "udp","e2eeVerifiedAt": "t0","preferred": "udp",)"
                          R"("protocolVersion": 2,"supported": ["udp"],"supportsUdp": true,"supportsWss": false},)"
                          R"("platform": "linux","tunOpen": true,"vpnEnabled": true})"));
}

TEST(ControlAuthenticationTest, RefusalsRefreshTheTokenOnlyForTheFourTexts)
{
    struct Row {
        const char* error;
        bool refresh;
    };
    // Surrounding blanks are ignored but the rest must match in full. The last row begins with a
    // known text and still asks for no new token, so a temporary refusal does not throw the token
    // away.
    const Row rows[] = {
        {"  Missing deviceToken or runtimeToken ", true},
        {" Invalid device token\t", true},
        {"  clientId does not match the issued device token", true},
        {"Device is not assigned to this hotspot  ", true},
        {"Invalid device token, try later", false},
    };
    for (const Row& row : rows) {
        AuthContext c;
        RyJsonObject reply;
        reply["error"] = RyString(row.error);
        c.auth().handleRefused(reply);
        const std::string error = row.error;
        // Shown with its blanks; a control character becomes one.
        std::string shown = error;
        std::replace(shown.begin(), shown.end(), '\t', ' ');
        // The texts are shown untrimmed. For the second row the tab becomes a blank, so both lines
        // end in "token ".
        std::vector<std::string> expected = {"log Server auth error: " + shown, "wsState 3 AUTH FAILED: " + shown,
                                             "cancelOfflineFallback", "leaveOfflineMode 0"};
        if (row.refresh)
            expected.push_back("refreshDeviceToken " + error);
        // The close is last with or without a refresh, so the failed state is published and the
        // new token asked for while the socket is still open.
        expected.push_back("socket close 1000 ");
        EXPECT_EQ(c.tail(), expected) << row.error;
        EXPECT_TRUE(c.channel.controlAuthFailed);
        // The classifier gets the raw text too, so it must do its own trimming.
        EXPECT_EQ(ControlAuthentication::isDeviceTokenRejection(RyString(row.error)), row.refresh);
    }
}

TEST(ControlAuthenticationTest, AnOversizedRefusalIsPublishedCapped)
{
    AuthContext c;
    RyJsonObject reply;
    // 10240 characters go in; the cap leaves 512 of them.
    reply["error"] = RyString(std::string(10 * 1024, 'x'));
    c.auth().handleRefused(reply);
    const std::vector<std::string> states = c.tailStarting("wsState ");
    ASSERT_EQ(states.size(), 1U);
    EXPECT_EQ(states[0], "wsState 3 AUTH FAILED: " + std::string(512, 'x'));
    // The cap covers the service's text alone, so the agent's own prefix comes on top of the 512.
    EXPECT_EQ(c.tailStarting("log ")[0].size(), std::string("log Server auth error: ").size() + 512);
}

TEST(ControlAuthenticationTest, ApplyAuthReplyFallsBackForPrefixAndMtu)
{
    struct Row {
        const char* reply;
        int tunMask;
        int prefix;
        int mtu;
    };
    // A prefix of 0 or 40 is out of range. The subnet's number is tried next, then tunMask, then
    // 24: the first row takes 24 from the subnet and ignores the mask 16, the second takes the
    // mask 20, and the third has a mask of 0 and ends at 24. Of "/16/24" the first number counts,
    // and true reads as 1. An mtu of 575 or 9001 gives way to 1320, while 1400 is kept.
    const Row rows[] = {
        {R"({"ip": "10.77.0.2", "prefix": 0, "subnet": "10.77.0.0/24"})", 16, 24, 1320},
        {R"({"ip": "10.77.0.2", "prefix": 40})", 20, 20, 1320},
        {R"({"ip": "10.77.0.2", "prefix": 40})", 0, 24, 1320},
        {R"({"ip": "10.77.0.2", "subnet": " 10.0.0.0/16/24 "})", 24, 16, 1320},
        {R"({"ip": "10.77.0.2", "prefix": true})", 24, 1, 1320},
        {R"({"ip": "10.77.0.2", "prefix": 25, "mtu": 575})", 24, 25, 1320},
        {R"({"ip": "10.77.0.2", "prefix": 25, "mtu": 9001})", 24, 25, 1320},
        {R"({"ip": "10.77.0.2", "prefix": 25, "mtu": 1400})", 24, 25, 1400},
    };
    for (const Row& row : rows) {
        AuthContext c;
        c.agentSettings.tunMask = row.tunMask;
        EXPECT_TRUE(c.auth().applyAuthReply(RyJsonDocument::fromJson(RyString(row.reply)).object()));
        EXPECT_EQ(c.assigned.prefix, row.prefix) << row.reply;
        EXPECT_EQ(c.assigned.mtu, row.mtu) << row.reply;
        EXPECT_EQ(c.assigned.address.toStdString(), "10.77.0.2");
    }
}

TEST(ControlAuthenticationTest, ApplyAuthReplyLogsTheAssignmentAndPublishesIt)
{
    AuthContext c;
    c.auth().applyAuthReply(
        RyJsonDocument::fromJson(R"({"ip": "10.77.0.2", "subnet": "10.77.0.0/24", "clientId": "node-a"})").object());
    // The reply names no gateway, so the log says so and the last line ends in a blank before an
    // empty field.
    EXPECT_EQ(c.tail(), (std::vector<std::string>{"log Authenticated! Assigned IP: 10.77.0.2", "log Subnet: 10.77.0.0/24",
                                                  "log Gateway: not advertised by this Mesh V2-only runtime",
                                                  "log Server confirmed clientId: node-a",
                                                  "assignedNetworkState 10.77.0.2 10.77.0.0/24 "}));
    AuthContext g;
    g.auth().applyAuthReply(RyJsonDocument::fromJson(R"({"ip": "10.77.0.2", "gateway": "10.77.0.1"})").object());
    EXPECT_EQ(g.tailStarting("log Gateway")[0], "log Gateway: 10.77.0.1");
}

TEST(ControlAuthenticationTest, AcceptedReplyRunsItsStepsInOrder)
{
    AuthContext c;
    // Both flags start opposite to what is expected, so the checks at the end cannot pass on
    // default values.
    c.channel.controlAuthFailed = true;
    c.channel.pendingTunActivation = true;
    const std::string reply =
        R"({"ip": "10.77.0.2", "meshV2": {"offlineBundle": {"sig": "s"}, "peers": [{"id": "p"}]}, "ok": true})";
    c.accept(reply);
    // The order is the rule here. The peers request goes out before the peers in the reply are
    // stored, and the offline bundle is saved before offline mode is left. The directory is
    // refreshed again after that, then the state is reported and published. The adapter is created
    // last, once the assigned address is known. The reply has no subnet, so no subnet line is
    // logged.
    const std::vector<std::string> expected = {
        "log Authenticated! Assigned IP: 10.77.0.2",
        "log Gateway: not advertised by this Mesh V2-only runtime",
        "assignedNetworkState 10.77.0.2  ",
        "cancelOfflineFallback",
        "configureMeshUdpRelay " + RyJsonDocument::fromJson(RyString(reply)).toJson(0).toStdString(),
        R"(socket send {"hotspot": "hs-1","type": "mesh-v2-peers-request"})",
        "endpointsCache hs-1 1",
        "storeHotspotPeers hs-1 1",
        "refreshPeerDirectory",
        "log Mesh V2 peer directory received for hs-1: 1 devices",
        R"(persistOfflineAssignment hs-1 {"sig": "s"})",
        "leaveOfflineMode 1",
        "refreshPeerDirectory",
        "sendStateReport",
        "wsState 1 CONTROL 10.77.0.2",
        "createTun",
    };
    EXPECT_EQ(c.tail(), expected);
    EXPECT_TRUE(c.channel.controlAuthenticated);
    EXPECT_FALSE(c.channel.controlAuthFailed);
    // The pending wish is used up by the createTun above; left set, it could ask for the adapter
    // again.
    EXPECT_FALSE(c.channel.pendingTunActivation);
}

TEST(ControlAuthenticationTest, AcceptedWithoutPeersOrBundleAndOkFalseOnAnOpenAdapter)
{
    AuthContext c;
    c.tunOpen = true;
    // "ok": false does not undo the acceptance: the steps run and the channel still counts as
    // authenticated.
    c.accept(R"({"ip": "10.77.0.2", "ok": false})");
    const std::vector<std::string> tail = c.tail();
    // Without a bundle an empty object is still handed on, whereas missing peers cause no store
    // call at all.
    EXPECT_EQ(c.tailStarting("persistOfflineAssignment"), (std::vector<std::string>{"persistOfflineAssignment hs-1 {}"}));
    EXPECT_TRUE(c.tailStarting("storeHotspotPeers").empty());
    // The state says VPN because the adapter is open; the test above, with a closed one, gets
    // CONTROL.
    EXPECT_EQ(tail.back(), "wsState 1 VPN 10.77.0.2");
    EXPECT_TRUE(c.channel.controlAuthenticated);
}

TEST(ControlAuthenticationTest, FullTunnelRestoreNeedsOpenAdapterFullModeAndConfigurator)
{
    // Adapter open and full mode on, but no configurator to install the routes with.
    AuthContext c;
    c.tunOpen = true;
    c.agentSettings.vpnFullMode = true;
    c.accept(R"({"ip": "10.77.0.2", "ok": true})");
    EXPECT_TRUE(c.tailStarting("installFullTunnel").empty()) << "no configurator";

    AuthContext full;
    agenttest::FakeConfigurator configurator(std::make_shared<agenttest::EventLog>());
    full.fakeConfigurator = &configurator;
    full.tunOpen = true;
    full.agentSettings.vpnFullMode = true;
    full.accept(R"({"ip": "10.77.0.2", "ok": true})");
    const std::vector<std::string> tail = full.tail();
    const auto restore =
        std::find(tail.begin(), tail.end(), "log Restoring full tunnel routes after WebSocket re-authentication");
    ASSERT_NE(restore, tail.end());
    ASSERT_NE(restore + 1, tail.end());
    // The three lines must be adjacent: the restore is announced, the routes go in, and the report
    // follows, so it is sent after the routes are back.
    EXPECT_EQ(*(restore + 1), "installFullTunnel");
    EXPECT_EQ(*(restore + 2), "sendStateReport");

    AuthContext closed;
    closed.fakeConfigurator = &configurator;
    closed.agentSettings.vpnFullMode = true;
    closed.accept(R"({"ip": "10.77.0.2", "ok": true})");
    EXPECT_TRUE(closed.tailStarting("installFullTunnel").empty()) << "adapter closed";
}

TEST(ControlAuthenticationTest, AnAddressChangeReopensAnAdapterOnServerValues)
{
    struct Row {
        const char* name;
        const char* tunAddress;
        int tunPrefix;
        const char* reply;
        bool reopen;
    };
    const Row rows[] = {
        {"new address", "10.77.0.2", 24, R"({"ip": "10.77.0.3", "prefix": 24, "ok": true})", true},
        {"same address and prefix", "10.77.0.2", 24, R"({"ip": "10.77.0.2", "prefix": 24, "ok": true})", false},
        {"new prefix", "10.77.0.2", 24, R"({"ip": "10.77.0.2", "prefix": 25, "ok": true})", true},
        {"adapter on tun/ip", "10.0.0.9", 24, R"({"ip": "10.77.0.3", "prefix": 24, "ok": true})", false},
    };
    for (const Row& row : rows) {
        AuthContext c;
        c.tunOpen = true;
        // The previous assignment, which the reply is compared with. It must be in place before
        // accept, because handling the reply overwrites it.
        c.assigned = {"10.77.0.2", "", 24, 1320};
        c.tunAddress = row.tunAddress;
        c.tunPrefix = row.tunPrefix;
        c.accept(row.reply);
        const std::vector<std::string> tail = c.tail();
        const bool logged =
            std::find(tail.begin(), tail.end(), "log Assigned network changed; reopening TUN") != tail.end();
        EXPECT_EQ(logged, row.reopen) << row.name;
        EXPECT_EQ(c.tailStarting("createTun").size(), row.reopen ? 1U : 0U) << row.name;
        if (row.reopen) {
            // The adapter is reopened after all other steps, the published state included.
            EXPECT_EQ(tail.back(), "createTun") << row.name;
        }
    }
    // Taken from "tun/ip" by setting: never reopened for the service.
    AuthContext off;
    // The adapter holds the assigned address and the reply changes it, so this setting alone
    // prevents the reopening.
    off.agentSettings.tunUseServerAssignedNetwork = false;
    off.tunOpen = true;
    off.assigned = {"10.77.0.2", "", 24, 1320};
    off.tunAddress = "10.77.0.2";
    off.tunPrefix = 24;
    off.accept(R"({"ip": "10.77.0.3", "ok": true})");
    EXPECT_TRUE(off.tailStarting("createTun").empty());
}

}  // namespace
