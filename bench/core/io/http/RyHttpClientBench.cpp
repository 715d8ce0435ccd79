// What a request through RyHttpClient on an application's loop costs over a
// plain blocking client making the same request: connect, write the same
// request bytes, read the whole response (1024-byte reads, like the TCP
// socket), close. Both talk to one blocking server thread on 127.0.0.1 that
// answers by path:
//   /small     200 with a 2-byte body and a Content-Length
//   /length    a 16 MiB body with a Content-Length
//   /chunked   a 16 MiB body in 64 KiB chunks
//   /close     a 16 MiB body ended by the close
// Each case is registered as "<Case>/framework" and "<Case>/plain"; the
// ratio of medians is printed at the end (the framework's cost is the loop,
// the signals and the copies into the receive buffer and the body).
#include "bench/support/BenchRatio.h"
#include "bench/support/LoopbackServer.h"
#include "core/io/http/RyHttpClient.h"
#include "core/runtime/RyEventLoop.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using ry::bench::connectLoopback;
using ry::bench::LoopbackServer;
using ry::bench::onLoop;
using ry::bench::sendAll;

constexpr std::size_t kBig = 16u << 20;
constexpr std::size_t kChunk = 64u << 10;
constexpr std::size_t kRead = 1024;

class Server {
public:
    Server()
    {
        const std::string body(kBig, 'x');
        small_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        length_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n" + body;
        chunked_ = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", kChunk);
        for (std::size_t at = 0; at < kBig; at += kChunk)
            chunked_ += size + body.substr(at, kChunk) + "\r\n";
        chunked_ += "0\r\n\r\n";
        close_ = "HTTP/1.1 200 OK\r\n\r\n" + body;
    }
    std::uint16_t port() const { return listener_.port(); }

private:
    // Reads the whole head, answers by path; the close after it is a FIN,
    // not a reset, since nothing is left unread.
    void serveOne_(int fd) const
    {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string* answer = &small_;
        if (request.rfind("GET /length ", 0) == 0)
            answer = &length_;
        else if (request.rfind("GET /chunked ", 0) == 0)
            answer = &chunked_;
        else if (request.rfind("GET /close ", 0) == 0)
            answer = &close_;
        (void)sendAll(fd, answer->data(), answer->size());
    }

    std::string small_, length_, chunked_, close_;
    // Its thread serves from construction on, but no client learns the port
    // before the constructor has filled the answers.
    LoopbackServer listener_{[this](int fd) { serveOne_(fd); }};
};

Server& server()
{
    static Server s;
    return s;
}

std::string requestText(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server().port())
         + "\r\nConnection: close\r\nAccept: */*\r\nUser-Agent: RyHttpClient/1.0\r\n\r\n";
}

void runFramework(benchmark::State& state, const std::string& path, std::size_t expected)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + path;
    onLoop([&] {
        RyHttpClient client;
        bool done = false;
        std::size_t got = 0;
        RyEventLoop* running = nullptr;
        RyObject::connectLambda(&client, &RyHttpClient::finished, [&](RyByteArray body) {
            got = body.size();
            done = true;
            if (running != nullptr)
                running->quit();
        });
        RyObject::connectLambda(&client, &RyHttpClient::errorOccurred, [&](int code) {
            std::fprintf(stderr, "request failed: %d\n", code);
            std::abort();
        });
        for (auto _ : state) {
            done = false;
            if (!client.get(RyString(url)))
                std::abort();
            RyEventLoop loop;
            running = &loop;
            while (!done)
                loop.exec(1000);
            running = nullptr;
            if (got != expected)
                std::abort();
        }
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

void runPlain(benchmark::State& state, const std::string& path, std::size_t expected)
{
    const std::string request = requestText(path);
    for (auto _ : state) {
        const int fd = connectLoopback(server().port());
        if (!sendAll(fd, request.data(), request.size()))
            std::abort();
        std::string response;
        char buffer[kRead];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            response.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (response.size() < expected)
            std::abort();
        benchmark::DoNotOptimize(response.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

void SmallFramework(benchmark::State& state) { runFramework(state, "/small", 2); }
void SmallPlain(benchmark::State& state) { runPlain(state, "/small", 2); }
void LengthFramework(benchmark::State& state) { runFramework(state, "/length", kBig); }
void LengthPlain(benchmark::State& state) { runPlain(state, "/length", kBig); }
void ChunkedFramework(benchmark::State& state) { runFramework(state, "/chunked", kBig); }
void ChunkedPlain(benchmark::State& state) { runPlain(state, "/chunked", kBig); }
void CloseFramework(benchmark::State& state) { runFramework(state, "/close", kBig); }
void ClosePlain(benchmark::State& state) { runPlain(state, "/close", kBig); }

}  // namespace

BENCHMARK(SmallFramework)->Name("SmallGet/framework")->Repetitions(3)->UseRealTime();
BENCHMARK(SmallPlain)->Name("SmallGet/plain")->Repetitions(3)->UseRealTime();
BENCHMARK(LengthFramework)->Name("Length16MiB/framework")->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LengthPlain)->Name("Length16MiB/plain")->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ChunkedFramework)->Name("Chunked16MiB/framework")->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ChunkedPlain)->Name("Chunked16MiB/plain")->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CloseFramework)->Name("Close16MiB/framework")->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ClosePlain)->Name("Close16MiB/plain")->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
