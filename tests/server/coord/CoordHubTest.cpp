/*
 * Checks how the hub judges the first message on a control channel, over real loopback WebSockets
 * and a SQLite store. HubWorld seeds the store with devices and tokens dated around one fixed
 * clock, HubServer mounts a hub on an HTTP server, and HubAgent plays the client and records what
 * comes back. Each test creates the world before entering the loop, then the server and agents
 * inside it, so the store and clock outlive the hub built on them. Results are awaited with
 * loopUntil, which keeps the loop running while the two sides talk.
 */
#include "server/coord/hub/CoordHub.h"

#include "CoordTestSupport.h"

#include "core/io/RyTcpServer.h"
#include "core/io/http/RyHttpClient.h"
#include "core/io/http/RyHttpServer.h"
#include "core/io/http/RyWebSocket.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace coordtest;
using ry::test::loopUntil;
using ry::test::runInLoop;

namespace {

// One day in milliseconds, 86,400,000. The LL keeps later products in 64 bits: the 30 days of a
// token's life make 2,592,000,000, more than a 32-bit int holds.
constexpr std::int64_t kHubDay = 24LL * 3600 * 1000;

// A SQLite store in a temporary folder holding one VPN (hs-1) with a second
// one beside it (hs-2), and devices whose tokens cover every way a token can
// fail.
struct HubWorld {
    // Declared ahead of the store: members are destroyed in reverse order, so the store goes while
    // its folder still exists.
    ry::test::TempDir dir;
    std::unique_ptr<SqliteCoordStore> store;
    // Starts at kT0, the moment from which the token times below are counted, and is also the
    // clock handed to the hub.
    FakeClock clock{kT0};

    // Rows are added in order of dependence: the user, the workspace it owns, the VPNs of that
    // workspace, then the devices assigned to them.
    HubWorld()
    {
        SqliteCoordStore::Options options;
        options.dataDir = dir.path();
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        // ASSERT_* cannot be used in a constructor, so a failed open is recorded as a non-fatal
        // failure together with the store's message.
        EXPECT_TRUE(opened.ok()) << opened.message;
        store = std::move(opened.value);
        addUser(*store, "u-1", "ada@example.test");
        addWorkspace(*store, "ws-1", "u-1");
        addHotspot(*store, "hs-1", "ws-1");
        addHotspot(*store, "hs-2", "ws-1");
        member("dev-1", "hs-1", true, "tok-good");
        // Assigned to hs-1 but not wanted there. The token itself is valid, so a refusal of this
        // device comes from the switch alone.
        member("dev-off", "hs-1", false, "tok-off");
        // The empty token makes member() issue none, which leaves the next line free to choose the
        // token's times.
        member("dev-exp", "hs-1", true, "");
        // Issued 31 days before kT0 with the 30 days that issue() grants, so it ran out one day
        // before kT0.
        issue("dev-exp", "tok-expired", kT0 - 31 * kHubDay, 0);
        member("dev-rev", "hs-1", true, "tok-revoked");
        EXPECT_TRUE(store->revokeDeviceTokens("dev-rev").ok());
        // The old token's grace ended before now.
        member("dev-rot", "hs-1", true, "");
        issue("dev-rot", "tok-old", kT0 - 2 * 3600 * 1000, 0);
        // Issued one hour before kT0 with 60 seconds of grace, so tok-old stopped counting 59
        // minutes before kT0. Its own 30 days are far from over, so its refusal comes from the
        // rotation and not from its expiry.
        issue("dev-rot", "tok-new", kT0 - 3600 * 1000, 60 * 1000);
    }

    // Adds a device owned by u-1 and assigns it to the VPN, with `wanted` as its on/off switch. A
    // token given here is dated one second before kT0, so it is already in force when a test
    // starts.
    void member(const std::string& id, const std::string& hotspot, bool wanted, const std::string& token)
    {
        addDevice(*store, id, "u-1", "ws-1");
        EXPECT_TRUE(store->assignDevice(id, hotspot, wanted, "action", false, kT0, kT0).ok());
        if (!token.empty())
            issue(id, token, kT0 - 1000, 0);
    }

    // The record carries the token's hash and a masked form, not the token, so a test has to keep
    // the plain text it wants to send. `graceMs` is how long the device's previous token stays
    // usable beside this one.
    void issue(const std::string& id, const std::string& token, std::int64_t issuedAtMs, std::int64_t graceMs)
    {
        DeviceTokenRecord record;
        record.tokenHash = CoordTokens::hashToken(token);
        record.deviceId = id;
        record.masked = CoordTokens::maskToken(token);
        record.issuedAtText = CoordTokens::rfc3339(issuedAtMs);
        record.issuedAtMs = issuedAtMs;
        record.expiresAtMs = issuedAtMs + 30 * kHubDay;
        EXPECT_TRUE(store->issueDeviceToken(record, graceMs).ok());
    }
};

// One agent's side of a control channel: what it received and how it ended.
struct HubAgent {
    RyWebSocket socket;
    // Texts in order of arrival. Tests wait on its size and then look at positions in it.
    std::vector<std::string> texts;

