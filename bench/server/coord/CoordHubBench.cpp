// The hub carries the agents' data frames when neither a direct path nor
// the relay works: 1,400-byte "HM2D" frames from one agent's wss channel
// to another's, one frame in flight at a time.
// "HubForward/framework" goes through CoordHub (frame decode, the source
// check, the target's lookup, the output bound); "HubForward/plain"
// through a bare pair of server-role RyWebSocket endpoints adopted from the
// same HTTPS server, each passing every binary message on to the other.
// The servers run on their own thread's loop; the two clients are
// RyWebSocket clients on the benchmark thread's loop.
#include "bench/support/BenchRatio.h"

#include "core/io/RySslServer.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpServer.h"
#include "core/io/http/RyWebSocket.h"
#include "core/platform/crypto/DevTlsCredentials.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyThreadPool.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "server/coord/CoordClock.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/hub/CoordHub.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kPayload = 1400;

struct BenchFolder {
    BenchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ry-hub-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
        std::string error;
        if (!ry::plat::makeDevTlsCredentials(path + "/tls", {"127.0.0.1"}, error))
            std::abort();
    }
    ~BenchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string cert() const { return path + "/tls/server.pem"; }
    std::string key() const { return path + "/tls/server.key"; }
    std::string ca() const { return path + "/tls/ca.pem"; }
    std::string path;
};

RyByteArray benchFrame()
{
    MeshV2DataFrame frame;
    frame.sourceClientId = RyString("dev-a");
    frame.targetClientId = RyString("dev-b");
    frame.sessionId = RyString("bench-session");
    frame.counter = 1;
    const std::string sealed(kPayload - 64, 's');
    frame.ciphertext = RyByteArray(sealed.data(), sealed.size());
    RyByteArray bytes = encodeMeshV2DataFrame(frame);
    std::string out(bytes.data(), bytes.size());
    out.resize(kPayload, 't');  // bytes after the ciphertext are carried, not read
    return RyByteArray(out.data(), out.size());
}

// The hub with a store holding one VPN and its two members.
struct HubSide {
    explicit HubSide(const BenchFolder& folder)
    {
        SqliteCoordStore::Options options;
        options.dataDir = folder.path + "/data";
        auto opened = SqliteCoordStore::open(options);
        if (!opened.ok())
            std::abort();
        store = std::move(opened.value);
        const std::int64_t now = clock.nowMs();
        UserRecord user;
        user.id = "u-1";
        user.email = "bench@example.test";
        user.passwordHash = "x";
        user.createdAtMs = now;
        HotspotRecord hotspot;
        hotspot.id = "hs-bench";
        hotspot.workspaceId = "ws-1";
        hotspot.name = "Bench";
        hotspot.instance = "default";
        hotspot.createdAtMs = now;
        bool ok = store->createUser(user).ok() && store->createWorkspace({"ws-1", "Bench", "u-1", now}).ok()
            && store->createHotspot(hotspot, "10.77.0.0/16").ok();
        for (const char* id : {"dev-a", "dev-b"}) {
            DeviceRecord device;
            device.id = id;
            device.ownerUserId = "u-1";
            device.workspaceId = "ws-1";
            DeviceTokenRecord token;
            token.tokenHash = CoordTokens::hashToken(std::string("tok-") + id);
            token.deviceId = id;
            token.masked = "****";
            token.issuedAtText = CoordTokens::rfc3339(now);
            token.issuedAtMs = now;
            token.expiresAtMs = now + 24LL * 3600 * 1000;
            ok = ok && store->createDevice(device, now).ok()
                && store->assignDevice(id, "hs-bench", true, "admin", false, now, now).ok()
                && store->issueDeviceToken(token, 0).ok();
        }
        if (!ok)
            std::abort();
        hub = std::make_unique<CoordHub>(*store, clock, pool, CoordHub::Options{}, CoordHub::Services{});
        hub->install(http);
        if (!http.listenTls(RyString("127.0.0.1"), 0, folder.cert(), folder.key()))
            std::abort();
    }
    ~HubSide()
    {
        http.close();
        hub.reset();
    }
    std::uint16_t localPort() const { return http.sslServer()->boundPort(); }

    CoordClock clock;
    std::unique_ptr<SqliteCoordStore> store;
    RyThreadPool pool;
    RyHttpServer http;
    std::unique_ptr<CoordHub> hub;
};

// The baseline: the first two upgraded connections pass every binary
// message on to each other, nothing read or checked.
struct PlainSide {
    explicit PlainSide(const BenchFolder& folder)
    {
        http.setDispatchMode(RyHttpDispatchMode::Inline);
        http.addAsyncRoute("ws", "GET", "/ws/:id", [this](const RyHttpRequest& request, RyHttpResponder respond) {
            std::map<std::string, std::string> headers;
            for (const auto& [name, value] : request.headers) {
                std::string lower = name.toStdString();
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                headers[lower] = value.toStdString();
            }
            const std::string path = request.target.toStdString();
            RyHttpContext context(&request);
            context.takeOverSocket([this, path, headers](RyAbstractSocket* socket) {
                auto* tcp = dynamic_cast<RyTcpSocket*>(socket);
                auto endpoint = std::make_unique<RyWebSocket>();
                if (tcp == nullptr || !endpoint->acceptUpgradedConnection(tcp, true, path, headers))
                    return;
                RyWebSocket* self = endpoint.get();
                const std::size_t index = endpoints.size();
                RyObject::connectLambda(self, &RyWebSocket::binaryMessageReceived, [this, index](const RyByteArray& bytes) {
                    if (endpoints.size() == 2)
                        endpoints[1 - index]->sendBinaryMessage(bytes);
                });
                endpoints.push_back(std::move(endpoint));
            });
            respond(context.response);
        }, true);
        if (!http.listenTls(RyString("127.0.0.1"), 0, folder.cert(), folder.key()))
            std::abort();
    }
    ~PlainSide() { http.close(); }
    std::uint16_t localPort() const { return http.sslServer()->boundPort(); }

