// One session's frames meet its window in arrival order whatever order the
// crypto workers open them in: every arrival table runs through each
// completion order (in order, reversed, seeded random) without threads and
// must give, frame by frame and in order, what the one-thread path gives
// (test read-only, open, commit): deliveries, replay lines (a frame
// replayed inside one batch included), decrypt lines. Then the retired
// session, a job the queue dropped, the full ring, and two receivers on
// threads delivering each frame once.
#include "client/agent/mesh/MeshReceiveSequencer.h"

#include "client/agent/mesh/MeshSession.h"
#include "mesh/wire/MeshV2FrameCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace receive_sequencer_test {

using Outcome = MeshReceiveSequencer::Outcome;
using Appended = MeshReceiveSequencer::Appended;

// Steps by 3 from the seed to fill 32 bytes, so 's' (115) gives 115, 118, 121 and so on. Keys from
// 'r' and 's' differ at every position, which keeps the session's two directions apart.
RyByteArray receiveKey(char seed)
{
    RyByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(static_cast<char>(seed + i * 3));
    return key;
}

// "node-b" sends to "node-a" on one session.
MeshSession sessionSide(bool receiver)
{
    MeshSession session;
    session.peerClientId = receiver ? "node-b" : "node-a";
    session.sessionId = "fedcba9876543210fedcba9876543210";
    // The keys are crossed: the sender's send key and the receiver's receive key both come from
    // 's', the other direction from 'r'. With the same letters on both sides no frame would open.
    session.sendKey = receiveKey(receiver ? 'r' : 's');
    session.receiveKey = receiveKey(receiver ? 's' : 'r');
    session.sendCounter = 1;
    session.keysReady = true;
    session.established = true;
    return session;
}

// Makes the packet from its counter alone, so a check can rebuild what was sent without keeping
// it. Counter 1 gives 61 bytes beginning 3, 14, 25.
std::vector<std::uint8_t> packetFor(std::uint64_t counter)
{
    std::vector<std::uint8_t> packet(60 + counter % 7);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>((i * 11 + counter * 3) & 0xFF);
    return packet;
}

enum class Event { Deliver, Replay, DecryptFailed, HandOver, Dropped };

const char* eventName(Event event)
{
    switch (event) {
    case Event::Deliver:
        return "deliver";
    case Event::Replay:
        return "replay";
    case Event::DecryptFailed:
        return "decrypt failed";
    case Event::HandOver:
        return "hand-over";
    case Event::Dropped:
        return "dropped";
    }
    return "?";
}

struct Seen {
    std::size_t arrival;
    Event event;
    bool operator==(const Seen& other) const { return arrival == other.arrival && event == other.event; }
};

std::string describe(const std::vector<Seen>& seen)
{
    std::string text;
    for (const Seen& s : seen)
        text += std::to_string(s.arrival) + ":" + eventName(s.event) + " ";
    return text;
}

// Records each outcome by arrival (the origin's port carries the index);
// a delivered packet is read at the end of its run, when it is written.
class RecordingSink : public MeshReceiveSequencer::Sink {
public:
    void deliver(MeshReceiveSequencer::Job& job) override
    {
        note(job, Event::Deliver);
        // Keeps only the address, so the job and its buffer must stay in place until endRun reads
        // them.
        pending.push_back(&job);
    }
    void replay(MeshReceiveSequencer::Job& job) override { note(job, Event::Replay); }
    void decryptFailed(MeshReceiveSequencer::Job& job) override { note(job, Event::DecryptFailed); }
    void handOver(MeshReceiveSequencer::Job& job) override
    {
        note(job, Event::HandOver);
        handedOver.emplace_back(job.buffer->data, job.buffer->data + job.buffer->size);
    }
    void dropped(MeshReceiveSequencer::Job& job) override { note(job, Event::Dropped); }
    // Copies the packets of the run just ended, which the open left behind the header: aadSize
    // bytes into the buffer, packetSize long. Clearing the list means that a non-empty one at the
    // end of a test shows a delivery whose run was never closed.
    void endRun() override
    {
        ++runs;
        for (const MeshReceiveSequencer::Job* job : pending) {
            const std::uint8_t* at = job->buffer->data + job->aadSize;
            written.emplace_back(job->counter, std::vector<std::uint8_t>(at, at + job->packetSize));
        }
        pending.clear();
    }

    // The port is the index append() put there, so events can be matched to arrivals even where
    // two arrivals carry the same counter.
    void note(const MeshReceiveSequencer::Job& job, Event event) { seen.push_back(Seen{job.origin.port, event}); }

