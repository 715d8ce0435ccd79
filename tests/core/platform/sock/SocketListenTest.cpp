/*
 * Drives the module's Socket as a listener and as an accepted connection, against real kernel
 * sockets on loopback. A typical test takes a listener from listenLoopback, connects a raw client
 * to its port, lets waitAcceptable block until that connection is queued, and only then accepts,
 * because an accept on an empty queue answers would-block instead of waiting. Scripted accept
 * failures are set through static functions of Socket, so they outlive a single listener and have
 * to be cleared by ScriptGuard. Where Socket may answer from remembered values, several tests ask
 * the kernel directly and compare.
 */
#include "core/platform/sock/Socket.h"

#include "core/platform/sock/LoopbackPeer.h"
#include "core/platform/sock/SocketEvent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

using namespace ry::plat::sock;
using namespace socktest;

namespace {

// A module listener on 127.0.0.1 with an ephemeral port.
struct Listener {
    Socket socket;
    // Host byte order: connectRaw applies htons to it. It stays usable after the socket is closed,
    // which the TIME_WAIT test relies on.
    std::uint16_t port = 0;
};

// Uses EXPECT rather than ASSERT because ASSERT macros can only return from void functions. A
// failed step is therefore recorded and the test goes on with whatever listener came out.
Listener listenLoopback()
{
    Listener l;
    int error = 0;
    l.socket = Socket::create(Family::IPv4, SocketType::Stream, error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(l.socket.setReuseAddress(true), 0);
    // Port 0 lets the kernel pick a free port, so tests do not depend on a fixed one. The chosen
    // number exists only after the bind and is read back through localAddress below.
    EXPECT_EQ(l.socket.bind(*SocketAddress::fromText("127.0.0.1", 0)), 0);
    EXPECT_EQ(l.socket.listen(16), 0);
    SocketAddress bound;
    EXPECT_EQ(l.socket.localAddress(bound), 0);
    l.port = bound.port();
    return l;
}

// A raw blocking client connected to 127.0.0.1:port.
UniqueFd connectRaw(std::uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The blocking connect returns once the handshake is done. The kernel completes that for a
    // listening socket by itself, so no accept has to run at the same time and one thread can play
    // both sides.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

// Waits (at most 10 s) until the listener has a connection to take.
void waitAcceptable(const Socket& listener)
{
    pollfd p{listener.nativeHandle(), POLLIN, 0};
    // poll gives 1 when the listener is readable, 0 on timeout and -1 on error. The ASSERT only
    // leaves this helper: the calling test continues, with the failure recorded.
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no connection reached the listener";
}

// Clears the script in its destructor, so it also happens when an ASSERT returns early. Otherwise
// unused failures would be handed to accepts in later tests.
struct ScriptGuard {
    ~ScriptGuard() { Socket::clearScriptedAcceptFailures(); }
};

}  // namespace

TEST(SocketListenTest, AcceptIsClassified)
{
    Listener l = listenLoopback();

    // Nothing waiting.
    Socket::AcceptResult none = l.socket.acceptClassified();
    EXPECT_EQ(none.status, AcceptStatus::WouldBlock);
    EXPECT_EQ(none.error, kWouldBlock);
    EXPECT_FALSE(none.socket.valid());

    // A real connection: non-blocking, close-on-exec, the listener's family.
    UniqueFd client = connectRaw(l.port);
    waitAcceptable(l.socket);
    Socket::AcceptResult got = l.socket.acceptClassified();
    ASSERT_EQ(got.status, AcceptStatus::Accepted);
    EXPECT_EQ(got.error, 0);
    ASSERT_TRUE(got.socket.valid());
    // On Linux an accepted descriptor does not take over O_NONBLOCK or close-on-exec from its
    // listener, so the accept path has to ask for both.
    EXPECT_TRUE(got.socket.isNonBlocking());
    EXPECT_TRUE(got.socket.isCloseOnExec());
    EXPECT_EQ(got.socket.family(), Family::IPv4);
    EXPECT_EQ(got.socket.type(), SocketType::Stream);
}

TEST(SocketListenTest, ScriptedFailuresAreClassifiedBeforeRealAccepts)
{
    struct Row {
        const char* name;
        AcceptFailure failure;
        AcceptStatus status;
        int error;
    };
    // Six rows expect a number of the 100xx form and four expect the plain errno constant (EPROTO,
    // EPERM, ENFILE, ENOMEM). The status column separates trouble with one connection from
    // exhausted resources and from the remaining errors.
    const Row rows[] = {
        {"aborted connection", AcceptFailure::ConnectionAborted, AcceptStatus::ConnectionError, 10053},
        {"protocol error", AcceptFailure::ProtocolError, AcceptStatus::ConnectionError, EPROTO},
        {"firewall refusal", AcceptFailure::PermissionDenied, AcceptStatus::ConnectionError, EPERM},
        {"host unreachable", AcceptFailure::HostUnreachable, AcceptStatus::ConnectionError, 10065},
        {"descriptor table full", AcceptFailure::TooManyOpenFiles, AcceptStatus::ResourcesExhausted, 10024},
        {"system table full", AcceptFailure::SystemTableFull, AcceptStatus::ResourcesExhausted, ENFILE},
        {"no buffers", AcceptFailure::NoBuffers, AcceptStatus::ResourcesExhausted, 10055},
        {"no memory", AcceptFailure::NoMemory, AcceptStatus::ResourcesExhausted, ENOMEM},
        {"bad descriptor", AcceptFailure::BadDescriptor, AcceptStatus::Other, 10009},
        {"invalid argument", AcceptFailure::InvalidArgument, AcceptStatus::Other, 10022},
    };
    ScriptGuard guard;
    Listener l = listenLoopback();
    UniqueFd client = connectRaw(l.port);
    // A real connection is queued before the loop, so an accept that ignored the script would
    // return Accepted and fail the row.
    waitAcceptable(l.socket);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One failure is scripted for each row and the next acceptClassified uses it up. A
        // leftover would show in the following row or in the final accept, which expects the real
        // connection.
        Socket::scriptAcceptFailures({row.failure});
        Socket::AcceptResult r = l.socket.acceptClassified();
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.error, row.error);
        EXPECT_FALSE(r.socket.valid());
    }
    // The waiting connection was never touched by the scripted failures.
    EXPECT_EQ(l.socket.acceptClassified().status, AcceptStatus::Accepted);
}

