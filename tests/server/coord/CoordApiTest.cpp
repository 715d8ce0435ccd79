// The API in this process on a plain loopback port, with a small pool and a
// small sign-in lane, called by python clients from several loopback
// addresses at once.
#include "CoordTestSupport.h"

#include "core/io/RyTcpServer.h"
#include "core/io/http/RyHttpServer.h"
#include "core/runtime/RyThreadPool.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "server/coord/CoordIdentity.h"
#include "server/coord/DeviceRegistry.h"
#include "server/coord/api/CoordApi.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/TlsTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace coordtest;

namespace {

// Dearer than the suites' usual cost, so the burst lasts long enough for
// health checks to fall inside it; still a small part of the service's.
constexpr std::uint64_t kBurstCostN = 8192;
// The stated bound for a health check while sign-ins hash.
constexpr double kHealthBoundMs = 2000;

struct ApiWorld {
    ry::test::TempDir dir;
    std::unique_ptr<SqliteCoordStore> store;
    FakeClock clock;
    std::unique_ptr<CoordIdentity> identity;
    std::unique_ptr<DeviceRegistry> registry;

    ApiWorld()
    {
        SqliteCoordStore::Options options;
        options.dataDir = dir.path();
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        EXPECT_TRUE(opened.ok()) << opened.message;
        store = std::move(opened.value);
        CoordIdentity::Settings settings;
        settings.passwordHasher = PasswordHasher(PasswordHasher::Cost{kBurstCostN, 8, 1});
        identity = std::make_unique<CoordIdentity>(*store, clock, settings);
        EXPECT_TRUE(identity->createUser("ada@example.test", "Ada", "pw-ada", false).ok());
        registry = std::make_unique<DeviceRegistry>(*store, clock, DeviceRegistry::Settings{});
    }
};

// The peer's output, read on a thread of its own while the loop serves.
struct Burst {
    std::atomic<bool> done{false};
    std::string output;
    std::thread thread;

    Burst(std::uint16_t port, int agents, int sources)
    {
        const std::string command = "/usr/bin/python3 " RY_TEST_PEERS_DIR "/sign_in_burst.py --port " +
            std::to_string(port) + " --agents " + std::to_string(agents) + " --sources " +
            std::to_string(sources) + " --email ada@example.test --password pw-ada";
        thread = std::thread([this, command] {
            if (FILE* pipe = ::popen(command.c_str(), "r")) {
                char buffer[4096];
                while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
                    output.append(buffer, n);
                ::pclose(pipe);
            }
            done = true;
        });
    }
    ~Burst()
    {
        if (thread.joinable())
            thread.join();
    }
    // Serves until the peer ended; its result, or an empty object (with
    // the failure) when it never ended.
    RyJsonObject result()
    {
        if (!ry::test::loopUntil([&] { return done.load(); }, "the burst's end", 120000))
            return RyJsonObject();
        thread.join();
        return RyJsonDocument::fromJson(RyString(output)).object();
    }
};

// The API on a two-thread pool with `lane` for its sign-ins.
struct ApiServer {
    RyThreadPool pool;
    CoordApi api;
    RyHttpServer server;

    ApiServer(ApiWorld& world, SignInLane::Settings lane)
        : api(*world.store, *world.identity, *world.registry, world.clock, "test", lane)
    {
        pool.setMaxThreadCount(2);
        server.setThreadPool(&pool);
        server.setDispatchMode(RyHttpDispatchMode::ThreadPool);
        api.install(server);
        EXPECT_TRUE(server.listen("127.0.0.1", 0));
    }
    std::uint16_t port() const { return server.tcpServer()->boundPort(); }
};

// More sign-ins from one source than its share of the queue holds: the
// rest are answered 503 with "retry-after", and sent again (as the agent
// does) they all succeed.
TEST(CoordApiTest, BusySignInsAreAnsweredRetryAfterAndSucceedWhenSentAgain)
{
    ry::test::runInLoop(
        [] {
            ApiWorld world;
            SignInLane::Settings lane;
            lane.workers = 1;
            lane.perSource = 1;
            lane.maxQueuedPerSource = 2;
            ApiServer api(world, lane);
            constexpr int kAgents = 24;
            Burst burst(api.port(), kAgents, 1);
            const RyJsonArray signIns = burst.result().at("signIns").toArray();
            ASSERT_EQ(signIns.size(), static_cast<std::size_t>(kAgents)) << burst.output;
            int busy = 0;
            for (const RyJsonValue& value : signIns) {
                EXPECT_EQ(value.toObject().at("status").toInt(), 200) << burst.output;
                busy += value.toObject().at("busy").toInt();
            }
            // At most three fit (one hashing, two waiting) when all arrive at once.
            EXPECT_GE(busy, 1) << burst.output;
            EXPECT_GE(api.api.signInCounts().refused, static_cast<std::uint64_t>(busy));
        },
        std::chrono::milliseconds(150000));
}

TEST(CoordApiTest, FiftySignInsAtOnceAllSucceedWhileOtherCallsAreAnswered)
{
    ry::test::runInLoop(
        [] {
            ApiWorld world;
            SignInLane::Settings lane;
            lane.workers = 2;
            lane.perSource = 1;
            ApiServer served(world, lane);
            CoordApi& api = served.api;

            constexpr int kAgents = 50;
            constexpr int kSources = 5;
            Burst burst(served.port(), kAgents, kSources);
            const RyJsonObject result = burst.result();
            const RyJsonArray signIns = result.at("signIns").toArray();
            ASSERT_EQ(signIns.size(), static_cast<std::size_t>(kAgents)) << burst.output;
            std::vector<double> answered;
            int busy = 0;
            for (const RyJsonValue& value : signIns) {
                const RyJsonObject signIn = value.toObject();
                EXPECT_EQ(signIn.at("status").toInt(), 200) << RyJsonDocument(signIn).toJson().toStdString();
                EXPECT_TRUE(signIn.at("token").toBool());
                answered.push_back(signIn.at("at").toDouble());
                busy += signIn.at("busy").toInt();
            }
            std::sort(answered.begin(), answered.end());
            // Each source ran one hash at a time.
            EXPECT_EQ(api.signInCounts().peakPerSource, 1);

            // Health checks were answered while half the sign-ins still
            // waited for a hashing slot, each within the bound.
            const double half = answered[kAgents / 2];
            int insideBurst = 0;
            double slowest = 0;
            for (const RyJsonValue& value : result.at("health").toArray()) {
                const RyJsonObject check = value.toObject();
                EXPECT_EQ(check.at("status").toInt(), 200);
                const double took = check.at("at").toDouble() - check.at("sent").toDouble();
                slowest = std::max(slowest, took);
                if (check.at("at").toDouble() < half)
                    ++insideBurst;
            }
            EXPECT_GE(insideBurst, 2) << "half the sign-ins answered at " << half << " ms; " << burst.output;
            EXPECT_LT(slowest, kHealthBoundMs) << burst.output;
            RecordProperty("half_sign_ins_ms", std::to_string(static_cast<int>(half)));
            RecordProperty("last_sign_in_ms", std::to_string(static_cast<int>(answered.back())));
            RecordProperty("busy_answers", std::to_string(busy));
            RecordProperty("health_checks", std::to_string(result.at("health").toArray().size()));
            RecordProperty("slowest_health_ms", std::to_string(static_cast<int>(slowest)));
        },
        std::chrono::milliseconds(150000));
}

}  // namespace
