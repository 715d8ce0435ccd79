#include "client/agent/mesh/MeshDataPlane.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshDataPath.h"
#include "client/agent/mesh/MeshDataPlaneThreads.h"
#include "client/agent/mesh/MeshDatagramSocket.h"
#include "client/agent/mesh/MeshPacketPool.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSession.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyMutexLocker.h"
#include "core/io/RyTun.h"
#include "core/platform/fs/StandardFolders.h"
#include "core/platform/sock/Socket.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The text the one-thread path gives a frame whose tag does not verify.
constexpr const char* kPlaneAuthFailedText = "Mesh V2 packet authentication failed";

// Frame buffers beyond the two job bounds: what the sessions' rings hold
// while their drainers run.
constexpr std::size_t kPoolFrameReserve = 1024;
// Frames above a frame buffer's size come only from a plain adapter with a
// large MTU; a few buffers carry them.
constexpr std::size_t kPoolSuperBuffers = 16;
// How often a thread that finds the pool empty or a ring full looks again
// before it hands the packet on unsequenced, and how long it may go on
// yielding with no job to help with: on a loaded machine one yield can give
// the core away for milliseconds, and the rounds alone then held a reader
// for tens of seconds.
constexpr int kHelpRounds = 1 << 16;
constexpr std::chrono::milliseconds kHelpIdleLimit{50};

// The rounds of one wait for room: each helps the workers with a job, or
// yields when there is none.
class HelpRounds {
public:
    HelpRounds(MeshCryptoWorkers& workers, MeshCryptoSlot slot) : workers_(workers), slot_(slot) {}

    // One more round; false once the rounds or the idle time ran out.
    bool next()
    {
        if (rounds_++ == kHelpRounds)
            return false;
        if (workers_.helpOnce(slot_)) {
            idleSince_.reset();
            return true;
        }
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (!idleSince_)
            idleSince_ = now;
        else if (now - *idleSince_ >= kHelpIdleLimit)
            return false;
        std::this_thread::yield();
        return true;
    }

private:
    MeshCryptoWorkers& workers_;
    const MeshCryptoSlot slot_;
    int rounds_ = 0;
    std::optional<std::chrono::steady_clock::time_point> idleSince_;
};

// A pooled buffer, this thread helping the workers while the pool is empty;
// null once the help rounds run out.
MeshPacketPool::Buffer* acquireHelping(MeshPacketPool& pool, MeshCryptoWorkers& workers, MeshPacketPool::Kind kind,
                                       MeshCryptoSlot slot)
{
    MeshPacketPool::Buffer* buffer = nullptr;
    for (HelpRounds rounds(workers, slot); (buffer = pool.acquire(kind)) == nullptr;) {
        if (!rounds.next())
            return nullptr;
    }
    return buffer;
}

// The devices of the batch the calling thread runs, while it runs one: a
// job it takes on meanwhile (inline, or helping) drains through them.
thread_local MeshDataPlaneIo* tBatchIo = nullptr;

class BatchIoScope {
public:
    explicit BatchIoScope(MeshDataPlaneIo& io) : previous_(tBatchIo) { tBatchIo = &io; }
    ~BatchIoScope() { tBatchIo = previous_; }
    BatchIoScope(const BatchIoScope&) = delete;
    BatchIoScope& operator=(const BatchIoScope&) = delete;

private:
    MeshDataPlaneIo* previous_;
};

// Runs crypto jobs with no device: what a stopped plane's last jobs meet.
class DetachedIo final : public MeshDataPlaneIo {
public:
    int sendToRelay(const std::uint8_t*, std::size_t, RyString& errorText) override
    {
        errorText = "sendto failed";
        return ry::plat::sock::kNotConnected;
    }
    int sendToEndpoint(const std::uint8_t*, std::size_t, std::uint32_t, std::uint16_t, RyString& errorText) override
    {
        errorText = "sendto failed";
        return ry::plat::sock::kNotConnected;
    }
    bool canSend(bool) const override { return false; }
    bool writeToAdapter(const std::uint8_t*, std::size_t) override { return false; }
    void handOverPacket(const std::uint8_t*, std::size_t) override {}
    void handOverDatagram(MeshFastPath::InboundSource, const std::uint8_t*, std::size_t, std::uint32_t,
                          std::uint16_t) override
    {
    }
};

}  // namespace

MeshDataPlaneMode parseMeshDataPlaneMode(const char* text, MeshDataPlaneMode fallback, bool* recognised)
{
    const bool loop = text != nullptr && (std::strcmp(text, "loop") == 0 || std::strcmp(text, "spec") == 0);
    const bool threads = text != nullptr && std::strcmp(text, "threads") == 0;
    if (recognised != nullptr)
        *recognised = loop || threads;
    return loop ? MeshDataPlaneMode::OneThread : threads ? MeshDataPlaneMode::Threads : fallback;
}

