#include "server/coord/hub/CoordHub.h"

#include "CoordTestSupport.h"
#include "HubTestSupport.h"

#include "core/base/RyLogger.h"
#include "core/io/RyTcpServer.h"
#include "core/io/http/RyHttpClient.h"
#include "core/io/http/RyHttpServer.h"
#include "core/io/http/RyWebSocket.h"
#include "core/runtime/RyCallableRunnable.h"
#include "core/runtime/RyThreadPool.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <memory>
#include <thread>
#include <string>
#include <vector>

using namespace coordtest;
using namespace hubtest;
using ry::test::loopUntil;
using ry::test::runInLoop;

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
            HubServer server(world, hubOptions());
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                HubAgent agent(server.port(), c.path);
                ASSERT_TRUE(agent.waitOpen());
                agent.socket.sendTextMessage(RyString(c.message));
                ASSERT_TRUE(agent.waitClosed());
                ASSERT_EQ(agent.texts.size(), 1u);
                EXPECT_EQ(errorOf(agent.texts[0]), c.expected);
                EXPECT_EQ(agent.socket.closeCode(), 1008);
            }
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
            HubServer server(world, hubOptions(60000, 600000));
            HubAgent agent(server.port(), "/ws/hs-1");
            ASSERT_TRUE(agent.waitOpen());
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
            HubServer server(world, hubOptions(50, 20));
            HubAgent silent(server.port(), "/ws/hs-1");
            ASSERT_TRUE(silent.waitClosed());
            EXPECT_EQ(silent.socket.closeCode(), 1008);
            EXPECT_TRUE(silent.texts.empty());
            server.http.close();
        },
        std::chrono::milliseconds(30000));
    runInLoop(
        [&] {
            HubServer server(world, hubOptions());
            HubAgent binary(server.port(), "/ws/hs-1");
            ASSERT_TRUE(binary.waitOpen());
            binary.socket.sendBinaryMessage(RyByteArray(RyString("{\"deviceToken\":\"tok-good\"}")));
            ASSERT_TRUE(binary.waitClosed());
            EXPECT_EQ(binary.socket.closeCode(), 1008);
            EXPECT_TRUE(binary.texts.empty());

            HubAgent good(server.port(), "/ws/hs-1");
            ASSERT_TRUE(good.waitOpen());
            good.socket.sendTextMessage(RyString(R"({"deviceToken":"tok-good","clientId":"dev-1","hotspot":"hs-1"})"));
            ASSERT_TRUE(loopUntil([&] { return server.hub.acceptedCount() == 1; }, "accepted"));
            for (const std::string& text : good.texts)
                EXPECT_EQ(text.find("\"error\""), std::string::npos) << text;
            EXPECT_EQ(good.socket.state(), 3);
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
            HubServer server(world, hubOptions());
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
    const std::string lease = world.store->findDevice("dev-1").value.leaseIp;
    ASSERT_FALSE(lease.empty());
    runInLoop(
        [&] {
            HubServer server(world, hubOptions());
            const RyString hello(R"({"deviceToken":"tok-good","clientId":"dev-1"})");
            HubAgent first(server.port(), "/ws/hs-1");
            ASSERT_TRUE(first.waitOpen());
            first.socket.sendTextMessage(hello);
            ASSERT_TRUE(loopUntil([&] { return first.texts.size() == 1; }, "the reply"));
            const RyJsonObject reply = RyJsonDocument::fromJson(RyString(first.texts[0])).root().toObject();
            EXPECT_TRUE(reply.contains("ok"));
            EXPECT_FALSE(reply.contains("error"));
            EXPECT_EQ(reply.at("ip").toString().toStdString(), lease);
            EXPECT_EQ(reply.at("subnet").toString().toStdString().find('/') != std::string::npos, true);
            EXPECT_EQ(reply.at("clientId").toString().toStdString(), "dev-1");
            EXPECT_TRUE(reply.at("prefix").isInteger());
            EXPECT_TRUE(world.store->findDevice("dev-1").value.controlOnline);

            HubAgent second(server.port(), "/ws/hs-1");
            ASSERT_TRUE(second.waitOpen());
            second.socket.sendTextMessage(hello);
            ASSERT_TRUE(first.waitClosed());
            EXPECT_EQ(first.socket.closeCode(), 1000);
            ASSERT_EQ(first.texts.size(), 2u);
            EXPECT_EQ(RyJsonDocument::fromJson(RyString(first.texts[1])).root().toObject().at("type").toString(),
                "replaced");
            ASSERT_TRUE(loopUntil([&] { return server.hub.connectionCount() == 1; }, "the first forgotten"));
            EXPECT_TRUE(world.store->findDevice("dev-1").value.controlOnline);
            ASSERT_EQ(second.texts.size(), 1u);

            second.socket.close(1000);
            ASSERT_TRUE(loopUntil([&] { return server.hub.connectionCount() == 0; }, "the second forgotten"));
            ASSERT_TRUE(server.settled());
            EXPECT_FALSE(world.store->findDevice("dev-1").value.controlOnline);
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// A check the pool cannot take (every worker busy, its queue full) closes
// the channel with 1013, try again later, instead of leaving it waiting;
// once the pool has room the next attempt is accepted.
TEST(CoordHubTest, CheckThePoolRefusesCloses1013)
{
    HubWorld world;
    runInLoop(
        [&] {
            HubServer server(world, hubOptions());
            server.pool.setMaxThreadCount(1);
            server.pool.setMaxQueuedTaskCount(1);
            std::atomic<bool> release{false};
            std::atomic<int> running{0};
            const auto blocker = [&] {
                ++running;
                while (!release.load())
                    std::this_thread::yield();
            };
            ASSERT_TRUE(server.pool.tryStart(new RyCallableRunnable<decltype(blocker)>(blocker)));
            ASSERT_TRUE(loopUntil([&] { return running.load() == 1; }, "the worker busy"));
            ASSERT_TRUE(server.pool.tryStart(new RyCallableRunnable<decltype(blocker)>(blocker)));

            HubAgent refused(server.port());
            ASSERT_TRUE(refused.waitOpen());
            refused.send(R"({"deviceToken":"tok-good"})");
            ASSERT_TRUE(refused.waitClosed());
            EXPECT_EQ(refused.socket.closeCode(), 1013);
            EXPECT_TRUE(refused.texts.empty());
            EXPECT_EQ(server.hub.counters().refusedJobs, 1u);

            release = true;
            ASSERT_TRUE(server.pool.waitForDone(10000));
            HubAgent later(server.port());
            EXPECT_TRUE(later.signIn("tok-good"));
            server.http.close();
        },
        std::chrono::milliseconds(30000));
}

// Refusals are logged with the device and reason, never the token, and at
// most a few a minute per source address: a client hammering the channel
// cannot flood the log.
TEST(CoordHubTest, RefusalLinesAreLimitedPerSourceAndCarryNoToken)
{
    HubWorld world;
    std::mutex mutex;
    std::vector<std::string> lines;
    const std::int64_t sink = RyLogger::instance().addCallback([&](const std::string& line) {
        if (line.find("control channel") == std::string::npos)
            return;
        std::lock_guard<std::mutex> hold(mutex);
        lines.push_back(line);
    });
    runInLoop(
        [&] {
            CoordHub::Options options = hubOptions();
            options.refusalLogsPerMinute = 3;
            HubServer server(world, options);
            for (int i = 0; i < 6; ++i) {
                HubAgent agent(server.port());
                ASSERT_TRUE(agent.waitOpen());
                agent.send(R"({"deviceToken":"tok-good","clientId":"dev-2"})");
                ASSERT_TRUE(agent.waitClosed());
            }
            EXPECT_EQ(server.hub.counters().suppressedRefusalLogs, 3u);
            server.http.close();
        },
        std::chrono::milliseconds(30000));
    RyLogger::instance().removeCallback(sink);
    std::lock_guard<std::mutex> hold(mutex);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("device dev-1 from 127.0.0.1: " + std::string(CoordHub::kClientMismatch)), std::string::npos)
            << line;
        EXPECT_EQ(line.find("tok-good"), std::string::npos) << line;
    }
}

// Store jobs run one at a time in the order handed in, and their results
// come back in that order on the owner thread; a job past the queue's
// bound is refused at once, not run.
TEST(CoordHubTest, TaskQueueKeepsOrderAndRefusesPastItsBound)
{
    runInLoop(
        [&] {
            RyThreadPool pool;
            pool.setMaxThreadCount(4);
            HubTaskQueue queue(pool, 8);
            std::atomic<int> concurrent{0};
            std::atomic<int> widest{0};
            std::vector<int> ran;
            std::vector<int> results;
            std::mutex ranMutex;
            int refused = 0;
            for (int i = 0; i < 12; ++i) {
                queue.submit(
                    [&, i]() -> HubTaskQueue::Continuation {
                        const int now = ++concurrent;
                        widest = std::max(widest.load(), now);
                        {
                            std::lock_guard<std::mutex> hold(ranMutex);
                            ran.push_back(i);
                        }
                        std::this_thread::yield();
                        --concurrent;
                        return [&results, i] { results.push_back(i); };
                    },
                    [&refused] { ++refused; });
            }
            // One runs at once, eight wait: the last three are refused.
            EXPECT_EQ(refused, 3);
            ASSERT_TRUE(loopUntil([&] { return queue.idle(); }, "the queue drained"));
            EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
            EXPECT_EQ(ran, results);
            EXPECT_EQ(widest.load(), 1);
        },
        std::chrono::milliseconds(30000));
}