    std::vector<Seen> seen;
    std::vector<const MeshReceiveSequencer::Job*> pending;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> written;
    std::vector<std::vector<std::uint8_t>> handedOver;
    std::size_t runs = 0;
};

enum class Order { InOrder, Reversed, Seeded };

std::vector<std::size_t> completionOrder(Order order, std::size_t count, std::uint32_t seed)
{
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

// Draws a new seed per run and prints it, since a failure under a random order can be repeated
// only by putting that seed in the table.
std::uint32_t printedSeed()
{
    const std::uint32_t seed = std::random_device{}();
    std::cout << "[ seed     ] completion order seed " << seed << std::endl;
    return seed;
}

struct Arrival {
    std::uint64_t counter;
    bool forged = false;
};

class MeshReceiveSequencerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sender = MeshSessionCrypto::create("node-b", sessionSide(false));
        receiver = MeshSessionCrypto::create("node-a", sessionSide(true));
        ASSERT_TRUE(sender && receiver);
    }

    // The frame of `arrival` as a datagram in a pooled buffer.
    MeshPacketPool::Buffer* datagram(const Arrival& arrival)
    {
        const std::vector<std::uint8_t> packet = packetFor(arrival.counter);
        MeshPacketPool::Buffer* buffer = pool.acquire(MeshPacketPool::Kind::Frame);
        EXPECT_NE(buffer, nullptr);
        if (buffer == nullptr)
            return nullptr;
        // Sealing takes the counter from the arrival instead of the session's own count, which
        // lets a test seal counters out of order or the same counter twice.
        buffer->size = sender->sealFrame(MeshCryptoSlot::Agent, arrival.counter, packet.data(), packet.size(),
                                         buffer->data, buffer->capacity);
        EXPECT_GT(buffer->size, 0u);
        // Flips one bit in the third byte behind the header. The header stays as sealed, so the
        // frame still passes for its counter and fails only when it is opened.
        if (arrival.forged)
            buffer->data[sender->headerSize() + 2] ^= 0x40;
        return buffer;
    }

    // Seals the arrival and queues it, with the header as authenticated data and the rest as
    // ciphertext with its tag. A full ring counts as a failure here; callers go on to open only
    // the tickets marked Open.
    MeshReceiveSequencer::Ticket append(MeshReceiveSequencer& sequencer, const Arrival& arrival, std::size_t index)
    {
        MeshPacketPool::Buffer* buffer = datagram(arrival);
        const std::size_t aad = sender->headerSize();
        MeshReceiveSequencer::Origin origin;
        origin.port = static_cast<std::uint16_t>(index);
        const MeshReceiveSequencer::Ticket ticket =
            sequencer.append(arrival.counter, buffer, aad, buffer->size - aad, origin);
        EXPECT_NE(ticket.appended, Appended::Full);
        return ticket;
    }

    MeshPacketPool pool{1200, 0};
    std::shared_ptr<MeshSessionCrypto> sender;
    std::shared_ptr<MeshSessionCrypto> receiver;
};

// What the one-thread path does with the same arrivals: the window tested
// read-only, the frame opened, then the counter committed.
std::vector<Seen> oneThreadPath(const std::vector<std::vector<Arrival>>& batches)
{
    std::uint64_t highest = 0;
    std::uint64_t bitmap = 0;
    std::vector<Seen> seen;
    std::size_t index = 0;
    for (const auto& batch : batches) {
        for (const Arrival& arrival : batch) {
            // The window is asked before forgery counts: in 1, 2, forged 2, 3 the third arrival
            // ends as a replay, not as a failed decrypt.
            if (!frameCounterAcceptable(highest, bitmap, arrival.counter))
                seen.push_back({index, Event::Replay});
            else if (arrival.forged)
                seen.push_back({index, Event::DecryptFailed});
            else if (acceptFrameCounter(highest, bitmap, arrival.counter))
                seen.push_back({index, Event::Deliver});
            else
                seen.push_back({index, Event::Replay});
            ++index;
        }
    }
    return seen;
}


