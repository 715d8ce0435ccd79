// One peer's frames leave strictly in counter order whatever order the
// crypto workers finish them in: one table of completion orders (in order,
// reversed, seeded random, a slot dropped in the middle, a failed seal, a
// session retired meanwhile) run without threads, then one run with real
// threads. Every slot ends, none is left behind, and every buffer goes
// back to the pool.
#include "client/agent/mesh/MeshSendSequencer.h"

#include "client/agent/mesh/MeshSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace send_sequencer_test {

using Outcome = MeshSendSequencer::Outcome;

RyByteArray sequencerKey(char seed)
{
    RyByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(static_cast<char>(seed + i * 5));
    return key;
}

// The send counter starts at 1, which the tests rely on when they expect job i to carry counter i
// + 1. Equal arguments give equal keys, so two sessions made alike seal alike.
MeshSession sendingSession(const char* sessionId, char keySeed)
{
    MeshSession session;
    session.peerClientId = "node-b";
    session.sessionId = sessionId;
    session.sendKey = sequencerKey(keySeed);
    session.receiveKey = sequencerKey(static_cast<char>(keySeed + 1));
    session.sendCounter = 1;
    session.keysReady = true;
    session.established = true;
    return session;
}

// Fills a packet from its index: seed 1 begins 7, 38, 69. Neighbouring packets differ in every
// byte they share, so a packet sent under the wrong counter would show.
std::vector<std::uint8_t> packetBytes(std::size_t size, std::size_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) & 0xFF);
    return bytes;
}

std::uint64_t frameCounter(const std::vector<std::uint8_t>& frame)
{
    // The counter's place in the frame's fixed header.
    std::uint64_t counter = 0;
    // Reads eight bytes from offset 11, highest first: a counter whose last two bytes are 1 and 2,
    // the others zero, gives 258. The frame must have at least 19 bytes.
    for (std::size_t i = 11; i < 19; ++i)
        counter = (counter << 8) | frame[i];
    return counter;
}

// One slot's end as the sink saw it. Counter, session and bytes are copies, because the job's
// buffer goes back to the pool once the slot is done.
struct Recorded {
    enum class Kind { Sent, HandOver, Dropped } kind;
    std::uint64_t counter;
    std::string sessionId;
    std::vector<std::uint8_t> bytes;  // the frame, or the packet handed over
    Outcome outcome;
};

class RecordingSink : public MeshSendSequencer::Sink {
public:
    // The frame starts at the front of the buffer, not at packetOffset, where the packet was put
    // before sealing. Each run's length is noted too, for the check against kRunLimit.
    void send(MeshSendSequencer::Job* const* jobs, std::size_t count) override
    {
        runs.push_back(count);
        for (std::size_t i = 0; i < count; ++i) {
            const MeshSendSequencer::Job& job = *jobs[i];
            record(Recorded::Kind::Sent, job,
                   std::vector<std::uint8_t>(job.buffer->data, job.buffer->data + job.frameSize));
            // Called after each job with the send still in progress, which lets a test act in the
            // middle of a drain.
            if (onSend)
                onSend();
        }
    }
    void handOver(MeshSendSequencer::Job& job) override
    {
        record(Recorded::Kind::HandOver, job, packetOf(job));
    }
    void dropped(MeshSendSequencer::Job& job) override { record(Recorded::Kind::Dropped, job, packetOf(job)); }

    static std::vector<std::uint8_t> packetOf(const MeshSendSequencer::Job& job)
    {
        const std::uint8_t* at = job.buffer->data + job.packetOffset;
        return std::vector<std::uint8_t>(at, at + job.packetSize);
    }
    void record(Recorded::Kind kind, const MeshSendSequencer::Job& job, std::vector<std::uint8_t> bytes)
    {
        // All three callbacks add to one list, so the order between sent, handed-over and dropped
        // jobs can be checked as well.
        events.push_back(Recorded{kind, job.counter, job.crypto->sessionId().toStdString(), std::move(bytes),
                                  job.outcome});
    }

    std::vector<Recorded> events;
    std::vector<std::size_t> runs;
    std::function<void()> onSend;
};

