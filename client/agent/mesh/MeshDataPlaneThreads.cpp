#include "client/agent/mesh/MeshDataPlaneThreads.h"

#include "client/agent/mesh/MeshFastRouteAuthority.h"
#include "core/io/RyTun.h"
#include "core/io/RyTunCoalescer.h"
#include "core/io/RyTunFlowHash.h"
#include "core/io/RyTunLease.h"
#include "core/io/RyTunOffload.h"
#include "core/io/RyUdpSocket.h"
#include "core/io/RyUdpSocketLease.h"
#include "core/base/RyLogStream.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/sock/DatagramBatch.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/thread/ReadinessWait.h"
#include "core/platform/thread/ThreadControl.h"
#include "core/platform/thread/WakeEvent.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sock = ry::plat::sock;
namespace tun = ry::plat::tun;

namespace {

constexpr const char* kThreadNames[3] = {"RyMeshTun", "RyMeshRelay", "RyMeshLan"};
constexpr const char* kThreadsCategory = "halvo.mesh.dataplane";
// What a socket send failure reads as on the one-thread path.
constexpr const char* kThreadSendFailedText = "sendto failed";
// A full socket buffer gets this long to drain before the frame is dropped.
constexpr std::int64_t kWritableWaitUs = 1000;
constexpr std::size_t kTunReadCapacity = RyTun::kMaxPacketSize;
constexpr std::size_t kSocketSlotCapacity = 65536;

// The agent's steady second, taken on a thread of its own.
std::int64_t threadSteadySeconds()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The framework's number for what the socket table reports: out of memory
// reads as 8 to the mesh.
int threadSendErrorNumber(int socketError)
{
    return socketError == sock::kOutOfMemory ? ry::plat::kOutOfMemory : socketError;
}

std::size_t workerIndex(MeshDataPlane::Worker worker)
{
    return static_cast<std::size_t>(worker);
}

}  // namespace

struct MeshDataPlaneThreads::Devices {
    struct Socket {
        RyUdpSocket* socket = nullptr;
        std::unique_ptr<RyUdpSocketLease> lease;
        bool groAsked = false;  // its worker's
        // Cleared when a segmented send was refused for good (a kernel or
        // route without it), or set so when the plane runs without
        // offloads: runs then go by sendmmsg. Set again for a new socket.
        std::atomic<bool> segmentation{true};
        sock::DatagramBatch batch{kSocketSlots, kSocketSlotCapacity};
        // A receive not yet gone through: its worker stopped at datagram
        // `keptSegment` of slot `keptSlot` when the socket's queue had no
        // room for more hand-overs, and goes on from there before it takes
        // anything from the kernel again.
        bool kept = false;
        std::size_t keptSlot = 0;
        std::size_t keptSegment = 0;
        RyTunCoalescer coalescer;
        // Frames this worker handed to the agent's thread, by session: the
        // queue number of the last one, so a later frame of that session
        // that the worker would take itself waits until the agent's drain
        // has handled them (else its counter could enter the window first,
        // and theirs be refused as too old). `fenceWait`: the number a
        // kept receive waits for. The worker's own; cleared with the socket.
        std::unordered_map<std::string, std::uint64_t> fences;
        std::uint64_t fenceMax = 0;
        std::uint64_t fenceWait = 0;

        void clearFences()
        {
            fences.clear();
            fenceMax = 0;
            fenceWait = 0;
        }
    };

    // An attached adapter queue (W > 1) and what its reader needs.
    struct Queue {
        std::unique_ptr<RyTunLease> lease;
        std::atomic<bool> failed{false};
        std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(kTunReadCapacity);
    };

    RyTun* tun = nullptr;
    std::unique_ptr<RyTunLease> tunLease;
    // Queues 1, 2, ... of the adapter, lent with the first.
    std::vector<std::unique_ptr<Queue>> queues;
    // The adapter worker's reads failed (the interface went away): it stops
    // reading until the next attach gives the read side back.
    std::atomic<bool> tunFailed{false};
    std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(kTunReadCapacity);
    Socket relay;
    Socket lan;

    Socket& socket(Worker worker) { return worker == Worker::Lan ? lan : relay; }
    Queue* queue(std::size_t index) { return index >= 1 && index <= queues.size() ? queues[index - 1].get() : nullptr; }
};

// What a worker's readiness wait holds: the lease of the descriptor it
// waits on. A poll keeps the file behind a descriptor alive until it
// returns, so a device closed under a bare wait would live on past its
// close(): a TUN with its addresses, to which the next open of its name
// attaches, or a socket with its port bound.
struct MeshDataPlaneThreads::WaitHold {
    std::optional<RyTunLease::Batch> tun;
    std::optional<RyUdpSocketLease::Batch> socket;
};