    // The handler is connected before open(), so no text can arrive unrecorded. It captures
    // `this`, so an agent has to stay at the address where it was built.
    explicit HubAgent(std::uint16_t port, const std::string& path)
    {
        RyObject::connectLambda(&socket, &RyWebSocket::textMessageReceived,
            [this](const RyString& text) { texts.push_back(text.toStdString()); });
        socket.open(RyString("ws://127.0.0.1:" + std::to_string(port) + path));
    }
    // State 3 is taken as connected and, in the next method, 0 as closed.
    bool waitOpen() { return loopUntil([this] { return socket.state() == 3; }, "agent connected"); }
    bool waitClosed() { return loopUntil([this] { return socket.state() == 0; }, "agent closed"); }
};

// The text of an {"error"} answer that holds nothing else, or "(not an error answer)".
std::string errorOf(const std::string& json)
{
    // The root has to be an object before its members are looked at, hence the order of the tests
    // below. Requiring a size of one makes an answer fail that carries something else beside its
    // error.
    const RyJsonValue root = RyJsonDocument::fromJson(RyString(json)).root();
    if (!root.isObject() || root.toObject().size() != 1 || !root.toObject().at("error").isString())
        return "(not an error answer)";
    return root.toObject().at("error").toString().toStdString();
}

// An HTTP server carrying the hub, listening on a loopback port.
struct HubServer {
    RyHttpServer http;
    // Declared after the server, so it is destroyed first, while the server it was installed in
    // still exists.
    CoordHub hub;

    HubServer(HubWorld& world, CoordHub::Options options) : hub(*world.store, world.clock, options)
    {
        // Dispatch mode and hub are set before listen(), so the very first connection already
        // meets them.
        http.setDispatchMode(RyHttpDispatchMode::Inline);
        hub.install(http);
        EXPECT_TRUE(http.listen("127.0.0.1", 0));
    }
    // The server listens on port 0, which lets the system choose a free one; agents learn the real
    // number here.
    std::uint16_t port() const { return http.tcpServer()->boundPort(); }
};

}  // namespace

// Each refused first message gets exactly its text, then a 1008 close; a
// message failing two checks is answered with the first one's text.
TEST(CoordHubTest, RefusalsAnswerTheirTextAndClose1008)
{
    struct Case {
        const char* name;
        const char* path;
        const char* message;
        const char* expected;
    };
    // The rows that break two rules pin the order of the checks: token, then clientId, then VPN.
    // For example, "clientId before hotspot" sends tok-good with dev-x to /ws/hs-2, where both the
    // id and the path are wrong, and the mismatch text has to win. An unknown VPN gets the same
    // text as an existing one the device is not in.
    const Case cases[] = {
        {"no token", "/ws/hs-1", R"({"clientId":"dev-1"})", CoordHub::kMissingToken},
        {"not an object", "/ws/hs-1", R"(["tok-good"])", CoordHub::kMissingToken},
        {"unknown token", "/ws/hs-1", R"({"deviceToken":"tok-nobody"})", CoordHub::kInvalidToken},
        {"expired", "/ws/hs-1", R"({"deviceToken":"tok-expired"})", CoordHub::kInvalidToken},
        {"revoked", "/ws/hs-1", R"({"deviceToken":"tok-revoked"})", CoordHub::kInvalidToken},
        {"previous after grace", "/ws/hs-1", R"({"deviceToken":"tok-old"})", CoordHub::kInvalidToken},
        {"unknown token before clientId", "/ws/hs-2", R"({"deviceToken":"tok-nobody","clientId":"dev-x"})",
            CoordHub::kInvalidToken},
        {"clientId of another device", "/ws/hs-1", R"({"deviceToken":"tok-good","clientId":"dev-off"})",
            CoordHub::kClientMismatch},
        {"clientId before hotspot", "/ws/hs-2", R"({"deviceToken":"tok-good","clientId":"dev-x"})",
            CoordHub::kClientMismatch},
        {"path of another VPN", "/ws/hs-2", R"({"deviceToken":"tok-good","clientId":"dev-1"})",
            CoordHub::kNotAssigned},
        {"hotspot member differs", "/ws/hs-1", R"({"deviceToken":"tok-good","hotspot":"hs-2"})",
            CoordHub::kNotAssigned},
        {"device switched off", "/ws/hs-1", R"({"deviceToken":"tok-off"})", CoordHub::kNotAssigned},
        {"unknown hotspot", "/ws/hs-none", R"({"deviceToken":"tok-good"})", CoordHub::kNotAssigned},
        {"bare path of another VPN", "/hs-2", R"({"deviceToken":"tok-good"})", CoordHub::kNotAssigned},
    };
    HubWorld world;
    runInLoop(
        [&] {
            // The first number is the time allowed for the first message, long enough here to play
            // no part. The second is the pause between a refusal and the hub's own close, kept at
            // 20 ms so the table runs quickly.
            HubServer server(world, CoordHub::Options{60000, 20});
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                HubAgent agent(server.port(), c.path);
                // An ASSERT_* returns from the lambda it stands in, so a failure here also skips
                // the remaining rows.
                ASSERT_TRUE(agent.waitOpen());
                agent.socket.sendTextMessage(RyString(c.message));
                ASSERT_TRUE(agent.waitClosed());
                // Counted after the close, when no further text can come: one refusal and nothing
                // else.
                ASSERT_EQ(agent.texts.size(), 1u);
                EXPECT_EQ(errorOf(agent.texts[0]), c.expected);
                EXPECT_EQ(agent.socket.closeCode(), 1008);
            }
            // The hub may drop its entry a little after the agent sees the close, so the count is
            // awaited instead of read once.
            EXPECT_TRUE(loopUntil([&] { return server.hub.connectionCount() == 0; }, "connections forgotten"));
            server.http.close();
        },
        std::chrono::milliseconds(60000));
}