enum class Order { InOrder, Reversed, Seeded };

// The order in which `count` jobs finish.
std::vector<std::size_t> completionOrder(Order order, std::size_t count, std::uint32_t seed)
{
    // With 24 jobs reversed, index 23 finishes first and index 0 last, so no frame can leave
    // before the final step. The seed has no effect on the two fixed orders.
    std::vector<std::size_t> indexes(count);
    std::iota(indexes.begin(), indexes.end(), 0);
    if (order == Order::Reversed)
        std::reverse(indexes.begin(), indexes.end());
    if (order == Order::Seeded) {
        std::mt19937 random(seed);
        std::shuffle(indexes.begin(), indexes.end(), random);
    }
    return indexes;
}

std::uint32_t printedSeed()
{
    const std::uint32_t seed = std::random_device{}();
    std::cout << "[ seed     ] completion order seed " << seed << std::endl;
    return seed;
}

class MeshSendSequencerTest : public ::testing::Test {
protected:
    // Two calls without arguments give sessions with the same id and keys, which is how the table
    // test gets a reference that seals identical frames.
    std::shared_ptr<MeshSessionCrypto> makeCrypto(const char* sessionId = "0123456789abcdef0123456789abcdef",
                                                  char keySeed = 'k')
    {
        std::shared_ptr<MeshSessionCrypto> crypto =
            MeshSessionCrypto::create("node-a", sendingSession(sessionId, keySeed));
        EXPECT_TRUE(crypto);
        return crypto;
    }

    // Reserves a job for a packet of `size` bytes placed `offset` bytes into
    // a pooled buffer; the packet's bytes are kept for the checks.
    MeshSendSequencer::Ticket reserve(MeshSendSequencer& sequencer, const std::shared_ptr<MeshSessionCrypto>& crypto,
                                      std::size_t size, std::size_t offset = 64)
    {
        MeshPacketPool::Buffer* buffer = pool.acquire(MeshPacketPool::Kind::Frame);
        EXPECT_NE(buffer, nullptr);
        const std::vector<std::uint8_t> packet = packetBytes(size, packets.size());
        std::memcpy(buffer->data + offset, packet.data(), size);
        const auto ticket = sequencer.reserve(crypto, buffer, offset, size, {});
        EXPECT_TRUE(ticket.has_value());
        packets.push_back(packet);
        return ticket.value_or(MeshSendSequencer::Ticket{});
    }

    // What the one-thread path's seal makes of packet `index` at `counter`.
    std::vector<std::uint8_t> expectedFrame(MeshSessionCrypto& crypto, std::size_t index, std::uint64_t counter)
    {
        // Seals the kept packet a second time under the given counter and expects the size
        // frameSize promised. Comparing the result byte for byte works because the same key,
        // counter and packet give the same frame.
        const std::vector<std::uint8_t>& packet = packets[index];
        std::vector<std::uint8_t> frame(crypto.frameSize(packet.size()));
        EXPECT_EQ(crypto.sealFrame(MeshCryptoSlot::Agent, counter, packet.data(), packet.size(), frame.data(),
                                   frame.size()),
                  frame.size());
        return frame;
    }

    MeshPacketPool pool{1200, 0};
    // Holds the packets in reservation order, so packets[i] belongs to ticket i as long as the
    // list is cleared between cases.
    std::vector<std::vector<std::uint8_t>> packets;
};