// The devices of one batch: the socket leases' batches it holds and the
// adapter. Frames are kept and sent together at flush (or when the batch
// keeps kMaxKept): a run of equal-sized frames to one address as one
// segmented send, the rest by sendmmsg; each frame's outcome goes back to
// the plane. Lives for one batch on one worker's thread.
class MeshDataPlaneThreads::BatchIo final : public MeshDataPlaneIo {
public:
    static constexpr std::size_t kMaxKept = sock::kMaxSegments;

    BatchIo(MeshDataPlane& plane, Worker worker, Devices& devices, const RyUdpSocketLease::Batch* relay,
            const RyUdpSocketLease::Batch* lan, bool adapterLent, RyTunCoalescer* coalescer,
            const MeshDataPlaneSnapshot* snapshot)
        : plane_(plane), worker_(worker), devices_(devices), relay_(relay), lan_(lan), adapterLent_(adapterLent),
          coalescer_(coalescer), queues_(1 + devices.queues.size())
    {
        if (snapshot != nullptr && snapshot->relayAddressKnown && relay_ != nullptr) {
            relayTo_ = sock::SocketAddress::fromIPv4(snapshot->relayAddress, snapshot->relayPort);
            if (relay_->socket()->family() == sock::Family::IPv6)
                relayTo_ = relayTo_.toIPv4Mapped();
            relayKnown_ = true;
        }
    }
    ~BatchIo() override { flush(); }
    BatchIo(const BatchIo&) = delete;
    BatchIo& operator=(const BatchIo&) = delete;

    bool canSend(bool relay) const override
    {
        return relay ? relay_ != nullptr && relayKnown_ : lan_ != nullptr;
    }

    std::uint8_t* frameRoom(std::size_t size) override
    {
        dropRoom_();
        roomAt_ = frames_.size();
        frames_.resize(roomAt_ + size);
        room_ = true;
        return frames_.data() + roomAt_;
    }

    FrameSend sendFrame(const SendTicket& ticket, const std::uint8_t* frame, std::size_t size, int& error,
                        RyString& errorText) override
    {
        const bool inRoom = room_ && frame == frames_.data() + roomAt_ && roomAt_ + size <= frames_.size();
        if (!inRoom)
            dropRoom_();
        if (!canSend(ticket.relay)) {
            dropRoom_();
            errorText = kThreadSendFailedText;
            error = sock::kNotConnected;
            return FrameSend::Finished;
        }
        Kept kept;
        kept.ticket = ticket;
        kept.frameAt = inRoom ? roomAt_ : frames_.size();
        kept.frameSize = size;
        // The packet is not copied: a hard error opens the kept frame
        // again for it, as for a sequenced frame.
        kept.ticket.packet = nullptr;
        kept.ticket.packetSize = 0;
        if (ticket.relay) {
            kept.to = relayTo_;
        } else {
            kept.to = sock::SocketAddress::fromIPv4(ticket.address, ticket.port);
            if (lan_->socket()->family() == sock::Family::IPv6)
                kept.to = kept.to.toIPv4Mapped();
        }
        if (inRoom) {
            frames_.resize(roomAt_ + size);
            room_ = false;
        } else {
            frames_.insert(frames_.end(), frame, frame + size);
        }
        kept_.push_back(kept);
        if (kept_.size() >= kMaxKept)
            flushSends_();
        return FrameSend::Queued;
    }

    int sendToRelay(const std::uint8_t* frame, std::size_t size, RyString& errorText) override
    {
        if (relay_ == nullptr || !relayKnown_) {
            errorText = kThreadSendFailedText;
            return sock::kNotConnected;
        }
        return sendOne_(*relay_->socket(), frame, size, relayTo_, errorText);
    }

    int sendToEndpoint(const std::uint8_t* frame, std::size_t size, std::uint32_t address, std::uint16_t port,
                       RyString& errorText) override
    {
        if (lan_ == nullptr) {
            errorText = kThreadSendFailedText;
            return sock::kNotConnected;
        }
        sock::SocketAddress to = sock::SocketAddress::fromIPv4(address, port);
        if (lan_->socket()->family() == sock::Family::IPv6)
            to = to.toIPv4Mapped();
        return sendOne_(*lan_->socket(), frame, size, to, errorText);
    }

    bool writeToAdapter(const std::uint8_t* packet, std::size_t size) override
    {
        if (!adapterLent_)
            return false;
        if (coalescer_ != nullptr) {
            coalescer_->add(packet, size);
            return true;
        }
        return write_(tun::TunVnetHeader{}, packet, size);
    }