const char* meshDataPlaneModeName(MeshDataPlaneMode mode)
{
    return mode == MeshDataPlaneMode::Threads ? "threads" : "loop";
}

MeshDataPlaneMode meshDataPlaneModeFromEnvironment(MeshDataPlaneMode fallback)
{
    const std::string value = ry::plat::environmentValue("RY_MESH_DATA_PATH");
    return parseMeshDataPlaneMode(value.c_str(), fallback);
}

bool meshOffloadsFromEnvironment()
{
    return ry::plat::environmentValue("RY_MESH_OFFLOADS") != "off";
}

void logMeshDataPlaneChoice(MeshDataPlaneMode mode, bool adapterOffload)
{
    RY_LOG_DEBUG("halvo.mesh.dataplane") << "[MeshDataPlane] data path: " << meshDataPlaneModeName(mode)
                                         << ", adapter: " << (adapterOffload ? "offload" : "plain");
}

// The workers' side of a job: on a batch's thread it runs with the batch's
// devices, elsewhere with those the packet threads lend a job.
class MeshDataPlane::JobHandler final : public MeshCryptoWorkers::Handler {
public:
    explicit JobHandler(MeshDataPlane& plane) : plane_(plane) {}

    void run(const MeshCryptoWorkers::Job& job, MeshCryptoSlot slot) override
    {
        if (tBatchIo != nullptr) {
            plane_.runCryptoJob(job, slot, *tBatchIo);
            return;
        }
        if (plane_.threads_) {
            plane_.threads_->runJob([&](MeshDataPlaneIo& io) { plane_.runCryptoJob(job, slot, io); });
            return;
        }
        DetachedIo io;
        plane_.runCryptoJob(job, slot, io);
    }

    void dropped(const MeshCryptoWorkers::Job& job) override
    {
        if (tBatchIo != nullptr) {
            plane_.dropCryptoJob(job, *tBatchIo);
            return;
        }
        if (plane_.threads_) {
            plane_.threads_->runJob([&](MeshDataPlaneIo& io) { plane_.dropCryptoJob(job, io); });
            return;
        }
        DetachedIo io;
        plane_.dropCryptoJob(job, io);
    }

private:
    MeshDataPlane& plane_;
};

// A peer's sealed frames leave through the drainer's devices, in order;
// what the drainer cannot send goes to the agent's thread.
class MeshDataPlane::SendSink final : public MeshSendSequencer::Sink {
public:
    SendSink(MeshDataPlane& plane, MeshDataPlaneIo& io) : plane_(plane), io_(io) {}

    void send(MeshSendSequencer::Job* const* jobs, std::size_t count) override
    {
        for (std::size_t i = 0; i < count; ++i) {
            MeshSendSequencer::Job& job = *jobs[i];
            MeshDataPlaneIo::SendTicket ticket;
            ticket.relay = job.destination.relay;
            ticket.crypto = job.crypto.get();
            ticket.address = job.destination.address;
            ticket.port = job.destination.port;
            ticket.frame = job.buffer->data;
            ticket.frameSize = job.frameSize;
            RyString errorText;
            int error = 0;
            if (io_.sendFrame(ticket, job.buffer->data, job.frameSize, error, errorText)
                == MeshDataPlaneIo::FrameSend::Finished)
                plane_.sendFinished(Worker::Tun, io_, ticket, error, errorText);
        }
        // Out before the next drainer's frames.
        io_.flushPending();
    }

    void handOver(MeshSendSequencer::Job& job) override
    {
        io_.handOverPacket(job.buffer->data + job.packetOffset, job.packetSize);
    }

    void dropped(MeshSendSequencer::Job& job) override
    {
        // A failed seal goes to the agent's thread, which seals on its next
        // counter and reports the failure as it would; a job the queue
        // dropped is counted there.
        if (job.outcome == MeshSendSequencer::Outcome::SealFailed)
            io_.handOverPacket(job.buffer->data + job.packetOffset, job.packetSize);
    }

private:
    MeshDataPlane& plane_;
    MeshDataPlaneIo& io_;
};

// A session's opened frames, committed in arrival order: the route
// authority of the newest snapshot, then the adapter.
class MeshDataPlane::ReceiveSink final : public MeshReceiveSequencer::Sink {
public:
    ReceiveSink(MeshDataPlane& plane, MeshSessionCrypto& crypto, MeshDataPlaneIo& io)
        : plane_(plane), crypto_(crypto), io_(io), snapshot_(plane.newestSnapshot())
    {
    }