TEST(SocketListenTest, InterruptedAcceptIsRetried)
{
    ScriptGuard guard;
    Listener l = listenLoopback();
    UniqueFd client = connectRaw(l.port);
    waitAcceptable(l.socket);

    // Two interruptions are absorbed within one call: the caller sees only the Accepted that
    // follows them.
    Socket::scriptAcceptFailures({AcceptFailure::Interrupted, AcceptFailure::Interrupted});
    EXPECT_EQ(l.socket.acceptClassified().status, AcceptStatus::Accepted);

    // Interrupted beyond the retries: answered as Retry.
    Socket::scriptAcceptFailures(std::vector<AcceptFailure>(20, AcceptFailure::Interrupted));
    // The only connection was taken above, so an attempt that reached the kernel would answer
    // WouldBlock. Retry shows that the call gave up while still working through the 20 scripted
    // interruptions; the guard drops any that are left.
    Socket::AcceptResult r = l.socket.acceptClassified();
    EXPECT_EQ(r.status, AcceptStatus::Retry);
    EXPECT_EQ(r.error, 10004);
}

// Follows the accept event through its cycle: recording it disarms the interest, and an accept
// attempt arms it again whether it succeeds, finds nothing or fails.
TEST(SocketListenTest, EveryAcceptAttemptRearmsTheAcceptEvent)
{
    Listener l = listenLoopback();
    SocketEvent event(l.socket, kListenerEvents);
    UniqueFd first = connectRaw(l.port);
    waitAcceptable(l.socket);
    EXPECT_TRUE(event.enumerate().has(kEventAccept));
    // Recorded once: disarmed until an accept is attempted.
    EXPECT_EQ(event.interest(), 0u);
    EXPECT_EQ(l.socket.acceptClassified().status, AcceptStatus::Accepted);
    EXPECT_EQ(l.socket.acceptClassified().status, AcceptStatus::WouldBlock);
    // The last attempt before this check found an empty queue, and the interest is back, so the
    // next client can be reported.
    EXPECT_NE(event.interest() & ry::plat::kWaitReadable, 0u);

    // A failed attempt re-arms as well.
    UniqueFd second = connectRaw(l.port);
    waitAcceptable(l.socket);
    EXPECT_TRUE(event.enumerate().has(kEventAccept));
    ScriptGuard guard;
    Socket::scriptAcceptFailures({AcceptFailure::TooManyOpenFiles});
    EXPECT_EQ(l.socket.acceptClassified().status, AcceptStatus::ResourcesExhausted);
    // The scripted failure left the second connection in the queue. Because the failed attempt
    // re-armed the event, it is reported again; without that, a caller short of descriptors would
    // never be told to try this connection later.
    EXPECT_TRUE(event.enumerate().has(kEventAccept));
}

