// The crypto workers: how many there are, the inline rule, the two bounds
// with their drop-oldest (the sequencer moves past a dropped job), what stop
// does with queued jobs, and eight flows through real sequencers on W = 4
// and W = 1: every packet arrives once and in its flow's order, a session
// retired mid-run seals nothing more, nothing stalls, and every buffer is
// back in the pool.
#include "client/agent/mesh/MeshCryptoWorkers.h"

#include "client/agent/mesh/MeshSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crypto_workers_test {

using Job = MeshCryptoWorkers::Job;

TEST(MeshCryptoWorkersTest, WorkerCountFollowsTheCoresAndTheOverride)
{
    struct Row {
        int cores;
        const char* override;
        std::size_t expected;
    };
    const Row rows[] = {
        {1, "", 1},    {2, "", 1},     {3, "", 1},     {4, "", 2},    {6, "", 4},     {8, "", 4},
        {64, "", 4},   {0, "", 1},     {8, "1", 1},    {2, "16", 16}, {8, "3", 3},    {8, "0", 4},
        {8, "17", 4},  {8, "-2", 4},   {8, "abc", 4},  {8, "4x", 4},  {8, " 3", 4},   {8, "003", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.cores) + " cores, override \"" + row.override + "\"");
        EXPECT_EQ(MeshCryptoWorkers::workerCount(row.cores, row.override), row.expected);
    }
}

// Records what ran where; runs nothing real.
class RecordingHandler : public MeshCryptoWorkers::Handler {
public:
    void run(const Job& job, MeshCryptoSlot slot) override
    {
        std::lock_guard<std::mutex> hold(lock);
        ran.push_back({job.sequence, slot, std::this_thread::get_id()});
    }
    void dropped(const Job& job) override
    {
        std::lock_guard<std::mutex> hold(lock);
        droppedJobs.push_back(job.sequence);
    }
    struct Ran {
        std::uint64_t sequence;
        MeshCryptoSlot slot;
        std::thread::id thread;
    };
    std::mutex lock;
    std::vector<Ran> ran;
    std::vector<std::uint64_t> droppedJobs;
};

Job jobOf(Job::Kind kind, std::uint64_t sequence)
{
    Job job;
    job.kind = kind;
    job.sequence = sequence;
    return job;
}

TEST(MeshCryptoWorkersTest, AnIdleSessionOnAnEmptyQueueRunsOnTheCaller)
{
    RecordingHandler handler;
    // Not started: only helpOnce takes queued jobs, so each step is seen.
    MeshCryptoWorkers workers(handler, 2, 16);
    using Submitted = MeshCryptoWorkers::Submitted;
    EXPECT_EQ(workers.submit(jobOf(Job::Kind::Seal, 1), true, MeshCryptoSlot::Tun), Submitted::Inline);
    EXPECT_EQ(workers.submit(jobOf(Job::Kind::Seal, 2), false, MeshCryptoSlot::Tun), Submitted::Queued)
        << "a job of a session with another in flight";
    EXPECT_EQ(workers.submit(jobOf(Job::Kind::Open, 3), true, MeshCryptoSlot::Relay), Submitted::Queued)
        << "an idle session behind a queued job";
    EXPECT_EQ(workers.queued(), 2u);
    EXPECT_TRUE(workers.helpOnce(MeshCryptoSlot::Lan));
    EXPECT_TRUE(workers.helpOnce(MeshCryptoSlot::Lan));
    EXPECT_FALSE(workers.helpOnce(MeshCryptoSlot::Lan));
    ASSERT_EQ(handler.ran.size(), 3u);
    EXPECT_EQ(handler.ran[0].sequence, 1u);
    EXPECT_EQ(handler.ran[0].slot, MeshCryptoSlot::Tun);
    EXPECT_EQ(handler.ran[0].thread, std::this_thread::get_id());
    // Oldest first across both kinds, on the helper's slot.
    EXPECT_EQ(handler.ran[1].sequence, 2u);
    EXPECT_EQ(handler.ran[2].sequence, 3u);
    EXPECT_EQ(handler.ran[2].slot, MeshCryptoSlot::Lan);

    // One worker is the caller: everything runs inline, as without workers.
    RecordingHandler single;
    MeshCryptoWorkers one(single, 1, 16);
    one.start();
    EXPECT_EQ(one.submit(jobOf(Job::Kind::Seal, 7), false, MeshCryptoSlot::Tun), Submitted::Inline);
    EXPECT_EQ(one.queued(), 0u);
    ASSERT_EQ(single.ran.size(), 1u);
    EXPECT_EQ(single.ran[0].thread, std::this_thread::get_id());
}