    void handOverPacket(const std::uint8_t* packet, std::size_t size) override
    {
        (void)devices_.tun->injectPacket(packet, size);
    }

    void handOverDatagram(MeshFastPath::InboundSource from, const std::uint8_t* datagram, std::size_t size,
                          std::uint32_t address, std::uint16_t port) override
    {
        Devices::Socket& socket = from == MeshFastPath::InboundSource::Offline ? devices_.lan : devices_.relay;
        if (!socket.socket->injectDatagram(RyByteArray(reinterpret_cast<const char*>(datagram), size),
                                           MeshFastRouteAuthority::dotted(address), port)
            || !ownsSocket_(from))
            return;
        MeshFastPath::FrameView frame;
        if (MeshFastPath::parseFrame(datagram, size, frame) != MeshFastPath::FrameParse::Frame)
            return;
        // At least the number the queue gave this datagram.
        const std::uint64_t number = socket.socket->queuedCount();
        socket.fences[std::string(frame.sessionId)] = number;
        socket.fenceMax = std::max(socket.fenceMax, number);
    }

    bool handOversHandled(MeshFastPath::InboundSource from, std::string_view sessionId) override
    {
        Devices::Socket& socket = from == MeshFastPath::InboundSource::Offline ? devices_.lan : devices_.relay;
        if (socket.fenceMax == 0 || !ownsSocket_(from))
            return true;
        if (socket.socket->handledThrough(socket.fenceMax)) {
            socket.clearFences();
            return true;
        }
        const auto it = socket.fences.find(std::string(sessionId));
        if (it == socket.fences.end())
            return true;
        // Arms the agent's wake-up when not handled yet.
        if (socket.socket->handledThrough(it->second)) {
            socket.fences.erase(it);
            return true;
        }
        socket.fenceWait = it->second;
        return false;
    }

    void flushPending() override { flush(); }

    // What the batch kept goes out, and what it coalesced to the adapter.
    void flush()
    {
        flushSends_();
        if (coalescer_ == nullptr || coalescer_->pending() == 0)
            return;
        coalescer_->flush([this](const tun::TunVnetHeader& header, const std::uint8_t* packet, std::size_t size) {
            // A packet the adapter refuses is dropped silently.
            (void)write_(header, packet, size);
        });
    }

private:
    // This batch is the socket's own worker's (only it keeps its fences).
    bool ownsSocket_(MeshFastPath::InboundSource from) const noexcept
    {
        return worker_ == (from == MeshFastPath::InboundSource::Offline ? Worker::Lan : Worker::Relay);
    }

    struct Kept {
        SendTicket ticket;
        std::size_t frameAt = 0;
        std::size_t frameSize = 0;
        sock::SocketAddress to;
    };

    // Through the queue the packet's flow maps to, so the kernel keeps the
    // flow's answers on the queue that reads them.
    bool write_(const tun::TunVnetHeader& header, const std::uint8_t* packet, std::size_t size)
    {
        if (queues_ <= 1)
            return devices_.tun->writePacketWithHeader(header, packet, size);
        return devices_.tun->writePacketWithHeader(RyTunFlowHash::queueFor(packet, size, queues_), header, packet,
                                                   size);
    }

    static void waitWritable_(const sock::Socket& socket)
    {
        ry::plat::ReadinessWait writable;
        (void)writable.add(socket.nativeHandle(), ry::plat::kWaitWritable);
        (void)writable.wait(nullptr, kWritableWaitUs);
    }

    static int sendOne_(const sock::Socket& socket, const std::uint8_t* frame, std::size_t size,
                        const sock::SocketAddress& to, RyString& errorText)
    {
        const sock::OutgoingDatagram datagram{frame, size, &to};
        sock::BatchResult sent = sock::sendDatagrams(socket, &datagram, 1);
        if (sent.count == 1)
            return 0;
        if (sock::classifySendError(sent.error) == sock::SendErrorKind::Transient) {
            waitWritable_(socket);
            sent = sock::sendDatagrams(socket, &datagram, 1);
            if (sent.count == 1)
                return 0;
        }
        errorText = kThreadSendFailedText;
        return threadSendErrorNumber(sent.error);
    }

    // A room frameRoom lent that no frame took.
    void dropRoom_()
    {
        if (!room_)
            return;
        frames_.resize(roomAt_);
        room_ = false;
    }

