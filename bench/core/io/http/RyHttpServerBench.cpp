// What RyHttpServer costs per response of a 1 MiB body held in memory, over
// a plain blocking server thread that sends the same prebuilt bytes with one
// send call. One keep-alive client on this thread sends GET /big and reads
// the whole answer (head, then exactly content-length bytes) before the next
// request; the framework's server runs on its own thread's loop (Inline
// dispatch). Registered as "Big1MiB/framework" and "Big1MiB/plain"; the
// same 1 MiB as a file body (a file range of a file in the page cache) is
// "File1MiB/framework" beside the same plain server. The ratio of medians of
// real time is printed at the end (above 1: slower).
#include "bench/support/BenchRatio.h"
#include "bench/support/LoopbackServer.h"
#include "core/io/RyTcpServer.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpServer.h"
#include "core/runtime/RyCoreApplication.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using ry::bench::connectLoopback;
using ry::bench::LoopbackServer;
using ry::bench::sendAll;

constexpr std::size_t kBody = 1u << 20;
const char kRequest[] = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";

// Reads one response: the head up to its blank line, then content-length
// bytes of body. Aborts on a short or malformed answer.
void readResponse(int fd, std::string& carry)
{
    char buffer[64 * 1024];
    std::size_t headEnd;
    while ((headEnd = carry.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            std::abort();
        carry.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t at = carry.find("ontent-length: ");
    if (at == std::string::npos || at > headEnd)
        std::abort();
    const std::size_t length = std::strtoull(carry.c_str() + at + 15, nullptr, 10);
    std::size_t have = carry.size() - headEnd - 4;
    while (have < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            std::abort();
        have += static_cast<std::size_t>(n);
    }
    if (have != length)
        std::abort();  // a keep-alive peer never sends ahead of the request
    carry.clear();
}

// CPU time of the calling thread, in µs: the servers report what they spent
// per request, apart from the client's share.
double threadCpuMicros()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void reportServerCpu(benchmark::State& state, double micros)
{
    if (state.iterations() > 0)
        state.counters["server_cpu_us"] = micros / static_cast<double>(state.iterations());
}

void runClient(benchmark::State& state, std::uint16_t port)
{
    const int fd = connectLoopback(port);
    std::string carry;
    for (auto _ : state) {
        if (!sendAll(fd, kRequest, sizeof kRequest - 1))
            std::abort();
        readResponse(fd, carry);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void Big1MiBFramework(benchmark::State& state)
{
    std::atomic<std::uint16_t> port{0};
    std::atomic<RyCoreApplication*> running{nullptr};
    std::atomic<double> serverCpu{0};
    std::thread serverThread([&] {
        RyCoreApplication application;
        RyHttpServer server;
        server.setDispatchMode(RyHttpDispatchMode::Inline);
        const RyString body(std::string(kBody, 'x'));
        server.addRoute("GET", "/big", [&body](const RyHttpRequest&) {
            return makeTextResponse(200, body, "application/octet-stream");
        });
        if (!server.listen("127.0.0.1", 0))
            std::abort();
        running.store(&application);
        port.store(server.tcpServer()->boundPort());
        const double start = threadCpuMicros();
        application.exec();
        serverCpu.store(threadCpuMicros() - start);
    });
    while (port.load() == 0)
        std::this_thread::yield();
    runClient(state, port.load());
    running.load()->quit();
    serverThread.join();
    reportServerCpu(state, serverCpu.load());
}

void File1MiBFramework(benchmark::State& state)
{
    char name[] = "/tmp/ry_http_bench_body_XXXXXX";
    const int file = ::mkstemp(name);
    if (file < 0)
        std::abort();
    const std::string content(kBody, 'x');
    if (::write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        std::abort();
    ::close(file);
    const std::string path = name;
    std::atomic<std::uint16_t> port{0};
    std::atomic<RyCoreApplication*> running{nullptr};
    std::atomic<double> serverCpu{0};
    std::thread serverThread([&] {
        RyCoreApplication application;
        RyHttpServer server;
        server.setDispatchMode(RyHttpDispatchMode::Inline);
        server.addRoute("GET", "/big", [&path](const RyHttpRequest&) {
            RyHttpResponse response;
            response.fileBody = true;
            response.filePath = RyString(path);
            response.fileLength = kBody;
            response.headers[RyString("content-type")] = RyString("application/octet-stream");
            return response;
        });
        if (!server.listen("127.0.0.1", 0))
            std::abort();
        running.store(&application);
        port.store(server.tcpServer()->boundPort());
        const double start = threadCpuMicros();
        application.exec();
        serverCpu.store(threadCpuMicros() - start);
    });
    while (port.load() == 0)
        std::this_thread::yield();
    runClient(state, port.load());
    running.load()->quit();
    serverThread.join();
    reportServerCpu(state, serverCpu.load());
    ::unlink(path.c_str());
}

void Big1MiBPlain(benchmark::State& state)
{
    const std::string answer = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                               std::to_string(kBody) + "\r\nconnection: keep-alive\r\n\r\n" +
                               std::string(kBody, 'x');
    std::atomic<double> serverCpu{0};
    {
        LoopbackServer server([&answer, &serverCpu](int fd) {
            const double start = threadCpuMicros();
            struct Account {
                std::atomic<double>& total;
                double start;
                ~Account() { total.store(threadCpuMicros() - start); }
            } account{serverCpu, start};
            std::string request;
            char buffer[4096];
            for (;;) {
                std::size_t end;
                while ((end = request.find("\r\n\r\n")) == std::string::npos) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0)
                        return;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                request.erase(0, end + 4);
                if (!sendAll(fd, answer.data(), answer.size()))
                    return;
            }
        });
        runClient(state, server.port());
    }  // the server's thread has ended and accounted for its time
    reportServerCpu(state, serverCpu.load());
}

}  // namespace

BENCHMARK(Big1MiBFramework)->Name("Big1MiB/framework")->UseRealTime();
BENCHMARK(Big1MiBPlain)->Name("Big1MiB/plain")->UseRealTime();
BENCHMARK(File1MiBFramework)->Name("File1MiB/framework")->UseRealTime();
BENCHMARK(Big1MiBPlain)->Name("File1MiB/plain")->UseRealTime();

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
