// Bulk TLS throughput of plain blocking OpenSSL over loopback, both
// directions, against one plain-OpenSSL server thread, and the full
// handshake rate. Every call goes through the run-time table, so the
// numbers are those of the libssl copy the framework's TLS socket uses.
//
// Like for like: TLS 1.3 pinned to TLS_AES_128_GCM_SHA256, a P-256 leaf made
// at start-up with the `openssl` tool, 64 MiB per run. The server reads into
// a 16 KiB buffer and answers one byte after the whole payload arrived (the
// send direction), or sends the payload and closes (the receive direction).
// RySslSocket on an application's loop runs the same transfers against the
// same server ("/framework" rows beside the "/plain" ones); the run ends
// with the ratio of the medians.
#include "bench/support/BenchRatio.h"
#include "bench/support/BenchTls.h"
#include "bench/support/LoopbackServer.h"
#include "core/io/RyOpenSslApi.h"
#include "core/io/RySslSession.h"
#include "core/io/RySslSocket.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyTimer.h"
#include "core/platform/sock/BlockingTcpClient.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ry::bench;

constexpr std::size_t kPayload = 64u << 20;
constexpr int kChunk = 16384;

// One server thread: accepts `connections` connections one after another.
class Server {
public:
    enum class Mode { Sink, Source, Handshake };

