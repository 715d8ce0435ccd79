// Batched receive and send on loopback UDP sockets: segmented sends arrive as
// separate datagrams, GRO runs split back at their segment size, cut
// datagrams are flagged, and a full send buffer is a transient failure.
#include "core/platform/sock/DatagramBatch.h"

#include "core/platform/sock/Socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

// Named, so its using-directive stays out of the other files of a unity batch.
namespace datagram_batch_test {

using namespace ry::plat::sock;

namespace {

// Port 0 lets the kernel choose, so tests do not collide. EXPECT is used because ASSERT returns
// without a value, which this function cannot do.
Socket loopbackUdp()
{
    int error = 0;
    Socket s = Socket::create(Family::IPv4, SocketType::Datagram, error);
    EXPECT_TRUE(s.valid()) << error;
    EXPECT_EQ(s.bind(*SocketAddress::fromText("127.0.0.1", 0)), 0);
    return s;
}

SocketAddress addressOf(const Socket& s)
{
    SocketAddress a;
    EXPECT_EQ(s.localAddress(a), 0);
    return a;
}

// A timeout or poll error gives false, which ends the receive loops early; the callers' checks on
// the count then fail.
bool batchReadable(const Socket& s)
{
    pollfd p{s.nativeHandle(), POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
}

// Every datagram until `want` have come (each wait bounded by 10 s).
std::vector<std::string> receiveAll(const Socket& s, DatagramBatch& batch, std::size_t want,
                                    std::vector<std::uint16_t>* segmentSizes = nullptr)
{
    std::vector<std::string> got;
    // One receive can fill several slots, and one slot can hold a run of several datagrams, so the
    // result may exceed want.
    while (got.size() < want && batchReadable(s)) {
        const BatchResult r = receiveDatagrams(s, batch);
        // Would-block is no failure: the socket can turn out empty after poll called it readable,
        // and the loop simply polls again.
        if (r.error != 0 && r.error != kWouldBlock) {
            ADD_FAILURE() << "receive failed: " << r.error;
            break;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // One entry for each slot, not for each datagram: ten datagrams received as a single
            // run add one size.
            if (segmentSizes != nullptr)
                segmentSizes->push_back(batch.at(i).segmentSize);
            // The bytes are copied into strings because the next pass fills the same batch again.
            batch.forEachDatagram(i, [&got](const std::uint8_t* d, std::size_t n) {
                got.emplace_back(reinterpret_cast<const char*>(d), n);
            });
        }
    }
    return got;
}

// The seed shifts the whole sequence, so neighbouring segments differ from their first byte: seed
// 1 starts with 13, seed 2 with 26. Segments swapped or split at the wrong place therefore fail
// the comparison.
std::string pattern(std::size_t size, std::size_t seed)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + seed * 13) & 0xFF);
    return s;
}

}  // namespace

TEST(DatagramBatchTest, SegmentedSendArrivesAsSeparateDatagrams)
{
    Socket receiver = loopbackUdp();
    Socket sender = loopbackUdp();
    ASSERT_TRUE(segmentationAvailable(sender));
    constexpr std::size_t kSegment = 1400;
    // With the tail this makes 44 * 1400 + 4 = 61604 bytes, which still fits the 64 KiB limit on a
    // single UDP send.
    constexpr std::size_t kCount = 44;
    std::string buffer;
    for (std::size_t i = 0; i < kCount; ++i)
        buffer += pattern(kSegment, i);
    // The kernel cuts the buffer every 1400 bytes, so only the last segment can be shorter.
    buffer += "tail";  // a shorter last segment
    const IoResult sent = sendSegmented(sender, buffer.data(), buffer.size(), kSegment, addressOf(receiver));
    ASSERT_TRUE(sent.ok()) << sent.error;
    EXPECT_EQ(sent.bytes, static_cast<std::int64_t>(buffer.size()));

    DatagramBatch batch(64, 2048);
    const std::vector<std::string> got = receiveAll(receiver, batch, kCount + 1);
    ASSERT_EQ(got.size(), kCount + 1);
    for (std::size_t i = 0; i < kCount; ++i)
        EXPECT_EQ(got[i], pattern(kSegment, i)) << "segment " << i;
    EXPECT_EQ(got.back(), "tail");
    EXPECT_EQ(batch.at(0).source, addressOf(sender));
}