TEST(SocketListenTest, NoDelayAndAddressReuse)
{
    int error = 0;
    Socket s = Socket::create(Family::IPv6, SocketType::Stream, error);
    ASSERT_TRUE(s.valid());
    // noDelay answers 0 for off, 1 for on and -1 when there is no descriptor to ask.
    EXPECT_EQ(s.noDelay(), 0);
    EXPECT_EQ(s.setNoDelay(true), 0);
    EXPECT_EQ(s.noDelay(), 1);
    int raw = 0;
    socklen_t len = sizeof raw;
    // Asks the kernel directly, since noDelay alone could repeat a remembered value that never
    // reached the descriptor.
    ASSERT_EQ(::getsockopt(s.nativeHandle(), IPPROTO_TCP, TCP_NODELAY, &raw, &len), 0);
    EXPECT_NE(raw, 0);
    EXPECT_EQ(s.setNoDelay(false), 0);
    EXPECT_EQ(s.noDelay(), 0);

    EXPECT_EQ(s.setReuseAddress(true), 0);
    ASSERT_EQ(::getsockopt(s.nativeHandle(), SOL_SOCKET, SO_REUSEADDR, &raw, &len), 0);
    EXPECT_NE(raw, 0);

    // A default-constructed Socket holds no descriptor: the getter answers -1, while the setter
    // returns an error number.
    Socket closed;
    EXPECT_EQ(closed.noDelay(), -1);
    EXPECT_EQ(closed.setNoDelay(true), 10009);
}

// The accepted socket skips setting what it inherited, so what it believes
// must be what the kernel holds, and a different value must still reach it.
TEST(SocketListenTest, AcceptedConnectionHoldsTheListenersOptions)
{
    // 98304; the test later sets half of it, 49152, so that the new value differs from the
    // inherited one and cannot be skipped as unchanged.
    constexpr int kLowWater = 96 * 1024;
    for (const bool viaClassified : {true, false}) {
        SCOPED_TRACE(viaClassified ? "acceptClassified" : "accept");
        Listener l = listenLoopback();
        // The options go on before the client connects, because the kernel makes the new
        // connection's socket from the listener during the handshake, not at the accept. Set
        // later, they would not be inherited.
        ASSERT_EQ(l.socket.setNoDelay(true), 0);
        ASSERT_EQ(l.socket.setUnsentLowWater(kLowWater), 0);
        UniqueFd client = connectRaw(l.port);
        waitAcceptable(l.socket);
        Socket accepted;
        if (viaClassified) {
            Socket::AcceptResult r = l.socket.acceptClassified();
            ASSERT_EQ(r.status, AcceptStatus::Accepted);
            accepted = std::move(r.socket);
        } else {
            int error = 0;
            accepted = l.socket.accept(nullptr, error);
            ASSERT_EQ(error, 0);
        }
        ASSERT_TRUE(accepted.valid());
        EXPECT_TRUE(accepted.isNonBlocking());
        EXPECT_TRUE(accepted.isCloseOnExec());
        EXPECT_EQ(accepted.makeNonBlockingCloseOnExec(), 0);
        EXPECT_EQ(accepted.noDelay(), 1);
        EXPECT_EQ(accepted.unsentLowWater(), kLowWater);

        // First the inherited value, then the opposite one: repeating a value may be skipped, but
        // a change may not.
        EXPECT_EQ(accepted.setNoDelay(true), 0);
        EXPECT_EQ(accepted.setNoDelay(false), 0);
        EXPECT_EQ(accepted.noDelay(), 0);
        EXPECT_EQ(accepted.setUnsentLowWater(kLowWater), 0);
        EXPECT_EQ(accepted.setUnsentLowWater(kLowWater / 2), 0);
        EXPECT_EQ(accepted.unsentLowWater(), kLowWater / 2);
        // Linger is switched on and off again before the kernel is asked. If the second call were
        // skipped because a new socket has linger off anyway, l_onoff would still be 1 below.
        EXPECT_EQ(accepted.setLinger(true, 0), 0);
        EXPECT_EQ(accepted.setLinger(false, 0), 0);
        linger raw{};
        socklen_t len = sizeof raw;
        ASSERT_EQ(::getsockopt(accepted.nativeHandle(), SOL_SOCKET, SO_LINGER, &raw, &len), 0);
        EXPECT_EQ(raw.l_onoff, 0);
    }
}

