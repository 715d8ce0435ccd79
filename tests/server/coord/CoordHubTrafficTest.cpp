// The hub after the acceptance: what the reply carries, forwarding between
// members, member-list pushes, control requests, liveness, the renewal
// close and the output bound. Real loopback WebSockets, a SQLite store in a
// temporary folder, shortened time-outs.
#include "HubTestSupport.h"

#include "core/runtime/RyCallableRunnable.h"
#include "core/runtime/RyTimer.h"
#include "mesh/wire/MeshOfflineBundle.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "server/coord/DeviceRegistry.h"
#include "server/coord/hub/PollingChangeFeedWatcher.h"
#include "server/coord/relay/CoordRelay.h"
#include "server/coord/signer/BundleSigner.h"
#include "support/loop/LoopFixture.h"
#include "support/websocket/WsFrames.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <set>

using namespace hubtest;
using ry::test::runInLoop;

namespace {

// Builds an encoded data frame between two members. Session, counter and the 48 filler bytes of
// ciphertext are arbitrary, since the tests vary just the two ids.
RyByteArray hubFrame(const std::string& source, const std::string& target)
{
    MeshV2DataFrame frame;
    frame.sourceClientId = RyString(source);
    frame.targetClientId = RyString(target);
    frame.sessionId = RyString("s-1");
    frame.counter = 7;
    const std::string sealed(48, 'q');
    frame.ciphertext = RyByteArray(sealed.data(), sealed.size());
    return encodeMeshV2DataFrame(frame);
}

// Builds a signalling text. The arguments are pasted in unescaped, so they must hold nothing that
// JSON would need escaped. `padding` serves both to swell the text past a limit and to make a
// marker recognisable.
std::string meshSignal(const std::string& source, const std::string& target, const std::string& padding = "")
{
    return "{\"type\":\"mesh-v2\",\"sourceClientId\":\"" + source + "\",\"targetClientId\":\"" + target
        + "\",\"kind\":\"offer\",\"pad\":\"" + padding + "\"}";
}

// The relay, signer and registry the service gives its hub.
struct HubServices {
    // The lifetime is in seconds, 72 hours by default; the renewal test shortens it to 1.
    HubServices(HubWorld& world, std::int64_t bundleLifetimeS = 72 * 3600)
        : relay(&world.clock, relayOptions()),
          signer(*world.store, BundleSigner::Options{world.dir.path(), bundleLifetimeS, "default"}),
          registry(*world.store, world.clock, DeviceRegistry::Settings{})
    {
        // Started in the constructor because options() reads the relay's port, which is known only
        // once it listens.
        RyString error;
        EXPECT_TRUE(relay.start(&error)) << error.toStdString();
    }
    static CoordRelay::Options relayOptions()
    {
        CoordRelay::Options options;
        options.port = 0;
        return options;
    }
    // Hands out pointers to this object's members, so it has to be declared before the hub's
    // server and outlive it. It sets no change feed; a test that wants one fills in `changes` on
    // the copy it receives.
    CoordHub::Services services() { return CoordHub::Services{&relay, &signer, &registry, nullptr}; }
    // Adds the running relay's address to a set of options, which is what the hub passes on to
    // agents as udpHost and udpPort.
    CoordHub::Options options(CoordHub::Options base = hubOptions())
    {
        base.udpHost = "127.0.0.1";
        base.udpPort = relay.localPort();
        return base;
    }

    CoordRelay relay;
    BundleSigner signer;
    DeviceRegistry registry;
};

// Collects an object's member names, so that one comparison catches a missing member as well as an
// unexpected one.
std::set<std::string> keysOf(const RyJsonObject& object)
{
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.insert(it.key().toStdString());
    return keys;
}

}  // namespace

