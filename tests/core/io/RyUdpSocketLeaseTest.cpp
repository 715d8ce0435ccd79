// A bound RyUdpSocket lent to threads: a close waits for the batches in
// flight, injected datagrams join the owner's queue with one coalesced
// "readyRead", a borrower told there is no room is woken once by the
// drain, and a returned lease gives the reads back, taking what waits at
// once.
#include "core/io/RyUdpSocket.h"
#include "core/io/RyUdpSocketLease.h"

#include "core/platform/sock/DatagramBatch.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace sock = ry::plat::sock;

// A one-way latch between two threads. Once open_ is set it stays set, so a wait that begins after
// open returns at once and it does not matter which thread gets there first.
class UdpLeaseGate {
public:
    void open()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // The condition is tested under mutex_ before sleeping and after each wake-up, so neither
        // an early open nor a spurious wake-up breaks the wait.
        changed_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Sends one datagram from a throwaway socket; the kernel picks the source port. The size check is
// an EXPECT, so a failed send still reaches the close below.
void sendToLoopbackPort(std::uint16_t port, const std::string& data)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
}

}  // namespace

// The borrower opens a batch, this thread calls close, the revoke callback lets the borrower probe
// the descriptor, and only the end of that batch lets close return.
TEST(RyUdpSocketLeaseTest, CloseWaitsForTheBatchesInFlight)
{
    ry::test::runInLoop([&] {
        RyUdpSocket socket;
        ASSERT_TRUE(socket.bind("127.0.0.1", 0));
        UdpLeaseGate inBatch;
        UdpLeaseGate revoked;
        // The callback has to run before close starts to wait for batches: the borrower sits
        // inside its batch until this gate opens, so a later call would leave both threads waiting
        // for each other.
        RyUdpSocketLease lease = socket.leaseForDataPlane([&] { revoked.open(); });
        ASSERT_TRUE(lease.valid());
        EXPECT_TRUE(socket.leased());
        EXPECT_FALSE(socket.leaseForDataPlane([] {}).valid()) << "lent twice";
        int sendBuffer = 0;
        int receiveBuffer = 0;
        {
            // The scope ends this batch before the borrower starts. Still open at the close below,
            // it would make this thread wait for itself.
            RyUdpSocketLease::Batch batch(lease);
            ASSERT_TRUE(batch.active());
            sock::socketBufferSizes(*batch.socket(), sendBuffer, receiveBuffer);
        }
        // The kernel caps socket buffers for ordinary users, so the full lease size is demanded
        // only when the test runs as root.
        if (::geteuid() == 0) {
            EXPECT_GE(sendBuffer, RyUdpSocket::kLeaseBufferBytes);
            EXPECT_GE(receiveBuffer, RyUdpSocket::kLeaseBufferBytes);
        }

        std::atomic<int> receiveErrorInBatch{0};
        std::atomic<int> activeAfterRevoke{0};
        std::thread borrower([&] {
            {
                RyUdpSocketLease::Batch batch(lease);
                ASSERT_TRUE(batch.active());
                // Opened from inside the batch, so the close on the other thread cannot begin
                // before there is a batch to wait for.
                inBatch.open();
                revoked.wait();
                // Still inside the batch: the descriptor must still be open.
                sock::DatagramBatch slots(4, 256);
                // Nobody sends to this socket, so a descriptor that is still open reports that the
                // read would block; a closed one would give a different error.
                receiveErrorInBatch = sock::receiveDatagrams(*batch.socket(), slots).error;
            }
            // These tries overlap the end of the close and may run past it. A batch can still be
            // constructed then, but it must come up inactive each time.
            for (int i = 0; i < 1000; ++i) {
                RyUdpSocketLease::Batch batch(lease);
                if (batch.active())
                    ++activeAfterRevoke;
            }
        });
        inBatch.wait();
        socket.close();
        borrower.join();
        // Read after the join, so both results are final.
        EXPECT_EQ(receiveErrorInBatch.load(), sock::kWouldBlock) << "the socket closed under a batch";
        EXPECT_EQ(activeAfterRevoke.load(), 0);
        EXPECT_TRUE(lease.revoked());
        EXPECT_FALSE(socket.leased());
        EXPECT_FALSE(socket.injectDatagram(RyByteArray("late", 4), "127.0.0.1", 9));
    });
}