// The addresses an accepted connection reports without asking the kernel
// must be the kernel's: behind a wildcard listener the local one is the
// address the client reached, never the wildcard.
TEST(SocketListenTest, AcceptedConnectionKnowsItsAddresses)
{
    for (const char* bindText : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(bindText);
        int error = 0;
        Socket listener = Socket::create(Family::IPv4, SocketType::Stream, error);
        ASSERT_EQ(listener.bind(*SocketAddress::fromText(bindText, 0)), 0);
        ASSERT_EQ(listener.listen(4), 0);
        SocketAddress bound;
        ASSERT_EQ(listener.localAddress(bound), 0);
        UniqueFd client = connectRaw(bound.port());
        waitAcceptable(listener);
        Socket::AcceptResult r = listener.acceptClassified();
        ASSERT_EQ(r.status, AcceptStatus::Accepted);

        sockaddr_storage raw{};
        socklen_t len = sizeof raw;
        ASSERT_EQ(::getsockname(r.socket.nativeHandle(), reinterpret_cast<sockaddr*>(&raw), &len), 0);
        const SocketAddress kernelLocal = SocketAddress::fromNative(&raw, len);
        // getsockname has overwritten len with the size of the address it stored, so it is set
        // back to the full buffer before the next call.
        len = sizeof raw;
        ASSERT_EQ(::getpeername(r.socket.nativeHandle(), reinterpret_cast<sockaddr*>(&raw), &len), 0);
        const SocketAddress kernelPeer = SocketAddress::fromNative(&raw, len);

        SocketAddress local;
        SocketAddress peer;
        ASSERT_EQ(r.socket.localAddress(local), 0);
        ASSERT_EQ(r.socket.peerAddress(peer), 0);
        EXPECT_EQ(local.text(), "127.0.0.1");
        EXPECT_EQ(local.text(), kernelLocal.text());
        EXPECT_EQ(local.port(), kernelLocal.port());
        EXPECT_EQ(peer.text(), kernelPeer.text());
        EXPECT_EQ(peer.port(), kernelPeer.port());

        // Closed, nothing is known any more.
        r.socket.close();
        // Remembered addresses have to go with the descriptor; a closed socket answers with an
        // error instead of its old endpoints.
        EXPECT_NE(r.socket.localAddress(local), 0);
        EXPECT_NE(r.socket.peerAddress(peer), 0);
    }
}

// Options remembered for one descriptor say nothing about the next.
TEST(SocketListenTest, RememberedOptionsGoWithTheDescriptor)
{
    int error = 0;
    Socket s = Socket::create(Family::IPv4, SocketType::Stream, error);
    ASSERT_EQ(s.setNoDelay(true), 0);
    // The move takes the remembered option along with the descriptor, so the new owner still
    // answers 1.
    Socket moved = std::move(s);
    EXPECT_EQ(moved.noDelay(), 1);
    const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(raw, 0);
    // The assignment replaces the descriptor inside an object that remembered no-delay as on. The
    // new TCP socket starts with it off, so a stale memory would answer 1 below and could make the
    // following setNoDelay(true) skip the kernel.
    moved = Socket::fromDescriptor(raw);
    EXPECT_EQ(moved.noDelay(), 0);
    EXPECT_EQ(moved.setNoDelay(true), 0);
    EXPECT_EQ(moved.noDelay(), 1);
    EXPECT_EQ(moved.makeNonBlockingCloseOnExec(), 0);
    EXPECT_TRUE(moved.isNonBlocking());
}