    void report_(std::size_t index, int socketError)
    {
        Kept& kept = kept_[index];
        kept.ticket.frame = frames_.data() + kept.frameAt;
        kept.ticket.frameSize = kept.frameSize;
        const RyString errorText = socketError == 0 ? RyString() : RyString(kThreadSendFailedText);
        plane_.sendFinished(worker_, *this, kept.ticket, socketError == 0 ? 0 : threadSendErrorNumber(socketError),
                            errorText);
    }

    // One run [first, end) of frames to one address on one socket.
    void sendRun_(const sock::Socket& socket, Devices::Socket& slot, std::size_t first, std::size_t end)
    {
        const std::size_t count = end - first;
        if (count > 1 && slot.segmentation.load(std::memory_order_relaxed)) {
            const Kept& head = kept_[first];
            const std::size_t bytes = kept_[end - 1].frameAt + kept_[end - 1].frameSize - head.frameAt;
            sock::IoResult sent =
                sock::sendSegmented(socket, frames_.data() + head.frameAt, bytes, head.frameSize, head.to);
            if (sent.error != 0 && sock::classifySendError(sent.error) == sock::SendErrorKind::Transient) {
                waitWritable_(socket);
                sent = sock::sendSegmented(socket, frames_.data() + head.frameAt, bytes, head.frameSize, head.to);
            }
            if (sent.error == 0) {
                for (std::size_t i = first; i < end; ++i)
                    report_(i, 0);
                return;
            }
            if (sock::classifySendError(sent.error) == sock::SendErrorKind::Transient) {
                for (std::size_t i = first; i < end; ++i)
                    report_(i, sent.error);
                return;
            }
            // Refused as a segmented send: the frames go one by one, and so
            // does every later run on this socket.
            if (slot.segmentation.exchange(false, std::memory_order_relaxed)) {
                RY_LOG_DEBUG(kThreadsCategory) << "[MeshDataPlane] segmented sends refused (err=" << sent.error
                                               << "): one datagram per frame on this socket";
            }
        }
        std::vector<sock::OutgoingDatagram>& out = outgoing_;
        out.clear();
        for (std::size_t i = first; i < end; ++i)
            out.push_back(sock::OutgoingDatagram{frames_.data() + kept_[i].frameAt, kept_[i].frameSize, &kept_[i].to});
        std::size_t at = 0;
        bool retried = false;
        while (at < count) {
            const sock::BatchResult sent = sock::sendDatagrams(socket, out.data() + at, count - at);
            for (std::size_t i = 0; i < sent.count; ++i)
                report_(first + at + i, 0);
            at += sent.count;
            if (at == count)
                break;
            if (!retried && sock::classifySendError(sent.error) == sock::SendErrorKind::Transient) {
                retried = true;
                waitWritable_(socket);
                continue;
            }
            report_(first + at, sent.error);
            ++at;
            retried = false;
        }
    }

    void flushSends_()
    {
        dropRoom_();
        const std::size_t count = kept_.size();
        std::size_t first = 0;
        while (first < count) {
            const Kept& head = kept_[first];
            const bool relay = head.ticket.relay;
            const RyUdpSocketLease::Batch* lease = relay ? relay_ : lan_;
            std::size_t end = first + 1;
            std::size_t bytes = head.frameSize;
            // Equal sizes to one address; a shorter frame may end the run.
            while (end < count && end - first < sock::kMaxSegments && kept_[end].ticket.relay == relay &&
                   kept_[end].to == head.to && kept_[end].frameSize <= head.frameSize &&
                   bytes + kept_[end].frameSize <= sock::kMaxSegmentedBytes &&
                   kept_[end - 1].frameSize == head.frameSize) {
                bytes += kept_[end].frameSize;
                ++end;
            }
            sendRun_(*lease->socket(), relay ? devices_.relay : devices_.lan, first, end);
            first = end;
        }
        kept_.clear();
        frames_.clear();
    }

    MeshDataPlane& plane_;
    Worker worker_;
    Devices& devices_;
    const RyUdpSocketLease::Batch* relay_;
    const RyUdpSocketLease::Batch* lan_;
    bool adapterLent_;
    RyTunCoalescer* coalescer_;
    std::size_t queues_;
    sock::SocketAddress relayTo_;
    bool relayKnown_ = false;
    std::vector<Kept> kept_;
    std::vector<std::uint8_t> frames_;
    // frameRoom's room: frames_ from roomAt_ on, until a frame takes it.
    bool room_ = false;
    std::size_t roomAt_ = 0;
    std::vector<sock::OutgoingDatagram> outgoing_;
};