TEST(DatagramBatchTest, GroReceiverReportsTheSegmentSize)
{
    Socket receiver = loopbackUdp();
    // Must come before the send, because datagrams are joined or split as they are queued on the
    // receiver.
    ASSERT_EQ(enableUdpGro(receiver), 0);
    Socket sender = loopbackUdp();
    constexpr std::size_t kSegment = 1200;
    std::string buffer;
    for (std::size_t i = 0; i < 10; ++i)
        buffer += pattern(kSegment, i);
    ASSERT_TRUE(sendSegmented(sender, buffer.data(), buffer.size(), kSegment, addressOf(receiver)).ok());

    // A slot has to hold a whole run: 10 segments of 1200 bytes can arrive as one piece of 12000
    // bytes.
    DatagramBatch batch(8, 65535);
    std::vector<std::uint16_t> sizes;
    const std::vector<std::string> got = receiveAll(receiver, batch, 10, &sizes);
    ASSERT_EQ(got.size(), 10u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], pattern(kSegment, i)) << "datagram " << i;
    bool sawRun = false;
    // A size of 0 stands for a slot that was not reported as a run. How the kernel groups the
    // datagrams is left open, so one slot with the full segment size is enough.
    for (const std::uint16_t s : sizes) {
        EXPECT_TRUE(s == 0 || s == kSegment) << s;
        sawRun = sawRun || s == kSegment;
    }
    EXPECT_TRUE(sawRun) << "no receive reported a coalesced run";
}

TEST(DatagramBatchTest, CutDatagramIsFlagged)
{
    Socket receiver = loopbackUdp();
    Socket sender = loopbackUdp();
    const std::string longOne = pattern(300, 1);
    const std::string shortOne = pattern(50, 2);
    ASSERT_TRUE(sender.sendTo(longOne.data(), longOne.size(), addressOf(receiver)).ok());
    ASSERT_TRUE(sender.sendTo(shortOne.data(), shortOne.size(), addressOf(receiver)).ok());
    // Slots of 100 bytes: the 300-byte datagram loses its last 200 bytes, while the 50-byte one
    // fits.
    DatagramBatch batch(4, 100);
    std::size_t seen = 0;
    // The two datagrams may come in one batch or in two, so seen counts across batches and tells
    // which one a slot holds.
    while (seen < 2 && batchReadable(receiver)) {
        ASSERT_EQ(receiveDatagrams(receiver, batch).error, 0);
        for (std::size_t i = 0; i < batch.size(); ++i, ++seen) {
            SCOPED_TRACE(seen);
            const DatagramBatch::Slot& slot = batch.at(i);
            if (seen == 0) {
                EXPECT_TRUE(slot.truncated);
                EXPECT_EQ(slot.length, 100u);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch.data(i)), slot.length), longOne.substr(0, 100));
            } else {
                EXPECT_FALSE(slot.truncated);
                EXPECT_EQ(slot.length, shortOne.size());
            }
        }
    }
    EXPECT_EQ(seen, 2u);
    // Both datagrams are gone by now, so an empty queue has to return at once with a count of 0
    // instead of blocking.
    const BatchResult empty = receiveDatagrams(receiver, batch);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.error, kWouldBlock);
}

