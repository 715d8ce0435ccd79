// Accept and TLS-handshake rates of the framework's listeners against plain
// counterparts, on 127.0.0.1, each against one client thread that connects,
// reads the server's one-byte answer and closes.
//
//   Accept/RyTcpServer     RyTcpServer on this thread's loop; each queued
//                          socket writes one byte and closes.
//   Accept/PlainEpoll      a plain epoll accept loop on a plain thread.
//   Handshake/RySslServer  RySslServer on this thread's loop; each encrypted
//                          socket writes one byte and closes lingering.
//   Handshake/PlainOpenSsl a plain blocking accept-and-handshake loop on a thread.
// TLS 1.3 for both (TLS_AES_128_GCM_SHA256, a P-256 leaf made at start-up
// with the `openssl` tool). Five repetitions each; the ratio of the medians
// (framework / plain) is printed at the end.
#include "bench/support/BenchTls.h"
#include "core/io/RyOpenSslApi.h"
#include "core/io/RySslServer.h"
#include "core/io/RySslSession.h"
#include "core/io/RySslSocket.h"
#include "core/io/RyTcpServer.h"
#include "core/io/RyTcpSocket.h"
#include "core/platform/sock/BlockingTcpClient.h"
#include "core/runtime/RyCoreApplication.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ry::bench;

// Connections made in one benchmark iteration. The client loop and plainTlsServer must use the
// same count, since that server returns only after accepting this many.
constexpr int kConnections = 300;

// One client context for the whole run.
RyOpenSslApi::SSL_CTX* clientContext()
{
    // Built on first use, which may be on a client thread; initialisation of a function-local
    // static is thread-safe, and later calls reuse the same context.
    static RyOpenSslApi::SSL_CTX* context = newTlsClientContext();
    return context;
}

int connectTo(std::uint16_t port)
{
    // The descriptor is left blocking, so connect, recv and the TLS calls made on it wait for
    // their result instead of asking for a retry.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    return fd;
}

// The client: `count` connections one after another; true when every one
// got its byte.
bool runClients(std::uint16_t port, int count, bool tls)
{
    // Once false, it stays false and the && chains skip the exchange, but the remaining
    // connections are still opened and closed. A server that waits for a fixed number of them
    // therefore still finishes.
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(port);
        char byte = 0;
        if (tls) {
            RyOpenSslApi::SSL* ssl = tlsApi().SSL_new(clientContext());
            // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it
            // open and it is closed separately below.
            tlsApi().SSL_set_fd(ssl, fd);
            tlsApi().SSL_set1_host(ssl, "localhost");
            tlsApi().SSL_set_connect_state(ssl);
            ok = ok && tlsApi().SSL_do_handshake(ssl) == 1 && tlsApi().SSL_read(ssl, &byte, 1) == 1;
            tlsApi().SSL_free(ssl);
        } else {
            // A server that closes without sending makes recv return 0, which counts as a failure
            // just as an error does.
            ok = ok && ::recv(fd, &byte, 1, MSG_WAITALL) == 1;
        }
        ::close(fd);
    }
    return ok;
}

RyCoreApplication& application()
{
    // The argument array has static storage because the application built from it is static too
    // and lives until the process exits.
    static int argc = 1;
    static char name[] = "ry_listener_bench";
    static char* argv[] = {name, nullptr};
    static RyCoreApplication app(argc, argv);
    return app;
}

// A listener on this thread's loop until the client thread is done.
void runFramework(benchmark::State& state, bool tls)
{
    RyCoreApplication& app = application();
    SslContextTable* table = nullptr;
    if (tls) {
        table = new SslContextTable;
        table->api = &tlsApi();
        table->primary = newTlsServerContext();
        table->contexts.push_back(table->primary);
    }
    std::unique_ptr<RyTcpServer> server;
    if (tls) {
        auto ssl = std::make_unique<RySslServer>();
        ssl->installServerContext(table);
        server = std::move(ssl);
    } else {
        server = std::make_unique<RyTcpServer>();
    }
    // Port 0 lets the kernel pick a free port, which the client reads through boundPort().
    // Listening starts before any client thread exists, so the first connect cannot come too
    // early.
    if (!server->listen("127.0.0.1", 0))
        std::abort();
    // Runs on the loop thread and takes connections until the queue returns null, so several that
    // arrived together are answered in one call.
    RyObject::connectLambda(server.get(), &RyTcpServer::newConnection, [&server, tls] {
        while (RyTcpSocket* s = server->nextPendingConnection()) {
            s->write(RyString("x"));
            if (tls) {
                s->closeLingering(2000, 1 << 16);
            } else {
                s->close();
                s->deleteLater();
            }
        }
    });
    bool ok = true;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread client([&] {
            // The call stands left of && so that the clients run even after an earlier failed
            // pass. The flag needs no lock: this thread reads it only after join().
            ok = runClients(server->boundPort(), kConnections, tls) && ok;
            // Set before the wake-up, so that a loop woken by it finds the flag already true and
            // leaves.
            done = true;
            app.wakeUp();
        });
        // exec cannot be entered again after a quit; the passes are run here.
        while (!done.load()) {
            const int wait = app.processEvents(false);
            // A result of 0 means another pass at once. Otherwise the wait is capped: 250 waits
            // 250, while -1 or 5000 waits 1000. The flag is tested again because the client may
            // have finished during processEvents.
            if (wait != 0 && !done.load())
                app.waitForWork(wait > 0 && wait < 1000 ? wait : 1000);
        }
        client.join();
    }
    server.reset();
    // Gives work still queued after the server's destruction, such as deferred deletions, up to
    // 100 passes, ending at the first pass that returns non-zero.
    for (int i = 0; i < 100 && app.processEvents(false) == 0; ++i) {
    }
    if (!ok)
        state.SkipWithError("a client got no answer");
    // Yields the items_per_second counter that MedianReporter collects; 4 iterations count as 1200
    // connections.
    state.SetItemsProcessed(state.iterations() * kConnections);
}