TEST(RyUdpSocketLeaseTest, InjectedDatagramsJoinTheQueueAndAReturnTakesWhatWaits)
{
    CapturedLogLines log("ry.core.io.ryudpsocket");
    ry::test::runInLoop([&] {
        RyUdpSocket socket;
        int signals = 0;
        RyObject::connectLambda(&socket, &RyUdpSocket::readyRead, [&] { ++signals; });
        // With a bound of two, the third injection below has to push out the first.
        socket.setMaxPendingDatagrams(2);
        ASSERT_TRUE(socket.bind("127.0.0.1", 0));
        RyUdpSocketLease lease = socket.leaseForDataPlane([] {});
        ASSERT_TRUE(lease.valid());

        // While lent, what arrives is the borrower's.
        sendToLoopbackPort(socket.localPort(), "for the borrower");
        {
            RyUdpSocketLease::Batch batch(lease);
            ASSERT_TRUE(batch.active());
            // Waits up to ten seconds for the datagram to reach the descriptor, because the
            // receive after it does not wait.
            pollfd p{lease.descriptor(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
            sock::DatagramBatch slots(4, 256);
            ASSERT_EQ(sock::receiveDatagrams(*batch.socket(), slots).count, 1u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(slots.data(0)), slots.at(0).length), "for the borrower");
        }

        // The owner's thread stands in join while the injections run, so all of them are over
        // before its loop turns again. "three" is accepted although the queue is full: it costs
        // "one", the 3-byte datagram named in the log line. An empty datagram is refused.
        std::thread injector([&] {
            EXPECT_TRUE(socket.injectDatagram(RyByteArray("one"), "10.0.0.1", 1001));
            EXPECT_TRUE(socket.injectDatagram(RyByteArray("two"), "10.0.0.2", 1002));
            EXPECT_TRUE(socket.injectDatagram(RyByteArray("three"), "10.0.0.3", 1003));
            EXPECT_FALSE(socket.injectDatagram(RyByteArray(), "10.0.0.4", 1004));
        });
        injector.join();
        ry::test::loopUntil([&] { return signals >= 1; }, "readyRead for the injected datagrams");
        EXPECT_EQ(socket.datagramsDropped(), 1u);
        EXPECT_TRUE(log.onlyLineContains("[RyUdpSocket] Dropping oldest datagram (3 bytes) due to queue pressure (limit=2)"))
            << (log.count() ? log.lines().front() : "no line");
        RyString host;
        std::uint16_t port = 0;
        EXPECT_EQ(socket.readDatagram(&host, &port).data(), std::string("two"));
        EXPECT_EQ(host, "10.0.0.2");
        EXPECT_EQ(port, 1002);
        EXPECT_EQ(socket.readDatagram().data(), std::string("three"));
        EXPECT_FALSE(socket.hasPendingDatagrams());
        // Still one after both reads: two queued datagrams and one dropped gave a single
        // notification.
        EXPECT_EQ(signals, 1);

        // Waiting at the return: taken by the owner at once.
        sendToLoopbackPort(socket.localPort(), "waiting at the return");
        {
            // The poll proves that the datagram is in the kernel's buffer before the lease goes
            // back, so this covers data already waiting and not a later arrival.
            pollfd p{lease.descriptor(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
        }
        lease.release();
        EXPECT_FALSE(socket.leased());
        ry::test::loopUntil([&] { return socket.hasPendingDatagrams(); }, "the datagram that waited");
        EXPECT_EQ(socket.readDatagram().data(), std::string("waiting at the return"));
        // Sent only after the queue was emptied, so it can arrive only if the owner is reading the
        // socket again.
        sendToLoopbackPort(socket.localPort(), "through the watch");
        ry::test::loopUntil([&] { return socket.hasPendingDatagrams(); }, "a datagram through the owner's watch");
        EXPECT_EQ(socket.readDatagram().data(), std::string("through the watch"));
    });
}

// Room while fewer than half the bound wait; the drain to a quarter wakes
// the borrower once, and never after the lease was given back.
TEST(RyUdpSocketLeaseTest, NoRoomToInjectUntilTheDrainWakesTheBorrowerOnce)
{
    ry::test::runInLoop([&] {
        RyUdpSocket socket;
        // With a bound of 8, room ends at 4 waiting (half) and the wake-up comes at 2 (a quarter).
        socket.setMaxPendingDatagrams(8);
        ASSERT_TRUE(socket.bind("127.0.0.1", 0));
        std::atomic<int> wakes{0};
        RyUdpSocketLease lease = socket.leaseForDataPlane([&] { ++wakes; });
        ASSERT_TRUE(lease.valid());
        const auto inject = [&socket](int count) {
            for (int i = 0; i < count; ++i)
                EXPECT_TRUE(socket.injectDatagram(RyByteArray("d"), "10.0.0.1", 1000));
        };
        EXPECT_TRUE(socket.roomToInject()) << "an empty queue";
        inject(3);
        EXPECT_TRUE(socket.roomToInject());
        EXPECT_EQ(wakes.load(), 0) << "a borrower with room is not woken";
        inject(1);
        // Being told there is no room is also what arms the wake-up for the drain below.
        EXPECT_FALSE(socket.roomToInject());

        struct Step {
            std::uint64_t left;  // after one more read
            int wakes;
            bool room;
        };
        // Starting from 4 waiting: the first read leaves 3, which is room again but still above a
        // quarter, so no wake-up. The second leaves 2 and wakes the borrower. The reads down to 1
        // and 0 do not repeat it.
        const Step steps[] = {{3, 0, true}, {2, 1, true}, {1, 1, true}, {0, 1, true}};
        for (const Step& step : steps) {
            SCOPED_TRACE(step.left);
            EXPECT_FALSE(socket.readDatagram().isEmpty());
            EXPECT_EQ(socket.pendingCount(), step.left);
            EXPECT_EQ(wakes.load(), step.wakes);
            // At 3 left this answers yes, yet the next read still wakes the borrower: a yes does
            // not cancel a wake-up already armed.
            EXPECT_EQ(socket.roomToInject(), step.room);
        }
        EXPECT_EQ(socket.datagramsDropped(), 0u);

        // Asked again and given back before the drain: the return's own
        // wake-up only.
        inject(4);
        EXPECT_FALSE(socket.roomToInject());
        // The return calls the callback itself, taking the count from 1 to 2 before any read.
        lease.release();
        EXPECT_EQ(wakes.load(), 2);
        // The four datagrams outlive the lease. Reading them passes the quarter mark, but the
        // armed wake-up went with the lease.
        while (!socket.readDatagram().isEmpty()) {
        }
        EXPECT_EQ(wakes.load(), 2);
    });
}

// The queue numbers its datagrams from the socket's creation; the reader's
// markHandled covers what it took, a drop-oldest and a close count as
// handled, and a borrower waiting for a number is woken once it is reached.
TEST(RyUdpSocketLeaseTest, HandledThroughWaitsForTheReadersMarkAndWakesTheBorrowerOnce)
{
    ry::test::runInLoop([&] {
        RyUdpSocket socket;
        socket.setMaxPendingDatagrams(4);
        ASSERT_TRUE(socket.bind("127.0.0.1", 0));
        std::atomic<int> wakes{0};
        RyUdpSocketLease lease = socket.leaseForDataPlane([&] { ++wakes; });
        ASSERT_TRUE(lease.valid());
        // Numbers start at 1, so 0 is reached before anything is queued.
        EXPECT_TRUE(socket.handledThrough(0));
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(socket.injectDatagram(RyByteArray("d"), "10.0.0.1", 1000));
        EXPECT_EQ(socket.queuedCount(), 3u);
        EXPECT_FALSE(socket.readDatagram().isEmpty());
        // One datagram is read but none is marked. The refusal also records 2 as the number the
        // borrower waits for.
        EXPECT_FALSE(socket.handledThrough(2));
        socket.markHandled();
        EXPECT_EQ(wakes.load(), 0) << "1 handled, 2 waited for";
        EXPECT_TRUE(socket.handledThrough(1));
        EXPECT_FALSE(socket.handledThrough(2));
        EXPECT_FALSE(socket.readDatagram().isEmpty());
        EXPECT_FALSE(socket.handledThrough(2)) << "taken, not yet handled";
        socket.markHandled();
        EXPECT_EQ(wakes.load(), 1);
        EXPECT_TRUE(socket.handledThrough(2));
        // Nothing was read since the last mark, so this covers nothing new and must not wake
        // anyone.
        socket.markHandled();
        EXPECT_EQ(wakes.load(), 1) << "woken once";

        // Two past the bound of four push the oldest two out: handled as
        // soon as the reader marks, with nothing read.
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(socket.injectDatagram(RyByteArray("d"), "10.0.0.1", 1000));
        // Number 3 was still waiting, so the new ones are 4 to 8. The queue is full at 6; 7 pushes
        // out 3 and 8 pushes out 4, leaving 5 to 8.
        EXPECT_EQ(socket.datagramsDropped(), 2u);
        // A running total of 3 + 5, with read and dropped datagrams included; it is not the number
        // waiting.
        EXPECT_EQ(socket.queuedCount(), 8u);
        // The drop alone does not move the mark; the reader's next markHandled does.
        EXPECT_FALSE(socket.handledThrough(4));
        socket.markHandled();
        EXPECT_EQ(wakes.load(), 2);
        EXPECT_TRUE(socket.handledThrough(4));
        EXPECT_FALSE(socket.handledThrough(5)) << "still queued";

        // What a close clears waits for nobody; the numbers go on.
        lease.release();
        socket.close();
        // Numbers 5 to 8 were never read; the close cleared them, and that counts as handled.
        EXPECT_TRUE(socket.handledThrough(8));
        ASSERT_TRUE(socket.bind("127.0.0.1", 0));
        // No lease is out here: injecting needs an open socket, not a borrower.
        EXPECT_TRUE(socket.injectDatagram(RyByteArray("d"), "10.0.0.1", 1000));
        EXPECT_EQ(socket.queuedCount(), 9u);
    });
}