// Compares the sink's events with oneThreadPath for each pairing of arrival table and completion
// order. The expectation is worked out once per row, because the order of opening must not show in
// the result.
TEST_F(MeshReceiveSequencerTest, TheWindowSeesArrivalOrderUnderEveryCompletionOrder)
{
    // Frames of one batch are all appended before the first is opened; the next batch is appended
    // only after the former has drained. A replay inside a batch thus meets a window that has not
    // moved yet, while one in a later batch meets a window that already holds its counter.
    struct Row {
        const char* name;
        std::vector<std::vector<Arrival>> batches;
    };
    // The last two rows probe the window's edge: 7 and 6 lie 63 and 64 behind 70, and 137 and 136
    // lie 63 and 64 behind 200, next to the limit of a 64-bit bitmap. Counter 70 comes again to
    // check that the highest one is refused too.
    const std::vector<Row> rows = {
        {"in order", {{{1}, {2}, {3}, {4}, {5}, {6}}}},
        {"reordered on the path", {{{3}, {1}, {2}, {6}, {5}, {4}}}},
        {"a frame replayed inside one batch", {{{1}, {2}, {3}, {2}, {4}, {3}, {1}}}},
        {"a replay in the next batch", {{{1}, {2}, {3}}, {{2}, {4}, {1}}}},
        {"a forged frame, then the real one", {{{1}, {2, true}, {2}, {3}}}},
        {"a forged copy of a frame already taken", {{{1}, {2}, {2, true}, {3}}}},
        {"a forged copy of a frame taken in the last batch", {{{1}, {2}}, {{2, true}, {3}}}},
        {"beyond the window", {{{1}, {70}, {5}, {7}, {6}, {69}, {70}}}},
        {"far ahead, then back inside", {{{1}, {200}}, {{100}, {137}, {136}, {199}}}},
    };
    const std::uint32_t randomSeed = printedSeed();
    struct OrderRow {
        const char* name;
        Order order;
        std::uint32_t seed;
    };
    const OrderRow orders[] = {{"in order", Order::InOrder, 0},
                               {"reversed", Order::Reversed, 0},
                               {"seeded 3", Order::Seeded, 3},
                               {"seeded 99", Order::Seeded, 99},
                               {"seeded at random", Order::Seeded, randomSeed}};
    for (const Row& row : rows) {
        const std::vector<Seen> expected = oneThreadPath(row.batches);
        for (const OrderRow& order : orders) {
            SCOPED_TRACE(std::string(row.name) + ", completed " + order.name + " (seed " + std::to_string(order.seed)
                         + ")");
            // Gives each case new sessions. The receive window lives in receiver, so without this
            // the second completion order would find the counters of the first already taken and
            // see replays.
            SetUp();
            MeshReceiveSequencer sequencer(*receiver, pool);
            RecordingSink sink;
            std::size_t index = 0;
            for (const auto& batch : row.batches) {
                std::vector<MeshReceiveSequencer::Ticket> tickets;
                for (const Arrival& arrival : batch)
                    tickets.push_back(append(sequencer, arrival, index++));
                for (std::size_t i : completionOrder(order.order, tickets.size(), order.seed)) {
                    // A frame refused at append has nothing to open, but its replay event still
                    // has to come out in its place, which the drain below sees to.
                    if (tickets[i].appended == Appended::Open) {
                        EXPECT_TRUE(sequencer.open(tickets[i].sequence, MeshCryptoSlot::Relay));
                    }
                    // Draining after each completion acts as a worker would. In a reversed batch
                    // of fresh frames the early calls find the head slot unfinished and deliver
                    // nothing; the call after index 0 is opened releases the batch.
                    sequencer.drain(sink);
                }
                sequencer.drain(sink);
            }
            EXPECT_EQ(sink.seen, expected) << "got      " << describe(sink.seen) << "\nexpected " << describe(expected);
            // What was delivered is the sender's packet, read when its run
            // was written.
            for (const auto& [counter, packet] : sink.written)
                EXPECT_EQ(packet, packetFor(counter)) << "counter " << counter;
            EXPECT_TRUE(sink.pending.empty()) << "a run ended without endRun";
            EXPECT_EQ(sequencer.inFlight(), 0u) << "a slot was left behind";
            EXPECT_EQ(pool.outstanding(), 0u) << "a buffer was not given back";
        }
    }
}

