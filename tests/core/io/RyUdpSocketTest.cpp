/*
 * Drives RyUdpSocket through real kernel sockets, mostly on loopback, and checks what its queue,
 * counters, error state and signals show afterwards. Datagrams come from a raw sender, a separate
 * peer process or a second RyUdpSocket, and they reach the queue only while the test runs the
 * event loop. A test therefore sends first, then loops until a counter or the queue shows the
 * arrival, and only then reads and compares. That something does not arrive is shown by running
 * the loop for a fixed time instead. The tests for address families and multicast are skipped
 * outside a test network namespace.
 */
#include "core/io/RyUdpSocket.h"

#include "core/runtime/RyCoreApplication.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketTestLoop.h"
#include "support/netns/NetnsTestGuard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ry::test::loopUntil;
using ry::test::runInLoop;
using ry::test::spinLoop;

namespace {

// A raw IPv4 UDP sender on 127.0.0.1.
struct RawSender {
    // One descriptor for the sender's whole life. It is never bound, so the kernel picks the
    // source port.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~RawSender() { ::close(fd); }
    // ASSERT_EQ needs a function returning void; when it fails it leaves only this function, and
    // the calling test goes on.
    void send(std::uint16_t port, const std::string& data, const char* host = "127.0.0.1") const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &to.sin_addr);
        ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(data.size()));
    }
};

// Collects the codes of errorOccurred in the order they are emitted. The lambda writes through
// this, so the log must stay where it was built; the tests declare it after its socket, so it is
// destroyed first.
struct ErrorLog {
    std::vector<int> codes;
    RyObject context;
    explicit ErrorLog(RyUdpSocket* s)
    {
        RyObject::connectWithContext(s, &RyUdpSocket::errorOccurred, &context, [this](int c) { codes.push_back(c); });
    }
};

}  // namespace

TEST(RyUdpSocketTest, QueuePressureDropsTheOldest)
{
    CapturedLogLines log("ry.core.io.ryudpsocket");
    runInLoop([&] {
        RyUdpSocket socket;
        socket.setMaxPendingDatagrams(4);
        ASSERT_TRUE(socket.bind("127.0.0.1", 0));
        RawSender sender;
        // Sizes run from 10 to 15 bytes and letters from a to f, so a datagram can be told by its
        // length in the log and by its content in the queue.
        for (int i = 0; i < 6; ++i)
            sender.send(socket.localPort(), std::string(10 + i, static_cast<char>('a' + i)));
        // Waits on the received total, which includes dropped datagrams; the pending count never
        // gets to six with a bound of four.
        loopUntil([&] { return socket.datagramsReceived() == 6; }, "all six datagrams drained");
        EXPECT_EQ(socket.pendingCount(), 4u);
        EXPECT_EQ(socket.datagramsDropped(), 2u);
        // One above the bound: the new datagram is queued before the oldest is taken out, so the
        // queue holds 4 + 1 for a moment.
        EXPECT_EQ(socket.queueHighWater(), 5u);
        std::vector<std::string> kept;
        while (socket.hasPendingDatagrams())
            kept.push_back(socket.readDatagram().data());
        EXPECT_EQ(kept, (std::vector<std::string>{"cccccccccccc", "ddddddddddddd", "eeeeeeeeeeeeee",
                                                  "fffffffffffffff"}));
    });
    // The two oldest, a with 10 bytes and b with 11, each have to leave a line of their own.
    int warnings = 0;
    for (const std::string& line : log.lines()) {
        if (line.find("[RyUdpSocket] Dropping oldest datagram (10 bytes) due to queue pressure (limit=4)")
                != std::string::npos
            || line.find("[RyUdpSocket] Dropping oldest datagram (11 bytes) due to queue pressure (limit=4)")
                != std::string::npos)
            ++warnings;
    }
    EXPECT_EQ(warnings, 2);
}

TEST(RyUdpSocketTest, ManyDatagramsArriveOverSeveralDrains)
{
    runInLoop([] {
        RyUdpSocket socket;
        ASSERT_TRUE(socket.bind("127.0.0.1", 0));
        int notifications = 0;
        RyObject::connectLambda(&socket, &RyUdpSocket::readyRead, [&] { ++notifications; });
        ry::test::PeerProcess peer(ry::test::udpPeerScript(),
                                   {"send", "--to-port", std::to_string(socket.localPort()), "--count", "200",
                                    "--size", "32"});
        ASSERT_NE(peer.port(), 0);
        // This thread waits until all 200 are sent, so they queue up before
        // it runs the loop: a peer slower than the loop (two busy cores)
        // would otherwise be drained one datagram per notification.
        ASSERT_EQ(peer.readLine(), "SENT 200");
        loopUntil([&] { return socket.datagramsReceived() == 200; }, "200 datagrams");
        // Nothing is read during the loop, so all 200 must fit within the default bound.
        EXPECT_EQ(socket.pendingCount(), 200u);
        EXPECT_GE(notifications, 1);
        // A count of 200 would mean one signal for each datagram.
        EXPECT_LT(notifications, 200) << "notifications were not coalesced";
        RyString host;
        std::uint16_t port = 0;
        const RyByteArray first = socket.readDatagram(&host, &port);
        EXPECT_EQ(first.size(), 32u);
        EXPECT_EQ(host, "127.0.0.1");
        EXPECT_EQ(port, peer.port());
    });
}