// Runs 24 jobs through each row: reserve all, finish them in the row's order with a drain after
// each, then read the sink's list. The position in that list must equal the reservation order,
// whatever happened to single slots.
TEST_F(MeshSendSequencerTest, FramesLeaveInCounterOrderUnderEveryCompletionOrder)
{
    // DropMiddle ends job 12 without a seal, FailedSeal makes that job's seal fail, and
    // RetiredMidway retires the session after a third of the jobs.
    enum class Twist { None, DropMiddle, FailedSeal, RetiredMidway };
    struct Row {
        const char* name;
        Order order;
        std::uint32_t seed;
        Twist twist;
    };
    const std::uint32_t randomSeed = printedSeed();
    const Row rows[] = {
        {"in order", Order::InOrder, 0, Twist::None},
        {"reversed", Order::Reversed, 0, Twist::None},
        {"seeded 1", Order::Seeded, 1, Twist::None},
        {"seeded 20261217", Order::Seeded, 20261217, Twist::None},
        {"seeded at random", Order::Seeded, randomSeed, Twist::None},
        {"a slot dropped in the middle", Order::Reversed, 0, Twist::DropMiddle},
        {"a failed seal", Order::Seeded, 7, Twist::FailedSeal},
        {"a session retired meanwhile", Order::Seeded, 11, Twist::RetiredMidway},
    };
    constexpr std::size_t kJobs = 24;
    constexpr std::size_t kMiddle = kJobs / 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " (seed " + std::to_string(row.seed) + ")");
        // Emptied for each row; otherwise packets[i] would still be a packet of the first row and
        // the checks would compare against the wrong bytes.
        packets.clear();
        std::shared_ptr<MeshSessionCrypto> crypto = makeCrypto();
        // A second session with the same keys that is not retired, so it can still seal the
        // comparison frames after crypto was.
        std::shared_ptr<MeshSessionCrypto> reference = makeCrypto();
        MeshSendSequencer sequencer(pool);
        std::vector<MeshSendSequencer::Ticket> tickets;
        for (std::size_t i = 0; i < kJobs; ++i) {
            // Sizes vary, so runs of equal sizes end; the failed seal is a
            // packet whose frame does not fit its buffer.
            std::size_t size = 40 + (i % 3) * 500;
            // At the default offset of 64 this packet ends exactly at the buffer's end. The
            // reservation accepts it, and only the frame made from it is too big, so the failure
            // comes at the seal.
            if (row.twist == Twist::FailedSeal && i == kMiddle)
                size = MeshPacketPool::kFrameBufferSize - 64;
            tickets.push_back(reserve(sequencer, crypto, size));
        }
        RecordingSink sink;
        const std::vector<std::size_t> order = completionOrder(row.order, kJobs, row.seed);
        std::vector<bool> handedOver(kJobs, false);
        for (std::size_t step = 0; step < order.size(); ++step) {
            const std::size_t index = order[step];
            // 24 / 3 = 8, so the jobs of steps 0 to 7 are sealed, and the remaining 16 finish on a
            // retired session and are handed over as plain packets.
            if (row.twist == Twist::RetiredMidway && step == kJobs / 3)
                crypto->retire();
            // Noted just before the job finishes, as the state at that moment decides between a
            // sealed frame and a hand-over.
            handedOver[index] = crypto->retired();
            // seal() answers true for the failed seal as well: the slot has ended, and the failure
            // shows only in the outcome that dropped() receives. A false answer means that the
            // slot could not be finished by this call.
            if (row.twist == Twist::DropMiddle && index == kMiddle)
                EXPECT_TRUE(sequencer.abandon(tickets[index].sequence));
            else
                EXPECT_TRUE(sequencer.seal(tickets[index].sequence, MeshCryptoSlot::Tun));
            // Whoever finishes a slot tries to send.
            sequencer.drain(sink);
        }

        // Every job exactly once, in reservation (= counter) order.
        ASSERT_EQ(sink.events.size(), kJobs);
        for (std::size_t i = 0; i < kJobs; ++i) {
            SCOPED_TRACE("job " + std::to_string(i));
            const Recorded& event = sink.events[i];
            EXPECT_EQ(event.counter, tickets[i].counter);
            // Counters are spent when a slot is reserved, so the dropped job 12 still owns counter
            // 13 and the job after it carries 14.
            EXPECT_EQ(event.counter, i + 1);
            const bool dropped = (row.twist == Twist::DropMiddle || row.twist == Twist::FailedSeal) && i == kMiddle;
            if (dropped) {
                EXPECT_EQ(event.kind, Recorded::Kind::Dropped);
                EXPECT_EQ(event.outcome, row.twist == Twist::DropMiddle ? Outcome::Abandoned : Outcome::SealFailed);
            } else if (handedOver[i]) {
                // Nothing sealed after the flag: the packet leaves whole.
                EXPECT_EQ(event.kind, Recorded::Kind::HandOver);
                EXPECT_EQ(event.bytes, packets[i]);
            } else {
                ASSERT_EQ(event.kind, Recorded::Kind::Sent);
                EXPECT_EQ(frameCounter(event.bytes), event.counter);
                EXPECT_EQ(event.bytes, expectedFrame(*reference, i, event.counter));
            }
        }
        EXPECT_EQ(sequencer.inFlight(), 0u) << "a slot was left behind";
        EXPECT_EQ(pool.outstanding(), 0u) << "a buffer was not given back";
    }
}