    void deliver(MeshReceiveSequencer::Job& job) override
    {
        const std::uint8_t* packet = job.buffer->data + job.aadSize;
        if (!snapshot_) {
            io_.handOverDatagram(sourceOf_(job), job.buffer->data, job.buffer->size, job.origin.address,
                                 job.origin.port);
            return;
        }
        // The route authority is the peer's; a session replaced meanwhile
        // still names it.
        MeshDataPlaneSnapshot::Session named;
        const MeshDataPlaneSnapshot::Session* session = snapshot_->sessionById(crypto_.sessionId().view());
        if (session == nullptr) {
            named.peer = crypto_.peerClientId();
            session = &named;
        }
        const MeshFastRouteAuthority::Verdict verdict =
            MeshFastPath::authorize(*snapshot_, *session, packet, job.packetSize);
        if (verdict != MeshFastRouteAuthority::Verdict::Authorized) {
            Event event;
            event.kind = Event::Kind::RouteRefused;
            event.peer = crypto_.peerClientId();
            event.reason = MeshFastRouteAuthority::reasonText(verdict, packet, job.packetSize);
            (void)plane_.post_(std::move(event));
            return;
        }
        const Worker worker = sourceOf_(job) == MeshFastPath::InboundSource::Offline ? Worker::Lan : Worker::Relay;
        plane_.state_(worker).rx.fetch_add(1, std::memory_order_relaxed);
        if (MeshFastPath::adapterWritable(*snapshot_))
            (void)io_.writeToAdapter(packet, job.packetSize);
    }

    void replay(MeshReceiveSequencer::Job&) override { post_(Event::Kind::Replay); }
    void decryptFailed(MeshReceiveSequencer::Job&) override { post_(Event::Kind::DecryptFailure); }

    void handOver(MeshReceiveSequencer::Job& job) override
    {
        io_.handOverDatagram(sourceOf_(job), job.buffer->data, job.buffer->size, job.origin.address,
                             job.origin.port);
    }

    // Counted by the queue that dropped it.
    void dropped(MeshReceiveSequencer::Job&) override {}

    void endRun() override { io_.flushPending(); }

private:
    static MeshFastPath::InboundSource sourceOf_(const MeshReceiveSequencer::Job& job)
    {
        return job.origin.source == 1 ? MeshFastPath::InboundSource::Offline : MeshFastPath::InboundSource::Relay;
    }

    void post_(Event::Kind kind)
    {
        Event event;
        event.kind = kind;
        event.peer = crypto_.peerClientId();
        (void)plane_.post_(std::move(event));
    }

    MeshDataPlane& plane_;
    MeshSessionCrypto& crypto_;
    MeshDataPlaneIo& io_;
    std::shared_ptr<const MeshDataPlaneSnapshot> snapshot_;
};

MeshDataPlane::MeshDataPlane(MeshContext& context, MeshPlane& plane) : context_(context), plane_(plane)
{
    for (WorkerState& state : workers_)
        state.buffer.resize(65536 + 512);
}

MeshDataPlane::~MeshDataPlane()
{
    stopThreads();
    // Threads still holding a snapshot must not seal on these keys again.
    for (auto& [peer, crypto] : keeper_) {
        if (crypto)
            crypto->retire();
    }
}

MeshCryptoSlot MeshDataPlane::slotFor(Worker worker) noexcept
{
    switch (worker) {
    case Worker::Tun:
        return MeshCryptoSlot::Tun;
    case Worker::Relay:
        return MeshCryptoSlot::Relay;
    case Worker::Lan:
        return MeshCryptoSlot::Lan;
    }
    // A queue reader is a crypto worker: its own slot.
    return meshWorkerCryptoSlot(static_cast<std::size_t>(worker) - 2);
}

void MeshDataPlane::requestPublish()
{
    if (mode_ != MeshDataPlaneMode::Threads || publishQueued_)
        return;
    publishQueued_ = true;
    std::weak_ptr<int> alive = alive_;
    context_.postToAgentThread([this, alive] {
        // publishIfQueued may have run it already.
        if (!alive.lock() || !publishQueued_)
            return;
        publishQueued_ = false;
        publish();
    });
}

void MeshDataPlane::publishIfQueued()
{
    if (!publishQueued_)
        return;
    publishQueued_ = false;
    publish();
}

void MeshDataPlane::useThreads(bool start)
{
    if (mode_ != MeshDataPlaneMode::Threads)
        return;
    if (!crypto_) {
        const std::size_t workers =
            workersWanted_ != 0 ? workersWanted_ : MeshCryptoWorkers::workerCountFromEnvironment();
        RyTun* tun = context_.dataPlaneTun();
        const std::size_t outboundLimit = tun != nullptr ? static_cast<std::size_t>(tun->maxPacketQueue()) : 4096;
        handler_ = std::make_unique<JobHandler>(*this);
        crypto_ = std::make_unique<MeshCryptoWorkers>(*handler_, workers, outboundLimit);
        if (crypto_->workers() > 1)
            pool_ = std::make_unique<MeshPacketPool>(outboundLimit + MeshCryptoWorkers::kInboundJobLimit
                                                         + kPoolFrameReserve,
                                                     kPoolSuperBuffers);
    }
    if (!threads_) {
        threads_ = std::make_unique<MeshDataPlaneThreads>(*this);
        if (crypto_->workers() > 1) {
            // Each worker reads an adapter queue of its own while idle.
            threads_->setQueueReaders(crypto_.get());
            MeshDataPlaneThreads* threads = threads_.get();
            crypto_->setIdleWait(
                [threads](std::size_t worker, ry::plat::WakeEvent& wake) { threads->queueWait(worker, wake); });
        }
    }
    if (start) {
        crypto_->start();
        threads_->start();
    }
    requestPublish();
}

