#include "client/agent/mesh/MeshDataPlane.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshDataPath.h"
#include "client/agent/mesh/MeshDataPlaneThreads.h"
#include "client/agent/mesh/MeshDatagramSocket.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSession.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyMutexLocker.h"
#include "core/platform/fs/StandardFolders.h"

#include <cstring>
#include <string>

namespace {

// The text the one-thread path gives a frame whose tag does not verify.
constexpr const char* kPlaneAuthFailedText = "Mesh V2 packet authentication failed";

}  // namespace

MeshDataPlaneMode parseMeshDataPlaneMode(const char* text, MeshDataPlaneMode fallback, bool* recognised)
{
    const bool spec = text != nullptr && std::strcmp(text, "spec") == 0;
    const bool threads = text != nullptr && std::strcmp(text, "threads") == 0;
    if (recognised != nullptr)
        *recognised = spec || threads;
    return spec ? MeshDataPlaneMode::Spec : threads ? MeshDataPlaneMode::Threads : fallback;
}

const char* meshDataPlaneModeName(MeshDataPlaneMode mode)
{
    return mode == MeshDataPlaneMode::Threads ? "threads" : "spec";
}

MeshDataPlaneMode meshDataPlaneModeFromEnvironment(MeshDataPlaneMode fallback)
{
    const std::string value = ry::plat::environmentValue("RY_MESH_DATA_PATH");
    return parseMeshDataPlaneMode(value.c_str(), fallback);
}

void logMeshDataPlaneChoice(MeshDataPlaneMode mode, bool adapterOffload)
{
    RY_LOG_DEBUG("halvo.mesh.dataplane") << "[MeshDataPlane] data path: " << meshDataPlaneModeName(mode)
                                         << ", adapter: " << (adapterOffload ? "offload" : "plain");
}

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
    return MeshCryptoSlot::Tun;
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
    if (!threads_)
        threads_ = std::make_unique<MeshDataPlaneThreads>(*this);
    if (start)
        threads_->start();
    requestPublish();
}

void MeshDataPlane::stopThreads()
{
    if (threads_)
        threads_->stop();
}