// Frames appended while the session was current still open once it is
// retired, in their place: the agent's thread gets the session's later
// frames directly, so a handed-over earlier one would meet them first and
// fall behind the window. Only a dropped job ends without a delivery.
TEST_F(MeshReceiveSequencerTest, ARetiredSessionsAppendedFramesOpenInTheirPlaceAndADroppedJobEndsItsSlot)
{
    MeshReceiveSequencer sequencer(*receiver, pool);
    std::vector<MeshReceiveSequencer::Ticket> tickets;
    for (std::uint64_t counter = 1; counter <= 6; ++counter)
        tickets.push_back(append(sequencer, {counter}, static_cast<std::size_t>(counter - 1)));
    RecordingSink sink;
    ASSERT_TRUE(sequencer.open(tickets[0].sequence, MeshCryptoSlot::Relay));
    // Stands for a job the queue threw away. The slot is ended without an open, since an
    // unfinished one would hold back the four behind it.
    ASSERT_TRUE(sequencer.abandon(tickets[1].sequence));
    EXPECT_FALSE(sequencer.open(tickets[1].sequence, MeshCryptoSlot::Relay)) << "opened after it was dropped";
    // The last one opened before the retirement, the two before it after.
    ASSERT_TRUE(sequencer.open(tickets[5].sequence, MeshCryptoSlot::Relay));
    // The retirement falls between completions: tickets 0 and 5 are opened already, 2 to 4 are
    // still waiting. Their opens must succeed all the same.
    receiver->retire();
    for (std::size_t i = 2; i < 5; ++i)
        ASSERT_TRUE(sequencer.open(tickets[i].sequence, MeshCryptoSlot::Lan));
    // The only drain in this test, so all six slots leave in one call and the list shows append
    // order rather than the order of opening, which was 0, 5, 2, 3, 4.
    sequencer.drain(sink);
    const std::vector<Seen> expected = {{0, Event::Deliver}, {1, Event::Dropped}, {2, Event::Deliver},
                                        {3, Event::Deliver}, {4, Event::Deliver}, {5, Event::Deliver}};
    EXPECT_EQ(sink.seen, expected) << describe(sink.seen);
    EXPECT_TRUE(sink.handedOver.empty());
    ASSERT_EQ(sink.written.size(), 5u);
    for (const auto& [counter, packet] : sink.written)
        EXPECT_EQ(packet, packetFor(counter)) << "counter " << counter;
    std::uint64_t highest = 0;
    std::uint64_t bitmap = 0;
    receiver->window(highest, bitmap);
    EXPECT_EQ(highest, 6u);
    EXPECT_EQ(sequencer.inFlight(), 0u);
    EXPECT_EQ(pool.outstanding(), 0u);
}

// Fills a ring of four, checks that refused frames leave their buffer with the caller, then frees
// one slot and shows the same buffer being taken.
TEST_F(MeshReceiveSequencerTest, AFullRingTakesNothingAndBadFramesAreRefused)
{
    MeshReceiveSequencer sequencer(*receiver, pool, 4);
    std::vector<MeshReceiveSequencer::Ticket> tickets;
    for (std::uint64_t counter = 1; counter <= 4; ++counter)
        tickets.push_back(append(sequencer, {counter}, static_cast<std::size_t>(counter)));
    // This buffer is offered several times, so a refusal must neither release it nor change its
    // contents.
    MeshPacketPool::Buffer* extra = datagram({5});
    ASSERT_NE(extra, nullptr);
    const std::size_t aad = sender->headerSize();
    EXPECT_EQ(sequencer.append(5, extra, aad, extra->size - aad, {}).appended, Appended::Full);
    // Sizes that do not fit the datagram, a ciphertext shorter than its tag,
    // no buffer.
    EXPECT_EQ(sequencer.append(5, extra, aad, extra->size, {}).appended, Appended::Full);
    EXPECT_EQ(sequencer.append(5, extra, extra->size - 10, 10, {}).appended, Appended::Full);
    EXPECT_EQ(sequencer.append(5, nullptr, aad, 20, {}).appended, Appended::Full);

    RecordingSink sink;
    ASSERT_TRUE(sequencer.open(tickets[0].sequence, MeshCryptoSlot::Relay));
    // Only the head slot is finished, so the drain ends one frame and stops at the second. That
    // frees the one slot the next append takes.
    EXPECT_EQ(sequencer.drain(sink), 1u);
    const MeshReceiveSequencer::Ticket taken = sequencer.append(5, extra, aad, extra->size - aad, {});
    ASSERT_EQ(taken.appended, Appended::Open);
    for (std::size_t i = 1; i < tickets.size(); ++i)
        ASSERT_TRUE(sequencer.open(tickets[i].sequence, MeshCryptoSlot::Relay));
    ASSERT_TRUE(sequencer.open(taken.sequence, MeshCryptoSlot::Relay));
    EXPECT_EQ(sequencer.drain(sink), 4u);
    EXPECT_EQ(sink.written.size(), 5u);
    EXPECT_EQ(pool.outstanding(), 0u);
}

