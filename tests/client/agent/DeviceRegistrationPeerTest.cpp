/*
 * Runs device actions, registration and catalogue requests over real TLS connections to a fake
 * service in a child process. Each test first scripts the replies, then lets run() start an action
 * on the event loop and wait for a state of the context. Afterwards requests() reads back what the
 * service printed, so that order, paths and bodies can be compared. Scripts and requests share the
 * peer's output, which is why each script line waits for its acknowledgement before anything is
 * sent.
 */
#include "client/agent/CredentialStore.h"
#include "client/agent/DeviceActions.h"
#include "client/agent/DeviceRegistration.h"
#include "client/agent/VpnCatalog.h"
#include "core/object/RyObject.h"
#include "core/types/RyBase64.h"
#include "core/types/RyJsonDocument.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/TlsTestSupport.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"
#include "tests/client/agent/support/ScopedHome.h"
#include "tests/client/agent/support/VpnTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace cplanetest;
using ry::test::PeerProcess;

const std::string kDevice = std::string("/api/workspaces/ws-1/devices/") + kLocalClientId;
const std::string kActions = kDevice + "/actions";

// One request as the fake service saw it.
struct SeenRequest {
    std::string method;
    std::string path;
    // Stays an empty object when the request had no body.
    RyJsonObject body;
};

// The agent's catalogue, actions and registration with the real request
// layer, session and credential store against the fake service over TLS
// (the test CA trusted through RY_SSL_CA_FILE).
class DeviceRegistrationPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.set("RY_SSL_CA_FILE", certs.caA);
        peer.emplace(RY_TEST_PEERS_DIR "/coord_fake_service.py",
                     std::vector<std::string>{"--cert", certs.localhostA.cert, "--key", certs.localhostA.key});
        // Port 0 means that the peer did not come up. A fatal failure in SetUp makes the test
        // framework skip the test body, so no test talks to a missing service.
        ASSERT_NE(peer->port(), 0);
        baseUrl = "https://127.0.0.1:" + std::to_string(peer->port());
    }
    // Sends one script line and waits for its answer. The reply is then in place before the first
    // request, and the acknowledgement is no longer in the output when requests() reads it.
    void script(const std::string& line)
    {
        ASSERT_TRUE(peer->writeLine(line));
        const std::string ack = peer->readLine();
        ASSERT_EQ(ack.rfind("SCRIPTED ", 0), 0u) << ack;
    }
    // Runs `act` with a signed-in context of real clients, then turns the
    // loop until `until` holds; `check` sees the context afterwards.
    void run(const std::function<void(RecordingControlPlaneContext&)>& act,
             const std::function<bool(RecordingControlPlaneContext&)>& until, const char* what,
             const std::function<void(RecordingControlPlaneContext&)>& check)
    {
        ry::test::runInLoop(
            [&] {
                // Declared before the context, so the parent of the real HTTP clients is destroyed
                // after the context that uses it.
                RyObject agent;
                RecordingControlPlaneContext context;
                context.realHttpParent = &agent;
                signInForVpn(context);
                // Has to follow signInForVpn, since the signed-in session otherwise points at
                // another address than the fake service.
                context.session().baseUrl = RyString(baseUrl);
                act(context);
                // A wait that fails leaves the lambda here, so `check` only sees a context for
                // which `until` held.
                ASSERT_TRUE(ry::test::loopUntil([&] { return until(context); }, what, 50000));
                check(context);
            },
            std::chrono::milliseconds(60000));
    }
    // The next `count` requests the service printed.
    std::vector<SeenRequest> requests(std::size_t count)
    {
        std::vector<SeenRequest> out;
        while (out.size() < count) {
            const std::string line = peer->readLine();
            // Any other line is reported and ends the reading, so the list can be shorter than
            // `count`. Tests that index into it check its size first.
            if (line.rfind("REQUEST ", 0) != 0) {
                ADD_FAILURE() << "not a request: " << line;
                break;
            }
            // The 8 is the length of "REQUEST ". In "REQUEST GET /a -" the method ends at 11 and
            // the path at 14, which gives "GET" and, from position 12 with length 2, "/a".
            const std::size_t methodEnd = line.find(' ', 8);
            const std::size_t targetEnd = line.find(' ', methodEnd + 1);
            SeenRequest seen;
            seen.method = line.substr(8, methodEnd - 8);
            seen.path = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
            // The body is the last word of the line, in Base64 and so without blanks; "-" stands
            // for no body.
            const std::string body = line.substr(line.rfind(' ') + 1);
            if (body != "-") {
                const std::vector<std::uint8_t> bytes = base64DecodeBytes(body);
                seen.body = RyJsonDocument::fromJson(RyString(std::string(bytes.begin(), bytes.end()))).object();
            }
            out.push_back(std::move(seen));
        }
        return out;
    }
    static std::vector<std::string> namesOf(const std::vector<SeenRequest>& seen)
    {
        std::vector<std::string> out;
        for (const SeenRequest& request : seen)
            out.push_back(request.method + " " + request.path);
        return out;
    }

    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    // Members are destroyed in reverse order: the peer ends first, then the TLS environment is
    // released, and the home goes after both.
    ScopedHome home;
    ry::test::ScopedTlsEnvironment env;
    // Optional so that the process starts in SetUp, when the certificates and the environment are
    // in place, and not when the fixture is constructed.
    std::optional<PeerProcess> peer;
    std::string baseUrl;
};