MeshDataPlaneThreads::MeshDataPlaneThreads(MeshDataPlane& plane)
    : plane_(plane), devices_(std::make_unique<Devices>())
{
    for (auto& wake : wakes_)
        wake = std::make_unique<ry::plat::WakeEvent>();
}

MeshDataPlaneThreads::~MeshDataPlaneThreads()
{
    stop();
}

void MeshDataPlaneThreads::attach(RyTun* tun, RyUdpSocket* relay, RyUdpSocket* lan)
{
    if (stopping_.load(std::memory_order_acquire))
        return;
    bool changed = false;
    {
        RyRwLock::WriteLocker hold(&devicesLock_);
        Devices& d = *devices_;
        const bool tunStands = d.tunLease && d.tunLease->valid() && !d.tunLease->revoked() &&
                               !d.tunFailed.load(std::memory_order_acquire);
        if (tun != d.tun || !tunStands) {
            // A lease its device revoked gives nothing back; a standing one
            // restarts the device's own reads.
            releaseAdapter_();
            d.tunFailed.store(false, std::memory_order_release);
            d.tun = tun;
            if (tun != nullptr && tun->isOpen()) {
                ry::plat::WakeEvent* wake = wakeOf_(Worker::Tun);
                if (queueReaders_ != nullptr && queueReaders_->workers() > 1) {
                    MeshCryptoWorkers* readers = queueReaders_;
                    std::vector<RyTunLease> leases =
                        tun->leaseQueues(readers->workers(), [wake, readers](std::size_t queue) {
                            if (queue == 0)
                                wake->set();
                            else
                                readers->wake(queue);
                        });
                    for (RyTunLease& lease : leases) {
                        if (!lease.valid())
                            continue;
                        if (lease.queue() == 0) {
                            d.tunLease = std::make_unique<RyTunLease>(std::move(lease));
                            continue;
                        }
                        auto queue = std::make_unique<Devices::Queue>();
                        queue->lease = std::make_unique<RyTunLease>(std::move(lease));
                        d.queues.push_back(std::move(queue));
                    }
                } else {
                    RyTunLease lease = tun->leaseQueue([wake] { wake->set(); });
                    if (lease.valid())
                        d.tunLease = std::make_unique<RyTunLease>(std::move(lease));
                }
            }
            changed = true;
        }
        for (Worker worker : {Worker::Relay, Worker::Lan}) {
            Devices::Socket& slot = d.socket(worker);
            RyUdpSocket* wanted = worker == Worker::Relay ? relay : lan;
            const bool stands = slot.lease && slot.lease->valid() && !slot.lease->revoked();
            if (wanted == slot.socket && stands)
                continue;
            if (slot.lease)
                slot.lease->release();
            slot.lease.reset();
            slot.groAsked = false;
            // What the old lease received goes with it, as what waited in
            // a closed socket's queue does.
            slot.kept = false;
            slot.clearFences();
            slot.socket = wanted;
            slot.segmentation.store(plane_.offloads(), std::memory_order_relaxed);
            if (wanted != nullptr && wanted->isOpen()) {
                ry::plat::WakeEvent* wake = wakes_[workerIndex(worker)].get();
                RyUdpSocketLease lease = wanted->leaseForDataPlane([wake] { wake->set(); });
                if (lease.valid())
                    slot.lease = std::make_unique<RyUdpSocketLease>(std::move(lease));
            }
            changed = true;
        }
    }
    if (!changed)
        return;
    // Each worker looks at its descriptors again.
    for (Worker worker : {Worker::Tun, Worker::Relay, Worker::Lan})
        wakeOf_(worker)->set();
    if (queueReaders_ != nullptr) {
        for (std::size_t queue = 1; queue < queueReaders_->workers(); ++queue)
            queueReaders_->wake(queue);
    }
}

void MeshDataPlaneThreads::releaseAdapter_()
{
    // Under the device lock, exclusive. A queue nobody reads would swallow
    // the flows the kernel steers to it: the attached ones close first.
    Devices& d = *devices_;
    while (!d.queues.empty()) {
        if (d.queues.back()->lease)
            d.queues.back()->lease->release();
        d.queues.pop_back();
    }
    if (d.tunLease)
        d.tunLease->release();
    d.tunLease.reset();
}

std::size_t MeshDataPlaneThreads::queuesLent() const
{
    RyRwLock::ReadLocker hold(&devicesLock_);
    const Devices& d = *devices_;
    return d.tunLease ? 1 + d.queues.size() : 0;
}