TEST(DatagramBatchTest, GatheredSendReachesEachAddressInOrder)
{
    Socket a = loopbackUdp();
    Socket b = loopbackUdp();
    Socket sender = loopbackUdp();
    const SocketAddress toA = addressOf(a);
    const SocketAddress toB = addressOf(b);
    const std::string texts[] = {"a1", "b1", "a2", "b2", "a3"};
    std::vector<OutgoingDatagram> out;
    // Each entry stores pointers into texts and to toA or toB, so those must outlive the send; the
    // loop variable is a reference for the same reason.
    for (const std::string& t : texts)
        out.push_back(OutgoingDatagram{t.data(), t.size(), t[0] == 'a' ? &toA : &toB});
    const BatchResult sent = sendDatagrams(sender, out.data(), out.size());
    EXPECT_EQ(sent.error, 0);
    EXPECT_EQ(sent.count, out.size());
    DatagramBatch batch(8, 64);
    // The targets alternate in one call, yet each receiver must see its own datagrams in the order
    // they were given.
    EXPECT_EQ(receiveAll(a, batch, 3), (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(receiveAll(b, batch, 2), (std::vector<std::string>{"b1", "b2"}));
}

TEST(DatagramBatchTest, FloodedSmallSendBufferIsTransient)
{
    // Loopback UDP hands each datagram to the receiver within the send call,
    // so its send buffer never fills; a local datagram socket keeps what it
    // sent charged to the sender until the peer reads it, as a congested
    // link does.
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
    Socket sender = Socket::fromDescriptor(ends[0]);
    // The reader has to stay open and unread: reading would free the sender's buffer, and a closed
    // peer would give a different error.
    Socket reader = Socket::fromDescriptor(ends[1]);
    ASSERT_EQ(setSocketBuffers(sender, 4096, 0), 0);
    const std::string payload(1000, 'x');
    // No address is needed, as the two ends are already connected. 500 datagrams of 1000 bytes are
    // far more than the 4096-byte buffer asked for above.
    std::vector<OutgoingDatagram> out(500, OutgoingDatagram{payload.data(), payload.size(), nullptr});
    const BatchResult sent = sendDatagrams(sender, out.data(), out.size());
    // A partial send reports both the count that went out and the error that stopped it, so a
    // caller can resume with the first unsent datagram.
    EXPECT_GT(sent.count, 0u);
    EXPECT_LT(sent.count, out.size());
    EXPECT_NE(sent.error, 0);
    EXPECT_EQ(classifySendError(sent.error), SendErrorKind::Transient) << sent.error;
}

TEST(DatagramBatchTest, SendErrorsAreClassified)
{
    struct Row {
        const char* name;
        int error;
        SendErrorKind kind;
    };
    const Row rows[] = {
        {"would block", kWouldBlock, SendErrorKind::Transient},
        {"no buffer space", kNoBufferSpace, SendErrorKind::Transient},
        {"out of memory", kOutOfMemory, SendErrorKind::Transient},
        {"refused", kConnectionRefused, SendErrorKind::Hard},
        {"message too long", kMessageSize, SendErrorKind::Hard},
        {"host unreachable", 10065, SendErrorKind::Hard},
        {"network unreachable", 10051, SendErrorKind::Hard},
        {"bad descriptor", 10009, SendErrorKind::Hard},
    };
    // Only the three shortages, which can pass by themselves, are transient; every other row must
    // be hard.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(classifySendError(row.error), row.kind);
    }
}

TEST(DatagramBatchTest, SegmentedSendRefusesWhatTheKernelWouldNotTake)
{
    Socket receiver = loopbackUdp();
    Socket sender = loopbackUdp();
    const std::string big(65 * 100, 'z');
    struct Row {
        const char* name;
        std::size_t size;
        std::size_t segment;
    };
    // The first row is refused for its count, not its size: 6500 bytes is far less than the 61604
    // sent in 45 segments above. The second would have no length to cut at.
    const Row rows[] = {
        {"65 segments", 65 * 100, 100},
        {"zero segment size", 100, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const IoResult r = sendSegmented(sender, big.data(), row.size, row.segment, addressOf(receiver));
        EXPECT_EQ(r.error, kMessageSize);
    }
    DatagramBatch batch(4, 256);
    // No poll is needed first, because loopback queues a datagram during the send call; anything
    // sent would already be waiting.
    EXPECT_EQ(receiveDatagrams(receiver, batch).error, kWouldBlock) << "a refused send sent something";
}

// The seam the callers' fall-back is tested with: a refusal the callers
// read as permanent (not transient), nothing sent, gathered sends still go,
// and segmented sends work again once it is lifted.
TEST(DatagramBatchTest, RefusedSegmentedSendsFailHardAndSendNothing)
{
    Socket receiver = loopbackUdp();
    Socket sender = loopbackUdp();
    const std::string run = pattern(300, 1) + pattern(300, 2);
    TEST_refuseSegmentedSends(true);
    const IoResult refused = sendSegmented(sender, run.data(), run.size(), 300, addressOf(receiver));
    // The address needs a name of its own because OutgoingDatagram keeps only a pointer to it.
    const SocketAddress to = addressOf(receiver);
    const OutgoingDatagram one{run.data(), 300, &to};
    const BatchResult gathered = sendDatagrams(sender, &one, 1);
    // Lifted before the first check, so a failed assertion cannot leave later tests with segmented
    // sends refused.
    TEST_refuseSegmentedSends(false);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error, 10045);
    EXPECT_EQ(classifySendError(refused.error), SendErrorKind::Hard);
    EXPECT_EQ(gathered.count, 1u) << gathered.error;
    ASSERT_TRUE(sendSegmented(sender, run.data(), run.size(), 300, to).ok());

    DatagramBatch batch(8, 2048);
    // Three are expected: one from the gathered send and two from the segmented send after the
    // refusal was lifted. This is why pattern(300, 1) comes twice; a leaked refused run would put
    // pattern(300, 2) second.
    const std::vector<std::string> got = receiveAll(receiver, batch, 3);
    ASSERT_EQ(got.size(), 3u) << "the refused run must not have gone";
    EXPECT_EQ(got[0], pattern(300, 1));
    EXPECT_EQ(got[1], pattern(300, 1));
    EXPECT_EQ(got[2], pattern(300, 2));
}

TEST(DatagramBatchTest, BuffersAreForcedPastTheSystemLimit)
{
    Socket s = loopbackUdp();
    int send = 0;
    int receive = 0;
    // Asks for 4 MiB (4 << 20 = 4194304 bytes) in each direction.
    ASSERT_EQ(setSocketBuffers(s, 4 << 20, 4 << 20), 0);
    socketBufferSizes(s, send, receive);
    // The forced form needs CAP_NET_ADMIN; the plain one is capped by
    // net.core.[rw]mem_max, so only the privileged case is certain.
    if (::geteuid() != 0)
        GTEST_SKIP() << "forcing buffer sizes needs root";
    // At least, not exactly: Linux doubles a requested size to cover its own bookkeeping.
    EXPECT_GE(send, 4 << 20);
    EXPECT_GE(receive, 4 << 20);
}

}  // namespace datagram_batch_test
