// What RyTcpSocket on an application's loop costs over plain blocking
// sockets making the same transfers: the same message sizes, reads of 1024
// bytes, one send of each whole buffer. Both variants talk to one blocking
// peer thread on 127.0.0.1, which learns its role from the first byte of
// each connection:
//   'E' echo everything back;
//   'K' sink: after each 64 MiB answer one byte;
//   'S' source: for each byte received send 64 MiB.
// Printed at the end: the ratio of medians per case (target <= 1.2).
#include "bench/support/BenchRatio.h"
#include "core/io/RyTcpSocket.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"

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

constexpr std::size_t kMessage = 64;
constexpr std::size_t kPayload = 64u << 20;
constexpr std::size_t kWrite = 64u << 10;
constexpr std::size_t kRead = 1024;
constexpr benchmark::IterationCount kRoundTripBatch = 1000;

bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class Peer {
public:
    Peer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve_(); });
    }
    ~Peer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve_()
    {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char role = 0;
            if (::recv(fd, &role, 1, MSG_WAITALL) == 1)
                serveOne_(fd, role);
            ::close(fd);
        }
    }

    static void serveOne_(int fd, char role)
    {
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

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

Peer& peer()
{
    static Peer instance;
    return instance;
}

// ---- plain blocking sockets on this thread ---------------------------------

int plainConnect(char role)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peer().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    // The framework socket sets TCP_NODELAY on connect; so does the baseline.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

// Runs `body` as a work item on a fresh application's loop on this thread,
// where nested loops may wait.
void onLoop(const std::function<void()>& body)
{
    RyCoreApplication application;
    if (!application.postEventOnLaneImpl_([&] { body(); application.quit(); }, 2, false))
        std::abort();
    application.exec();
}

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
BENCHMARK(ReceiveFramework)->Name("Receive64MiB/framework")->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReceivePlain)->Name("Receive64MiB/plain")->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