TEST(MeshCryptoWorkersTest, EachBoundDropsItsOldestAndStopEndsWhatIsLeft)
{
    RecordingHandler handler;
    MeshCryptoWorkers workers(handler, 4, 3);
    for (std::uint64_t i = 0; i < 5; ++i)
        workers.submit(jobOf(Job::Kind::Seal, i), false, MeshCryptoSlot::Tun);
    for (std::uint64_t i = 0; i < MeshCryptoWorkers::kInboundJobLimit + 1; ++i)
        workers.submit(jobOf(Job::Kind::Open, 100 + i), false, MeshCryptoSlot::Relay);
    EXPECT_EQ(workers.outboundDropped(), 2u);
    EXPECT_EQ(workers.inboundDropped(), 1u);
    EXPECT_EQ(workers.queued(), 3u + MeshCryptoWorkers::kInboundJobLimit);
    ASSERT_EQ(handler.droppedJobs.size(), 3u);
    EXPECT_EQ(handler.droppedJobs[0], 0u);
    EXPECT_EQ(handler.droppedJobs[1], 1u);
    EXPECT_EQ(handler.droppedJobs[2], 100u);
    ASSERT_TRUE(workers.helpOnce(MeshCryptoSlot::Agent));
    EXPECT_EQ(handler.ran.back().sequence, 2u) << "the oldest job left";

    // Nobody runs what is queued at stop: it ends dropped, so no slot waits.
    workers.stop();
    EXPECT_EQ(workers.queued(), 0u);
    EXPECT_EQ(handler.droppedJobs.size(), 3u + 2u + MeshCryptoWorkers::kInboundJobLimit);
    EXPECT_EQ(workers.submit(jobOf(Job::Kind::Seal, 9), false, MeshCryptoSlot::Tun),
              MeshCryptoWorkers::Submitted::Inline)
        << "a job after stop";
}

// ---- Real sequencers

RyByteArray flowKey(int flow, char side)
{
    RyByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(static_cast<char>(side + flow * 13 + i * 3));
    return key;
}

MeshSession flowSession(int flow, bool sender)
{
    MeshSession session;
    session.peerClientId = sender ? "node-b" : "node-a";
    std::string id = "00000000000000000000000000000000";
    id[31] = static_cast<char>('0' + flow);
    session.sessionId = id.c_str();
    session.sendKey = flowKey(flow, sender ? 'x' : 'y');
    session.receiveKey = flowKey(flow, sender ? 'y' : 'x');
    session.sendCounter = 1;
    session.keysReady = true;
    session.established = true;
    return session;
}

// A seal job's sequencer: its jobs carry the send sequencer; an open job
// its receive sequencer. The sinks of one flow forward sealed frames into
// the flow's receive side as a receiver would.
struct Flow;

// The slot of the thread running a job: a sink that helps while it waits
// for room must use its own thread's contexts, never another thread's.
thread_local MeshCryptoSlot currentSlot = MeshCryptoSlot::Agent;

class FlowHandler : public MeshCryptoWorkers::Handler {
public:
    void run(const Job& job, MeshCryptoSlot slot) override;
    void dropped(const Job& job) override;
    std::vector<std::unique_ptr<Flow>>* flows = nullptr;

private:
    void runJob_(const Job& job, MeshCryptoSlot slot);
};