TEST(RyUdpSocketTest, OversizeDatagramIsDroppedAndLogged)
{
    CapturedLogLines log("ry.core.io.ryudpsocket");
    runInLoop([&] {
        RyUdpSocket socket;
        ASSERT_TRUE(socket.bind("127.0.0.1", 0));
        RawSender sender;
        // Larger than the default datagram size allows, so it must be dropped whole and not queued
        // cut short.
        sender.send(socket.localPort(), std::string(3000, 'x'));
        sender.send(socket.localPort(), "next");
        // Both datagrams go from one socket over loopback and arrive in order, so once "next" is
        // queued the oversize one has already been dealt with.
        loopUntil([&] { return socket.hasPendingDatagrams(); }, "the datagram after the oversize one");
        EXPECT_EQ(socket.readDatagram().data(), std::string("next"));
        EXPECT_FALSE(socket.hasPendingDatagrams());

        // Raising the limit on a bound socket takes effect for the next datagram; no new bind is
        // needed.
        socket.setMaxDatagramSize(65536);
        sender.send(socket.localPort(), std::string(60000, 'y'));
        loopUntil([&] { return socket.hasPendingDatagrams(); }, "the 60000-byte datagram");
        EXPECT_EQ(socket.pendingDatagramSize(), 60000);
    });
    int lines = 0;
    for (const std::string& line : log.lines())
        lines += line.find("[RyUdpSocket] recvfrom error=10040") != std::string::npos ? 1 : 0;
    // Only the 3000-byte datagram may leave this line; the 60000-byte one came after the limit was
    // raised.
    EXPECT_EQ(lines, 1);
}