// A refused attempt leaves the device's older token alive; only the
// acceptance counts the new token as used and ends the older one's grace.
TEST(CoordHubTest, TokenCountsAsUsedOnlyOnAcceptance)
{
    HubWorld world;
    // Issued 10 ms before kT0 with a whole day of grace, so dev-2 starts with two usable tokens,
    // tok-2 and tok-2-next.
    world.issue("dev-2", "tok-2-next", kT0 - 10, kHubDay);
    const std::string previous = CoordTokens::hashToken("tok-2");
    runInLoop(
        [&] {
            HubServer server(world, hubOptions());
            HubAgent refused(server.port());
            ASSERT_TRUE(refused.waitOpen());
            // The token is good and the clientId is not, so the refusal falls after the token was
            // recognised but before the device was accepted.
            refused.send(R"({"deviceToken":"tok-2-next","clientId":"dev-1"})");
            ASSERT_TRUE(refused.waitClosed());
            ASSERT_EQ(errorOf(refused.texts.at(0)), CoordHub::kClientMismatch);
            // The store is read only once the server has settled, so that a late write by the hub
            // could not slip past the next check.
            ASSERT_TRUE(server.settled());
            EXPECT_TRUE(world.store->checkDeviceToken(previous, world.clock.nowMs()).ok());

            HubAgent accepted(server.port());
            ASSERT_TRUE(accepted.signIn("tok-2-next"));
            ASSERT_TRUE(server.settled());
            // The clock has not moved since the earlier check and the day of grace is still
            // running, so the acceptance alone explains why the older token stopped working.
            EXPECT_FALSE(world.store->checkDeviceToken(previous, world.clock.nowMs()).ok());
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// The reply holds the address, the network, the member list, the relay's
// parameters in both places and, for a verified device with a usable
// identity, a signed bundle naming the reply's address; a mesh-only VPN
// has no "gateway". The bind token reaches the relay and leaves with the
// channel.
TEST(CoordHubTest, AcceptanceCarriesPeersRelayAndBundle)
{
    HubWorld world;
    // Done before the sign-in, because the bundle is part of the acceptance reply.
    world.verifyWithIdentity("dev-1");
    runInLoop(
        [&] {
            // Declared before the server: the hub keeps using the relay, signer and registry, so
            // they have to be destroyed after it.
            HubServices services(world);
            HubServer server(world, services.options(), services.services());
            HubAgent first(server.port());
            ASSERT_TRUE(first.signIn("tok-good"));
            const RyJsonObject reply = first.reply();
            // The sets have to be equal, so a "gateway", or any other member added to the reply,
            // fails here.
            EXPECT_EQ(keysOf(reply), (std::set<std::string>{"ok", "ip", "subnet", "prefix", "mtu", "clientId", "meshV2"}));
            const RyJsonObject mesh = reply.at("meshV2").toObject();
            const RyJsonObject transport = mesh.at("transport").toObject();
            // The relay's parameters appear directly in "meshV2" and again under "transport".
            // Comparing them as JSON text makes type and value both count: the number 5 and the
            // string "5" would differ.
            for (const char* key : {"udpHost", "udpPort", "udpBindToken"}) {
                SCOPED_TRACE(key);
                EXPECT_EQ(RyJsonDocument(mesh.at(key)).toJson(), RyJsonDocument(transport.at(key)).toJson());
            }
            EXPECT_EQ(mesh.at("udpPort").toInt(), services.relay.localPort());
            EXPECT_TRUE(std::regex_match(mesh.at("udpBindToken").toString().toStdString(), std::regex("[0-9a-f]{32}")));
            EXPECT_TRUE(transport.at("supportsUdp").toBool());
            EXPECT_EQ(transport.at("preferred").toString(), "udp");
            EXPECT_EQ(services.relay.tokenCount(), 1u);

            std::set<std::string> peerIds;
            const RyJsonArray peers = mesh.at("peers").toArray();
            for (std::size_t i = 0; i < peers.size(); ++i)
                peerIds.insert(peers.at(i).toObject().at("clientId").toString().toStdString());
            // The list includes the receiving device itself and members that are not connected,
            // but not dev-far, which belongs to hs-2.
            EXPECT_TRUE(peerIds.count("dev-1") == 1 && peerIds.count("dev-2") == 1 && peerIds.count("dev-far") == 0);

            ASSERT_TRUE(mesh.at("offlineBundle").isObject());
            const MeshOfflineBundle bundle = MeshOfflineBundle::fromJson(mesh.at("offlineBundle").toObject());
            EXPECT_TRUE(bundle.isValid());
            // Checked against the key the bundle itself carries. That shows the contents are the
            // ones that were signed; it does not show who the signer is.
            EXPECT_TRUE(bundle.verifySignature(bundle.signerPublicKey));
            EXPECT_EQ(bundle.reservedIp.toStdString(), reply.at("ip").toString().toStdString());
            EXPECT_EQ(bundle.subnet.toStdString(), reply.at("subnet").toString().toStdString());
            EXPECT_EQ(bundle.clientId.toStdString(), "dev-1");

            // Not verified: no bundle of its own, but the list shows dev-1's.
            HubAgent second(server.port());
            ASSERT_TRUE(second.signIn("tok-2"));
            const RyJsonObject secondMesh = second.reply().at("meshV2").toObject();
            EXPECT_FALSE(secondMesh.contains("offlineBundle"));
            // Starts as false, so the check also fails if dev-1 is missing from the list
            // altogether.
            bool listed = false;
            const RyJsonArray secondPeers = secondMesh.at("peers").toArray();
            for (std::size_t i = 0; i < secondPeers.size(); ++i) {
                const RyJsonObject entry = secondPeers.at(i).toObject();
                if (entry.at("clientId").toString() == "dev-1")
                    listed = entry.at("offlineBundle").isObject();
            }
            EXPECT_TRUE(listed);
            EXPECT_EQ(services.relay.tokenCount(), 2u);

            first.socket.close(1000);
            // Two tokens were held, one for each channel. Only the closed channel's may go, and it
            // goes some time after the close, hence the wait.
            ASSERT_TRUE(loopUntil([&] { return services.relay.tokenCount() == 1; }, "the token leaves"));
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// An identity presented in "meshV2" is stored as a registration stores it;
// one whose fingerprint does not match its keys is ignored, the channel
// still accepted.
TEST(CoordHubTest, PresentedIdentityIsStoredAndAnInvalidOneIgnored)
{
    HubWorld world;
    const DeviceIdentity identity = freshIdentity();
    DeviceIdentity forged = freshIdentity();
    // Has the right length for a fingerprint but was not computed from the keys beside it, so only
    // a check against the keys can reject it.
    forged.fingerprint = std::string(64, 'a');
    runInLoop(
        [&] {
            HubServices services(world);
            HubServer server(world, services.options(), services.services());
            HubAgent agent(server.port());
            // The second argument is spliced into the first message's object, which is why it
            // begins with a comma.
            ASSERT_TRUE(agent.signIn("tok-3", ",\"meshV2\":" + meshV2Json(identity)));
            ASSERT_TRUE(server.settled());
            EXPECT_EQ(world.store->findDevice("dev-3").value.identity.identityPublicKey, identity.identityPublicKey);

            HubAgent again(server.port());
            // Another channel of the same device, with different keys and the bad fingerprint. The
            // sign-in has to succeed all the same, and the key stored by the first one has to
            // remain.
            ASSERT_TRUE(again.signIn("tok-3", ",\"meshV2\":" + meshV2Json(forged)));
            ASSERT_TRUE(server.settled());
            EXPECT_EQ(world.store->findDevice("dev-3").value.identity.identityPublicKey, identity.identityPublicKey);
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// Signalling texts and data frames go on byte for byte to the member they
// name only; a spoofed source, a member of another VPN, an absent member,
// a text over 64 KiB and bytes that are no frame reach nobody and are
// counted.
TEST(CoordHubTest, ForwardingTable)
{
    // One message from dev-1. `text` is used for text rows and `bytes` for binary ones, while
    // `reachesTarget` decides how many messages dev-2 must have received afterwards.
    struct Row {
        const char* name;
        bool binary;
        std::string text;
        RyByteArray bytes;
        bool reachesTarget;
    };
    // 66,560 characters, so the padding by itself already exceeds the 65,536 bytes of the limit.
    const std::string big(65 * 1024, 'x');
    // The row with blanks shows two things at once: the ids are compared without the surrounding
    // blanks, yet the text that arrives still has them.
    const Row rows[] = {
        {"signal", false, meshSignal("dev-1", "dev-2"), {}, true},
        {"signal with blanks around the ids", false, meshSignal(" dev-1 ", "dev-2 "), {}, true},
        {"spoofed source", false, meshSignal("dev-3", "dev-2"), {}, false},
        {"target of another VPN", false, meshSignal("dev-1", "dev-far"), {}, false},
        {"target not connected", false, meshSignal("dev-1", "dev-3"), {}, false},
        {"not an object", false, "[\"mesh-v2\"]", {}, false},
        {"over 64 KiB", false, meshSignal("dev-1", "dev-2", big), {}, false},
        {"frame", true, {}, hubFrame("dev-1", "dev-2"), true},
        {"frame with a spoofed source", true, {}, hubFrame("dev-3", "dev-2"), false},
        {"frame to another VPN", true, {}, hubFrame("dev-1", "dev-far"), false},
        {"frame to an absent member", true, {}, hubFrame("dev-1", "dev-3"), false},
        {"no frame", true, {}, RyByteArray("0123456789", 10), false},
    };
    HubWorld world;
    // dev-far's VPN, reached by its own path.
    runInLoop(
        [&] {
            HubServer server(world, hubOptions());
            HubAgent one(server.port());
            HubAgent two(server.port());
            // Signed in and listening on the other VPN, so a message that crossed over would be
            // recorded and not merely lost.
            HubAgent far(server.port(), "/ws/hs-2");
            ASSERT_TRUE(one.signIn("tok-good"));
            ASSERT_TRUE(two.signIn("tok-2"));
            ASSERT_TRUE(far.signIn("tok-far"));
            // Counting starts from what dev-2 has already received, namely its acceptance reply.
            std::size_t expectTexts = two.texts.size();
            std::size_t expectFrames = 0;
            std::uint64_t forwarded = 0;
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                if (row.binary)
                    one.socket.sendBinaryMessage(row.bytes);
                else
                    one.send(row.text);
                // A valid signal behind each row: once it arrived, the row
                // was handled (one channel keeps its order).
                const std::string marker = meshSignal("dev-1", "dev-2", row.name);
                // Without the marker, a row that must reach nobody could only be tested by waiting
                // a while and hoping nothing comes.
                one.send(marker);
                // A text row that is delivered adds two texts, its own and the marker; a delivered
                // frame adds one text and one frame; a dropped row adds the marker alone.
                expectTexts += (row.reachesTarget && !row.binary ? 1 : 0) + 1;
                expectFrames += row.reachesTarget && row.binary ? 1 : 0;
                forwarded += (row.reachesTarget ? 1 : 0) + 1;
                ASSERT_TRUE(loopUntil([&] { return two.texts.size() >= expectTexts; }, "the marker"));
                // If a dropped text did get through, it would arrive before the marker and fill
                // the expected count, and the last text would then not be the marker.
                EXPECT_EQ(two.texts.back(), marker);
                if (row.reachesTarget && !row.binary) {
                    EXPECT_EQ(two.texts[two.texts.size() - 2], row.text);
                }
                // An exact count is possible here: a frame sent before the marker on the same
                // channel would have arrived before it.
                ASSERT_EQ(two.frames.size(), expectFrames);
                if (row.reachesTarget && row.binary) {
                    EXPECT_EQ(two.frames.back(), row.bytes);
                }
            }
            // Each row that goes nowhere has its own kind of count. Three texts are dropped for
            // their source or target, four binary messages likewise or for being no frame, one
            // text is oversize, and the array is ignored. Forwarded are the 3 rows that reach
            // dev-2 plus 12 markers, 15 in all.
            const CoordHub::Counters& counters = server.hub.counters();
            EXPECT_EQ(counters.forwardedTexts + counters.forwardedFrames, forwarded);
            EXPECT_EQ(counters.droppedTexts, 3u);
            EXPECT_EQ(counters.droppedFrames, 4u);
            EXPECT_EQ(counters.oversizeTexts, 1u);
            EXPECT_EQ(counters.ignoredMessages, 1u);
            // The acceptance reply is the only text dev-far and the sender ever got: nothing
            // leaked to the other VPN, and the sender is not told about its dropped messages.
            EXPECT_EQ(far.texts.size(), 1u);
            EXPECT_TRUE(far.frames.empty());
            EXPECT_EQ(one.texts.size(), 1u);
            server.http.close();
        },
        std::chrono::milliseconds(60000));
}

// Five members joining within one push interval give each member one
// list, not five; an administrator's verification and a departure each
// show in the next list.
TEST(CoordHubTest, MemberListPushesAreCoalescedPerInterval)
{
    HubWorld world;
    runInLoop(
        [&] {
            HubServer server(world, hubOptions());
            std::vector<std::unique_ptr<HubAgent>> agents;
            // Five different devices on hs-1, in this order; agents[0] is dev-1 and agents[4]
            // holds tok-5.
            for (const char* token : {"tok-good", "tok-2", "tok-3", "tok-4", "tok-5"}) {
                agents.push_back(std::make_unique<HubAgent>(server.port()));
                ASSERT_TRUE(agents.back()->signIn(token));
            }
            ASSERT_TRUE(server.settled());
            // The joins have made a list due, but none goes out yet. The test triggers the pushes
            // itself with flushPeerPushes(), so the counts do not depend on a timer.
            for (const auto& agent : agents)
                EXPECT_TRUE(agent->typed("mesh-v2-peers").empty());
            server.hub.flushPeerPushes();
            for (const auto& agent : agents)
                ASSERT_TRUE(agent->waitTyped("mesh-v2-peers"));
            // After everyone has one list, the server settles again before the exact count, to
            // give a surplus push the chance to show.
            ASSERT_TRUE(server.settled());
            for (const auto& agent : agents) {
                const std::vector<RyJsonObject> pushes = agent->typed("mesh-v2-peers");
                ASSERT_EQ(pushes.size(), 1u);
                EXPECT_EQ(pushes[0].at("hotspot").toString(), "hs-1");
            }
            // Counts rounds and not messages: five members received a list, yet this is one push.
            EXPECT_EQ(server.hub.counters().peerPushes, 1u);

            // Remembers the newest change row, so that only rows written after it are handed to
            // the hub below.
            const std::int64_t seen = world.store->changesSince(0, 10000).value.back().seq;
            ASSERT_TRUE(world.store->setDeviceVerified("dev-2", CoordTokens::rfc3339(kT0), kT0).ok());
            // This hub has no feed, so the test reads the change rows from the store and passes
            // them on in the feed's place.
            server.hub.handleChanges(world.store->changesSince(seen, 100).value);
            server.hub.flushPeerPushes();
            // The 2 is the total of lists received so far, the first push included; the new one is
            // therefore at index 1.
            ASSERT_TRUE(agents[0]->waitTyped("mesh-v2-peers", 2));
            const RyJsonArray peers = agents[0]->typed("mesh-v2-peers")[1].at("peers").toArray();
            bool verified = false;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                const RyJsonObject entry = peers.at(i).toObject();
                // The entry carries the time of verification, and an empty one means the device is
                // not verified.
                if (entry.at("clientId").toString() == "dev-2")
                    verified = !entry.at("meshV2").toObject().at("e2eeVerifiedAt").toString().isEmpty();
            }
            EXPECT_TRUE(verified);

            agents[4]->socket.close(1000);
            // Removed, not only closed: the removal is what makes the list due.
            ASSERT_TRUE(loopUntil([&] { return server.hub.acceptedCount() == 4 && server.hub.connectionCount() == 4; },
                                  "the departure"));
            ASSERT_TRUE(server.settled());
            server.hub.flushPeerPushes();
            for (std::size_t i = 0; i < 4; ++i)
                ASSERT_TRUE(agents[i]->waitTyped("mesh-v2-peers", 3));
            // One round for the joins, one for the verification and one for the departure.
            EXPECT_EQ(server.hub.counters().peerPushes, 3u);
            server.http.close();
        },
        std::chrono::milliseconds(60000));
}

// A member asking for the list gets it for its own hotspot.
TEST(CoordHubTest, PeersRequestIsAnswered)
{
    HubWorld world;
    runInLoop(
        [&] {
            HubServer server(world, hubOptions());
            HubAgent agent(server.port());
            ASSERT_TRUE(agent.signIn("tok-good"));
            // Deliberately names a VPN the sender is not in; the answer has to follow the
            // channel's own VPN and not this member.
            agent.send(R"({"type":"mesh-v2-peers-request","hotspot":"hs-2"})");
            ASSERT_TRUE(agent.waitTyped("mesh-v2-peers"));
            const RyJsonObject list = agent.typed("mesh-v2-peers")[0];
            EXPECT_EQ(list.at("hotspot").toString(), "hs-1");
            // The list counts assigned members, not connected ones: a single agent is signed in
            // here, yet at least five entries are expected.
            EXPECT_GE(list.at("peers").toArray().size(), 5u);
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// Queued control requests reach the connected device through the change
// feed; an acknowledgement, a failure, silence and an absent device each
// end in their result, audited; switching a connected device off sends
// "vpn-stop" and closes the channel once it is answered.
TEST(CoordHubTest, ControlRequestsAndSwitches)
{
    HubWorld world;
    runInLoop(
        [&] {
            CoordHub::Options options = hubOptions();
            // Short, because the request left unanswered below has to run into it. The
            // acknowledged ones have to be answered within the same 300 ms.
            options.controlTimeoutMs = 300;
            // Pool, then feed, then server: each is used by the one after it, and destruction runs
            // the other way round.
            RyThreadPool feedPool;
            PollingChangeFeedWatcher feed(*world.store, feedPool, 20);
            CoordHub::Services services;
            services.changes = &feed;
            HubServer server(world, options, services);
            server.hub.startChangeFeed();
            HubAgent agent(server.port());
            ASSERT_TRUE(agent.signIn("tok-good"));

            // Writes the request straight into the store, so the hub can learn of it only through
            // the change feed.
            const auto queue = [&](const std::string& id, const std::string& device, const std::string& action,
                                   const std::string& config) {
                ControlRequestRecord request;
                request.id = id;
                request.deviceId = device;
                request.action = action;
                request.configJson = config;
                request.createdAtMs = kT0;
                ASSERT_TRUE(world.store->queueControlRequest(request).ok());
            };
            // Waits until the request is marked done and returns its result; an empty result
            // counts as not finished. It uses EXPECT_* because ASSERT_* can return only from a
            // function without a return value.
            const auto resultOf = [&](const std::string& id) {
                std::string result;
                EXPECT_TRUE(loopUntil([&] {
                    const CoordResult<ControlRequestRecord> found = world.store->findControlRequest(id);
                    result = found.ok() && found.value.state == "done" ? found.value.result : std::string();
                    return !result.empty();
                }, "the result"));
                return result;
            };
            // Waits for the control message at `index`, counted from 0 over everything this agent
            // was sent, and acknowledges it. `tail` holds the rest of the acknowledgement and
            // starts with a comma.
            const auto answer = [&](std::size_t index, const std::string& tail) {
                EXPECT_TRUE(agent.waitTyped("control", index + 1));
                const RyJsonObject control = agent.typed("control")[index];
                agent.send("{\"type\":\"control-ack\",\"requestId\":\"" + control.at("requestId").toString().toStdString()
                    + "\"" + tail + "}");
                return control;
            };

            queue("cr-1", "dev-1", "apply-config", R"({"vpn/full_mode":true})");
            const RyJsonObject applied = answer(0, ",\"ok\":true");
            EXPECT_EQ(applied.at("action").toString(), "apply-config");
            EXPECT_TRUE(applied.at("config").toObject().at("vpn/full_mode").toBool());
            // The id sent to the agent is 32 hex digits and not the stored "cr-1", so the hub has
            // to match the acknowledgement back to the queued row.
            EXPECT_TRUE(std::regex_match(applied.at("requestId").toString().toStdString(), std::regex("[0-9a-f]{32}")));
            EXPECT_FALSE(applied.contains("error"));
            EXPECT_EQ(resultOf("cr-1"), "ok");

            queue("cr-2", "dev-1", "vpn-start", "{}");
            const RyJsonObject started = answer(1, ",\"ok\":false,\"error\":\"adapter busy\"");
            // The queued configuration was an empty object, and in that case the message leaves
            // the member out.
            EXPECT_FALSE(started.contains("config"));
            EXPECT_EQ(resultOf("cr-2"), "failed: adapter busy");

            queue("cr-3", "dev-1", "vpn-start", "{}");
            // The message is seen to arrive but is not acknowledged, so the result below comes
            // from the 300 ms running out and not from a failed delivery.
            ASSERT_TRUE(agent.waitTyped("control", 3));
            EXPECT_EQ(resultOf("cr-3"), "no answer");

            // dev-2 is assigned to hs-1 but has no channel here, so its request ends without
            // anything being sent.
            queue("cr-4", "dev-2", "vpn-stop", "{}");
            EXPECT_EQ(resultOf("cr-4"), "device offline");

            // A device of another instance's hotspot is that instance's to
            // answer: this hub leaves its request queued. (Requests are
            // handled in order and "dev-10" sorts before "dev-2", so once
            // cr-6 is answered cr-5 was looked at.)
            HotspotRecord elsewhere;
            elsewhere.id = "hs-elsewhere";
            elsewhere.workspaceId = "ws-1";
            elsewhere.name = "Elsewhere";
            elsewhere.instance = "other-instance";
            ASSERT_TRUE(world.store->createHotspot(elsewhere, "10.77.0.0/16").ok());
            coordtest::addDevice(*world.store, "dev-10", "u-1", "ws-1");
            ASSERT_TRUE(world.store->assignDevice("dev-10", "hs-elsewhere", true, "admin", false, kT0, kT0).ok());
            queue("cr-5", "dev-10", "vpn-stop", "{}");
            queue("cr-6", "dev-2", "vpn-stop", "{}");
            EXPECT_EQ(resultOf("cr-6"), "device offline");
            // Still waiting, untouched by this hub, although the later cr-6 has already been
            // answered.
            EXPECT_EQ(world.store->findControlRequest("cr-5").value.state, "queued");

            ASSERT_TRUE(server.settled());
            bool audited = false;
            // The entry may stand anywhere among the 50 that are read, so one match is enough.
            for (const AuditRecord& entry : world.store->listAudit(50).value)
                audited = audited || entry.detail == "cr-1 dev-1 ok";
            EXPECT_TRUE(audited);

            // No request is queued this time: the hub derives the stop from the changed
            // assignment.
            ASSERT_TRUE(world.store->assignDevice("dev-1", "hs-1", false, "admin", false, kT0, kT0).ok());
            // Index 3, because the agent has seen cr-1, cr-2 and cr-3; cr-4, cr-5 and cr-6 were
            // for other devices and did not reach it.
            const RyJsonObject stop = answer(3, ",\"ok\":true");
            EXPECT_EQ(stop.at("action").toString(), "vpn-stop");
            ASSERT_TRUE(agent.waitClosed());
            EXPECT_EQ(agent.socket.closeCode(), 1000);
            server.http.close();
            // Stopped once the server is closed and while the store and the pool it uses still
            // exist.
            feed.stop();
        },
        std::chrono::milliseconds(60000));
}

// The renewal close lies between 50 % and 75 % of the bundle's lifetime.
TEST(CoordHubTest, RenewalCloseMomentLiesInsideItsWindow)
{
    struct Case {
        std::uint32_t random;
        std::int64_t expected;
    };
    const std::int64_t issued = 1778312125000;
    const std::int64_t lifetime = 72LL * 3600 * 1000;
    // The moment is half the lifetime plus a random share of one further quarter. With 72 hours,
    // draw 0 gives 36 hours, the largest draw 54 hours, and 0x80000000, the middle of the range,
    // 36 + 9 = 45 hours, which is five eighths.
    const Case cases[] = {
        {0, issued + lifetime / 2},
        {std::numeric_limits<std::uint32_t>::max(), issued + lifetime * 3 / 4},
        {0x80000000u, issued + lifetime * 5 / 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.random);
        // One millisecond of tolerance leaves room for rounding, as the largest draw may fall just
        // short of the full quarter. Values of this size are exact in a double, so the conversion
        // adds no error.
        EXPECT_NEAR(static_cast<double>(CoordHub::renewalCloseAtMs(issued, issued + lifetime, c.random)),
            static_cast<double>(c.expected), 1.0);
    }
}

// A channel that received a bundle is closed with 1000 once half its
// lifetime passed (random draw 0): the agent reconnects for a fresh one.
TEST(CoordHubTest, ChannelWithABundleIsClosedForRenewal)
{
    HubWorld world;
    world.verifyWithIdentity("dev-1");
    runInLoop(
        [&] {
            // A lifetime of one second. With the draw fixed at 0 below, the close is due after
            // about half a second.
            HubServices services(world, 1);
            CoordHub::Options options = services.options();
            options.randomSource = [] { return 0u; };
            HubServer server(world, options, services.services());
            HubAgent agent(server.port());
            ASSERT_TRUE(agent.signIn("tok-good"));
            // The renewal close belongs to channels that received a bundle, so the test first
            // makes sure there is one.
            ASSERT_TRUE(agent.reply().at("meshV2").toObject().at("offlineBundle").isObject());
            // The fake clock is not advanced in this test; the close has to come from real time
            // passing in the loop.
            ASSERT_TRUE(agent.waitClosed());
            EXPECT_EQ(agent.socket.closeCode(), 1000);
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// A channel silent for the idle time-out is closed with 1001; one that
// reports its state meanwhile stays.
TEST(CoordHubTest, IdleChannelIsClosed1001AndAnActiveOneStays)
{
    HubWorld world;
    runInLoop(
        [&] {
            CoordHub::Options options = hubOptions();
            // Thirty times the interval at which the active agent reports below, so a late tick or
            // two cannot make it look idle.
            options.idleTimeoutMs = 3000;
            HubServer server(world, options);
            HubAgent silent(server.port());
            HubAgent active(server.port());
            ASSERT_TRUE(silent.signIn("tok-good"));
            ASSERT_TRUE(active.signIn("tok-2"));
            RyTimer tick;
            RyObject::connectLambda(&tick, &RyTimer::timeout,
                [&] { active.send(R"({"type":"state","clientId":"dev-2","vpnEnabled":true})"); });
            tick.start(100);
            // Both agents signed in at nearly the same time, so when the silent one is closed the
            // other would be about due too, had its reports not counted as activity.
            ASSERT_TRUE(silent.waitClosed());
            EXPECT_EQ(silent.socket.closeCode(), 1001);
            EXPECT_EQ(active.socket.state(), 3);
            // Stopped before the server closes, so no report is sent on a channel that is going
            // down.
            tick.stop();
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// A member that stops reading is closed once its queue of waiting texts
// would pass the bound, or once the queue did not move for the stall time,
// and the member writing to it goes on.
TEST(CoordHubTest, StalledMemberIsClosedAtTheQueueBoundOrAfterTheStall)
{
    struct Case {
        const char* name;
        std::size_t queueBytes;
        int stallMs;
    };
    // Each row puts the other limit out of reach. A stall time of 600 seconds exceeds the test's
    // 90-second limit. A queue of 64 MiB is more than the writer can fill, since 400 texts of
    // about 60 KiB come to roughly 23.4 MiB.
    const Case cases[] = {
        {"queue bound", 256 * 1024, 600000},
        {"stall time", 64u * 1024 * 1024, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubWorld world;
        runInLoop(
            [&] {
                CoordHub::Options options = hubOptions();
                options.sendQueueBytes = c.queueBytes;
                options.sendStallMs = c.stallMs;
                HubServer server(world, options);
                HubAgent writer(server.port());
                ASSERT_TRUE(writer.signIn("tok-good"));

                // A raw client with a small receive buffer that never reads.
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(fd, 0);
                // Set before connect(), because the receive window offered to the peer is settled
                // from then on. With little room on this side, unread data soon backs up into the
                // hub's queue.
                const int small = 4096;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(server.port());
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                // The upgrade is written by hand because a WebSocket client would read from the
                // socket, which is what this member must not do.
                const std::string request = "GET /ws/hs-1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Sec-WebSocket-Version: 13\r\n\r\n";
                ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
                // The answer to the upgrade stays unread, so its success is seen from the hub's
                // count: the writer and this client make two.
                ASSERT_TRUE(loopUntil([&] { return server.hub.connectionCount() == 2; }, "the raw client adopted"));
                ry::test::FrameSpec masked;
                // WebSocket clients have to mask their frames, and a server must fail a connection
                // that sends unmasked ones.
                masked.masked = true;
                const std::string hello = ry::test::wsFrame(1, R"({"deviceToken":"tok-2"})", masked);
                ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
                ASSERT_TRUE(loopUntil([&] { return server.hub.acceptedCount() == 2; }, "the raw client accepted"));

                // Large enough to fill the queue quickly, yet below the 64 KiB above which a text
                // is not forwarded at all.
                const std::string padding(60 * 1024, 'p');
                std::size_t sent = 0;
                // At most one text is sent on each pass, so the loop can carry data between sends.
                // The wait ends when the accepted count falls from 2 to 1.
                ASSERT_TRUE(loopUntil([&] {
                    // A negative return means the text was not taken; it is not counted, and the
                    // next pass tries again. The cap of 400 bounds the total, which the second row
                    // relies on.
                    if (writer.socket.state() == 3 && sent < 400 && writer.socket.sendTextMessage(RyString(meshSignal("dev-1", "dev-2", padding))) >= 0)
                        ++sent;
                    return server.hub.acceptedCount() == 1;
                }, "the stalled member closed", 60000));
                // Shows that the one remaining channel is the writer's, and that the member closed
                // was the one that did not read.
                EXPECT_EQ(writer.socket.state(), 3);
                EXPECT_GT(server.hub.counters().forwardedTexts, 0u);
                ::close(fd);
                server.http.close();
            },
            std::chrono::milliseconds(90000));
    }
}

// A device switched off, moved to another VPN, revoked or stripped of its
// tokens gets "vpn-stop"; its channel closes with 1000 once that is
// answered. Its reconnection then finds its new state.
TEST(CoordHubTest, ChangedDeviceIsStoppedAndClosed)
{
    struct Case {
        const char* name;
        // Makes one change directly in the store and reports whether it succeeded. The hub is not
        // told, so it has to notice through the feed.
        std::function<bool(CoordStore&)> change;
    };
    const Case cases[] = {
        {"switched off", [](CoordStore& s) { return s.assignDevice("dev-2", "hs-1", false, "admin", false, kT0, kT0).ok(); }},
        {"moved", [](CoordStore& s) { return s.assignDevice("dev-2", "hs-2", true, "admin", false, kT0, kT0).ok(); }},
        {"device revoked", [](CoordStore& s) { return s.setDeviceRevoked("dev-2", CoordTokens::rfc3339(kT0), kT0).ok(); }},
        {"tokens revoked", [](CoordStore& s) { return s.revokeDeviceTokens("dev-2", kT0).ok(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each row, since every change here is lasting and would spoil dev-2 for
        // the next one.
        HubWorld world;
        runInLoop(
            [&] {
                RyThreadPool feedPool;
                PollingChangeFeedWatcher feed(*world.store, feedPool, 20);
                CoordHub::Services services;
                services.changes = &feed;
                HubServer server(world, hubOptions(), services);
                server.hub.startChangeFeed();
                HubAgent agent(server.port());
                ASSERT_TRUE(agent.signIn("tok-2"));
                // A member of the same VPN that is not changed: it must neither be told to stop
                // nor be closed.
                HubAgent bystander(server.port());
                ASSERT_TRUE(bystander.signIn("tok-good"));
                ASSERT_TRUE(c.change(*world.store));
                ASSERT_TRUE(agent.waitTyped("control"));
                const RyJsonObject stop = agent.typed("control")[0];
                EXPECT_EQ(stop.at("action").toString(), "vpn-stop");
                // The acknowledgement has to repeat the id the hub chose for this stop, as the
                // close follows the answer.
                agent.send("{\"type\":\"control-ack\",\"requestId\":\"" + stop.at("requestId").toString().toStdString()
                    + "\",\"ok\":true}");
                ASSERT_TRUE(agent.waitClosed());
                EXPECT_EQ(agent.socket.closeCode(), 1000);
                EXPECT_TRUE(bystander.typed("control").empty());
                EXPECT_EQ(bystander.socket.state(), 3);
                server.http.close();
                feed.stop();
            },
            std::chrono::milliseconds(30000));
    }
}

// Disabling a user stops and closes its device's live channel through the
// feed, as a revocation does, and leaves another owner's alone. The device's
// own token, still valid, then authenticates no more: no address, relay
// token or new bundle.
TEST(CoordHubTest, DisabledOwnersDeviceIsStoppedAndThenRefused)
{
    HubWorld world;
    // A second owner with a single device, so that disabling the account touches dev-bob and
    // leaves the bystander's owner alone.
    coordtest::addUser(*world.store, "u-2", "bob@example.test");
    coordtest::addDevice(*world.store, "dev-bob", "u-2", "ws-1");
    ASSERT_TRUE(world.store->assignDevice("dev-bob", "hs-1", true, "action", false, kT0, kT0).ok());
    world.issue("dev-bob", "tok-bob", kT0 - 1000, 0);
    // Verified, so that its first sign-in is given a signed bundle and the test can tell whether a
    // second one is made later.
    world.verifyWithIdentity("dev-bob");
    runInLoop(
        [&] {
            RyThreadPool feedPool;
            PollingChangeFeedWatcher feed(*world.store, feedPool, 20);
            HubServices services(world);
            // services() returns a copy, so adding the feed here changes nothing for other users
            // of `services`.
            CoordHub::Services withFeed = services.services();
            withFeed.changes = &feed;
            HubServer server(world, services.options(), withFeed);
            server.hub.startChangeFeed();
            HubAgent agent(server.port());
            ASSERT_TRUE(agent.signIn("tok-bob"));
            ASSERT_TRUE(agent.reply().at("meshV2").toObject().at("offlineBundle").isObject());
            // The time of the bundle signed at this sign-in, kept for comparison after the refused
            // attempt.
            const std::int64_t signedAt = world.store->findBundle("hs-1", "dev-bob").value.issuedAt;
            HubAgent bystander(server.port());
            ASSERT_TRUE(bystander.signIn("tok-good"));

            // Moves the clock by a minute, so that a bundle signed from here on would carry a
            // different time. The token, good for 30 days, is not affected.
            world.clock.advance(60 * 1000);
            ASSERT_TRUE(world.store->setUserDisabled("u-2", true, world.clock.nowMs()).ok());
            ASSERT_TRUE(agent.waitTyped("control"));
            const RyJsonObject stop = agent.typed("control")[0];
            EXPECT_EQ(stop.at("action").toString(), "vpn-stop");
            agent.send("{\"type\":\"control-ack\",\"requestId\":\"" + stop.at("requestId").toString().toStdString()
                + "\",\"ok\":true}");
            ASSERT_TRUE(agent.waitClosed());
            EXPECT_EQ(agent.socket.closeCode(), 1000);
            EXPECT_TRUE(bystander.typed("control").empty());
            EXPECT_EQ(bystander.socket.state(), 3);
            // The relay held one token for each of the two channels; the bystander's is the one
            // that stays.
            ASSERT_TRUE(loopUntil([&] { return services.relay.tokenCount() == 1; }, "the bind token leaves"));

            HubAgent again(server.port());
            ASSERT_TRUE(again.waitOpen());
            // Token and clientId are both correct, so the owner's disabled account is the only
            // ground for refusal. The answer is the same text an unknown token gets.
            again.send(R"({"deviceToken":"tok-bob","clientId":"dev-bob"})");
            ASSERT_TRUE(again.waitClosed());
            ASSERT_EQ(again.texts.size(), 1u);
            EXPECT_EQ(errorOf(again.texts[0]), CoordHub::kInvalidToken);
            EXPECT_EQ(again.socket.closeCode(), 1008);
            // The stored bundle still has its old time and the relay's count has not grown, so the
            // refused attempt created nothing.
            EXPECT_EQ(world.store->findBundle("hs-1", "dev-bob").value.issuedAt, signedAt);
            EXPECT_EQ(services.relay.tokenCount(), 1u);

            // Enabled again, the same token is accepted.
            ASSERT_TRUE(world.store->setUserDisabled("u-2", false, world.clock.nowMs()).ok());
            // Disabling the account did not revoke the token, so no new one has to be issued.
            HubAgent back(server.port());
            EXPECT_TRUE(back.signIn("tok-bob"));
            server.http.close();
            feed.stop();
        },
        std::chrono::milliseconds(30000));
}

// The feed skips only the rows that existed when it started. Its watcher's
// first read waits here for a busy pool until after a channel was accepted
// and its device's tokens revoked: the revocation still stops the channel.
TEST(CoordHubTest, AChangeBeforeTheFeedsFirstReadIsDelivered)
{
    HubWorld world;
    runInLoop(
        [&] {
            RyThreadPool feedPool;
            // With a single worker, one blocked task is enough to hold back everything else given
            // to this pool, the feed's reads included.
            feedPool.setMaxThreadCount(1);
            // Opened on every way out, before the pool waits for its worker.
            struct Gate {
                std::promise<void> promise;
                // Setting a promise twice throws, and release() runs both from the test and from
                // the destructor, so the flag makes the second call do nothing.
                bool open = false;
                void release()
                {
                    if (!open)
                        promise.set_value();
                    open = true;
                }
                // Also covers a failed ASSERT_*, which returns early. The gate is declared after
                // the pool and so destroyed before it; the other way round, the pool would wait
                // for a worker that nobody lets go.
                ~Gate() { release(); }
            } gate;
            // A shared future can be copied into the task, so the worker waits on its own copy and
            // not on the gate object.
            std::shared_future<void> opened = gate.promise.get_future().share();
            std::atomic<bool> busy{false};
            const auto blocker = [&busy, opened] {
                busy = true;
                opened.wait();
            };
            ASSERT_TRUE(feedPool.tryStart(new RyCallableRunnable<decltype(blocker)>(blocker)));
            // The feed may start only once the blocker occupies the worker; otherwise its first
            // read could be served ahead of the blocker, and the case under test would not arise.
            ASSERT_TRUE(loopUntil([&] { return busy.load(); }, "the feed's worker busy"));
            PollingChangeFeedWatcher feed(*world.store, feedPool, 20);
            CoordHub::Services services;
            services.changes = &feed;
            HubServer server(world, hubOptions(), services);
            // The starting point has to be fixed here and not at the first read, which is still
            // held back.
            server.hub.startChangeFeed();
            HubAgent agent(server.port());
            ASSERT_TRUE(agent.signIn("tok-2"));
            // Written after the feed was started but before it has read anything. A feed that took
            // its starting point from its first read would count this row as old and skip it.
            ASSERT_TRUE(world.store->revokeDeviceTokens("dev-2", kT0).ok());
            gate.release();
            // No change follows the revocation, so the stop can only come from that row.
            ASSERT_TRUE(agent.waitTyped("control"));
            EXPECT_EQ(agent.typed("control")[0].at("action").toString(), "vpn-stop");
            server.http.close();
            feed.stop();
        },
        std::chrono::milliseconds(30000));
}

// Fifty members on one VPN with the service's own feed and push timings: a
// device revoked in the store (as the admin command does) reaches every
// other member's list, and the time to the last of them is reported (not
// asserted: the figure only means something on a quiet machine).
TEST(CoordHubTest, ARevocationReachesFiftyMembers)
{
    constexpr int kMembers = 50;
    HubWorld world;
    std::vector<std::string> tokens{"tok-good", "tok-2", "tok-3", "tok-4", "tok-5"};
    // Starts at 5, after the five devices the world already has, and adds dev-m5 to dev-m49 with
    // matching tokens.
    for (int i = static_cast<int>(tokens.size()); i < kMembers; ++i) {
        const std::string id = "dev-m" + std::to_string(i);
        tokens.push_back("tok-m" + std::to_string(i));
        world.member(id, "hs-1", true, tokens.back());
    }
    runInLoop(
        [&] {
            RyThreadPool feedPool;
            // No interval is passed, so the feed polls at its default rate and not at the 20 ms of
            // the other tests.
            PollingChangeFeedWatcher feed(*world.store, feedPool);
            CoordHub::Services services;
            services.changes = &feed;
            CoordHub::Options options = hubOptions();
            // Replaces the tests' own push interval with the default one, because the reported
            // time should reflect the service's pace.
            options.pushIntervalMs = CoordHub::Options{}.pushIntervalMs;
            HubServer server(world, options, services);
            server.hub.startChangeFeed();
            std::vector<std::unique_ptr<HubAgent>> agents;
            for (const std::string& token : tokens) {
                agents.push_back(std::make_unique<HubAgent>(server.port()));
                ASSERT_TRUE(agents.back()->signIn(token)) << token;
            }
            ASSERT_TRUE(server.settled());
            // The joins' own pushes are over before the change.
            std::vector<std::size_t> before(agents.size());
            // Passes once no member has received a list for three push intervals in a row. Each
            // attempt takes its counts anew, so `before` ends up holding the counts of the quiet
            // stretch, which the later search uses as its baseline.
            ASSERT_TRUE(loopUntil(
                [&] {
                    for (std::size_t i = 0; i < agents.size(); ++i)
                        before[i] = agents[i]->typed("mesh-v2-peers").size();
                    ry::test::spinLoop(3 * options.pushIntervalMs);
                    for (std::size_t i = 0; i < agents.size(); ++i)
                        if (agents[i]->typed("mesh-v2-peers").size() != before[i])
                            return false;
                    return true;
                },
                "the joins' pushes settled", 60000));
            // Accepts either form of the news: dev-5 listed with its VPN off, or not listed at
            // all.
            const auto listsDev5Off = [](const RyJsonObject& push) {
                const RyJsonArray peers = push.at("peers").toArray();
                for (std::size_t i = 0; i < peers.size(); ++i) {
                    const RyJsonObject entry = peers.at(i).toObject();
                    if (entry.at("clientId").toString() == "dev-5")
                        return !entry.at("vpnEnabled").toBool();
                }
                return true;
            };
            const auto started = std::chrono::steady_clock::now();
            ASSERT_TRUE(world.store->setDeviceRevoked("dev-5", CoordTokens::rfc3339(kT0), kT0).ok());
            // The value -1 marks a member that has not seen the change yet.
            std::vector<double> seenMs(agents.size(), -1);
            ASSERT_TRUE(loopUntil(
                [&] {
                    bool all = true;
                    for (std::size_t i = 0; i < agents.size(); ++i) {
                        // The revoked device itself is left out. Its entry stays at -1, which
                        // cannot affect the maximum taken below.
                        if (tokens[i] == "tok-5" || seenMs[i] >= 0)
                            continue;
                        const std::vector<RyJsonObject> pushes = agents[i]->typed("mesh-v2-peers");
                        // Only a list newer than the baseline counts, and only the latest one is
                        // examined. The time noted is that of the pass that found it, so it
                        // includes the delay between two passes.
                        if (pushes.size() > before[i] && listsDev5Off(pushes.back()))
                            seenMs[i] = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - started).count();
                        else
                            all = false;
                    }
                    return all;
                },
                "every other member's list without the revoked device", 30000));
            const double last = *std::max_element(seenMs.begin(), seenMs.end());
            // Reports 49 members, the revoked one not being among them, along with the two
            // intervals that largely make up the delay.
            std::printf("revocation seen by the last of %d members after %.0f ms (feed poll %d ms, push interval "
                        "%d ms)\n",
                        kMembers - 1, last, PollingChangeFeedWatcher::kDefaultIntervalMs, options.pushIntervalMs);
            // Also stored as a property of the test, so the figure appears in GoogleTest's report
            // file and not just on the console.
            RecordProperty("last_member_ms", std::to_string(static_cast<int>(last)));
            server.http.close();
            feed.stop();
        },
        std::chrono::milliseconds(120000));
}