struct Flow {
    class SendSink : public MeshSendSequencer::Sink {
    public:
        explicit SendSink(Flow& flow) : flow_(flow) {}
        void send(MeshSendSequencer::Job* const* jobs, std::size_t count) override;
        void handOver(MeshSendSequencer::Job&) override { flow_.handedOver.fetch_add(1); }
        void dropped(MeshSendSequencer::Job&) override { flow_.lost.fetch_add(1); }

    private:
        Flow& flow_;
    };
    class ReceiveSink : public MeshReceiveSequencer::Sink {
    public:
        explicit ReceiveSink(Flow& flow) : flow_(flow) {}
        void deliver(MeshReceiveSequencer::Job& job) override
        {
            std::uint64_t index = 0;
            std::memcpy(&index, job.buffer->data + job.aadSize, sizeof index);
            // In order at the adapter: each packet is the next one sent.
            if (index <= flow_.lastDelivered && flow_.delivered > 0)
                flow_.misordered.fetch_add(1);
            flow_.lastDelivered = index;
            ++flow_.delivered;
            if (job.counter > flow_.highestCounter)
                flow_.highestCounter = job.counter;
        }
        void replay(MeshReceiveSequencer::Job&) override { flow_.lost.fetch_add(1); }
        void decryptFailed(MeshReceiveSequencer::Job&) override { flow_.lost.fetch_add(1); }
        void handOver(MeshReceiveSequencer::Job&) override { flow_.lost.fetch_add(1); }
        void dropped(MeshReceiveSequencer::Job&) override { flow_.lost.fetch_add(1); }
        void endRun() override { flow_.progress.fetch_add(1); }

    private:
        Flow& flow_;
    };

    Flow(int index, MeshPacketPool& pool, MeshCryptoWorkers*& workers, std::size_t slots)
        : index(index), pool(pool), workers(workers), sender(MeshSessionCrypto::create("node-a", flowSession(index, true))),
          receiver(MeshSessionCrypto::create("node-b", flowSession(index, false))),
          send(std::make_shared<MeshSendSequencer>(pool, slots)),
          receive(std::make_shared<MeshReceiveSequencer>(*receiver, pool, slots)), sendSink(*this),
          receiveSink(*this)
    {
    }

    // A buffer from the pool, helping with jobs while it is empty.
    MeshPacketPool::Buffer* takeBuffer(MeshCryptoSlot slot)
    {
        for (;;) {
            if (MeshPacketPool::Buffer* buffer = pool.acquire(MeshPacketPool::Kind::Frame))
                return buffer;
            if (!workers->helpOnce(slot))
                std::this_thread::yield();
        }
    }

    const int index;
    MeshPacketPool& pool;
    MeshCryptoWorkers*& workers;
    std::shared_ptr<MeshSessionCrypto> sender;
    std::shared_ptr<MeshSessionCrypto> receiver;
    std::shared_ptr<MeshSendSequencer> send;
    std::shared_ptr<MeshReceiveSequencer> receive;
    SendSink sendSink;
    ReceiveSink receiveSink;

    // The receive drainer's (one at a time).
    std::uint64_t delivered = 0;
    std::uint64_t lastDelivered = 0;
    std::uint64_t highestCounter = 0;
    // Any thread.
    std::atomic<std::uint64_t> handedOver{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> misordered{0};
    std::atomic<std::uint64_t> progress{0};
};

void Flow::SendSink::send(MeshSendSequencer::Job* const* jobs, std::size_t count)
{
    // The frames "arrive" at the other node in the order they left, one
    // receive batch per run: all appended, then their open jobs queued.
    std::array<std::uint64_t, MeshSendSequencer::kRunLimit> opens{};
    std::size_t openCount = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const MeshSendSequencer::Job& sent = *jobs[i];
        MeshPacketPool::Buffer* buffer = flow_.takeBuffer(currentSlot);
        std::memcpy(buffer->data, sent.buffer->data, sent.frameSize);
        buffer->size = sent.frameSize;
        const std::size_t aad = flow_.sender->headerSize();
        MeshReceiveSequencer::Ticket ticket;
        for (;;) {
            ticket = flow_.receive->append(sent.counter, buffer, aad, sent.frameSize - aad, {});
            if (ticket.appended != MeshReceiveSequencer::Appended::Full)
                break;
            if (!flow_.workers->helpOnce(currentSlot))
                std::this_thread::yield();
        }
        if (ticket.appended == MeshReceiveSequencer::Appended::Open)
            opens[openCount++] = ticket.sequence;
    }
    const bool idle = flow_.receive->inFlight() == 1;
    for (std::size_t i = 0; i < openCount; ++i) {
        Job job;
        job.kind = Job::Kind::Open;
        job.receive = flow_.receive;
        job.sequence = opens[i];
        flow_.workers->submit(std::move(job), idle, currentSlot);
    }
    flow_.receive->drain(flow_.receiveSink);
}