// Each block builds its own sockets, because an error stays on a socket after the call that caused
// it.
TEST(RyUdpSocketTest, ErrorTable)
{
    runInLoop([] {
        {
            SCOPED_TRACE("port conflict");
            RyUdpSocket first;
            ASSERT_TRUE(first.bind("127.0.0.1", 0));
            RyUdpSocket second;
            ErrorLog errors(&second);
            EXPECT_FALSE(second.bind("127.0.0.1", first.localPort()));
            // One failed bind emits the signal twice with the same code, and listeners see both.
            EXPECT_EQ(errors.codes, (std::vector<int>{2, 2}));
            EXPECT_EQ(second.errorString(), "Failed to bind socket");
            // The system error is given as 10048, which is not the errno value a Linux host has
            // for a port in use.
            EXPECT_EQ(second.lastSystemError(), 10048);
            SCOPED_TRACE("close keeps the error; a later bind works");
            second.close();
            EXPECT_EQ(second.errorString(), "Failed to bind socket");
            EXPECT_TRUE(second.bind("127.0.0.1", 0));
            // A bound socket is in state 1; the relay block below reaches state 2 through
            // connectToHost.
            EXPECT_EQ(second.state(), 1);
        }
        {
            SCOPED_TRACE("writeToRemote without a peer");
            RyUdpSocket socket;
            ErrorLog errors(&socket);
            EXPECT_EQ(socket.writeToRemote("x", 1), -1);
            EXPECT_EQ(socket.errorCode(), 4);
            EXPECT_EQ(socket.errorString(), "No remote host set");
            EXPECT_EQ(errors.codes, std::vector<int>{4});
            // Null data is refused with -1 alone: no signal is emitted, so the log still holds
            // just the code from the write before.
            EXPECT_EQ(socket.writeDatagram(nullptr, 5, "127.0.0.1", 9), -1);
            EXPECT_EQ(errors.codes.size(), 1u) << "a null datagram raised an error";
        }
        {
            SCOPED_TRACE("an address that is no address");
            RyUdpSocket socket;
            EXPECT_FALSE(socket.bind("no such host.invalid", 0));
            EXPECT_EQ(socket.errorString(), "Invalid bind address");
            // The same text fails in both calls but with different messages, so a caller can tell
            // a bad local address from a bad remote one.
            EXPECT_FALSE(socket.connectToHost("no such host.invalid", 1));
            EXPECT_EQ(socket.errorCode(), 3);
            EXPECT_EQ(socket.errorString(), "Invalid host address");
        }
        {
            SCOPED_TRACE("settings");
            RyUdpSocket socket;
            // Sizes above 65536 are cut to 65536. A size of zero is not taken as a limit of zero:
            // the value stays at 65536.
            socket.setMaxDatagramSize(100000);
            EXPECT_EQ(socket.maxDatagramSize(), 65536);
            socket.setMaxDatagramSize(0);
            EXPECT_EQ(socket.maxDatagramSize(), 65536);
        }
        {
            SCOPED_TRACE("readDatagramInto with a short and a null buffer");
            RyUdpSocket socket;
            ASSERT_TRUE(socket.bind("127.0.0.1", 0));
            RawSender sender;
            sender.send(socket.localPort(), std::string(100, 'a'));
            sender.send(socket.localPort(), std::string(100, 'b'));
            loopUntil([&] { return socket.pendingCount() == 2; }, "two datagrams");
            char buffer[10];
            // Only 10 of the 100 bytes are copied, and the other 90 are lost with the datagram:
            // the next call already gets the second one.
            EXPECT_EQ(socket.readDatagramInto(buffer, 10), 10);
            // With no buffer the call returns the full size, 100, but still takes the datagram off
            // the queue, so it is no way to peek. The next call finds nothing and returns -1.
            EXPECT_EQ(socket.readDatagramInto(nullptr, 0), 100);
            EXPECT_EQ(socket.readDatagramInto(buffer, 10), -1);
            EXPECT_TRUE(socket.readDatagram().isNull());
        }
        {
            SCOPED_TRACE("relay form: connectToHost then writeToRemote reaches a bound peer");
            RyUdpSocket peer;
            ASSERT_TRUE(peer.bind("127.0.0.1", 0));
            RyUdpSocket relay;
            // The relay is never bound by the test; connecting is enough to give it the local port
            // that the peer sees as the source below.
            ASSERT_TRUE(relay.connectToHost("127.0.0.1", peer.localPort()));
            EXPECT_EQ(relay.state(), 2);
            EXPECT_EQ(relay.writeToRemote(RyByteArray("relay", 5)), 5);
            EXPECT_TRUE(relay.write(RyString("text")));
            loopUntil([&] { return peer.pendingCount() == 2; }, "both datagrams at the peer");
            RyString host;
            std::uint16_t port = 0;
            EXPECT_EQ(peer.readDatagram(&host, &port).data(), std::string("relay"));
            EXPECT_EQ(port, relay.localPort());
            // A limit of 0 does not mean zero bytes: the whole datagram comes back.
            EXPECT_EQ(peer.read(0), "text");
            EXPECT_EQ(relay.datagramsSent(), 2u);
            // 5 bytes of "relay" and 4 of "text"; headers are not counted.
            EXPECT_EQ(relay.bytesSent(), 9u);
        }
    });
}

TEST(RyUdpSocketTest, ClosedOnAnotherThreadIsUnwatchedThroughItsDispatcher)
{
    runInLoop([] {
        RyUdpSocket socket;
        int notifications = 0;
        RyObject::connectLambda(&socket, &RyUdpSocket::readyRead, [&] { ++notifications; });
        ASSERT_TRUE(socket.bind("127.0.0.1", 0));
        // Saved while the socket is open, so the late datagram can be aimed at the same port after
        // the close.
        const std::uint16_t port = socket.localPort();
        RyIoDispatcher& dispatcher = RyCoreApplication::instance()->ioDispatcher();
        RawSender sender;
        sender.send(port, "early");
        // Shows that the watch works before the close, so the silence later on means something.
        loopUntil([&] { return notifications == 1; }, "the first datagram");
        // The dispatcher may hold other watches, so the check below compares against this count
        // and not against zero.
        const std::size_t watching = dispatcher.watchCount();
        ASSERT_GE(watching, 1u);
        // This thread stands in join and turns no loop meanwhile. A close that needed a turn of
        // the owner's loop to finish would hang here.
        std::thread([&] { socket.close(); }).join();
        EXPECT_EQ(dispatcher.watchCount(), watching - 1) << "the watch stayed with its dispatcher";
        notifications = 0;
        sender.send(port, "late");
        // Gives a watch left behind 100 ms to fire.
        spinLoop(100);
        EXPECT_EQ(notifications, 0);
        EXPECT_FALSE(socket.isOpen());
    });
}