// A refused agent that closes first ends with its own 1000, not the hub's 1008.
TEST(CoordHubTest, RefusedAgentClosingFirstKeepsItsCode)
{
    HubWorld world;
    runInLoop(
        [&] {
            // Ten minutes before the hub would close by itself, far beyond this test's 30-second
            // limit, so the agent's close has to come first.
            HubServer server(world, CoordHub::Options{60000, 600000});
            HubAgent agent(server.port(), "/ws/hs-1");
            ASSERT_TRUE(agent.waitOpen());
            // An object without a token is enough to be refused.
            agent.socket.sendTextMessage(RyString("{}"));
            ASSERT_TRUE(loopUntil([&] { return agent.texts.size() == 1; }, "the refusal"));
            agent.socket.close(1000);
            ASSERT_TRUE(agent.waitClosed());
            EXPECT_EQ(agent.socket.closeCode(), 1000);
            EXPECT_TRUE(loopUntil([&] { return server.hub.connectionCount() == 0; }, "connection forgotten"));
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// Silence past the time-out, and a binary first message, both end with 1008
// and no answer; a valid first message is accepted and the channel stays.
TEST(CoordHubTest, FirstMessageMustBeTimelyTextAndAValidOneIsAccepted)
{
    HubWorld world;
    runInLoop(
        [&] {
            // Only 50 ms to speak. The agents that do send something use the second server below,
            // where this limit cannot cut them off.
            HubServer server(world, CoordHub::Options{50, 20});
            HubAgent silent(server.port(), "/ws/hs-1");
            // No waitOpen() first: with so short a limit the channel could open and close between
            // two looks at its state.
            ASSERT_TRUE(silent.waitClosed());
            EXPECT_EQ(silent.socket.closeCode(), 1008);
            EXPECT_TRUE(silent.texts.empty());
            server.http.close();
        },
        std::chrono::milliseconds(30000));
    runInLoop(
        [&] {
            HubServer server(world, CoordHub::Options{60000, 20});
            HubAgent binary(server.port(), "/ws/hs-1");
            ASSERT_TRUE(binary.waitOpen());
            // The same JSON would be accepted as text, so the close can only be due to the message
            // being binary.
            binary.socket.sendBinaryMessage(RyByteArray(RyString("{\"deviceToken\":\"tok-good\"}")));
            ASSERT_TRUE(binary.waitClosed());
            EXPECT_EQ(binary.socket.closeCode(), 1008);
            EXPECT_TRUE(binary.texts.empty());

            HubAgent good(server.port(), "/ws/hs-1");
            ASSERT_TRUE(good.waitOpen());
            good.socket.sendTextMessage(RyString(R"({"deviceToken":"tok-good","clientId":"dev-1","hotspot":"hs-1"})"));
            // Acceptance is read from the hub's own count, so this test does not depend on what
            // the reply contains.
            ASSERT_TRUE(loopUntil([&] { return server.hub.acceptedCount() == 1; }, "accepted"));
            for (const std::string& text : good.texts)
                EXPECT_EQ(text.find("\"error\""), std::string::npos) << text;
            EXPECT_EQ(good.socket.state(), 3);
            // The code passed here is the one the agent has to see, which tells this close from
            // the hub's 1008 and 1000.
            server.hub.closeAll(1001);
            ASSERT_TRUE(good.waitClosed());
            EXPECT_EQ(good.socket.closeCode(), 1001);
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// A plain GET of a control-channel address is told to upgrade.
TEST(CoordHubTest, RequestWithoutUpgradeIs400)
{
    HubWorld world;
    runInLoop(
        [&] {
            HubServer server(world, CoordHub::Options{});
            // A VPN is addressed with or without the /ws prefix, and both forms have to answer
            // alike.
            for (const char* path : {"/ws/hs-1", "/hs-1"}) {
                SCOPED_TRACE(path);
                RyHttpClient client;
                bool done = false;
                RyObject::connectLambda(&client, &RyHttpClient::finished, [&](RyByteArray) { done = true; });
                ASSERT_TRUE(client.get(RyString("http://127.0.0.1:" + std::to_string(server.port()) + path)));
                ASSERT_TRUE(loopUntil([&] { return done; }, "the answer"));
                EXPECT_EQ(client.statusCode(), 400);
                EXPECT_EQ(errorOf(std::string(client.body().data(), client.body().size())), "WebSocket upgrade required");
            }
            EXPECT_EQ(server.hub.connectionCount(), 0u);
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// The acceptance answers the device's address and its VPN's network and
// marks it online; a second channel of the same device replaces the first,
// which is told so and closed with 1000; the device goes offline only when
// its last channel ends.
TEST(CoordHubTest, AcceptanceRepliesTheAddressAndReplacesAnOlderChannel)
{
    HubWorld world;
    // The address was given when the device was assigned, before any channel existed. The reply
    // has to repeat it, not choose another.
    const std::string lease = world.store->findDevice("dev-1").value.leaseIp;
    ASSERT_FALSE(lease.empty());
    runInLoop(
        [&] {
            HubServer server(world, CoordHub::Options{60000, 20});
            const RyString hello(R"({"deviceToken":"tok-good","clientId":"dev-1"})");
            HubAgent first(server.port(), "/ws/hs-1");
            ASSERT_TRUE(first.waitOpen());
            first.socket.sendTextMessage(hello);
            ASSERT_TRUE(loopUntil([&] { return first.texts.size() == 1; }, "the reply"));
            const RyJsonObject reply = RyJsonDocument::fromJson(RyString(first.texts[0])).root().toObject();
            EXPECT_TRUE(reply.contains("ok"));
            EXPECT_FALSE(reply.contains("error"));
            EXPECT_EQ(reply.at("ip").toString().toStdString(), lease);
            // Only the slash is checked, as a sign of the network/prefix notation; the network
            // itself is not fixed here.
            EXPECT_EQ(reply.at("subnet").toString().toStdString().find('/') != std::string::npos, true);
            EXPECT_EQ(reply.at("clientId").toString().toStdString(), "dev-1");
            EXPECT_TRUE(reply.at("prefix").isInteger());
            EXPECT_TRUE(world.store->findDevice("dev-1").value.controlOnline);

            HubAgent second(server.port(), "/ws/hs-1");
            ASSERT_TRUE(second.waitOpen());
            second.socket.sendTextMessage(hello);
            // The test closes nothing here: the first channel ends because the second one signed
            // in with the same device.
            ASSERT_TRUE(first.waitClosed());
            EXPECT_EQ(first.socket.closeCode(), 1000);
            // The acceptance and the notice of replacement, in that order.
            ASSERT_EQ(first.texts.size(), 2u);
            EXPECT_EQ(RyJsonDocument::fromJson(RyString(first.texts[1])).root().toObject().at("type").toString(),
                "replaced");
            // Waiting for the old channel's removal matters for the next check: this is the moment
            // at which a hub that marked the device offline on every removal would show it.
            ASSERT_TRUE(loopUntil([&] { return server.hub.connectionCount() == 1; }, "the first forgotten"));
            EXPECT_TRUE(world.store->findDevice("dev-1").value.controlOnline);
            ASSERT_EQ(second.texts.size(), 1u);

            second.socket.close(1000);
            ASSERT_TRUE(loopUntil([&] { return server.hub.connectionCount() == 0; }, "the second forgotten"));
            EXPECT_FALSE(world.store->findDevice("dev-1").value.controlOnline);
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}
