/*
 * Tests how socket readiness becomes recorded network events, using real loopback sockets and an
 * epoll pump standing in for the dispatcher. A socket call such as connect, recv, send or accept
 * changes the event's interest, the pump passes that to epoll, and a wake-up makes the event
 * enumerate what happened. The central rule is that an event is recorded once and stays quiet
 * until the matching call arms it again. Many tests therefore note the delivery count, pump for a
 * fixed time, and compare. The last test bypasses epoll and feeds readiness in by hand.
 */
#include "core/platform/sock/SocketEvent.h"

#include "core/platform/sock/Socket.h"
#include "core/platform/sock/LoopbackPeer.h"

#include <gtest/gtest.h>

using namespace ry::plat::sock;
using namespace socktest;

namespace {

// Our TCP client with its event, connected (connect recorded) to a raw peer.
struct TcpFixture {
    UniqueFd listener;
    Socket client;
    std::unique_ptr<SocketEvent> event;
    std::unique_ptr<EventPump> pump;
    UniqueFd peer;

    // By default the connect is pumped here, so its delivery is already in `records` when a test
    // starts. With false, that delivery is still to come.
    explicit TcpFixture(bool waitConnected = true)
    {
        std::uint16_t port = 0;
        listener = boundLoopback(AF_INET, SOCK_STREAM, port);
        int error = 0;
        client = Socket::create(Family::IPv4, SocketType::Stream, error);
        event = std::make_unique<SocketEvent>(client, kTcpEvents);
        const ConnectResult c = client.connect(*SocketAddress::fromText("127.0.0.1", port));
        EXPECT_EQ(c.status, ConnectStatus::Pending);
        // The pump may start after the connect has finished: epoll looks at current readiness when
        // a descriptor is added, so a completed connect is still delivered.
        pump = std::make_unique<EventPump>(*event);
        // The kernel completes the handshake on its own, so accepting works before the client has
        // been pumped.
        peer = acceptOne(listener.get());
        if (waitConnected)
            pump->pumpUntil(kEventConnect);
    }
    // The pump's destructor clears the listener on `event`, so it has to run while the event is
    // alive. Resetting it here also stops it before `peer` closes.
    ~TcpFixture() { pump.reset(); }

    // Counts over all deliveries since the fixture was built, so the connect phase is included.
    int count(NetworkEvent e) const
    {
        int n = 0;
        for (const NetworkEvents& r : pump->records)
            n += r.has(e) ? 1 : 0;
        return n;
    }
};

}  // namespace

TEST(SocketEventTest, ReadIsReportedOnceUntilTheNextRecv)
{
    TcpFixture f;
    sendAll(f.peer.get(), "hello");
    const int before = f.pump->deliveries;
    // `pump` runs for the full 200 ms instead of stopping at the first delivery, so a repeated
    // wake-up would show in the count.
    EXPECT_EQ(f.pump->pump(200) & kEventRead, kEventRead);
    EXPECT_EQ(f.pump->deliveries - before, 1) << "unread bytes kept the watch awake";

    char b[2];
    // Takes 2 of the 5 bytes. The 3 left over must cause a new read event although the peer sends
    // nothing more.
    ASSERT_EQ(f.client.recv(b, sizeof b).bytes, 2);
    const int afterRecv = f.pump->deliveries;
    EXPECT_EQ(f.pump->pump(200) & kEventRead, kEventRead) << "a recv with bytes left gave no new read";
    EXPECT_EQ(f.pump->deliveries - afterRecv, 1);
}