void MeshDataPlane::stopThreads()
{
    // The workers first: what they leave queued is drained while the packet
    // threads still lend the devices; a packet thread's later jobs run on
    // itself.
    if (crypto_)
        crypto_->stop();
    if (threads_)
        threads_->stop();
}

void MeshDataPlane::publish()
{
    // build() retires what left before the snapshot exists, so no thread
    // can take the new one while an old key still looks usable.
    std::shared_ptr<const MeshDataPlaneSnapshot> snapshot =
        MeshDataPlaneSnapshot::build(context_, plane_, keeper_, ++generation_);
    attachSequencers_();
    {
        RyMutexLocker hold(&publishLock_);
        published_ = std::move(snapshot);
        publishedGeneration_.store(generation_, std::memory_order_release);
    }
    if (threads_)
        threads_->attach(context_.dataPlaneTun(), plane_.udpRelay().socket().leasableSocket(),
                         plane_.offlineSocket().leasableSocket());
}

void MeshDataPlane::attachSequencers_()
{
    if (!pool_)
        return;
    for (auto& [peer, crypto] : keeper_) {
        if (!crypto || crypto->sequenced())
            continue;
        // One per peer for all its sessions, so a promoted session's frames
        // follow the old session's.
        std::shared_ptr<MeshSendSequencer>& sender = senders_[peer];
        if (!sender)
            sender = std::make_shared<MeshSendSequencer>(*pool_);
        crypto->attachSequencers(sender, std::make_unique<MeshReceiveSequencer>(*crypto, *pool_));
    }
    // A peer that left takes its sequencer along once nothing is in it;
    // jobs still waiting hold their own reference.
    for (auto it = senders_.begin(); it != senders_.end();) {
        if (keeper_.find(it->first) == keeper_.end() && it->second->inFlight() == 0)
            it = senders_.erase(it);
        else
            ++it;
    }
}

std::shared_ptr<const MeshDataPlaneSnapshot> MeshDataPlane::newestSnapshot() const
{
    RyMutexLocker hold(&publishLock_);
    return published_;
}

MeshSessionCrypto* MeshDataPlane::keptCrypto(const MeshSession& session) const
{
    auto it = keeper_.find(session.peerClientId);
    if (it == keeper_.end() || !it->second || it->second->retired() || it->second->sessionId() != session.sessionId)
        return nullptr;
    return it->second.get();
}

bool MeshDataPlane::beginBatch(Worker worker)
{
    WorkerState& state = state_(worker);
    const std::uint64_t newest = publishedGeneration_.load(std::memory_order_acquire);
    if (newest != state.generation) {
        RyMutexLocker hold(&publishLock_);
        state.snapshot = published_;
        state.generation = state.snapshot ? state.snapshot->generation : 0;
    }
    state.batchJobs = 0;
    return state.snapshot != nullptr;
}

void MeshDataPlane::finishBatch(Worker worker, MeshDataPlaneIo& io)
{
    if (!pool_ || !crypto_ || crypto_->TEST_jobsHeld())
        return;
    const BatchIoScope scope(io);
    const MeshCryptoSlot slot = slotFor(worker);
    while (crypto_->helpOnce(slot)) {
    }
}

std::shared_ptr<const MeshDataPlaneSnapshot> MeshDataPlane::TEST_snapshot(Worker worker) const
{
    return workers_[static_cast<std::size_t>(worker)].snapshot;
}

std::uint64_t MeshDataPlane::txFrames() const noexcept
{
    std::uint64_t sum = 0;
    for (const WorkerState& state : workers_)
        sum += state.tx.load(std::memory_order_relaxed);
    return sum;
}

std::uint64_t MeshDataPlane::rxFrames() const noexcept
{
    std::uint64_t sum = 0;
    for (const WorkerState& state : workers_)
        sum += state.rx.load(std::memory_order_relaxed);
    return sum;
}

std::uint64_t MeshDataPlane::queueDrops() const noexcept
{
    const std::uint64_t dropped = crypto_ ? crypto_->outboundDropped() : 0;
    return dropped >= queueDropBaseline_ ? dropped - queueDropBaseline_ : 0;
}