TEST_F(MeshReceiveSequencerTest, TwoReceiversOfTheSameFramesDeliverEachOnce)
{
    // Both receivers get every frame (as when a peer's frames come over two
    // paths); two workers open. Each counter is delivered once, the other
    // copy refused as a replay, and no slot is left behind after the
    // threads end, though nobody drains then.
    constexpr std::uint64_t kFrames = 5000;
    constexpr int kWorkers = 2;
    MeshReceiveSequencer sequencer(*receiver, pool);
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::uint64_t> queue;
    int receiversLeft = 2;

    // Counts without a lock or atomics although four threads drain into it. That holds only
    // because the sequencer lets one thread at a time be the drainer; a second one inside would be
    // a data race.
    class CountingSink : public MeshReceiveSequencer::Sink {
    public:
        void deliver(MeshReceiveSequencer::Job& job) override { delivered.push_back(job.counter); }
        void replay(MeshReceiveSequencer::Job&) override { ++replays; }
        void decryptFailed(MeshReceiveSequencer::Job&) override { ++other; }
        void handOver(MeshReceiveSequencer::Job&) override { ++other; }
        void dropped(MeshReceiveSequencer::Job&) override { ++other; }
        std::vector<std::uint64_t> delivered;
        std::uint64_t replays = 0;
        std::uint64_t other = 0;
    };
    CountingSink sink;

    // Datagrams are sealed up front; the threads only move them.
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint64_t counter = 1; counter <= kFrames; ++counter) {
        MeshPacketPool::Buffer* buffer = datagram({counter});
        ASSERT_NE(buffer, nullptr);
        frames.emplace_back(buffer->data, buffer->data + buffer->size);
        pool.release(buffer);
    }
    const std::size_t aad = sender->headerSize();
    // Runs once per receiver thread. Both walk the counters upwards, so the first copy of a
    // counter comes after the first copies of all lower ones and cannot fall behind the window,
    // however far one thread runs ahead.
    auto receive = [&](std::uint8_t source) {
        for (std::uint64_t counter = 1; counter <= kFrames; ++counter) {
            const std::vector<std::uint8_t>& frame = frames[counter - 1];
            MeshPacketPool::Buffer* buffer = nullptr;
            MeshReceiveSequencer::Ticket ticket;
            // Entered because a new ticket reads as Full. The buffer is acquired once and kept
            // over the retries, since an append that answers Full leaves it with the caller.
            while (ticket.appended == Appended::Full) {
                if (buffer == nullptr)
                    buffer = pool.acquire(MeshPacketPool::Kind::Frame);
                if (buffer != nullptr) {
                    std::memcpy(buffer->data, frame.data(), frame.size());
                    buffer->size = frame.size();
                    MeshReceiveSequencer::Origin origin;
                    origin.source = source;
                    ticket = sequencer.append(counter, buffer, aad, frame.size() - aad, origin);
                }
                if (ticket.appended == Appended::Full)
                    std::this_thread::yield();
            }
            if (ticket.appended == Appended::Refused) {
                // No worker hears of a refused frame, so this thread drains itself; otherwise the
                // replay could wait in the ring with nobody left to report it.
                sequencer.drain(sink);
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                queue.push_back(ticket.sequence);
            }
            ready.notify_one();
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            // Lowered under the lock so that a worker between testing its condition and going to
            // sleep cannot miss the change.
            --receiversLeft;
        }
        ready.notify_all();
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            // Each worker opens with a crypto slot of its own, so no two threads use the same one
            // at once.
            const MeshCryptoSlot slot = w == 0 ? MeshCryptoSlot::Tun : MeshCryptoSlot::Agent;
            for (;;) {
                std::uint64_t sequence = 0;
                {
                    std::unique_lock<std::mutex> hold(lock);
                    ready.wait(hold, [&] { return !queue.empty() || receiversLeft == 0; });
                    // An empty queue after the wait means that both receivers are done; while
                    // sequences are left, the workers go on taking them.
                    if (queue.empty())
                        return;
                    sequence = queue.front();
                    queue.pop_front();
                }
                if (!sequencer.open(sequence, slot))
                    ADD_FAILURE() << "open " << sequence;
                sequencer.drain(sink);
            }
        });
    }
    std::thread relay(receive, 0);
    std::thread lan(receive, 1);
    relay.join();
    lan.join();
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(sequencer.inFlight(), 0u) << "an opened slot waits for a drainer";
    EXPECT_EQ(sink.other, 0u);
    EXPECT_EQ(sink.delivered.size(), kFrames);
    EXPECT_EQ(sink.replays, kFrames);
    // A count of 5000 alone could hide one counter delivered twice and another lost; the set shows
    // that all are different.
    const std::set<std::uint64_t> distinct(sink.delivered.begin(), sink.delivered.end());
    EXPECT_EQ(distinct.size(), kFrames) << "a counter was delivered twice";
    EXPECT_EQ(pool.outstanding(), 0u);
}

}  // namespace receive_sequencer_test
