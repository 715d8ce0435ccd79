// What RyTcpSocket on an application's loop costs over plain blocking
// sockets making the same transfers: the same message sizes, reads of 1024
// bytes, one send of each whole buffer. Both variants talk to one blocking
// peer thread on 127.0.0.1, which learns its role from the first byte of
// each connection (Queued64MiB writes the whole payload in 4 KiB writes
// before the network takes any):
//   'E' echo everything back;
//   'K' sink: after each 64 MiB answer one byte;
//   'S' source: for each byte received send 64 MiB.
// Printed at the end: the ratio of medians per case (target <= 1.2).
#include "bench/support/BenchRatio.h"
#include "bench/support/LoopbackServer.h"
#include "core/io/RyTcpSocket.h"
#include "core/runtime/RyEventLoop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using ry::bench::connectLoopback;
using ry::bench::LoopbackServer;
using ry::bench::onLoop;
using ry::bench::sendAll;

constexpr std::size_t kMessage = 64;
constexpr std::size_t kPayload = 64u << 20;
constexpr std::size_t kWrite = 64u << 10;
constexpr std::size_t kRead = 1024;
constexpr benchmark::IterationCount kRoundTripBatch = 1000;

void serveOne(int fd)
{
    char role = 0;
    if (::recv(fd, &role, 1, MSG_WAITALL) != 1)
        return;
    std::vector<char> buffer(kWrite, 's');
    if (role == 'E') {
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0 || !sendAll(fd, buffer.data(), static_cast<std::size_t>(n)))
                return;
        }
    } else if (role == 'K') {
        for (std::size_t seen = 0;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            seen += static_cast<std::size_t>(n);
            for (; seen >= kPayload; seen -= kPayload) {
                if (!sendAll(fd, "k", 1))
                    return;
            }
        }
    } else if (role == 'S') {
        char go = 0;
        while (::recv(fd, &go, 1, 0) == 1) {
            for (std::size_t sent = 0; sent < kPayload; sent += kWrite) {
                if (!sendAll(fd, buffer.data(), kWrite))
                    return;
            }
        }
    }
}

LoopbackServer& peer()
{
    static LoopbackServer instance(serveOne);
    return instance;
}

// ---- plain blocking sockets on this thread ---------------------------------

int plainConnect(char role)
{
    const int fd = connectLoopback(peer().port());
    sendAll(fd, &role, 1);
    return fd;
}

// Reads with recv of kRead bytes until `want` bytes arrived.
void plainReceive(int fd, std::size_t want)
{
    char buffer[kRead];
    for (std::size_t got = 0; got < want;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            std::abort();
        got += static_cast<std::size_t>(n);
    }
}