void MeshDataPlane::clearCounters() noexcept
{
    queueDropBaseline_ = crypto_ ? crypto_->outboundDropped() : 0;
    for (WorkerState& state : workers_) {
        state.tx.store(0, std::memory_order_relaxed);
        state.rx.store(0, std::memory_order_relaxed);
    }
    transientDrops_.store(0, std::memory_order_relaxed);
}

void MeshDataPlane::outboundPacket(Worker worker, MeshDataPlaneIo& io, const std::uint8_t* packet, std::size_t size,
                                   std::int64_t nowSteady)
{
    WorkerState& state = state_(worker);
    if (!state.snapshot) {
        io.handOverPacket(packet, size);
        return;
    }
    const MeshFastPath::OutboundDecision decision = MeshFastPath::outbound(*state.snapshot, packet, size, nowSteady);
    switch (decision.action) {
    case MeshFastPath::Outbound::DropSilent:
        return;
    case MeshFastPath::Outbound::HandOver:
        io.handOverPacket(packet, size);
        return;
    case MeshFastPath::Outbound::RekeyDue:
        // One packet a second lets the agent's thread start (or restart) the
        // shadow; the rest keep flowing on the current keys meanwhile.
        if (state.lastRekeyHandOver != nowSteady) {
            state.lastRekeyHandOver = nowSteady;
            io.handOverPacket(packet, size);
            return;
        }
        sendSealed_(worker, io, decision, decision.otherwise, packet, size);
        return;
    case MeshFastPath::Outbound::Relay:
    case MeshFastPath::Outbound::OfflineDirect:
        sendSealed_(worker, io, decision, decision.action, packet, size);
        return;
    }
}

void MeshDataPlane::sendSealed_(Worker worker, MeshDataPlaneIo& io, const MeshFastPath::OutboundDecision& decision,
                                MeshFastPath::Outbound route, const std::uint8_t* packet, std::size_t size)
{
    WorkerState& state = state_(worker);
    MeshSessionCrypto& crypto = *decision.session->crypto;
    const bool relay = route == MeshFastPath::Outbound::Relay;
    // A session the agent's thread replaced after this snapshot was taken,
    // or a socket the threads do not hold now.
    if (crypto.retired() || (!relay && route != MeshFastPath::Outbound::OfflineDirect) || !io.canSend(relay)) {
        io.handOverPacket(packet, size);
        return;
    }
    if (crypto.sequenced()) {
        switch (queueSeal_(slotFor(worker), io, *decision.session, relay, packet, size, &state.batchJobs)) {
        case InOrder::Queued:
            return;
        case InOrder::NoRoom:
            // Sealed here it would leave ahead of the frames still in the
            // ring, further than the peer's window reaches back: the
            // agent's thread puts it in order, or counts it dropped.
            io.handOverPacket(packet, size);
            return;
        case InOrder::NotSequenced:
            // Only a frame too big for a super buffer: past the largest UDP
            // payload too, so no send puts it on the wire ahead of the ring.
            break;
        }
    }
    const std::size_t needed = crypto.frameSize(size);
    // Sealed where the batch keeps it for the send, else in this worker's
    // buffer and copied there.
    std::uint8_t* out = io.frameRoom(needed);
    if (out == nullptr) {
        if (state.buffer.size() < needed)
            state.buffer.resize(needed);
        out = state.buffer.data();
    }
    const std::uint64_t counter = crypto.takeSendCounter();
    const std::size_t frameSize = crypto.sealFrame(slotFor(worker), counter, packet, size, out, needed);
    if (frameSize == 0) {
        // The counter is spent; the agent's thread seals again on the next
        // one and reports the failure as it would.
        io.handOverPacket(packet, size);
        return;
    }
    MeshDataPlaneIo::SendTicket ticket;
    ticket.session = decision.session;
    ticket.relay = relay;
    ticket.packet = packet;
    ticket.packetSize = size;
    ticket.crypto = &crypto;
    ticket.address = decision.session->offlineSendAddress;
    ticket.port = decision.session->offlinePort;
    ticket.frame = out;
    ticket.frameSize = frameSize;
    RyString errorText;
    int error = 0;
    if (io.sendFrame(ticket, out, frameSize, error, errorText) == MeshDataPlaneIo::FrameSend::Finished)
        sendFinished(worker, io, ticket, error, errorText);
}