// Follows a switch from hs-a to hs-b from end to end: the action is posted, the device registers
// for hs-b, the reply's assignment is applied and the members of hs-b are loaded.
TEST_F(DeviceRegistrationPeerTest, TheConsoleSwitchesThisDeviceIntoAnotherVpn)
{
    script("ROUTE POST " + kActions + " 200 {}");
    // The assigned URL comes as https and has to end up in the settings as wss.
    script("ROUTE POST " + kDevice +
           R"( 201 {"assignedHotspotDeviceToken": "dev-tok-1", "assignedHotspotId": "hs-b", )"
           R"("assignedHotspotWsUrl": "https://127.0.0.1:9/ws/hs-b", "desiredVpnEnabled": true})");
    script(R"(ROUTE GET /api/workspaces/ws-1/hotspots/hs-b/devices 200 [{"id": "dev-1", "clientId": "node-self-1"}])");
    run(
        [](RecordingControlPlaneContext& context) {
            // The device starts on another VPN, so the values checked later can only come from the
            // reply.
            context.agentSettings.wsHotspot = "hs-a";
            context.agentSettings.wsHost = "wss://127.0.0.1:9/ws/hs-a";
            ASSERT_TRUE(context.actions().setEndpointVpnState("hs-b", kLocalClientId, true));
        },
        [](RecordingControlPlaneContext& context) {
            // The status alone isn't enough: the list must also belong to the new hotspot.
            return context.catalog().endpointsStatus == "ready" && context.catalog().endpointsHotspotId == "hs-b";
        },
        "the members of the new VPN",
        [&](RecordingControlPlaneContext& context) {
            EXPECT_EQ(context.agentSettings.wsHost, RyString("wss://127.0.0.1:9/ws/hs-b"));
            EXPECT_EQ(context.agentSettings.wsHotspot, RyString("hs-b"));
            EXPECT_TRUE(context.agentSettings.startupConnectWs);
            EXPECT_EQ(context.credentials().currentDeviceToken(), RyString("dev-tok-1"));
            // Host, hotspot and token all change, yet the channel restarts only once.
            EXPECT_EQ(context.linesStarting("restartControlChannel 1").size(), 1u);
            for (const std::string& line : context.lines)
                EXPECT_EQ(line.find("dev-tok-1"), std::string::npos) << line;
        });
    const std::vector<SeenRequest> seen = requests(3);
    EXPECT_EQ(namesOf(seen), (std::vector<std::string>{"POST " + kActions, "POST " + kDevice,
                                                       "GET /api/workspaces/ws-1/hotspots/hs-b/devices"}));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body.at("action").toString(), RyString("vpn-start"));
    EXPECT_EQ(seen[1].body.at("platform").toString(), RyString("linux"));
    EXPECT_EQ(seen[1].body.at("agentVersion").toString(), RyString("1.1.8"));
    // The registration names the hotspot that was asked for, not hs-a, which was still configured
    // when the action began.
    EXPECT_EQ(seen[1].body.at("hotspotId").toString(), RyString("hs-b"));

    RyString stored;
    EXPECT_TRUE(credentials::deviceTokenVolt().load("deviceToken", stored));
    EXPECT_EQ(stored, RyString("dev-tok-1"));
    EXPECT_TRUE(home.filesHolding("dev-tok-1").empty());
}