void FlowHandler::run(const Job& job, MeshCryptoSlot slot)
{
    const MeshCryptoSlot outer = currentSlot;
    currentSlot = slot;
    runJob_(job, slot);
    currentSlot = outer;
}

void FlowHandler::runJob_(const Job& job, MeshCryptoSlot slot)
{
    for (const auto& flow : *flows) {
        if (job.kind == Job::Kind::Seal && job.send == flow->send) {
            flow->send->seal(job.sequence, slot);
            flow->send->drain(flow->sendSink);
            return;
        }
        if (job.kind == Job::Kind::Open && job.receive == flow->receive) {
            flow->receive->open(job.sequence, slot);
            flow->receive->drain(flow->receiveSink);
            return;
        }
    }
    ADD_FAILURE() << "a job of no flow";
}

void FlowHandler::dropped(const Job& job)
{
    for (const auto& flow : *flows) {
        if (job.kind == Job::Kind::Seal && job.send == flow->send) {
            flow->send->abandon(job.sequence);
            flow->send->drain(flow->sendSink);
        }
        if (job.kind == Job::Kind::Open && job.receive == flow->receive) {
            flow->receive->abandon(job.sequence);
            flow->receive->drain(flow->receiveSink);
        }
    }
}

TEST(MeshCryptoWorkersTest, ABurstPastTheBoundDropsTheOldestAndTheSequencerMovesPastThem)
{
    // The workers blocked (not started), a burst of six seal jobs on a
    // bound of four: the two oldest end dropped in their slots, the rest
    // leave in counter order once someone helps.
    MeshPacketPool pool(16, 0);
    std::shared_ptr<MeshSessionCrypto> crypto = MeshSessionCrypto::create("node-a", flowSession(1, true));
    ASSERT_TRUE(crypto);
    auto sequencer = std::make_shared<MeshSendSequencer>(pool);

    class Sink : public MeshSendSequencer::Sink {
    public:
        void send(MeshSendSequencer::Job* const* jobs, std::size_t count) override
        {
            for (std::size_t i = 0; i < count; ++i)
                events.push_back("sent " + std::to_string(jobs[i]->counter));
        }
        void handOver(MeshSendSequencer::Job& job) override { events.push_back("hand-over " + std::to_string(job.counter)); }
        void dropped(MeshSendSequencer::Job& job) override { events.push_back("dropped " + std::to_string(job.counter)); }
        std::vector<std::string> events;
    };
    class Handler : public MeshCryptoWorkers::Handler {
    public:
        Handler(MeshSendSequencer& sequencer, Sink& sink) : sequencer_(sequencer), sink_(sink) {}
        void run(const Job& job, MeshCryptoSlot slot) override
        {
            sequencer_.seal(job.sequence, slot);
            sequencer_.drain(sink_);
        }
        void dropped(const Job& job) override
        {
            sequencer_.abandon(job.sequence);
            sequencer_.drain(sink_);
        }

    private:
        MeshSendSequencer& sequencer_;
        Sink& sink_;
    };
    Sink sink;
    Handler handler(*sequencer, sink);
    MeshCryptoWorkers workers(handler, 4, 4);
    std::vector<std::uint64_t> sequences;
    for (int i = 0; i < 6; ++i) {
        MeshPacketPool::Buffer* buffer = pool.acquire(MeshPacketPool::Kind::Frame);
        ASSERT_NE(buffer, nullptr);
        const auto ticket = sequencer->reserve(crypto, buffer, 100, 300, {});
        ASSERT_TRUE(ticket.has_value());
        sequences.push_back(ticket->sequence);
    }
    for (std::uint64_t sequence : sequences) {
        Job job;
        job.kind = Job::Kind::Seal;
        job.send = sequencer;
        job.sequence = sequence;
        EXPECT_EQ(workers.submit(std::move(job), false, MeshCryptoSlot::Tun), MeshCryptoWorkers::Submitted::Queued);
    }
    EXPECT_EQ(workers.outboundDropped(), 2u);
    const std::vector<std::string> dropped = {"dropped 1", "dropped 2"};
    EXPECT_EQ(sink.events, dropped) << "the dropped slots end at once, nothing else leaves";
    while (workers.helpOnce(MeshCryptoSlot::Tun)) {
    }
    const std::vector<std::string> expected = {"dropped 1", "dropped 2", "sent 3", "sent 4", "sent 5", "sent 6"};
    EXPECT_EQ(sink.events, expected);
    EXPECT_EQ(sequencer->inFlight(), 0u);
    EXPECT_EQ(pool.outstanding(), 0u);
}