// Both sessions count from 1, so counters alone cannot order their frames; the order of
// reservation does.
TEST_F(MeshSendSequencerTest, APromotedSessionsFirstFrameLeavesAfterTheOldSessionsLast)
{
    std::shared_ptr<MeshSessionCrypto> old = makeCrypto("00000000000000000000000000000001", 'o');
    std::shared_ptr<MeshSessionCrypto> promoted = makeCrypto("00000000000000000000000000000002", 'p');
    MeshSendSequencer sequencer(pool);
    std::vector<MeshSendSequencer::Ticket> tickets;
    for (int i = 0; i < 3; ++i)
        tickets.push_back(reserve(sequencer, old, 100));
    for (int i = 0; i < 3; ++i)
        tickets.push_back(reserve(sequencer, promoted, 100));
    RecordingSink sink;
    // The new session's frames finish first.
    for (std::size_t index : {3u, 4u, 5u, 2u, 0u, 1u}) {
        // Slots 3, 4, 5 and 2 finish without anything leaving, since slot 0 is unfinished.
        // Finishing 0 releases it alone, and finishing 1 releases 1 to 5 together.
        ASSERT_TRUE(sequencer.seal(tickets[index].sequence, MeshCryptoSlot::Tun));
        sequencer.drain(sink);
    }
    ASSERT_EQ(sink.events.size(), 6u);
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"00000000000000000000000000000001", 1}, {"00000000000000000000000000000001", 2},
        {"00000000000000000000000000000001", 3}, {"00000000000000000000000000000002", 1},
        {"00000000000000000000000000000002", 2}, {"00000000000000000000000000000002", 3}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sink.events[i].sessionId, expected[i].first) << "frame " << i;
        EXPECT_EQ(sink.events[i].counter, expected[i].second) << "frame " << i;
    }
    EXPECT_EQ(pool.outstanding(), 0u);
}

TEST_F(MeshSendSequencerTest, AFullRingTakesNoCounterAndAFreedSlotTakesTheNextJob)
{
    std::shared_ptr<MeshSessionCrypto> crypto = makeCrypto();
    MeshSendSequencer sequencer(pool);
    ASSERT_EQ(sequencer.capacity(), 1024u);
    std::vector<MeshSendSequencer::Ticket> tickets;
    for (std::size_t i = 0; i < sequencer.capacity(); ++i)
        tickets.push_back(reserve(sequencer, crypto, 60));
    MeshPacketPool::Buffer* extra = pool.acquire(MeshPacketPool::Kind::Frame);
    ASSERT_NE(extra, nullptr);
    // Counters 1 to 1024 are spent, so this is 1025. Reading it must not spend it, as the job
    // accepted below gets this very number.
    const std::uint64_t next = crypto->nextSendCounter();
    // The refusal must come before a counter is drawn. The buffer stays with the test and is
    // offered again below.
    EXPECT_FALSE(sequencer.reserve(crypto, extra, 0, 60, {}).has_value());
    EXPECT_EQ(crypto->nextSendCounter(), next) << "a refused job spent a counter";

    // The reader helps: one sealed head slot frees a place.
    RecordingSink sink;
    ASSERT_TRUE(sequencer.seal(tickets[0].sequence, MeshCryptoSlot::Tun));
    EXPECT_EQ(sequencer.drain(sink), 1u);
    const auto taken = sequencer.reserve(crypto, extra, 0, 60, {});
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->counter, next);
    tickets.push_back(*taken);
    for (std::size_t i = 1; i < tickets.size(); ++i)
        ASSERT_TRUE(sequencer.seal(tickets[i].sequence, MeshCryptoSlot::Tun));
    sequencer.drain(sink);
    EXPECT_EQ(sink.events.size(), sequencer.capacity() + 1);
    // Runs are at most one gathered send long.
    EXPECT_EQ(*std::max_element(sink.runs.begin(), sink.runs.end()), MeshSendSequencer::kRunLimit);
    EXPECT_EQ(sequencer.inFlight(), 0u);
    EXPECT_EQ(pool.outstanding(), 0u);
}