    Server(Mode mode, int connections) : mode_(mode)
    {
        context_ = newTlsServerContext();
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i)
                serveOne_();
        });
    }
    ~Server()
    {
        thread_.join();
        ::close(listener_);
        tlsApi().SSL_CTX_free(context_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serveOne_()
    {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        RyOpenSslApi::SSL* ssl = tlsApi().SSL_new(context_);
        tlsApi().SSL_set_fd(ssl, fd);
        tlsApi().SSL_set_accept_state(ssl);
        if (tlsApi().SSL_do_handshake(ssl) == 1) {
            std::vector<char> buffer(kChunk, 's');
            if (mode_ == Mode::Sink) {
                std::size_t seen = 0;
                while (seen < kPayload) {
                    const int n = tlsApi().SSL_read(ssl, buffer.data(), kChunk);
                    if (n <= 0)
                        break;
                    seen += static_cast<std::size_t>(n);
                }
                tlsApi().SSL_write(ssl, "k", 1);
            } else if (mode_ == Mode::Source) {
                for (std::size_t sent = 0; sent < kPayload;) {
                    const int n = tlsApi().SSL_write(ssl, buffer.data(), kChunk);
                    if (n <= 0)
                        break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            tlsApi().SSL_shutdown(ssl);
        }
        tlsApi().SSL_free(ssl);
        ::close(fd);
    }

    Mode mode_;
    RyOpenSslApi::SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A blocking client connection with its handshake done.
struct Client {
    int fd = -1;
    RyOpenSslApi::SSL* ssl = nullptr;
    Client(RyOpenSslApi::SSL_CTX* context, std::uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ssl = tlsApi().SSL_new(context);
        tlsApi().SSL_set_fd(ssl, fd);
        tlsApi().SSL_set1_host(ssl, "localhost");
        tlsApi().SSL_set_connect_state(ssl);
        if (tlsApi().SSL_do_handshake(ssl) != 1)
            std::abort();
    }
    ~Client()
    {
        tlsApi().SSL_shutdown(ssl);
        tlsApi().SSL_free(ssl);
        ::close(fd);
    }
};

void PlainOpenSslSend(benchmark::State& state)
{
    RyOpenSslApi::SSL_CTX* context = newTlsClientContext();
    const std::vector<char> chunk(kChunk, 'c');
    for (auto _ : state) {
        state.PauseTiming();
        Server server(Server::Mode::Sink, 1);
        Client client(context, server.port());
        state.ResumeTiming();
        for (std::size_t sent = 0; sent < kPayload;) {
            const int n = tlsApi().SSL_write(client.ssl, chunk.data(), kChunk);
            if (n <= 0)
                std::abort();
            sent += static_cast<std::size_t>(n);
        }
        char answer = 0;
        tlsApi().SSL_read(client.ssl, &answer, 1);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
    tlsApi().SSL_CTX_free(context);
}

void PlainOpenSslReceive(benchmark::State& state)
{
    RyOpenSslApi::SSL_CTX* context = newTlsClientContext();
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        state.PauseTiming();
        Server server(Server::Mode::Source, 1);
        Client client(context, server.port());
        state.ResumeTiming();
        for (std::size_t seen = 0; seen < kPayload;) {
            const int n = tlsApi().SSL_read(client.ssl, buffer.data(), kChunk);
            if (n <= 0)
                std::abort();
            seen += static_cast<std::size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
    tlsApi().SSL_CTX_free(context);
}

// ---- RySslSocket on an application's loop ----------------------------------

// A framework client with its handshake done against `port`; readyRead
// counts what it reads and calls `onBytes`.
struct FrameworkTlsClient {
    RySslSocket socket;
    std::size_t received = 0;
    std::function<void()> onBytes;
    std::function<void()> onWritten;

    explicit FrameworkTlsClient(std::uint16_t port)
    {
        socket.setCaFile(RyString(tlsCertificate().cert));
        socket.setPeerVerifyName("localhost");
        RyObject::connectLambda(&socket, &RyAbstractSocket::writeFinished, [this] {
            if (onWritten)
                onWritten();
        });
        RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [this] {
            for (;;) {
                const RyString bytes = socket.readBulk(kChunk);
                if (bytes.isEmpty())
                    break;
                received += static_cast<std::size_t>(bytes.size());
            }
            if (onBytes)
                onBytes();
        });
        RyEventLoop loop;
        RyTimer deadline;
        bool ready = false;
        RyObject::connectWithContext(&socket, &RySslSocket::encrypted, &loop, [&] {
            ready = true;
            loop.quit();
        });
        RyObject::connectWithContext(&socket, &RyAbstractSocket::errorOccurred, &loop, [&](int) { loop.quit(); });
        RyObject::connectWithContext(&deadline, &RyTimer::timeout, &loop, [&] { loop.quit(); });
        if (!socket.connectToHostEncrypted("127.0.0.1", port))
            std::abort();
        deadline.setSingleShot(true);
        deadline.start(10000);
        loop.exec();
        deadline.stop();
        if (!ready)
            std::abort();
    }
};

void FrameworkTlsSend(benchmark::State& state)
{
    tlsApi();
    onLoop([&] {
        const RyString chunk(static_cast<std::size_t>(kChunk), 'c');
        for (auto _ : state) {
            state.PauseTiming();
            Server server(Server::Mode::Sink, 1);
            FrameworkTlsClient client(server.port());
            state.ResumeTiming();
            RyEventLoop loop;
            std::size_t sent = 0;
            bool pumping = false;
            client.onBytes = [&] {
                if (client.received >= 1)
                    loop.quit();
            };
            // Writes while the socket takes them whole; the rest follows
            // "writeFinished", which write() itself may emit.
            auto pump = [&] {
                pumping = true;
                while (sent < kPayload && !client.socket.hasPendingWrite()) {
                    sent += kChunk;
                    client.socket.write(chunk);
                }
                pumping = false;
            };
            client.onWritten = [&] {
                if (!pumping)
                    pump();
            };
            pump();
            loop.exec();
            client.onWritten = nullptr;
            client.onBytes = nullptr;
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
    });
}

void FrameworkTlsReceive(benchmark::State& state)
{
    tlsApi();
    onLoop([&] {
        for (auto _ : state) {
            state.PauseTiming();
            Server server(Server::Mode::Source, 1);
            FrameworkTlsClient client(server.port());
            state.ResumeTiming();
            if (client.received < kPayload) {
                RyEventLoop loop;
                client.onBytes = [&] {
                    if (client.received >= kPayload)
                        loop.quit();
                };
                loop.exec();
                client.onBytes = nullptr;
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
    });
}

// Full handshakes, for information: each one also loads the trust.
void PlainOpenSslHandshake(benchmark::State& state)
{
    constexpr int kPerRun = 50;
    for (auto _ : state) {
        Server server(Server::Mode::Handshake, kPerRun);
        for (int i = 0; i < kPerRun; ++i) {
            RyOpenSslApi::SSL_CTX* context = newTlsClientContext();
            {
                Client client(context, server.port());
            }
            tlsApi().SSL_CTX_free(context);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPerRun);
}

// The client set-up a TLS socket runs per connection, with the real trust
// sources (OpenSSL's defaults and the system bundle import). After the first
// connection the trust comes from the shared context of the same sources.
void SessionSetupWithSystemTrust(benchmark::State& state)
{
    tlsApi();
    for (auto _ : state) {
        RySslSession session;
        if (!session.setupClient("localhost", 0, RyString()))
            state.SkipWithError(session.lastError().constData());
    }
}

// The first connection of a trust set-up: the trust loaded afresh each time.
void SessionSetupWithSystemTrustFirst(benchmark::State& state)
{
    tlsApi();
    for (auto _ : state) {
        RySslClientContextCache::instance().TEST_clear();
        RySslSession session;
        if (!session.setupClient("localhost", 0, RyString()))
            state.SkipWithError(session.lastError().constData());
    }
    RySslClientContextCache::instance().TEST_clear();
}

void SessionSetupDefaultsOnly(benchmark::State& state)
{
    tlsApi();
    RySslSession::TrustEnvironment trust;
    trust.systemBundles = {};
    for (auto _ : state) {
        RySslSession session(trust);
        if (!session.setupClient("localhost", 0, RyString()))
            state.SkipWithError(session.lastError().constData());
    }
}

}  // namespace

BENCHMARK(SessionSetupDefaultsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(SessionSetupWithSystemTrust)->Unit(benchmark::kMillisecond);
BENCHMARK(SessionSetupWithSystemTrustFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(FrameworkTlsSend)->Name("TlsSend64MiB/framework")->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(PlainOpenSslSend)->Name("TlsSend64MiB/plain")->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(FrameworkTlsReceive)->Name("TlsReceive64MiB/framework")->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(PlainOpenSslReceive)->Name("TlsReceive64MiB/plain")->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(PlainOpenSslHandshake)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