// Serves until `stop` is set. The listener must be non-blocking, because the inner loop ends only
// when accept4 fails; on a blocking one it would hang there and never look at `stop` again.
void plainEpollServer(int listener, std::atomic<bool>& stop)
{
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    while (!stop.load()) {
        epoll_event got{};
        // The 50 ms timeout bounds how long a stop request goes unnoticed while no client
        // connects. Timeouts and interrupted waits both go back to the test of `stop`.
        if (::epoll_wait(ep, &got, 1, 50) <= 0)
            continue;
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                break;
            (void)::send(fd, "x", 1, MSG_NOSIGNAL);
            ::close(fd);
        }
    }
    ::close(ep);
}

// Accepts exactly `count` connections, one at a time, then returns. A failed handshake still uses
// up one of them, so the caller must open that many or its join() never ends.
void plainTlsServer(int listener, RyOpenSslApi::SSL_CTX* context, int count)
{
    for (int i = 0; i < count; ++i) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        RyOpenSslApi::SSL* ssl = tlsApi().SSL_new(context);
        tlsApi().SSL_set_fd(ssl, fd);
        tlsApi().SSL_set_accept_state(ssl);
        if (tlsApi().SSL_do_handshake(ssl) == 1) {
            tlsApi().SSL_write(ssl, "x", 1);
            // Called once, this sends the close notification without waiting for the client's own.
            tlsApi().SSL_shutdown(ssl);
        }
        tlsApi().SSL_free(ssl);
        ::close(fd);
    }
}

int plainListener(std::uint16_t& port, bool nonBlocking)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    // Zero-initialised, so the port stays 0 and bind picks a free one; getsockname below reads
    // back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, SOMAXCONN);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

void AcceptRyTcpServer(benchmark::State& state)
{
    runFramework(state, false);
}

void AcceptPlainEpoll(benchmark::State& state)
{
    std::uint16_t port = 0;
    const int listener = plainListener(port, true);
    std::atomic<bool> stop{false};
    std::thread server(plainEpollServer, listener, std::ref(stop));
    bool ok = true;
    for (auto _ : state)
        ok = runClients(port, kConnections, false) && ok;
    // The thread is stopped and joined before the listener is closed, so it never polls a closed
    // descriptor. This falls outside the timed loop, so the last epoll timeout does not affect the
    // rate.
    stop = true;
    server.join();
    ::close(listener);
    if (!ok)
        state.SkipWithError("a client got no answer");
    state.SetItemsProcessed(state.iterations() * kConnections);
}

void HandshakeRySslServer(benchmark::State& state)
{
    runFramework(state, true);
}

void HandshakePlainOpenSsl(benchmark::State& state)
{
    RyOpenSslApi::SSL_CTX* context = newTlsServerContext();
    bool ok = true;
    for (auto _ : state) {
        // The server thread handles a fixed number of connections, so each iteration needs a new
        // one. Creating it and its listener is not timed; joining it is.
        state.PauseTiming();
        std::uint16_t port = 0;
        const int listener = plainListener(port, false);
        std::thread server(plainTlsServer, listener, context, kConnections);
        state.ResumeTiming();
        ok = runClients(port, kConnections, true) && ok;
        server.join();
        ::close(listener);
    }
    tlsApi().SSL_CTX_free(context);
    if (!ok)
        state.SkipWithError("a client got no answer");
    state.SetItemsProcessed(state.iterations() * kConnections);
}

// Real time is used because the work is shared between two threads, and the CPU time of this one
// alone would miss part of it.
BENCHMARK(AcceptRyTcpServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(AcceptPlainEpoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(HandshakeRySslServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(HandshakePlainOpenSsl)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median rate of every benchmark for the ratios.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // With aggregates only, mean, median and deviation arrive as separate runs; the median
            // of five repetitions is the third-highest rate.
            if (run.aggregate_name != "median")
                continue;
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end())
                medians[run.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Keyed by the benchmark function's name, which must match the strings main() passes to
    // printRatio.
    std::map<std::string, double> medians;
};

void printRatio(const MedianReporter& r, const char* framework, const char* plain)
{
    const auto f = r.medians.find(framework);
    const auto p = r.medians.find(plain);
    // A benchmark left out by a command-line filter has no median, so its pair prints nothing; the
    // last test avoids dividing by zero. Rates of 30000 and 40000 would print a ratio of 0.75, and
    // above 1 the framework is faster.
    if (f == r.medians.end() || p == r.medians.end() || p->second <= 0)
        return;
    std::printf("%s / %s: %.0f/s vs %.0f/s, ratio %.2f\n", framework, plain, f->second, p->second,
                f->second / p->second);
}

}  // namespace

// The TLS functions and the certificate are requested before the benchmarks run, so that their
// first-use cost stays out of the measurements.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    (void)tlsApi();
    (void)tlsCertificate();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatio(reporter, "AcceptRyTcpServer", "AcceptPlainEpoll");
    printRatio(reporter, "HandshakeRySslServer", "HandshakePlainOpenSsl");
    benchmark::Shutdown();
    return 0;
}
