#include "client/agent/mesh/MeshDataPlaneThreads.h"

#include "client/agent/mesh/MeshDataPlaneBatchIo.h"
#include "client/agent/mesh/MeshDataPlaneDevices.h"
#include "client/agent/mesh/MeshFastRouteAuthority.h"
#include "core/io/RyTun.h"
#include "core/io/RyTunCoalescer.h"
#include "core/io/RyTunFlowHash.h"
#include "core/io/RyTunLease.h"
#include "core/io/RyTunOffload.h"
#include "core/io/RyUdpSocket.h"
#include "core/io/RyUdpSocketLease.h"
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

// The agent's steady second, taken on a thread of its own.
std::int64_t threadSteadySeconds()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::size_t workerIndex(MeshDataPlane::Worker worker)
{
    return static_cast<std::size_t>(worker);
}

}  // namespace

// What a worker's readiness wait holds: the lease of the descriptor it
// waits on. A poll keeps the file behind a descriptor alive until it
// returns, so a device closed under a bare wait would live on past its
// close(): a TUN with its addresses, to which the next open of its name
// attaches, or a socket with its port bound.
struct MeshDataPlaneThreads::WaitHold {
    std::optional<RyTunLease::Batch> tun;
    std::optional<RyUdpSocketLease::Batch> socket;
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