TEST(SocketEventTest, WriteComesWithTheConnectThenOnlyAfterWouldBlock)
{
    TcpFixture f;
    EXPECT_EQ(f.count(kEventConnect), 1);
    EXPECT_EQ(f.count(kEventWrite), 1);
    EXPECT_EQ(f.pump->records.back().connectError, 0);
    f.pump->pump(200);
    EXPECT_EQ(f.count(kEventWrite), 1) << "write reported while idle";

    // Fill the send path until it would block.
    const std::string chunk(65536, 'z');
    bool blocked = false;
    // The cap of 10000 chunks, about 655 MB, turns a send that never blocks into a failed
    // assertion rather than an endless loop.
    for (int i = 0; i < 10000 && !blocked; ++i)
        blocked = f.client.send(chunk.data(), chunk.size()).wouldBlock();
    ASSERT_TRUE(blocked);
    f.pump->pump(100);
    EXPECT_EQ(f.count(kEventWrite), 1) << "write reported before the peer drained";

    // The peer drains everything; exactly one write follows.
    std::string sink(1 << 20, '\0');
    // Draining and pumping alternate because bytes still in the client's send buffer move over
    // only as the peer makes room. The loop gives up after 200 rounds of about 20 ms, roughly 4
    // seconds.
    for (int i = 0; i < 200 && f.count(kEventWrite) < 2; ++i) {
        while (::recv(f.peer.get(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
        f.pump->pump(20);
    }
    EXPECT_EQ(f.count(kEventWrite), 2);
    // The socket is writable now, but no send has blocked since the last write event, so no third
    // one may come.
    f.pump->pump(100);
    EXPECT_EQ(f.count(kEventWrite), 2);
}

TEST(SocketEventTest, PeerCloseWithUnreadBytesKeepsThemReadable)
{
    TcpFixture f;
    sendAll(f.peer.get(), std::string(5000, 'q'));
    // The client has sent nothing, so the peer closes with no unread input. That makes it an
    // orderly close, not a reset, and the 5000 bytes stay queued for the client.
    f.peer.reset();
    f.pump->pumpUntil(kEventClose);
    f.pump->pump(200);
    EXPECT_EQ(f.count(kEventClose), 1);
    // No recv has run yet to arm the read again, so a second one would be wrong.
    EXPECT_LE(f.count(kEventRead), 1);

    std::string got;
    char b[1024];
    // Reading 1024 bytes at a time, 5000 bytes take at least five calls; a result of 0 then marks
    // the end of the stream.
    for (;;) {
        const IoResult r = f.client.recv(b, sizeof b);
        ASSERT_TRUE(r.ok()) << r.error;
        if (r.bytes == 0)
            break;
        got.append(b, static_cast<std::size_t>(r.bytes));
    }
    EXPECT_EQ(got.size(), 5000u);
    // A socket at end of stream stays readable for epoll, so silence here depends on the event
    // having dropped its interest.
    const int settled = f.pump->deliveries;
    f.pump->pump(200);
    EXPECT_EQ(f.pump->deliveries, settled) << "a closed, drained socket kept waking the watch";
    EXPECT_EQ(f.count(kEventClose), 1);
}

TEST(SocketEventTest, ResetPeerRecordsCloseThenRecvGivesReset)
{
    TcpFixture f;
    resetClose(f.peer);
    const unsigned seen = f.pump->pumpUntil(kEventClose);
    EXPECT_TRUE(seen & kEventRead) << "the pending error should invite a recv";
    char b[16];
    const IoResult r = f.client.recv(b, sizeof b);
    // The reset code must still reach the caller through recv, even though the event has already
    // been enumerated.
    EXPECT_EQ(r.error, kConnectionReset);
    const int settled = f.pump->deliveries;
    f.pump->pump(200);
    // One further wake-up is tolerated after the recv; more would mean a loop.
    EXPECT_LE(f.pump->deliveries - settled, 1) << "a reset socket kept waking the watch";
}

TEST(SocketEventTest, RefusedConnectGivesConnectWithTheCode)
{
    // `boundLoopback` listens only on stream sockets, so the datagram probe never listens. The
    // port number outlives the probe, which closes at the end of its scope.
    std::uint16_t port = 0;
    {
        // A port that was just free: bound, never listened, closed.
        UniqueFd probe = boundLoopback(AF_INET, SOCK_DGRAM, port);
    }
    int error = 0;
    Socket client = Socket::create(Family::IPv4, SocketType::Stream, error);
    SocketEvent event(client, kTcpEvents);
    EventPump pump(event);
    const ConnectResult c = client.connect(*SocketAddress::fromText("127.0.0.1", port));
    // Loopback can refuse within the connect call itself. The code is then checked directly, and
    // there is no event to wait for.
    if (c.status == ConnectStatus::Failed) {
        EXPECT_EQ(c.error, kConnectionRefused);
        return;
    }
    pump.pumpUntil(kEventConnect);
    ASSERT_FALSE(pump.records.empty());
    const NetworkEvents& first = pump.records.front();
    // Compares the whole mask, so a write, read or close recorded beside the failed connect would
    // fail the test.
    EXPECT_EQ(first.recorded, static_cast<unsigned>(kEventConnect));
    EXPECT_EQ(first.connectError, kConnectionRefused);
    const int settled = pump.deliveries;
    pump.pump(200);
    EXPECT_EQ(pump.deliveries, settled) << "a refused socket kept waking the watch";
    // With an empty interest the pump leaves the one-shot watch disarmed.
    EXPECT_EQ(event.interest(), 0u);
}

TEST(SocketEventTest, DatagramReadIsRearmedByEveryRecvFrom)
{
    int error = 0;
    Socket receiver = Socket::create(Family::IPv4, SocketType::Datagram, error);
    ASSERT_EQ(receiver.bind(*SocketAddress::fromText("127.0.0.1", 0)), 0);
    SocketAddress at;
    // Binding to port 0 lets the kernel choose, so the real port has to be read back before
    // anything can be sent to it.
    ASSERT_EQ(receiver.localAddress(at), 0);
    SocketEvent event(receiver, kUdpEvents);
    EventPump pump(event);

    std::uint16_t port = 0;
    UniqueFd sender = boundLoopback(AF_INET, SOCK_DGRAM, port);
    // Both datagrams are queued before the first pump, so a single read event has to cover the
    // two.
    for (const char* d : {"one", "two"})
        ASSERT_EQ(::sendto(sender.get(), d, 3, 0, static_cast<const sockaddr*>(at.data()),
                           static_cast<socklen_t>(at.length())),
                  3);
    pump.pumpUntil(kEventRead);
    pump.pump(100);
    EXPECT_EQ(pump.deliveries, 1);

    char b[16];
    // Each call takes one datagram. This one leaves "two" queued, which must be reported again
    // without new traffic.
    ASSERT_EQ(receiver.recvFrom(b, sizeof b, nullptr).bytes, 3);
    pump.pumpUntil(kEventRead);
    ASSERT_EQ(receiver.recvFrom(b, sizeof b, nullptr).bytes, 3);
    // The would-block result leaves the read armed, yet nothing is queued, so the pump below must
    // stay silent.
    EXPECT_TRUE(receiver.recvFrom(b, sizeof b, nullptr).wouldBlock());
    const int settled = pump.deliveries;
    pump.pump(100);
    EXPECT_EQ(pump.deliveries, settled) << "an empty queue was reported";
}

TEST(SocketEventTest, AcceptIsRearmedByEveryAccept)
{
    int error = 0;
    Socket listener = Socket::create(Family::IPv4, SocketType::Stream, error);
    ASSERT_EQ(listener.bind(*SocketAddress::fromText("127.0.0.1", 0)), 0);
    ASSERT_EQ(listener.listen(8), 0);
    SocketAddress at;
    ASSERT_EQ(listener.localAddress(at), 0);
    SocketEvent event(listener, kListenerEvents);
    EventPump pump(event);

    std::vector<Socket> clients;
    // Both connections can complete in the listen backlog before anyone accepts, so the connect
    // result does not matter here.
    for (int i = 0; i < 2; ++i) {
        clients.push_back(Socket::create(Family::IPv4, SocketType::Stream, error));
        (void)clients.back().connect(at);
    }
    pump.pumpUntil(kEventAccept);
    pump.pump(100);
    EXPECT_EQ(pump.deliveries, 1);
    Socket first = listener.accept(nullptr, error);
    ASSERT_TRUE(first.valid());
    // One connection is still waiting, so the accept must bring a second delivery without a new
    // client.
    pump.pumpUntil(kEventAccept);
    EXPECT_EQ(pump.deliveries, 2);
}

TEST(SocketEventTest, DetachedEventRecordsNothing)
{
    int error = 0;
    Socket s = Socket::create(Family::IPv4, SocketType::Stream, error);
    SocketEvent event(s, kTcpEvents);
    EXPECT_TRUE(event.attached());
    EXPECT_NE(event.interest(), 0u);
    // The event outlives its socket here; closing detaches it, and the calls below must still be
    // valid on it.
    s.close();
    EXPECT_FALSE(event.attached());
    EXPECT_EQ(event.nativeHandle(), -1);
    EXPECT_EQ(event.interest(), 0u);
    const NetworkEvents n = event.enumerate();
    EXPECT_EQ(n.recorded, 0u);
    EXPECT_EQ(n.error, 0);

    // A moved socket carries its event along.
    Socket t = Socket::create(Family::IPv4, SocketType::Stream, error);
    SocketEvent second(t, kTcpEvents);
    // The event has to follow the descriptor to the new owner rather than stay tied to `t`.
    Socket moved = std::move(t);
    EXPECT_EQ(second.nativeHandle(), moved.nativeHandle());
}

TEST(SocketEventTest, DeferredDropsAreToldAtTheEndAndAdditionsAtOnce)
{
    TcpFixture f;
    sendAll(f.peer.get(), "hello");
    std::vector<std::uint32_t> told;
    // This replaces the pump's own listener, so interest changes no longer reach epoll. From here
    // the test supplies readiness itself.
    f.event->setInterestListener([&](std::uint32_t interest) { told.push_back(interest); });
    const std::uint32_t start = f.event->interest();
    ASSERT_NE(start & ry::plat::kWaitReadable, 0u);
    const std::uint32_t noRead = start & ~ry::plat::kWaitReadable;

    // A recorded read and the recv that arms it again: nothing to tell.
    f.event->deferInterestDrops();
    f.event->offerReadiness(ry::plat::kWaitReadable);
    EXPECT_TRUE(f.event->enumerate().has(kEventRead));
    EXPECT_EQ(f.event->interest(), start) << "a drop was told while deferred";
    char b[2];
    ASSERT_EQ(f.client.recv(b, sizeof b).bytes, 2);
    // The recv put back the read interest that enumerate had dropped, so the net change is nil and
    // the listener hears nothing.
    f.event->publishInterest();
    EXPECT_TRUE(told.empty());

    // An addition is told at once, with the drop kept back so far.
    f.event->deferInterestDrops();
    f.event->offerReadiness(ry::plat::kWaitReadable);
    EXPECT_TRUE(f.event->enumerate().has(kEventRead));
    EXPECT_TRUE(told.empty());
    // Adding write interest cannot wait, since a missed addition could leave a sender stuck. The
    // single call carries the final mask: read gone, write added.
    f.event->rearmWrite();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], noRead | ry::plat::kWaitWritable);
    // The kept-back read drop went out with the addition, so nothing is left to publish.
    f.event->publishInterest();
    EXPECT_EQ(told.size(), 1u);

    // A drop left at the end is told then, once.
    f.event->deferInterestDrops();
    f.event->offerReadiness(ry::plat::kWaitWritable);
    EXPECT_TRUE(f.event->enumerate().has(kEventWrite));
    // The write interest is already gone internally, but the listener learns of it only from
    // `publishInterest`.
    EXPECT_EQ(told.size(), 1u);
    f.event->publishInterest();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], noRead);
    EXPECT_EQ(f.event->interest(), noRead);
    // The lambda refers to `told`, which is destroyed before the fixture, so it is removed first.
    f.event->setInterestListener(nullptr);
}