TEST(RyUdpSocketNetnsTest, FamilyTable)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    runInLoop([] {
        {
            SCOPED_TRACE("empty host: dual-stack, IPv4 sender shown dotted");
            RyUdpSocket socket;
            ASSERT_TRUE(socket.bind(0));
            // Binding with a port and no host takes both families on one socket.
            EXPECT_TRUE(socket.isDualStack());
            RawSender sender;
            sender.send(socket.localPort(), "v4");
            loopUntil([&] { return socket.hasPendingDatagrams(); }, "the IPv4 datagram");
            RyString host;
            socket.readDatagram(&host);
            EXPECT_EQ(host, "127.0.0.1");
        }
        {
            SCOPED_TRACE("\"::\" is dual-stack");
            RyUdpSocket socket;
            ASSERT_TRUE(socket.bind("::", 0));
            EXPECT_TRUE(socket.isDualStack());
        }
        {
            SCOPED_TRACE("\"::1\" is IPv6 only; an IPv4 target fails");
            RyUdpSocket socket;
            ASSERT_TRUE(socket.bind("::1", 0));
            EXPECT_FALSE(socket.isDualStack());
            // Connecting and sending straight to the address both fail with code 1, so the family
            // check does not depend on which way a caller takes.
            EXPECT_FALSE(socket.connectToHost("127.0.0.1", 9));
            EXPECT_EQ(socket.errorCode(), 1);
            EXPECT_EQ(socket.writeDatagram("x", 1, "127.0.0.1", 9), -1);
            EXPECT_EQ(socket.errorCode(), 1);
        }
        {
            SCOPED_TRACE("IPv4 socket, IPv6 target");
            RyUdpSocket socket;
            ASSERT_TRUE(socket.bind("127.0.0.1", 0));
            // The mirror case: an IPv4 socket refuses an IPv6 target with the same code.
            EXPECT_FALSE(socket.connectToHost("::1", 9));
            EXPECT_EQ(socket.errorCode(), 1);
        }
    });
}

TEST(RyUdpSocketNetnsTest, Multicast)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    runInLoop([] {
        struct Row {
            const char* name;
            const char* bindHost;
        };
        // The empty host gives a dual-stack socket, so the second row joins and leaves an IPv4
        // group on an IPv6 descriptor.
        const Row rows[] = {{"IPv4 socket", "0.0.0.0"}, {"dual-stack socket", ""}};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            RyUdpSocket member;
            ASSERT_TRUE(member.bind(row.bindHost, 0, 4));
            ASSERT_TRUE(member.joinMulticastGroup("239.1.2.3"));
            RyUdpSocket sender;
            // The sender was never bound; writeDatagram has to open a socket by itself. The member
            // is on the same host, so the group datagram must be looped back to it.
            ASSERT_EQ(sender.writeDatagram("group", 5, "239.1.2.3", member.localPort()), 5);
            loopUntil([&] { return member.hasPendingDatagrams(); }, "the group datagram");
            RyString host;
            EXPECT_EQ(member.readDatagram(&host).data(), std::string("group"));
            EXPECT_EQ(host, "127.0.0.1");
            ASSERT_TRUE(member.leaveMulticastGroup("239.1.2.3"));
            ASSERT_EQ(sender.writeDatagram("after", 5, "239.1.2.3", member.localPort()), 5);
            // An absence can only be shown by waiting, so the loop runs for 200 ms with the
            // datagram already sent.
            spinLoop(200);
            EXPECT_FALSE(member.hasPendingDatagrams()) << "a datagram arrived after the leave";
        }
        {
            SCOPED_TRACE("IPv6 group on the veth");
            RyUdpSocket member;
            ASSERT_TRUE(member.bind("::", 0));
            // The interface is handed over as its index written in digits, not as a name.
            const std::string index = std::to_string(ry::test::testNamespaceVethIndex());
            ASSERT_TRUE(member.joinMulticastGroup("ff15::1234", RyString(index)));
            RyUdpSocket sender;
            ASSERT_TRUE(sender.bind("::", 0));
            ASSERT_EQ(sender.writeDatagram("six", 3, "ff15::1234", member.localPort()), 3);
            loopUntil([&] { return member.hasPendingDatagrams(); }, "the IPv6 group datagram");
        }
        {
            SCOPED_TRACE("IPv4 group on an IPv6-only socket");
            RyUdpSocket socket;
            ErrorLog errors(&socket);
            ASSERT_TRUE(socket.bind("::1", 0));
            EXPECT_FALSE(socket.joinMulticastGroup("239.1.2.3"));
            // The refused join returns false without a signal, unlike a failed bind, so a caller
            // has to check the result.
            EXPECT_TRUE(errors.codes.empty());
        }
    });
}
