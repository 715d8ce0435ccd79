// The relay is the agents' online data path: 1,400-byte "HM2D" frames from
// one client to another on 127.0.0.1, one frame in flight at a time (a
// datagram lost on the way would otherwise stall a window).
// "RelayForward/framework" goes through CoordRelay (decode, tables, source
// and target checks; the per-endpoint bound off); "RelayForward/plain"
// through a bare RyUdpSocket that passes every datagram on to the other
// client, with no decode and no tables. Each relay runs on its own thread's
// loop; the clients are plain blocking sockets on the benchmark thread.
#include "bench/support/BenchRatio.h"

#include "core/io/RyUdpSocket.h"
#include "core/runtime/RyCoreApplication.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "server/coord/CoordClock.h"
#include "server/coord/relay/CoordRelay.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kPayload = 1400;

// A blocking UDP client on 127.0.0.1 that gives up after a second.
struct Client {
    Client()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::abort();
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Client() { ::close(fd); }
    void sendTo(std::uint16_t to, const char* data, std::size_t size) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(to);
        ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // The size received, or -1 after the time-out.
    long receive(char* buffer, std::size_t size) const { return ::recv(fd, buffer, size, 0); }
    int fd = -1;
    std::uint16_t port = 0;
};

std::string frameBytes(const char* source, const char* target)
{
    MeshV2DataFrame frame;
    frame.sourceClientId = RyString(source);
    frame.targetClientId = RyString(target);
    frame.sessionId = RyString("bench-session");
    frame.counter = 1;
    const std::string sealed(kPayload - 64, 's');
    frame.ciphertext = RyByteArray(sealed.data(), sealed.size());
    const RyByteArray bytes = encodeMeshV2DataFrame(frame);
    std::string out(bytes.data(), bytes.size());
    out.resize(kPayload, 't');  // bytes after the ciphertext are carried, not read
    return out;
}

// Frames from a to b, each awaited before the next; a lost one is sent again.
void pingFrames(benchmark::State& state, const Client& a, const Client& b, std::uint16_t relayPort,
                const std::string& frame)
{
    char buffer[2048];
    std::int64_t lost = 0;
    for (auto _ : state) {
        for (;;) {
            a.sendTo(relayPort, frame.data(), frame.size());
            if (b.receive(buffer, sizeof buffer) == static_cast<long>(frame.size()))
                break;
            if (++lost > 100)
                std::abort();
        }
    }
    state.counters["lost"] = static_cast<double>(lost);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// Runs `setup` on a loop thread of its own until the benchmark is done.
template <typename Setup>
void onLoopThread(Setup setup, const std::function<void(std::uint16_t)>& body)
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

// The baseline: every datagram goes on to the other client.
class PlainForwarder {
public:
    PlainForwarder(std::uint16_t a, std::uint16_t b) : a_(a), b_(b)
    {
        if (!socket_.bind(RyString("127.0.0.1"), 0))
            std::abort();
        socket_.setMaxPendingDatagrams(4096);
        RyObject::connectLambda(&socket_, &RyUdpSocket::readyRead, [this] {
            char buffer[2048];
            RyString host;
            std::uint16_t port = 0;
            for (;;) {
                const std::int64_t n = socket_.readDatagramInto(buffer, sizeof buffer, &host, &port);
                if (n < 0)
                    break;
                socket_.writeDatagram(buffer, n, host, port == a_ ? b_ : a_);
            }
        });
    }
    std::uint16_t localPort() const { return socket_.localPort(); }

private:
    std::uint16_t a_;
    std::uint16_t b_;
    RyUdpSocket socket_;
};

void RelayForwardFramework(benchmark::State& state)
{
    Client a;
    Client b;
    const CoordClock clock;
    onLoopThread(
        [&] {
            CoordRelay::Options options;
            options.port = 0;
            options.ratePps = 0;
            options.rateMbps = 0;
            options.statsIntervalMs = 0;
            auto relay = std::make_unique<CoordRelay>(&clock, options);
            if (!relay->start(nullptr))
                std::abort();
            relay->addBindToken("tok-a", "hs-bench", "dev-a");
            relay->addBindToken("tok-b", "hs-bench", "dev-b");
            return relay;
        },
        [&](std::uint16_t relayPort) {
            char buffer[2048];
            for (const auto& [client, id, token] :
                 {std::tuple{&a, "dev-a", "tok-a"}, std::tuple{&b, "dev-b", "tok-b"}}) {
                MeshV2BindFrame bind;
                bind.clientId = RyString(id);
                bind.bindToken = RyString(token);
                const std::string zeros(kMeshV2BindCookieBytes, '\0');
                bind.cookie = RyByteArray(zeros.data(), zeros.size());
                // The first answer carries the address's cookie; repeating it binds.
                for (int round = 0; round < 2; ++round) {
                    const RyByteArray bytes = encodeMeshV2BindFrame(bind);
                    client->sendTo(relayPort, bytes.data(), bytes.size());
                    const long got = client->receive(buffer, sizeof buffer);
                    if (got != static_cast<long>(bytes.size()))
                        std::abort();
                    bind.cookie = RyByteArray(buffer + got - kMeshV2BindCookieBytes, kMeshV2BindCookieBytes);
                }
            }
            pingFrames(state, a, b, relayPort, frameBytes("dev-a", "dev-b"));
        });
}

void RelayForwardPlain(benchmark::State& state)
{
    Client a;
    Client b;
    onLoopThread([&] { return std::make_unique<PlainForwarder>(a.port, b.port); },
                 [&](std::uint16_t relayPort) { pingFrames(state, a, b, relayPort, frameBytes("dev-a", "dev-b")); });
}

}  // namespace

BENCHMARK(RelayForwardFramework)->Name("RelayForward/framework")->UseRealTime();
BENCHMARK(RelayForwardPlain)->Name("RelayForward/plain")->UseRealTime();

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