TEST(MeshCryptoWorkersTest, EightFlowsArriveOnceAndInOrderWithFourWorkersAndWithOne)
{
    constexpr int kFlows = 8;
    // Each flow's two rings; the pool holds all they can, and what each
    // thread may have in hand besides.
    constexpr std::size_t kSlots = 256;
#if defined(RY_SANITIZE)
    constexpr std::uint64_t kPacketsPerFlow = 4000;
#else
    constexpr std::uint64_t kPacketsPerFlow = 125000;  // 1,000,000 in all
#endif
    constexpr int kRetiredFlow = kFlows - 1;
    for (std::size_t workerCount : {std::size_t{4}, std::size_t{1}}) {
        SCOPED_TRACE("W = " + std::to_string(workerCount));
        MeshPacketPool pool(kFlows * kSlots * 2 + 64, 0);
        MeshCryptoWorkers* workersRef = nullptr;
        std::vector<std::unique_ptr<Flow>> flows;
        for (int f = 0; f < kFlows; ++f) {
            flows.push_back(std::make_unique<Flow>(f, pool, workersRef, kSlots));
            ASSERT_TRUE(flows.back()->sender && flows.back()->receiver);
        }
        FlowHandler handler;
        handler.flows = &flows;
        // Every job fits its bound: the rings bound what can wait.
        MeshCryptoWorkers workers(handler, workerCount, kFlows * kSlots);
        workersRef = &workers;
        workers.start();

        std::uint64_t counterAtRetire = 0;
        std::uint64_t reservedAfterRetire = 0;
        std::promise<void> readerDone;
        std::future<void> readerFinished = readerDone.get_future();
        std::thread reader([&] {
            // The adapter's reader, worker 0: packets of the eight flows in
            // turn, each stamped with its index in its flow.
            currentSlot = MeshCryptoSlot::Tun;
            // A read batch of 1 to 16 packets per flow in turn; a lone
            // packet of an idle flow is sealed on the reader.
            std::uint64_t sent = 0;
            std::size_t batch = 1;
            while (sent < kPacketsPerFlow) {
                const std::uint64_t take = std::min<std::uint64_t>(batch, kPacketsPerFlow - sent);
                for (int f = 0; f < kFlows; ++f) {
                    Flow& flow = *flows[static_cast<std::size_t>(f)];
                    std::array<std::uint64_t, 16> sequences{};
                    for (std::uint64_t k = 0; k < take; ++k) {
                        const std::uint64_t n = sent + k;
                        if (f == kRetiredFlow && n == kPacketsPerFlow / 2) {
                            counterAtRetire = flow.sender->nextSendCounter() - 1;
                            flow.sender->retire();
                        }
                        MeshPacketPool::Buffer* buffer = flow.takeBuffer(MeshCryptoSlot::Tun);
                        std::array<std::uint8_t, 200> packet{};
                        std::memcpy(packet.data(), &n, sizeof n);
                        packet[8] = static_cast<std::uint8_t>(f);
                        std::memcpy(buffer->data + 128, packet.data(), packet.size());
                        std::optional<MeshSendSequencer::Ticket> ticket;
                        for (;;) {
                            ticket = flow.send->reserve(flow.sender, buffer, 128, packet.size(), {});
                            if (ticket)
                                break;
                            if (!workers.helpOnce(MeshCryptoSlot::Tun))
                                std::this_thread::yield();
                        }
                        if (f == kRetiredFlow && n >= kPacketsPerFlow / 2)
                            ++reservedAfterRetire;
                        sequences[k] = ticket->sequence;
                    }
                    const bool idle = flow.send->inFlight() == 1;
                    for (std::uint64_t k = 0; k < take; ++k) {
                        Job job;
                        job.kind = Job::Kind::Seal;
                        job.send = flow.send;
                        job.sequence = sequences[k];
                        workers.submit(std::move(job), idle, MeshCryptoSlot::Tun);
                    }
                }
                sent += take;
                batch = batch % 16 + 1;
            }
            // Worker 0 between reads: it helps until the queue is empty.
            while (workers.helpOnce(MeshCryptoSlot::Tun)) {
            }
            readerDone.set_value();
        });
        // A stall detector, not a timing: far above any loaded machine's run.
        if (readerFinished.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader's last packet never went out within 180 s";
            // A stalled reader cannot be joined: name the flows it waits on.
            for (const auto& flow : flows)
                ADD_FAILURE() << "flow " << flow->index << ": " << flow->send->inFlight() << " send and "
                              << flow->receive->inFlight() << " receive slots unfinished";
            std::abort();
        }
        reader.join();
        // The workers may still be running the last seals, whose frames
        // queue open jobs the reader's last look did not see: stopping now
        // would drop those. Helping until every slot has ended (a stall
        // detector as above, not a timing).
        const auto settled = [&flows] {
            return std::all_of(flows.begin(), flows.end(), [](const std::unique_ptr<Flow>& flow) {
                return flow->send->inFlight() == 0 && flow->receive->inFlight() == 0;
            });
        };
        const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (!settled() && std::chrono::steady_clock::now() < settleBy) {
            if (!workers.helpOnce(MeshCryptoSlot::Tun))
                std::this_thread::yield();
        }
        // No one drains after this: a stranded slot stays visible below.
        workers.stop();

        for (int f = 0; f < kFlows; ++f) {
            Flow& flow = *flows[static_cast<std::size_t>(f)];
            SCOPED_TRACE("flow " + std::to_string(f));
            EXPECT_EQ(flow.send->inFlight(), 0u) << "flow " << f << " stopped sending";
            EXPECT_EQ(flow.receive->inFlight(), 0u) << "flow " << f << " stopped delivering";
            EXPECT_EQ(flow.lost.load(), 0u);
            EXPECT_EQ(flow.misordered.load(), 0u);
            if (f != kRetiredFlow) {
                EXPECT_EQ(flow.delivered, kPacketsPerFlow);
                EXPECT_EQ(flow.handedOver.load(), 0u);
                EXPECT_EQ(flow.highestCounter, kPacketsPerFlow);
                continue;
            }
            // Retired mid-run: nothing reserved after the flag was sealed,
            // and every packet either arrived or went to the agent's thread.
            EXPECT_LE(flow.highestCounter, counterAtRetire);
            EXPECT_GE(flow.handedOver.load(), reservedAfterRetire);
            EXPECT_EQ(flow.delivered + flow.handedOver.load(), kPacketsPerFlow);
        }
        if (workerCount > 1) {
            const std::vector<std::uint64_t> runs = workers.jobsRun();
            std::uint64_t onHelpers = 0;
            for (std::size_t w = 1; w < runs.size(); ++w)
                onHelpers += runs[w];
            EXPECT_GT(onHelpers, 0u) << "no job ran on a worker thread";
        }
        flows.clear();
        EXPECT_EQ(pool.outstanding(), 0u) << "a buffer was not given back";
    }
}

}  // namespace crypto_workers_test