TEST(SocketListenTest, BindOverTimeWaitNeedsReuseButAnActiveListenerStillConflicts)
{
    Listener l = listenLoopback();
    // A live listener on the port: reuse does not help.
    int error = 0;
    Socket second = Socket::create(Family::IPv4, SocketType::Stream, error);
    ASSERT_EQ(second.setReuseAddress(true), 0);
    // On Linux SO_REUSEADDR does not allow a bind to an address and port on which another socket
    // is listening, even if both set the option.
    EXPECT_EQ(second.bind(*SocketAddress::fromText("127.0.0.1", l.port)), kAddressInUse);

    // A connection closed from the server side leaves TIME_WAIT behind.
    UniqueFd client = connectRaw(l.port);
    waitAcceptable(l.socket);
    Socket::AcceptResult accepted = l.socket.acceptClassified();
    ASSERT_EQ(accepted.status, AcceptStatus::Accepted);
    // The side that closes first is the one that ends in TIME_WAIT, so the server side has to
    // close before the client does.
    accepted.socket.close();
    char b = 0;
    // A result of 0 is the end of the stream, which proves that the server's close has arrived.
    // Only then does the client close, which fixes the order.
    EXPECT_EQ(::recv(client.get(), &b, 1, 0), 0);
    client.reset();
    // The listener has to go too, or the bind below would meet the same conflict as the one above.
    l.socket.close();

    Socket again = Socket::create(Family::IPv4, SocketType::Stream, error);
    ASSERT_EQ(again.setReuseAddress(true), 0);
    EXPECT_EQ(again.bind(*SocketAddress::fromText("127.0.0.1", l.port)), 0);
    EXPECT_EQ(again.listen(4), 0);
}

TEST(SocketListenTest, DescriptorFromElsewhereIsMadeNonBlockingAndCloseOnExec)
{
    const int raw = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(raw, 0);
    Socket s = Socket::fromDescriptor(raw);
    ASSERT_TRUE(s.valid());
    // fromDescriptor is given only a number, so family and type have to be learned from the
    // descriptor itself.
    EXPECT_EQ(s.family(), Family::IPv6);
    EXPECT_EQ(s.type(), SocketType::Stream);
    // Wrapping leaves the descriptor's flags as they were; they change only with the explicit call
    // below.
    EXPECT_FALSE(s.isNonBlocking());
    EXPECT_FALSE(s.isCloseOnExec());
    EXPECT_EQ(s.makeNonBlockingCloseOnExec(), 0);
    EXPECT_TRUE(s.isNonBlocking());
    EXPECT_TRUE(s.isCloseOnExec());
    EXPECT_FALSE(Socket::fromDescriptor(-1).valid());
}

TEST(SocketListenTest, ShutdownWriteEndsThePeersStreamAndKeepsReading)
{
    Listener l = listenLoopback();
    UniqueFd client = connectRaw(l.port);
    waitAcceptable(l.socket);
    Socket::AcceptResult a = l.socket.acceptClassified();
    ASSERT_EQ(a.status, AcceptStatus::Accepted);

    ASSERT_EQ(a.socket.send("bye", 3).bytes, 3);
    EXPECT_EQ(a.socket.shutdownWrite(), 0);
    char buf[8] = {};
    // MSG_WAITALL makes the blocking recv hold out for all 8 bytes unless the stream ends.
    // Returning after 3 shows that the shutdown reached the peer behind the data.
    EXPECT_EQ(::recv(client.get(), buf, sizeof buf, MSG_WAITALL), 3);
    EXPECT_EQ(std::string(buf, 3), "bye");

    // The peer may still send; this side still reads.
    sendAll(client.get(), "late");
    // The accepted socket is non-blocking, so the test waits for the data before it reads.
    pollfd p{a.socket.nativeHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const IoResult r = a.socket.recv(buf, sizeof buf);
    EXPECT_EQ(r.bytes, 4);
    EXPECT_EQ(a.socket.send("x", 1).error, 10054);  // EPIPE after the shutdown
}
