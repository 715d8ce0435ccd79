/*
 * Checks the basic behaviour of Socket against the kernel: descriptor flags, accepting, endpoints,
 * error numbers, options, cut datagrams and sends to a peer that is gone. Stream tests mostly use
 * connectedPair, which joins a Socket client to a raw peer descriptor, so the far side can be
 * inspected or broken without going through Socket. The two SIGPIPE tests run their body in a
 * separate process, because the signal's disposition belongs to the whole process and a failure
 * would kill the test program.
 */
#include "core/platform/sock/Socket.h"

#include "core/platform/sock/BlockingTcpClient.h"
#include "core/platform/sock/LoopbackPeer.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>

using namespace ry::plat::sock;
using namespace socktest;

namespace {

bool nonBlockingAndCloseOnExec(int fd)
{
    // The two flags live in different sets: O_NONBLOCK is a file status flag read with F_GETFL,
    // close-on-exec a descriptor flag read with F_GETFD.
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// A connected pair: our Socket as the client, the raw accepted peer.
struct Pair {
    Socket client;
    UniqueFd peer;
};

// Connects first and accepts second on a single thread. That works because the client does not
// block and the kernel finishes the handshake through the listen queue. Any family other than
// AF_INET is treated as IPv6. Without a listener the failure is recorded and both members come
// back empty.
Pair connectedPair(int family)
{
    Pair p;
    std::uint16_t port = 0;
    UniqueFd listener = boundLoopback(family, SOCK_STREAM, port);
    if (!listener.valid()) {
        ADD_FAILURE() << "no loopback listener";
        return p;
    }
    int error = 0;
    p.client = Socket::create(family == AF_INET ? Family::IPv4 : Family::IPv6, SocketType::Stream, error);
    const auto to = SocketAddress::fromText(family == AF_INET ? "127.0.0.1" : "::1", port);
    const ConnectResult c = p.client.connect(*to);
    // A non-blocking connect may still be under way when it returns, so only Failed is an error
    // here. The poll for POLLOUT further down waits for its completion.
    EXPECT_NE(c.status, ConnectStatus::Failed) << c.error;
    p.peer = acceptOne(listener.get());
    pollfd w{p.client.nativeHandle(), POLLOUT, 0};
    EXPECT_EQ(::poll(&w, 1, 10000), 1) << "the connect never completed";
    return p;
}

// Runs `body` in a freshly started copy of the test program whose SIGPIPE is
// at its default (so process-wide once-only start-ups have not run); passes
// when the copy exits with 0 (a SIGPIPE would have killed it).
#define EXPECT_SURVIVES_WITH_DEFAULT_SIGPIPE(body)                                    \
    do {                                                                           \
        const std::string style = GTEST_FLAG_GET(death_test_style);               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                           \
        EXPECT_EXIT(                                                               \
            {                                                                      \
                ::signal(SIGPIPE, SIG_DFL);                                        \
                ::_exit((body)() ? 0 : 1);                                         \
            },                                                                     \
            ::testing::ExitedWithCode(0), "");                                     \
        GTEST_FLAG_SET(death_test_style, style);                                  \
    } while (0)

}  // namespace

TEST(SocketTest, CreatedSocketsAreNonBlockingAndCloseOnExec)
{
    struct Row {
        const char* name;
        Family family;
        SocketType type;
    };
    const Row rows[] = {
        {"TCP over IPv4", Family::IPv4, SocketType::Stream},
        {"TCP over IPv6", Family::IPv6, SocketType::Stream},
        {"UDP over IPv4", Family::IPv4, SocketType::Datagram},
        {"UDP over IPv6", Family::IPv6, SocketType::Datagram},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts at -1 so that the 0 checked below must have been written by create.
        int error = -1;
        Socket s = Socket::create(row.family, row.type, error);
        ASSERT_TRUE(s.valid());
        EXPECT_EQ(error, 0);
        EXPECT_EQ(s.family(), row.family);
        EXPECT_TRUE(nonBlockingAndCloseOnExec(s.nativeHandle()));
    }
    int error = 0;
    // A family that cannot be mapped gives an invalid socket and an error number instead of a
    // descriptor.
    EXPECT_FALSE(Socket::create(Family::Unspecified, SocketType::Stream, error).valid());
    EXPECT_EQ(error, 10047);
}

TEST(SocketTest, AcceptedSocketIsNonBlockingAndCloseOnExecWithItsPeer)
{
    int error = 0;
    Socket listener = Socket::create(Family::IPv4, SocketType::Stream, error);
    ASSERT_EQ(listener.bind(*SocketAddress::fromText("127.0.0.1", 0)), 0);
    ASSERT_EQ(listener.listen(4), 0);
    SocketAddress local;
    ASSERT_EQ(listener.localAddress(local), 0);

    SocketAddress peer;
    Socket none = listener.accept(&peer, error);
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(error, kWouldBlock);

    Socket client = Socket::create(Family::IPv4, SocketType::Stream, error);
    (void)client.connect(local);
    // The connect result is ignored because it may still be in progress; a readable listener is
    // what shows that the connection has arrived.
    pollfd p{listener.nativeHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    Socket accepted = listener.accept(&peer, error);
    ASSERT_TRUE(accepted.valid()) << error;
    EXPECT_TRUE(nonBlockingAndCloseOnExec(accepted.nativeHandle()));
    SocketAddress clientLocal;
    ASSERT_EQ(client.localAddress(clientLocal), 0);
    EXPECT_EQ(peer.text(), "127.0.0.1");
    // The client never bound, so the kernel picked its port. Matching it proves that accept
    // reported this very connection's peer.
    EXPECT_EQ(peer.port(), clientLocal.port());
}

TEST(SocketTest, EndpointsMatchBothSides)
{
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        Pair p = connectedPair(family);
        SocketAddress local, remote;
        ASSERT_EQ(p.client.localAddress(local), 0);
        ASSERT_EQ(p.client.peerAddress(remote), 0);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ASSERT_EQ(::getpeername(p.peer.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
        // What the raw peer sees as its remote end must be exactly what the client reports as its
        // local end, port included.
        EXPECT_EQ(SocketAddress::fromNative(&ss, len), local);
        EXPECT_EQ(remote.text(), family == AF_INET ? "127.0.0.1" : "::1");
    }
}

TEST(SocketTest, ErrorsAreSocketNumbers)
{
    int error = 0;
    std::uint16_t port = 0;
    // Stays in scope to the end of the test, so the port remains occupied for both bind attempts.
    UniqueFd taken = boundLoopback(AF_INET, SOCK_DGRAM, port);
    Socket second = Socket::create(Family::IPv4, SocketType::Datagram, error);
    {
        SCOPED_TRACE("second bind of a port in use");
        EXPECT_EQ(second.bind(*SocketAddress::fromText("127.0.0.1", port)), kAddressInUse);
    }
    {
        SCOPED_TRACE("exclusive use is a no-op and does not lift the conflict");
        EXPECT_EQ(second.setExclusiveAddressUse(true), 0);
        // The failed bind left the socket unbound, so the same object can try again, and the
        // conflict is still there.
        EXPECT_EQ(second.bind(*SocketAddress::fromText("127.0.0.1", port)), kAddressInUse);
    }
    {
        SCOPED_TRACE("recv on an unconnected stream socket");
        Socket lone = Socket::create(Family::IPv4, SocketType::Stream, error);
        char b[4];
        const IoResult r = lone.recv(b, sizeof b);
        // On failure bytes is -1 and the reason is in error.
        EXPECT_EQ(r.bytes, -1);
        EXPECT_EQ(r.error, 10057);
    }
    {
        SCOPED_TRACE("nothing to read is would-block");
        Pair p = connectedPair(AF_INET);
        char b[4];
        // The peer is connected but has sent nothing, which must be told apart from an error and
        // from the end of the stream.
        EXPECT_TRUE(p.client.recv(b, sizeof b).wouldBlock());
    }
}

TEST(SocketTest, OptionsApply)
{
    int error = 0;
    Socket v6 = Socket::create(Family::IPv6, SocketType::Datagram, error);
    // Both values are set and read back, since one of them equals the system default and would
    // pass even if the call did nothing.
    EXPECT_EQ(v6.setV6Only(true), 0);
    EXPECT_EQ(v6.v6Only(), 1);
    EXPECT_EQ(v6.setV6Only(false), 0);
    EXPECT_EQ(v6.v6Only(), 0);
    EXPECT_EQ(v6.setReuseAddress(true), 0);
    EXPECT_EQ(v6.setBroadcast(true), 0);
    EXPECT_EQ(v6.setReceiveBufferSize(1 << 20), 0);
    Socket tcp = Socket::create(Family::IPv4, SocketType::Stream, error);
    EXPECT_EQ(tcp.setLinger(false, 0), 0);
    // A group of the wrong family is refused before the system sees it.
    EXPECT_EQ(tcp.setIPv6Membership(true, *SocketAddress::fromText("239.1.2.3", 0), 0), 10022);
}

TEST(SocketTest, OversizeDatagramReportsItsRealLength)
{
    std::uint16_t port = 0;
    UniqueFd sender = boundLoopback(AF_INET, SOCK_DGRAM, port);
    int error = 0;
    Socket receiver = Socket::create(Family::IPv4, SocketType::Datagram, error);
    ASSERT_EQ(receiver.bind(*SocketAddress::fromText("127.0.0.1", 0)), 0);
    SocketAddress at;
    ASSERT_EQ(receiver.localAddress(at), 0);

    // 3000 bytes against a 2048-byte buffer: 952 do not fit and are dropped by the kernel.
    const std::string big(3000, 'x');
    ASSERT_EQ(::sendto(sender.get(), big.data(), big.size(), 0, static_cast<const sockaddr*>(at.data()),
                       static_cast<socklen_t>(at.length())),
              3000);
    ASSERT_EQ(::sendto(sender.get(), "tail", 4, 0, static_cast<const sockaddr*>(at.data()),
                       static_cast<socklen_t>(at.length())),
              4);
    pollfd p{receiver.nativeHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);

    char buffer[2048];
    SocketAddress from;
    const IoResult cut = receiver.recvFrom(buffer, sizeof buffer, &from);
    // The result is the datagram's full length, not the number of bytes stored. A caller has to
    // compare it with the buffer size: here 3000 is more than 2048, so only the first 2048 bytes
    // are there and the message was cut.
    EXPECT_EQ(cut.bytes, 3000);
    EXPECT_EQ(from.port(), port);
    // The cut datagram is gone; the next one is whole.
    const IoResult next = receiver.recvFrom(buffer, sizeof buffer, &from);
    // Both datagrams were queued before the first read, so a leftover of the large one would turn
    // up here instead of "tail".
    EXPECT_EQ(next.bytes, 4);
    EXPECT_EQ(std::string(buffer, 4), "tail");
}

TEST(SocketTest, SendToResetPeerLeavesProcessAlive)
{
    // The body's result becomes the exit code of the child: true gives 0, false gives 1. Death by
    // SIGPIPE is no normal exit and fails the check too.
    EXPECT_SURVIVES_WITH_DEFAULT_SIGPIPE([] {
        Pair p = connectedPair(AF_INET);
        resetClose(p.peer);
        // Until the reset has arrived the first send may still succeed.
        for (int i = 0; i < 1000; ++i) {
            // Up to 1000 tries with a pause of 1 ms give the reset about a second to arrive. Any
            // result other than kConnectionReset just leads to another try.
            const IoResult r = p.client.send("x", 1);
            if (r.error == kConnectionReset)
                return true;
            ::usleep(1000);
        }
        return false;
    });
}

TEST(SocketTest, PlainWriteAfterSocketLayerStartLeavesProcessAlive)
{
    EXPECT_SURVIVES_WITH_DEFAULT_SIGPIPE([] {
        // The macro has just put SIGPIPE back to its default, so this call is what must keep the
        // process alive. Plain write has no per-call flag like MSG_NOSIGNAL to hold the signal
        // back.
        ry::plat::startSocketLayerOnce();
        Pair p = connectedPair(AF_INET);
        resetClose(p.peer);
        for (int i = 0; i < 1000; ++i) {
            // Either errno is accepted: the first failing write may report the reset itself, and
            // later ones a broken pipe.
            if (::write(p.client.nativeHandle(), "x", 1) < 0)
                return errno == EPIPE || errno == ECONNRESET;
            ::usleep(1000);
        }
        return false;
    });
}