// A 404 on the action leads to a registration, after which the same action is sent once more.
TEST_F(DeviceRegistrationPeerTest, AnUnknownDeviceIsRegisteredAndTheActionSentAgain)
{
    script("ROUTE POST " + kActions + R"( 404 {"error": "Device not found"})");
    // THEN gives the reply for the next request on the same route: the first action gets 404, the
    // second 200.
    script("THEN POST " + kActions + " 200 {}");
    script("ROUTE POST " + kDevice + " 201 {}");
    script("ROUTE GET /api/workspaces/ws-1/hotspots/hs-1/devices 200 []");
    run([](RecordingControlPlaneContext& context) {
            ASSERT_TRUE(context.actions().setEndpointVpnState("hs-1", kLocalClientId, true));
        },
        [](RecordingControlPlaneContext& context) { return context.catalog().endpointsStatus == "ready"; },
        "the members after the second action", [](RecordingControlPlaneContext&) {});
    // The second registration follows the accepted action, just as in the switch to another VPN;
    // only the first one is caused by the 404.
    EXPECT_EQ(namesOf(requests(5)),
              (std::vector<std::string>{"POST " + kActions, "POST " + kDevice, "POST " + kActions, "POST " + kDevice,
                                        "GET /api/workspaces/ws-1/hotspots/hs-1/devices"}));
}

// The 409 makes the device register with permission to transfer. The 202 then leaves the transfer
// pending, which reaches the console as an error of the endpoints state. The members are never
// requested, so the test waits for that error and not for "ready".
TEST_F(DeviceRegistrationPeerTest, ADeviceOfAnotherWorkspaceAsksForTheTransfer)
{
    script("ROUTE POST " + kActions + R"( 409 {"error": "Device already belongs to another workspace"})");
    script("ROUTE POST " + kDevice + R"( 202 {"transferPending": true})");
    run([](RecordingControlPlaneContext& context) {
            ASSERT_TRUE(context.actions().setEndpointVpnState("hs-1", kLocalClientId, true));
        },
        [](RecordingControlPlaneContext& context) { return !context.catalog().endpointsError.isEmpty(); },
        "the transfer state",
        [](RecordingControlPlaneContext& context) {
            EXPECT_EQ(context.catalog().endpointsError, RyString("Device transfer pending source workspace approval"));
            EXPECT_EQ(payloadsOf(context, "vpnEndpointsState").back().at("error").toString(),
                      RyString("Device transfer pending source workspace approval"));
        });
    const std::vector<SeenRequest> seen = requests(2);
    EXPECT_EQ(namesOf(seen), (std::vector<std::string>{"POST " + kActions, "POST " + kDevice}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].body.at("allowWorkspaceTransfer").toBool());
}