void MeshDataPlaneThreads::queueWait(std::size_t queue, ry::plat::WakeEvent& wake)
{
    ry::plat::ReadinessWait wait;
    int ready = 0;
    {
        // As the packet threads' waits: the lease is held while waiting, and
        // its revocation sets `wake` first.
        WaitHold hold;
        {
            RyRwLock::ReadLocker devicesHold(&devicesLock_);
            Devices::Queue* held = devices_->queue(queue);
            if (held != nullptr && held->lease && !held->failed.load(std::memory_order_acquire)) {
                hold.tun.emplace(*held->lease);
                (void)wait.add(hold.tun->descriptor(), ry::plat::kWaitReadable);
            }
        }
        ready = wait.wait(&wake, -1);
    }
    if (ready > 0 && !stopping_.load(std::memory_order_acquire))
        (void)queueBatch_(queue, clock_ ? clock_() : threadSteadySeconds());
}

bool MeshDataPlaneThreads::lent(Worker worker) const
{
    RyRwLock::ReadLocker hold(&devicesLock_);
    const Devices& d = *devices_;
    if (worker == Worker::Tun)
        return d.tunLease && !d.tunLease->revoked() && !d.tunFailed.load(std::memory_order_acquire);
    const Devices::Socket& slot = worker == Worker::Lan ? d.lan : d.relay;
    return slot.lease && !slot.lease->revoked();
}

void MeshDataPlaneThreads::start()
{
    if (started_ || stopping_.load(std::memory_order_acquire))
        return;
    started_ = true;
    // The workers read the attached queues, so they run with the readers.
    if (queueReaders_ != nullptr)
        queueReaders_->start();
    for (Worker worker : {Worker::Tun, Worker::Relay, Worker::Lan})
        threads_[workerIndex(worker)] = std::thread([this, worker] { threadMain_(worker); });
}