void RoundTripPlain(benchmark::State& state)
{
    const int fd = plainConnect('E');
    const std::string message(kMessage, 'm');
    for (auto _ : state) {
        sendAll(fd, message.data(), message.size());
        plainReceive(fd, kMessage);
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

void SendPlain(benchmark::State& state)
{
    const int fd = plainConnect('K');
    const std::string chunk(kWrite, 'w');
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kPayload; sent += kWrite)
            sendAll(fd, chunk.data(), chunk.size());
        plainReceive(fd, 1);
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
}

void ReceivePlain(benchmark::State& state)
{
    const int fd = plainConnect('S');
    for (auto _ : state) {
        sendAll(fd, "g", 1);
        plainReceive(fd, kPayload);
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
}

// ---- RyTcpSocket on an application's loop ----------------------------------

// A connected framework socket whose readyRead handler counts the bytes it
// reads (kRead per call) and calls `onBytes` with the running count.
struct FrameworkClient {
    RyTcpSocket socket;
    std::size_t received = 0;
    std::function<void()> onBytes;
    std::function<void()> onWritten;

    explicit FrameworkClient(char role)
    {
        RyObject::connectLambda(&socket, &RyAbstractSocket::writeFinished, [this] {
            if (onWritten)
                onWritten();
        });
        RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [this] {
            while (socket.state() == RyAbstractSocket::ConnectedState) {
                const RyString bytes = socket.read(static_cast<std::int64_t>(kRead));
                if (bytes.isEmpty())
                    break;
                received += static_cast<std::size_t>(bytes.size());
            }
            if (onBytes)
                onBytes();
        });
        if (!socket.connectToHost("127.0.0.1", peer().port()) || !socket.waitForConnected(5000))
            std::abort();
        socket.write(RyString(1, role));
    }
};

void RoundTripFramework(benchmark::State& state)
{
    onLoop([&] {
        FrameworkClient client('E');
        const RyString message(kMessage, 'm');
        while (state.KeepRunningBatch(kRoundTripBatch)) {
            RyEventLoop loop;
            benchmark::IterationCount left = kRoundTripBatch;
            client.received = 0;
            client.onBytes = [&] {
                if (client.received < kMessage)
                    return;
                client.received -= kMessage;
                if (--left == 0)
                    loop.quit();
                else
                    client.socket.write(message);
            };
            client.socket.write(message);
            loop.exec();
        }
        state.SetItemsProcessed(state.iterations());
    });
}

void SendFramework(benchmark::State& state)
{
    onLoop([&] {
        FrameworkClient client('K');
        const RyString chunk(kWrite, 'w');
        for (auto _ : state) {
            RyEventLoop loop;
            std::size_t sent = 0;
            bool pumping = false;
            client.received = 0;
            client.onBytes = [&] {
                if (client.received >= 1)
                    loop.quit();
            };
            // Writes chunks while the socket takes them whole; the rest
            // follows "writeFinished". write() itself can emit it, hence the
            // guard against recursing.
            auto pump = [&] {
                pumping = true;
                while (sent < kPayload && !client.socket.hasPendingWrite()) {
                    sent += kWrite;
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
        }
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
    });
}

// Many small writes accepted at once, far ahead of the network: what the
// queue costs to grow and to drain. The plain side sends the same pieces
// with one blocking send each.
constexpr std::size_t kSmallWrite = 4u << 10;

void QueuedFramework(benchmark::State& state)
{
    onLoop([&] {
        FrameworkClient client('K');
        const RyString chunk(kSmallWrite, 'q');
        for (auto _ : state) {
            RyEventLoop loop;
            client.received = 0;
            client.onBytes = [&] {
                if (client.received >= 1)
                    loop.quit();
            };
            for (std::size_t sent = 0; sent < kPayload; sent += kSmallWrite)
                client.socket.write(chunk);
            loop.exec();
        }
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
    });
}

void QueuedPlain(benchmark::State& state)
{
    const int fd = plainConnect('K');
    const std::string chunk(kSmallWrite, 'q');
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kPayload; sent += kSmallWrite)
            sendAll(fd, chunk.data(), chunk.size());
        plainReceive(fd, 1);
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
}

void ReceiveFramework(benchmark::State& state)
{
    onLoop([&] {
        FrameworkClient client('S');
        for (auto _ : state) {
            RyEventLoop loop;
            client.received = 0;
            client.onBytes = [&] {
                if (client.received >= kPayload)
                    loop.quit();
            };
            client.socket.write(RyString("g"));
            loop.exec();
        }
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload));
    });
}

BENCHMARK(RoundTripFramework)->Name("RoundTrip64/framework")->Repetitions(5)->UseRealTime();
BENCHMARK(RoundTripPlain)->Name("RoundTrip64/plain")->Repetitions(5)->UseRealTime();
BENCHMARK(SendFramework)->Name("Send64MiB/framework")->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SendPlain)->Name("Send64MiB/plain")->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(QueuedFramework)->Name("Queued64MiB/framework")->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(QueuedPlain)->Name("Queued64MiB/plain")->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReceiveFramework)->Name("Receive64MiB/framework")->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReceivePlain)->Name("Receive64MiB/plain")->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