TEST_F(DeviceRegistrationPeerTest, TwelveFullMembersReachTheConsole)
{
    RyJsonObject reply;
    // Here the members are wrapped in an object under "clients", while other tests reply with a
    // bare array. Both forms must load.
    reply["clients"] = servicePeerList(12);
    script("ROUTE GET /api/workspaces/ws-1/hotspots/hs-1/devices 200 " + jsonText(RyJsonValue(reply)));
    run([](RecordingControlPlaneContext& context) { ASSERT_TRUE(context.catalog().refreshVpnEndpoints("hs-1")); },
        [](RecordingControlPlaneContext& context) { return context.catalog().endpointsStatus == "ready"; },
        "the members",
        [](RecordingControlPlaneContext& context) {
            const std::vector<std::string> sent = context.linesStarting("vpnEndpointsState ");
            ASSERT_FALSE(sent.empty());
            // Takes off the line's name so that only the JSON payload is measured and parsed.
            const std::string text = sent.back().substr(std::string("vpnEndpointsState ").size());
            EXPECT_LE(text.size(), VpnCatalog::kMaxPayloadBytes);
            const RyJsonObject payload = RyJsonDocument::fromJson(RyString(text)).object();
            EXPECT_EQ(payload.at("status").toString(), RyString("ready"));
            // All twelve members must fit within the size limit; leaving some out to meet it would
            // fail here.
            EXPECT_EQ(payload.at("devices").toArray().size(), 12u);
            EXPECT_EQ(context.catalog().endpointsList.size(), 12u);
        });
}

// Sends two registration replies that can't be read as JSON, then a good catalogue and then one
// that is too large. Failures must show up as logs or as an error state, and what was loaded
// before has to stay.
TEST_F(DeviceRegistrationPeerTest, BadRepliesEndCleanly)
{
    // Builds 200 nested arrays. The text is well formed, but the registration is expected to
    // report it as invalid JSON, like the HTML reply.
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "[";
    for (int i = 0; i < 200; ++i)
        deep += "]";
    script("ROUTE POST " + kDevice + " 200 <html>not json</html>");
    script("THEN POST " + kDevice + " 200 " + deep);
    script(R"(ROUTE GET /api/workspaces/ws-1/hotspots 200 [{"id": "hs-1"}])");
    // This asks for 8388609, one more than 8 MiB. It is the second catalogue reply, so a good list
    // is already there when it is refused.
    script("BIG GET /api/workspaces/ws-1/hotspots 200 " + std::to_string(8 * 1024 * 1024 + 1));
    std::vector<int> outcomes;
    run(
        [&](RecordingControlPlaneContext& context) {
            ASSERT_TRUE(context.registration().registerLocalDevice(
                [&context, &outcomes](bool ok) {
                    outcomes.push_back(ok ? 1 : 0);
                    // Started from the first one's callback, this registration must send its own
                    // request and not join the one just finished. Its own callback then asks for
                    // the catalogue, which keeps the four requests in a fixed order.
                    context.registration().registerLocalDevice(
                        [&context, &outcomes](bool second) {
                            outcomes.push_back(second ? 1 : 0);
                            context.catalog().refreshVpnCatalog();
                        },
                        false, false);
                },
                false, false));
        },
        [&](RecordingControlPlaneContext& context) {
            // The condition also moves the test on: when the first catalogue is ready it asks for
            // the second one. Checking catalogInFlight keeps it from asking again on each turn of
            // the loop while that request is out.
            if (context.catalog().catalogStatus == "ready" && !context.catalog().catalogInFlight)
                context.catalog().refreshVpnCatalog();
            return context.catalog().catalogStatus == "error";
        },
        "the refused catalogue",
        [&](RecordingControlPlaneContext& context) {
            EXPECT_EQ(context.catalog().catalogError, RyString("Unable to load VPN list"));
            // The refused reply sets the error but leaves the entry from the earlier list.
            ASSERT_EQ(context.catalog().catalogEntries.size(), 1u);
            EXPECT_EQ(context.catalog().catalogEntries.at(0).toObject().at("id").toString(), RyString("hs-1"));
            EXPECT_EQ(context.linesStarting("log Device registration response was not valid JSON").size(), 2u);
        });
    // Both registrations count as successful because the status was 200; an unreadable body only
    // adds a log line.
    EXPECT_EQ(outcomes, (std::vector<int>{1, 1}));
    EXPECT_EQ(namesOf(requests(4)),
              (std::vector<std::string>{"POST " + kDevice, "POST " + kDevice, "GET /api/workspaces/ws-1/hotspots",
                                        "GET /api/workspaces/ws-1/hotspots"}));
}

}  // namespace