void MeshDataPlane::sendFinished(Worker worker, MeshDataPlaneIo& io, const MeshDataPlaneIo::SendTicket& ticket,
                                 int error, const RyString& errorText)
{
    if (error == 0) {
        state_(worker).tx.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A full send queue loses the frame, towards the relay and on the local
    // network alike; only a hard error ends the session.
    if (isTransientSendError(error)) {
        transientDrops_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Event event;
    event.kind = Event::Kind::HardSendError;
    event.peer = ticket.crypto->peerClientId();
    event.sessionId = ticket.crypto->sessionId();
    event.offline = !ticket.relay;
    event.errorText = errorText;
    if (ticket.packet != nullptr) {
        event.packet = RyByteArray(reinterpret_cast<const char*>(ticket.packet), ticket.packetSize);
    } else {
        // The frame took the packet's place: opened again with the key that
        // sealed it.
        std::vector<std::uint8_t> scratch(ticket.frameSize);
        const std::size_t size = ticket.crypto->reopenSentFrame(ticket.frame, ticket.frameSize, scratch.data());
        if (size == 0)
            return;
        event.packet = RyByteArray(reinterpret_cast<const char*>(scratch.data()), static_cast<std::int64_t>(size));
    }
    RyByteArray packet = event.packet;
    if (!post_(std::move(event)))
        io.handOverPacket(reinterpret_cast<const std::uint8_t*>(packet.data()), static_cast<std::size_t>(packet.size()));
}

bool MeshDataPlane::inboundDatagram(Worker worker, MeshDataPlaneIo& io, MeshFastPath::InboundSource from,
                                    const std::uint8_t* datagram, std::size_t size, std::uint32_t address,
                                    std::uint16_t port)
{
    WorkerState& state = state_(worker);
    if (!state.snapshot) {
        io.handOverDatagram(from, datagram, size, address, port);
        return true;
    }
    const MeshDataPlaneSnapshot& snapshot = *state.snapshot;
    const MeshFastPath::InboundDecision decision =
        MeshFastPath::inbound(snapshot, from, datagram, size, address, port);
    Event event;
    switch (decision.action) {
    case MeshFastPath::Inbound::NotForUs:
        return true;
    case MeshFastPath::Inbound::HandOver:
        io.handOverDatagram(from, datagram, size, address, port);
        return true;
    case MeshFastPath::Inbound::Foreign:
        event.kind = Event::Kind::ForeignDatagram;
        event.address = address;
        event.port = port;
        (void)post_(std::move(event));
        return true;
    case MeshFastPath::Inbound::Replay:
        // Tested again once the agent's thread has met the frames handed
        // over before it: one of them may be this frame's twin.
        if (!io.handOversHandled(from, decision.frame.sessionId))
            return false;
        // A sequenced session's line keeps its place behind the frames
        // still being opened: the receive sequencer refuses it in turn.
        if (decision.session->crypto->sequenced() && !decision.session->crypto->retired()
            && queueOpen_(worker, io, from, *decision.session, decision.frame, datagram, size, address, port))
            return true;
        event.kind = Event::Kind::Replay;
        event.peer = decision.session->peer;
        (void)post_(std::move(event));
        return true;
    case MeshFastPath::Inbound::Open:
        break;
    }
    const MeshDataPlaneSnapshot::Session& session = *decision.session;
    MeshSessionCrypto& crypto = *session.crypto;
    const MeshFastPath::FrameView& frame = decision.frame;
    // A ciphertext shorter than its tag gets the agent's own error text.
    if (frame.ciphertextSize < ry::plat::AeadContext::kTagSize || crypto.retired()) {
        io.handOverDatagram(from, datagram, size, address, port);
        return true;
    }
    if (!io.handOversHandled(from, frame.sessionId))
        return false;
    if (crypto.sequenced() && queueOpen_(worker, io, from, session, frame, datagram, size, address, port))
        return true;
    const std::size_t packetSize = frame.ciphertextSize - ry::plat::AeadContext::kTagSize;
    if (state.buffer.size() < packetSize)
        state.buffer.resize(packetSize);
    const ry::plat::AeadOpenResult opened =
        crypto.openFrame(slotFor(worker), frame.counter, datagram, frame.associatedSize, frame.ciphertext,
                         frame.ciphertextSize, state.buffer.data());
    if (opened == ry::plat::AeadOpenResult::Error) {
        // Only the agent's cipher call has the library's text for this.
        io.handOverDatagram(from, datagram, size, address, port);
        return true;
    }
    if (opened == ry::plat::AeadOpenResult::AuthFailed) {
        event.kind = Event::Kind::DecryptFailure;
        event.peer = session.peer;
        (void)post_(std::move(event));
        return true;
    }
    // Another thread may have taken this counter since the test.
    if (!crypto.commitCounter(frame.counter)) {
        event.kind = Event::Kind::Replay;
        event.peer = session.peer;
        (void)post_(std::move(event));
        return true;
    }
    const std::uint8_t* packet = state.buffer.data();
    const MeshFastRouteAuthority::Verdict verdict = MeshFastPath::authorize(snapshot, session, packet, packetSize);
    if (verdict != MeshFastRouteAuthority::Verdict::Authorized) {
        event.kind = Event::Kind::RouteRefused;
        event.peer = session.peer;
        event.reason = MeshFastRouteAuthority::reasonText(verdict, packet, packetSize);
        (void)post_(std::move(event));
        return true;
    }
    state.rx.fetch_add(1, std::memory_order_relaxed);
    if (MeshFastPath::adapterWritable(snapshot))
        (void)io.writeToAdapter(packet, packetSize);
    return true;
}

bool MeshDataPlane::post_(Event event)
{
    bool wake = false;
    {
        RyMutexLocker hold(&eventLock_);
        if (events_.size() >= kMeshDataPlaneEventLimit) {
            droppedEvents_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        events_.push_back(std::move(event));
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (wake) {
        std::weak_ptr<int> alive = alive_;
        context_.postToAgentThread([this, alive] {
            if (alive.lock())
                drainEvents();
        });
    }
    return true;
}

void MeshDataPlane::drainEvents()
{
    std::deque<Event> taken;
    {
        RyMutexLocker hold(&eventLock_);
        taken.swap(events_);
        wakePending_ = false;
    }
    MeshDataPath& path = plane_.dataPath();
    for (Event& event : taken) {
        switch (event.kind) {
        case Event::Kind::Replay:
            path.threadReplayDropped(event.peer);
            break;
        case Event::Kind::DecryptFailure:
            path.threadDecryptFailed(event.peer, kPlaneAuthFailedText);
            break;
        case Event::Kind::RouteRefused:
            path.threadRouteRefused(event.peer, event.reason);
            break;
        case Event::Kind::ForeignDatagram:
            plane_.udpRelay().threadForeignDatagram(MeshFastRouteAuthority::dotted(event.address), event.port);
            break;
        case Event::Kind::HardSendError:
            path.threadSendFailed(event.peer, event.sessionId, event.packet, event.offline, event.errorText);
            break;
        }
    }
}

MeshDataPlane::InOrder MeshDataPlane::sealInOrder(const MeshSession& session, bool relay, const RyByteArray& packet)
{
    const auto kept = keeper_.find(session.peerClientId);
    if (!pool_ || !crypto_ || !threads_ || kept == keeper_.end() || !kept->second || kept->second->retired()
        || kept->second->sessionId() != session.sessionId || !kept->second->sequenced())
        return InOrder::NotSequenced;
    // The snapshot's entry holds the session's object and its endpoint.
    const std::shared_ptr<const MeshDataPlaneSnapshot> snapshot = newestSnapshot();
    const MeshDataPlaneSnapshot::Session* entry =
        snapshot ? snapshot->sessionById(session.sessionId.view()) : nullptr;
    if (entry == nullptr || entry->crypto != kept->second || (!relay && !entry->offlineSendAddressKnown))
        return InOrder::NotSequenced;
    InOrder outcome = InOrder::NotSequenced;
    threads_->runJob([&](MeshDataPlaneIo& io) {
        if (io.canSend(relay))
            outcome = queueSeal_(MeshCryptoSlot::Agent, io, *entry, relay,
                                 reinterpret_cast<const std::uint8_t*>(packet.data()),
                                 static_cast<std::size_t>(packet.size()), nullptr);
    });
    return outcome;
}

MeshDataPlane::InOrder MeshDataPlane::queueSeal_(MeshCryptoSlot slot, MeshDataPlaneIo& io,
                                                 const MeshDataPlaneSnapshot::Session& session, bool relay,
                                                 const std::uint8_t* packet, std::size_t size,
                                                 std::size_t* batchJobs)
{
    MeshSessionCrypto& crypto = *session.crypto;
    std::shared_ptr<MeshSendSequencer> sender = crypto.sendSequencer();
    const std::size_t frameSize = crypto.frameSize(size);
    if (!sender || !pool_ || frameSize > MeshPacketPool::kSuperBufferSize)
        return InOrder::NotSequenced;
    const BatchIoScope scope(io);
    const MeshPacketPool::Kind kind =
        frameSize <= MeshPacketPool::kFrameBufferSize ? MeshPacketPool::Kind::Frame : MeshPacketPool::Kind::OutboundSuper;
    // An empty pool or a full ring: this thread helps until a buffer or a
    // slot comes back, so the reader slows to the workers' pace.
    MeshPacketPool::Buffer* buffer = acquireHelping(*pool_, *crypto_, kind, slot);
    if (buffer == nullptr)
        return InOrder::NoRoom;
    const std::size_t headerSize = crypto.headerSize();
    std::memcpy(buffer->data + headerSize, packet, size);
    MeshSendSequencer::Destination destination;
    destination.relay = relay;
    destination.address = session.offlineSendAddress;
    destination.port = session.offlinePort;
    std::optional<MeshSendSequencer::Ticket> ticket;
    // Only a full ring refuses this reserve; a slot freed since is taken on
    // the next round.
    for (HelpRounds rounds(*crypto_, slot);
         !(ticket = sender->reserve(session.crypto, buffer, headerSize, size, destination));) {
        if (!rounds.next()) {
            pool_->release(buffer);
            return InOrder::NoRoom;
        }
    }
    MeshCryptoWorkers::Job job;
    job.kind = MeshCryptoWorkers::Job::Kind::Seal;
    job.send = std::move(sender);
    job.sequence = ticket->sequence;
    const bool idle = job.send->inFlight() <= 1 && (batchJobs == nullptr || (*batchJobs)++ == 0);
    (void)crypto_->submit(std::move(job), idle, slot);
    return InOrder::Queued;
}

bool MeshDataPlane::queueOpen_(Worker worker, MeshDataPlaneIo& io, MeshFastPath::InboundSource from,
                               const MeshDataPlaneSnapshot::Session& session, const MeshFastPath::FrameView& frame,
                               const std::uint8_t* datagram, std::size_t size, std::uint32_t address,
                               std::uint16_t port)
{
    MeshSessionCrypto& crypto = *session.crypto;
    MeshReceiveSequencer* receiver = crypto.receiveSequencer();
    if (receiver == nullptr || !pool_ || size > MeshPacketPool::kSuperBufferSize
        || frame.ciphertextSize < ry::plat::AeadContext::kTagSize)
        return false;
    const MeshCryptoSlot slot = slotFor(worker);
    const BatchIoScope scope(io);
    const MeshPacketPool::Kind kind =
        size <= MeshPacketPool::kFrameBufferSize ? MeshPacketPool::Kind::Frame : MeshPacketPool::Kind::InboundSuper;
    MeshPacketPool::Buffer* buffer = acquireHelping(*pool_, *crypto_, kind, slot);
    if (buffer == nullptr)
        return false;
    std::memcpy(buffer->data, datagram, size);
    buffer->size = size;
    MeshReceiveSequencer::Origin origin;
    origin.source = from == MeshFastPath::InboundSource::Offline ? 1 : 0;
    origin.address = address;
    origin.port = port;
    MeshReceiveSequencer::Ticket ticket;
    for (HelpRounds rounds(*crypto_, slot);;) {
        ticket = receiver->append(frame.counter, buffer, frame.associatedSize, frame.ciphertextSize, origin);
        if (ticket.appended != MeshReceiveSequencer::Appended::Full)
            break;
        // Opened here instead, its counter would enter the window ahead of
        // the frames still in the ring: a slot freed since is taken on the
        // next round.
        if (!rounds.next()) {
            pool_->release(buffer);
            return false;
        }
    }
    if (ticket.appended == MeshReceiveSequencer::Appended::Refused) {
        drainReceive_(crypto, io);
        return true;
    }
    MeshCryptoWorkers::Job job;
    job.kind = MeshCryptoWorkers::Job::Kind::Open;
    // Holds the session's object, and with it its sequencer, while queued.
    job.receive = std::shared_ptr<MeshReceiveSequencer>(session.crypto, receiver);
    job.sequence = ticket.sequence;
    const bool idle = receiver->inFlight() <= 1 && state_(worker).batchJobs++ == 0;
    (void)crypto_->submit(std::move(job), idle, slot);
    return true;
}

void MeshDataPlane::runCryptoJob(const MeshCryptoWorkers::Job& job, MeshCryptoSlot slot, MeshDataPlaneIo& io)
{
    const BatchIoScope scope(io);
    if (job.kind == MeshCryptoWorkers::Job::Kind::Seal) {
        if (!job.send)
            return;
        (void)job.send->seal(job.sequence, slot);
        drainSend_(*job.send, io);
        return;
    }
    if (!job.receive)
        return;
    (void)job.receive->open(job.sequence, slot);
    drainReceive_(job.receive->crypto(), io);
}

void MeshDataPlane::dropCryptoJob(const MeshCryptoWorkers::Job& job, MeshDataPlaneIo& io)
{
    const BatchIoScope scope(io);
    if (job.kind == MeshCryptoWorkers::Job::Kind::Seal) {
        if (!job.send)
            return;
        (void)job.send->abandon(job.sequence);
        drainSend_(*job.send, io);
        return;
    }
    if (!job.receive)
        return;
    (void)job.receive->abandon(job.sequence);
    drainReceive_(job.receive->crypto(), io);
}

void MeshDataPlane::drainSend_(MeshSendSequencer& sender, MeshDataPlaneIo& io)
{
    SendSink sink(*this, io);
    (void)sender.drain(sink);
}

void MeshDataPlane::drainReceive_(MeshSessionCrypto& crypto, MeshDataPlaneIo& io)
{
    ReceiveSink sink(*this, crypto, io);
    (void)crypto.receiveSequencer()->drain(sink);
}

std::size_t MeshDataPlane::TEST_runQueuedJobs(std::uint64_t seed)
{
    if (!crypto_)
        return 0;
    std::mt19937_64 order(seed);
    std::size_t ran = 0;
    while (crypto_->TEST_runQueuedAt(static_cast<std::size_t>(order()), meshWorkerCryptoSlot(0)))
        ++ran;
    return ran;
}