    RyHttpServer http;
    std::vector<std::unique_ptr<RyWebSocket>> endpoints;
};

// Runs `setup` on a loop thread of its own until `body` returns.
template <typename Setup>
void onServerThread(Setup setup, const std::function<void(std::uint16_t)>& body)
{
    std::atomic<std::uint16_t> port{0};
    std::atomic<RyCoreApplication*> running{nullptr};
    std::thread loop([&] {
        RyCoreApplication application;
        auto keep = setup();
        running.store(&application);
        port.store(keep->localPort());
        application.exec();
    });
    while (port.load() == 0)
        std::this_thread::yield();
    body(port.load());
    running.load()->quit();
    loop.join();
}

// Two clients, each authenticated when `authenticate`, then frames from
// one to the other, each awaited before the next. Runs inside the loop of
// the benchmark thread (its waits park the loop's fiber).
void clientSide(benchmark::State& state, const BenchFolder& folder, std::uint16_t port, bool authenticate)
{
    RyWebSocket a;
    RyWebSocket b;
    int replies = 0;
    std::int64_t received = 0;
    RyEventLoop* waiting = nullptr;
    const auto wake = [&] {
        if (waiting != nullptr)
            waiting->quit();
    };
    for (RyWebSocket* client : {&a, &b}) {
        client->setCaFile(RyString(folder.ca()));
        RyObject::connectLambda(client, &RyWebSocket::textMessageReceived, [&](const RyString&) {
            ++replies;
            wake();
        });
        RyObject::connectLambda(client, &RyWebSocket::stateChanged, [&](int) { wake(); });
    }
    RyObject::connectLambda(&b, &RyWebSocket::binaryMessageReceived, [&](const RyByteArray&) {
        ++received;
        wake();
    });
    const auto waitFor = [&](const std::function<bool()>& done) {
        for (int rounds = 0; !done(); ++rounds) {
            if (rounds > 200000)
                std::abort();
            RyEventLoop loop;
            waiting = &loop;
            loop.exec(50);
            waiting = nullptr;
        }
    };
    const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/ws/hs-bench";
    a.open(RyString(url));
    waitFor([&] { return a.state() == 3; });
    b.open(RyString(url));
    waitFor([&] { return b.state() == 3; });
    if (authenticate) {
        a.sendTextMessage(RyString(R"({"deviceToken":"tok-dev-a"})"));
        waitFor([&] { return replies >= 1; });
        b.sendTextMessage(RyString(R"({"deviceToken":"tok-dev-b"})"));
        waitFor([&] { return replies >= 2; });
    }
    // Each frame's arrival sends the next, so the loop never parks between
    // frames. Untimed frames first: the process's first frames pay for
    // growing its allocator and fiber stacks, which would bill whichever
    // variant runs first.
    const RyByteArray frame = benchFrame();
    bool running = false;
    int warmUp = 500;
    RyEventLoop frames;
    RyObject::connectLambda(&b, &RyWebSocket::binaryMessageReceived, [&](const RyByteArray&) {
        if (!running)
            return;
        if (warmUp > 0) {
            if (--warmUp == 0 && !state.KeepRunning()) {
                running = false;
                frames.quit();
                return;
            }
            a.sendBinaryMessage(frame);
        } else if (state.KeepRunning()) {
            a.sendBinaryMessage(frame);
        } else {
            running = false;
            frames.quit();
        }
    });
    running = true;
    a.sendBinaryMessage(frame);
    frames.exec();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
    a.close(1000);
    b.close(1000);
    waitFor([&] { return a.state() == 0 && b.state() == 0; });
}

void forwardFrames(benchmark::State& state, const BenchFolder& folder, std::uint16_t port, bool authenticate)
{
    RyCoreApplication application;
    if (!application.tryPostOnLane(
            [&] {
                clientSide(state, folder, port, authenticate);
                application.quit();
            },
            2, false))
        std::abort();
    application.exec();
}

void HubForwardFramework(benchmark::State& state)
{
    BenchFolder folder;
    onServerThread([&] { return std::make_unique<HubSide>(folder); },
        [&](std::uint16_t port) { forwardFrames(state, folder, port, true); });
}

void HubForwardPlain(benchmark::State& state)
{
    BenchFolder folder;
    onServerThread([&] { return std::make_unique<PlainSide>(folder); },
        [&](std::uint16_t port) { forwardFrames(state, folder, port, false); });
}

}  // namespace

BENCHMARK(HubForwardPlain)->Name("HubForward/plain")->UseRealTime();
BENCHMARK(HubForwardFramework)->Name("HubForward/framework")->UseRealTime();

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