void MeshDataPlaneThreads::stop()
{
    if (stopping_.exchange(true, std::memory_order_acq_rel))
        return;
    for (Worker worker : {Worker::Tun, Worker::Relay, Worker::Lan})
        wakeOf_(worker)->set();
    for (std::thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    RyRwLock::WriteLocker hold(&devicesLock_);
    Devices& d = *devices_;
    releaseAdapter_();
    d.tun = nullptr;
    for (Devices::Socket* slot : {&d.relay, &d.lan}) {
        if (slot->lease)
            slot->lease->release();
        slot->lease.reset();
        slot->socket = nullptr;
    }
}

void MeshDataPlaneThreads::threadMain_(Worker worker)
{
    ry::plat::onFrameworkThreadStart();
    ry::plat::setCurrentThreadName(kThreadNames[workerIndex(worker)]);
    ry::plat::WakeEvent* wake = wakeOf_(worker);
    // The adapter's reader is crypto worker 0 too: it runs what the shared
    // queue holds before it waits, and a job queued meanwhile ends the wait,
    // so a flow the kernel steers to another queue still has W sealers.
    MeshCryptoWorkers* crypto =
        worker == Worker::Tun && queueReaders_ != nullptr && queueReaders_->workers() > 1 ? queueReaders_ : nullptr;
    ry::plat::ReadinessWait wait;
    while (!stopping_.load(std::memory_order_acquire)) {
        if (crypto != nullptr && crypto->helpOrListIdle(MeshCryptoSlot::Tun))
            continue;
        int ready = 0;
        bool runNow = false;
        {
            // A revocation sets the wake event before it waits for this
            // hold, so the wait ends at once and the hold with it.
            WaitHold hold;
            const int fd = holdForWait_(worker, hold, runNow);
            wait.clear();
            if (fd >= 0)
                (void)wait.add(fd, ry::plat::kWaitReadable);
            if (!runNow)
                ready = wait.wait(wake, -1);
        }
        if (stopping_.load(std::memory_order_acquire))
            break;
        // A wake alone may be the drain a held socket worker waits for.
        if (ready > 0 || runNow || (worker != Worker::Tun && wait.woken()))
            (void)runBatch(worker, clock_ ? clock_() : threadSteadySeconds());
    }
}

ry::plat::WakeEvent* MeshDataPlaneThreads::wakeOf_(Worker worker) const
{
    if (worker == Worker::Tun && queueReaders_ != nullptr && queueReaders_->workers() > 1)
        return &queueReaders_->readerWake();
    return wakes_[workerIndex(worker)].get();
}

int MeshDataPlaneThreads::holdForWait_(Worker worker, WaitHold& hold, bool& runNow)
{
    // The lease objects change only under the device lock; the holds keep
    // what they need of them once it is let go.
    RyRwLock::ReadLocker devicesHold(&devicesLock_);
    Devices& d = *devices_;
    if (worker == Worker::Tun) {
        if (!d.tunLease || d.tunFailed.load(std::memory_order_acquire))
            return -1;
        hold.tun.emplace(*d.tunLease);
        return hold.tun->descriptor();
    }
    const Devices::Socket& slot = d.socket(worker);
    if (!slot.lease)
        return -1;
    hold.socket.emplace(*slot.lease);
    if (!hold.socket->active())
        return -1;
    // While the queue is long the socket stays unread: its readiness would
    // end every wait at once, so only the drain's wake-up ends this one.
    if (!slot.socket->roomToInject())
        return -1;
    // A receive kept for the agent's drain of this worker's hand-overs: the
    // drain's wake-up ends the wait, and the socket stays unread until then.
    if (slot.kept && slot.fenceWait != 0 && !slot.socket->handledThrough(slot.fenceWait))
        return -1;
    runNow = slot.kept;
    return hold.socket->descriptor();
}

std::size_t MeshDataPlaneThreads::runBatch(Worker worker, std::int64_t nowSteady)
{
    return worker == Worker::Tun ? tunBatch_(nowSteady) : socketBatch_(worker);
}

void MeshDataPlaneThreads::runJob(const std::function<void(MeshDataPlaneIo&)>& body)
{
    RyRwLock::ReadLocker devicesHold(&devicesLock_);
    Devices& d = *devices_;
    std::optional<RyUdpSocketLease::Batch> relay;
    std::optional<RyUdpSocketLease::Batch> lan;
    std::optional<RyTunLease::Batch> adapter;
    if (d.relay.lease)
        relay.emplace(*d.relay.lease);
    if (d.lan.lease)
        lan.emplace(*d.lan.lease);
    if (d.tunLease)
        adapter.emplace(*d.tunLease);
    const std::shared_ptr<const MeshDataPlaneSnapshot> snapshot = plane_.newestSnapshot();
    BatchIo io(plane_, Worker::Tun, d, relay && relay->active() ? &*relay : nullptr,
               lan && lan->active() ? &*lan : nullptr, adapter && adapter->active(), nullptr, snapshot.get());
    body(io);
    io.flush();
}

std::size_t MeshDataPlaneThreads::tunBatch_(std::int64_t nowSteady)
{
    RyRwLock::ReadLocker devicesHold(&devicesLock_);
    Devices& d = *devices_;
    if (!d.tunLease || d.tunFailed.load(std::memory_order_acquire))
        return 0;
    return readQueue_(Worker::Tun, *d.tunLease, d.tunFailed, d.readBuffer, nowSteady);
}

std::size_t MeshDataPlaneThreads::queueBatch_(std::size_t queue, std::int64_t nowSteady)
{
    RyRwLock::ReadLocker devicesHold(&devicesLock_);
    Devices::Queue* held = devices_->queue(queue);
    if (held == nullptr || !held->lease || held->failed.load(std::memory_order_acquire))
        return 0;
    return readQueue_(MeshDataPlane::queueReader(queue), *held->lease, held->failed, held->readBuffer, nowSteady);
}

std::size_t MeshDataPlaneThreads::readQueue_(Worker worker, RyTunLease& lease, std::atomic<bool>& failed,
                                             std::vector<std::uint8_t>& buffer, std::int64_t nowSteady)
{
    Devices& d = *devices_;
    RyTunLease::Batch own(lease);
    if (!own.active())
        return 0;
    std::optional<RyUdpSocketLease::Batch> relay;
    std::optional<RyUdpSocketLease::Batch> lan;
    if (d.relay.lease)
        relay.emplace(*d.relay.lease);
    if (d.lan.lease)
        lan.emplace(*d.lan.lease);
    (void)plane_.beginBatch(worker);
    // The adapter is written only by a crypto job this thread helps with
    // (an opened frame's turn).
    BatchIo io(plane_, worker, d, relay && relay->active() ? &*relay : nullptr,
               lan && lan->active() ? &*lan : nullptr, true, nullptr, plane_.batchSnapshot(worker));
    const bool offload = lease.offloadActive();
    const ry::io::RyTunPacketSink send = [&](const std::uint8_t* packet, std::size_t size) {
        plane_.outboundPacket(worker, io, packet, size, nowSteady);
    };
    std::size_t taken = 0;
    while (taken < kTunReadsPerBatch) {
        tun::TunVnetHeader header{};
        const tun::IoResult read = own.read(header, buffer.data(), buffer.size());
        if (read.status == tun::IoStatus::WouldBlock)
            break;
        if (read.status == tun::IoStatus::Failed) {
            failed.store(true, std::memory_order_release);
            break;
        }
        ++taken;
        // As the device's own drain: a packet that fills the buffer may be
        // cut and is dropped uncounted, never framed.
        if (read.bytes >= buffer.size() || read.bytes == 0)
            continue;
        if (offload)
            (void)ry::io::forEachWholeTunPacket(buffer.data(), read.bytes, header, send);
        else
            send(buffer.data(), read.bytes);
    }
    plane_.finishBatch(worker, io);
    io.flush();
    return taken;
}

std::size_t MeshDataPlaneThreads::socketBatch_(Worker worker)
{
    RyRwLock::ReadLocker devicesHold(&devicesLock_);
    Devices& d = *devices_;
    Devices::Socket& slot = d.socket(worker);
    if (!slot.lease)
        return 0;
    RyUdpSocketLease::Batch own(*slot.lease);
    if (!own.active())
        return 0;
    if (!slot.groAsked) {
        slot.groAsked = true;
        // A kernel without it hands over single datagrams, which is as good.
        (void)sock::enableUdpGro(*own.socket());
    }
    std::optional<RyTunLease::Batch> adapter;
    if (d.tunLease)
        adapter.emplace(*d.tunLease);
    const bool adapterLent = adapter && adapter->active();
    if (slot.kept && slot.fenceWait != 0) {
        if (!slot.socket->handledThrough(slot.fenceWait))
            return 0;
        slot.fenceWait = 0;
    }
    if (!slot.kept) {
        // A queue already long takes nothing new: the kernel keeps it.
        if (!slot.socket->roomToInject())
            return 0;
        const sock::BatchResult received = sock::receiveDatagrams(*own.socket(), slot.batch);
        if (received.count == 0)
            return 0;
        slot.kept = true;
        slot.keptSlot = 0;
        slot.keptSegment = 0;
    }
    (void)plane_.beginBatch(worker);
    const bool coalesce = adapterLent && d.tunLease->offloadActive();
    // The other socket too: a sealed frame this thread sends for a crypto
    // job may be for either.
    Devices::Socket& other = worker == Worker::Relay ? d.lan : d.relay;
    std::optional<RyUdpSocketLease::Batch> otherHold;
    if (other.lease)
        otherHold.emplace(*other.lease);
    const RyUdpSocketLease::Batch* otherLease = otherHold && otherHold->active() ? &*otherHold : nullptr;
    BatchIo io(plane_, worker, d, worker == Worker::Relay ? &own : otherLease,
               worker == Worker::Lan ? &own : otherLease, adapterLent, coalesce ? &slot.coalescer : nullptr,
               plane_.batchSnapshot(worker));
    const MeshFastPath::InboundSource from =
        worker == Worker::Lan ? MeshFastPath::InboundSource::Offline : MeshFastPath::InboundSource::Relay;
    std::size_t taken = 0;
    bool held = false;
    for (; slot.keptSlot < slot.batch.size(); ++slot.keptSlot) {
        const sock::DatagramBatch::Slot& arrived = slot.batch.at(slot.keptSlot);
        if (arrived.truncated)
            continue;
        std::uint32_t address = 0;
        const bool ipv4 = arrived.source.ipv4(address);
        const std::uint16_t port = arrived.source.port();
        std::size_t segment = 0;
        slot.batch.forEachDatagram(slot.keptSlot, [&](const std::uint8_t* datagram, std::size_t size) {
            if (held || segment++ < slot.keptSegment)
                return;
            // Each datagram hands over at most one, so a queue below half
            // its bound never drops one of them. The rest waits for the
            // agent's drain, and goes on with the snapshot it publishes
            // meanwhile (a promotion, mostly).
            if (!slot.socket->roomToInject()) {
                held = true;
                slot.keptSegment = segment - 1;
                return;
            }
            ++taken;
            if (!ipv4) {
                // Only the agent's drain reads other senders.
                (void)slot.socket->injectDatagram(RyByteArray(reinterpret_cast<const char*>(datagram), size),
                                                  RyString(arrived.source.text()), port);
                return;
            }
            // Without the adapter the agent's thread writes what it accepts.
            if (!adapterLent) {
                io.handOverDatagram(from, datagram, size, address, port);
                return;
            }
            if (!plane_.inboundDatagram(worker, io, from, datagram, size, address, port)) {
                // Waits for the agent's drain (see Devices::Socket::fences).
                --taken;
                held = true;
                slot.keptSegment = segment - 1;
            }
        });
        if (held)
            break;
        slot.keptSegment = 0;
    }
    slot.kept = held;
    plane_.finishBatch(worker, io);
    io.flush();
    return taken;
}
