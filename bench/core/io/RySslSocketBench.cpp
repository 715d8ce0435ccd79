// Bulk TLS throughput of plain blocking OpenSSL over loopback, both
// directions, against one plain-OpenSSL server thread, and the full
// handshake rate. Every call goes through the run-time table, so the
// numbers are those of the libssl copy the framework's TLS socket uses.
//
// Like for like: TLS 1.3 pinned to TLS_AES_128_GCM_SHA256, a P-256 leaf made
// at start-up with the `openssl` tool, 64 MiB per run. The server reads into
// a 16 KiB buffer and answers one byte after the whole payload arrived (the
// send direction), or sends the payload and closes (the receive direction).
// The framework socket's own variant is measured against these baselines.
#include "bench/support/BenchTls.h"
#include "core/io/RyOpenSslApi.h"
#include "core/io/RySslSession.h"
#include "core/platform/sock/BlockingTcpClient.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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
// sources (OpenSSL's defaults and the system bundle import).
void SessionSetupWithSystemTrust(benchmark::State& state)
{
    tlsApi();
    for (auto _ : state) {
        RySslSession session;
        if (!session.setupClient("localhost", 0, RyString()))
            state.SkipWithError(session.lastError().constData());
    }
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
BENCHMARK(PlainOpenSslSend)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(PlainOpenSslReceive)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(PlainOpenSslHandshake)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