TEST_F(MeshSendSequencerTest, BadTicketsAndSecondFinishesChangeNothing)
{
    std::shared_ptr<MeshSessionCrypto> crypto = makeCrypto();
    MeshSendSequencer sequencer(pool);
    MeshPacketPool::Buffer* buffer = pool.acquire(MeshPacketPool::Kind::Frame);
    EXPECT_FALSE(sequencer.reserve(nullptr, buffer, 0, 10, {}).has_value());
    EXPECT_FALSE(sequencer.reserve(crypto, buffer, 2000, 100, {}).has_value()) << "a packet past its buffer";
    EXPECT_FALSE(sequencer.reserve(crypto, nullptr, 0, 10, {}).has_value());
    EXPECT_EQ(crypto->nextSendCounter(), 1u);
    // A refused buffer is still its caller's.
    EXPECT_TRUE(pool.release(buffer));

    const MeshSendSequencer::Ticket ticket = reserve(sequencer, crypto, 80);
    // A finish, by seal or abandon, is taken once and only for a reserved slot. The calls from
    // here on try the states in turn: never reserved, already sealed, already sent.
    EXPECT_FALSE(sequencer.seal(ticket.sequence + 1, MeshCryptoSlot::Tun)) << "a slot never reserved";
    EXPECT_TRUE(sequencer.seal(ticket.sequence, MeshCryptoSlot::Tun));
    EXPECT_FALSE(sequencer.seal(ticket.sequence, MeshCryptoSlot::Tun)) << "sealed twice";
    EXPECT_FALSE(sequencer.abandon(ticket.sequence)) << "abandoned after its seal";
    RecordingSink sink;
    EXPECT_EQ(sequencer.drain(sink), 1u);
    EXPECT_FALSE(sequencer.seal(ticket.sequence, MeshCryptoSlot::Tun)) << "a slot already sent";
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].kind, Recorded::Kind::Sent);
}

TEST_F(MeshSendSequencerTest, AFrameSealedWhileAnotherThreadSendsLeavesInThatRun)
{
    std::shared_ptr<MeshSessionCrypto> crypto = makeCrypto();
    MeshSendSequencer sequencer(pool);
    std::vector<MeshSendSequencer::Ticket> tickets;
    for (int i = 0; i < 3; ++i)
        tickets.push_back(reserve(sequencer, crypto, 100));
    RecordingSink sink;
    std::size_t next = 1;
    // While the sender is inside its send, another worker seals the next
    // slot and finds the sender's role taken.
    sink.onSend = [&] {
        // The callback runs on the sending thread and stands for a second worker, so seal and
        // drain must both be callable from inside a send. The nested drain must answer 0 instead
        // of waiting, or the test would hang.
        if (next < tickets.size()) {
            ASSERT_TRUE(sequencer.seal(tickets[next++].sequence, MeshCryptoSlot::Relay));
            EXPECT_EQ(sequencer.drain(sink), 0u);
        }
    };
    ASSERT_TRUE(sequencer.seal(tickets[0].sequence, MeshCryptoSlot::Tun));
    // The outer drain looks again after each send: 2 is sealed while frame 1 goes out, 3 while
    // frame 2 does. All three count for this one call.
    EXPECT_EQ(sequencer.drain(sink), 3u);
    ASSERT_EQ(sink.events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sink.events[i].counter, i + 1);
    EXPECT_EQ(sequencer.inFlight(), 0u);
}