void MeshDataPlane::publish()
{
    // build() retires what left before the snapshot exists, so no thread
    // can take the new one while an old key still looks usable.
    std::shared_ptr<const MeshDataPlaneSnapshot> snapshot =
        MeshDataPlaneSnapshot::build(context_, plane_, keeper_, ++generation_);
    {
        RyMutexLocker hold(&publishLock_);
        published_ = std::move(snapshot);
        publishedGeneration_.store(generation_, std::memory_order_release);
    }
    if (threads_)
        threads_->attach(context_.dataPlaneTun(), plane_.udpRelay().socket().leasableSocket(),
                         plane_.offlineSocket().leasableSocket());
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
    return state.snapshot != nullptr;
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

void MeshDataPlane::clearCounters() noexcept
{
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
    const std::size_t needed = crypto.frameSize(size);
    if (state.buffer.size() < needed)
        state.buffer.resize(needed);
    const std::uint64_t counter = crypto.takeSendCounter();
    const std::size_t frameSize =
        crypto.sealFrame(slotFor(worker), counter, packet, size, state.buffer.data(), state.buffer.size());
    if (frameSize == 0) {
        // The counter is spent; the agent's thread seals again on the next
        // one and reports the failure as it would.
        io.handOverPacket(packet, size);
        return;
    }
    const MeshDataPlaneIo::SendTicket ticket{decision.session, relay, packet, size};
    RyString errorText;
    const int error = io.sendFrame(ticket, state.buffer.data(), frameSize, errorText);
    if (error != MeshDataPlaneIo::kQueued)
        sendFinished(worker, io, ticket, error, errorText);
}

void MeshDataPlane::sendFinished(Worker worker, MeshDataPlaneIo& io, const MeshDataPlaneIo::SendTicket& ticket,
                                 int error, const RyString& errorText)
{
    if (error == 0) {
        state_(worker).tx.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (ticket.relay && isTransientSendError(error)) {
        transientDrops_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Event event;
    event.kind = Event::Kind::HardSendError;
    event.peer = ticket.session->peer;
    event.sessionId = ticket.session->crypto->sessionId();
    event.offline = !ticket.relay;
    event.errorText = errorText;
    event.packet = RyByteArray(reinterpret_cast<const char*>(ticket.packet), ticket.packetSize);
    if (!post_(std::move(event)))
        io.handOverPacket(ticket.packet, ticket.packetSize);
}

void MeshDataPlane::inboundDatagram(Worker worker, MeshDataPlaneIo& io, MeshFastPath::InboundSource from,
                                    const std::uint8_t* datagram, std::size_t size, std::uint32_t address,
                                    std::uint16_t port)
{
    WorkerState& state = state_(worker);
    if (!state.snapshot) {
        io.handOverDatagram(from, datagram, size, address, port);
        return;
    }
    const MeshDataPlaneSnapshot& snapshot = *state.snapshot;
    const MeshFastPath::InboundDecision decision =
        MeshFastPath::inbound(snapshot, from, datagram, size, address, port);
    Event event;
    switch (decision.action) {
    case MeshFastPath::Inbound::NotForUs:
        return;
    case MeshFastPath::Inbound::HandOver:
        io.handOverDatagram(from, datagram, size, address, port);
        return;
    case MeshFastPath::Inbound::Foreign:
        event.kind = Event::Kind::ForeignDatagram;
        event.address = address;
        event.port = port;
        (void)post_(std::move(event));
        return;
    case MeshFastPath::Inbound::Replay:
        event.kind = Event::Kind::Replay;
        event.peer = decision.session->peer;
        (void)post_(std::move(event));
        return;
    case MeshFastPath::Inbound::Open:
        break;
    }
    const MeshDataPlaneSnapshot::Session& session = *decision.session;
    MeshSessionCrypto& crypto = *session.crypto;
    const MeshFastPath::FrameView& frame = decision.frame;
    // A ciphertext shorter than its tag gets the agent's own error text.
    if (frame.ciphertextSize < ry::plat::AeadContext::kTagSize || crypto.retired()) {
        io.handOverDatagram(from, datagram, size, address, port);
        return;
    }
    const std::size_t packetSize = frame.ciphertextSize - ry::plat::AeadContext::kTagSize;
    if (state.buffer.size() < packetSize)
        state.buffer.resize(packetSize);
    const ry::plat::AeadOpenResult opened =
        crypto.openFrame(slotFor(worker), frame.counter, datagram, frame.associatedSize, frame.ciphertext,
                         frame.ciphertextSize, state.buffer.data());
    if (opened == ry::plat::AeadOpenResult::Error) {
        // Only the agent's cipher call has the library's text for this.
        io.handOverDatagram(from, datagram, size, address, port);
        return;
    }
    if (opened == ry::plat::AeadOpenResult::AuthFailed) {
        event.kind = Event::Kind::DecryptFailure;
        event.peer = session.peer;
        (void)post_(std::move(event));
        return;
    }
    // Another thread may have taken this counter since the test.
    if (!crypto.commitCounter(frame.counter)) {
        event.kind = Event::Kind::Replay;
        event.peer = session.peer;
        (void)post_(std::move(event));
        return;
    }
    const std::uint8_t* packet = state.buffer.data();
    const MeshFastRouteAuthority::Verdict verdict = MeshFastPath::authorize(snapshot, session, packet, packetSize);
    if (verdict != MeshFastRouteAuthority::Verdict::Authorized) {
        event.kind = Event::Kind::RouteRefused;
        event.peer = session.peer;
        event.reason = MeshFastRouteAuthority::reasonText(verdict, packet, packetSize);
        (void)post_(std::move(event));
        return;
    }
    state.rx.fetch_add(1, std::memory_order_relaxed);
    if (MeshFastPath::adapterWritable(snapshot))
        (void)io.writeToAdapter(packet, packetSize);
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