TEST_F(MeshSendSequencerTest, ThreadsSealingInAnyOrderStrandNoSlot)
{
    // A reader reserving, three workers sealing whatever they take and each
    // trying to send after every seal; nobody drains after the threads end,
    // so a slot left behind by a lost wake stays visible.
    constexpr std::size_t kJobs = 30000;
    constexpr int kWorkers = 3;
    std::shared_ptr<MeshSessionCrypto> crypto = makeCrypto();
    MeshSendSequencer sequencer(pool);
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::uint64_t> queue;
    bool readerDone = false;
    std::vector<std::uint64_t> sentCounters;  // the drainer's only: one at a time

    class CountingSink : public MeshSendSequencer::Sink {
    public:
        // Keeps a reference, so the vector must outlive the sink. The test reads it only after the
        // threads are joined, so that read needs no lock.
        explicit CountingSink(std::vector<std::uint64_t>& sent) : sent_(sent) {}
        void send(MeshSendSequencer::Job* const* jobs, std::size_t count) override
        {
            for (std::size_t i = 0; i < count; ++i)
                sent_.push_back(jobs[i]->counter);
        }
        void handOver(MeshSendSequencer::Job&) override { ADD_FAILURE() << "hand-over"; }
        void dropped(MeshSendSequencer::Job&) override { ADD_FAILURE() << "drop"; }

    private:
        std::vector<std::uint64_t>& sent_;
    };
    CountingSink sink(sentCounters);

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            const MeshCryptoSlot slot = static_cast<MeshCryptoSlot>(1 + w);
            for (;;) {
                std::uint64_t sequence = 0;
                {
                    std::unique_lock<std::mutex> hold(lock);
                    // The flag is tested along with the queue, so that a worker arriving after the
                    // last notification returns instead of sleeping for good.
                    ready.wait(hold, [&] { return !queue.empty() || readerDone; });
                    // Empty after the wait means that the reader has finished; jobs still queued
                    // are taken first.
                    if (queue.empty())
                        return;
                    sequence = queue.front();
                    queue.pop_front();
                }
                if (!sequencer.seal(sequence, slot))
                    ADD_FAILURE() << "seal " << sequence;
                // The thread that sealed also drains, so the last finished slot is either sent
                // here or left to a current drainer, which must look again before it gives up its
                // role.
                sequencer.drain(sink);
            }
        });
    }
    std::thread reader([&] {
        for (std::size_t i = 0; i < kJobs; ++i) {
            MeshPacketPool::Buffer* buffer = nullptr;
            std::optional<MeshSendSequencer::Ticket> ticket;
            // A full ring or an empty pool: wait for the workers to free one.
            while (!ticket) {
                // A buffer refused by a full ring is kept for the next try; acquiring another
                // would lose the first and leave it outstanding.
                if (buffer == nullptr)
                    buffer = pool.acquire(MeshPacketPool::Kind::Frame);
                if (buffer != nullptr)
                    ticket = sequencer.reserve(crypto, buffer, 64, 200, {});
                if (!ticket)
                    std::this_thread::yield();
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                queue.push_back(ticket->sequence);
            }
            ready.notify_one();
        }
        {
            // Set under the lock, or a worker that has just found the flag false could fall asleep
            // after the notification.
            std::lock_guard<std::mutex> hold(lock);
            readerDone = true;
        }
        ready.notify_all();
    });
    reader.join();
    for (std::thread& worker : workers)
        worker.join();

    EXPECT_EQ(sequencer.inFlight(), 0u) << "a sealed slot waits for a sender";
    ASSERT_EQ(sentCounters.size(), kJobs);
    for (std::size_t i = 0; i < kJobs; ++i) {
        // One reader reserves from counter 1 on, so position i must hold i + 1. The loop stops at
        // the first mismatch, since one lost place could otherwise report thousands of failures.
        if (sentCounters[i] != i + 1) {
            ADD_FAILURE() << "frame " << i << " left with counter " << sentCounters[i];
            break;
        }
    }
    EXPECT_EQ(pool.outstanding(), 0u);
}

}  // namespace send_sequencer_test
