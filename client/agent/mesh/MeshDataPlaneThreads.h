// MeshDataPlaneThreads: the data plane's packet threads and the devices they
// borrow. "RyMeshTun" reads the adapter (RyTunLease), "RyMeshRelay" the
// relay socket and "RyMeshLan" the offline socket (RyUdpSocketLease each);
// each runs MeshDataPlane's bodies over what it read, in batches, and sends
// sealed frames through the socket leases and opened packets to the adapter.
//
// Devices: attach() (agent's thread) lends what is open now and gives back
// what changed; a device that closes revokes its own lease, so a thread
// never touches a closed descriptor. Every batch holds the plane's device
// lock shared and the leases it uses (their batches), so attach() and a
// device's close() wait for at most one batch. A thread's readiness wait
// holds its lease too (never the device lock): the revocation wakes it, and
// the close waits until the wait has let go of the descriptor's file. A worker whose lease is
// missing or revoked does nothing; while the adapter is not lent, the
// socket workers hand every datagram to the agent's thread, which writes
// what it accepts itself.
//
// Batches: the adapter worker reads up to kTunReadsPerBatch packets (in the
// offload mode each read is segmented and completed into whole packets);
// the socket workers take one recvmmsg of up to kSocketSlots buffers with
// UDP GRO, each run split again into its datagrams, and write what they
// open through RyTunCoalescer when the adapter is in the offload mode. A
// frame that meets a full socket buffer waits up to 1 ms for room and is
// tried once more before it counts as a transient drop. A socket worker
// hands over only while the socket's queue has room (fewer than half its
// bound wait, RyUdpSocket::roomToInject): otherwise it keeps the rest of its
// receive, leaves the kernel's buffer unread and waits for the wake-up of
// the agent's drain, so a rekey's burst of frames on ids the snapshot does
// not hold yet never pushes a datagram out of the queue.
//
// runBatch() is one batch without waiting: each thread's turn after its
// wait, and the stepping harness's step (no thread started). start() and
// stop() (also the destructor) on the agent's thread; stop() joins the
// threads and gives the leases back, so it must come before the adapter and
// the sockets are destroyed.
#pragma once

#include "client/agent/mesh/MeshDataPlane.h"
#include "core/base/RyRwLock.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class RyTun;
class RyTunLease;
class RyUdpSocket;
class RyUdpSocketLease;

namespace ry::plat {
class WakeEvent;
}

class MeshDataPlaneThreads {
public:
    using Worker = MeshDataPlane::Worker;

    // Small enough that a new snapshot (a promoted session) reaches the
    // adapter worker within a few super-packets: every frame it still seals
    // on the old keys lands in the peer's agent-thread queue (512 datagrams)
    // as a retired session's tail.
    static constexpr std::size_t kTunReadsPerBatch = 8;
    static constexpr std::size_t kSocketSlots = 32;

    explicit MeshDataPlaneThreads(MeshDataPlane& plane);
    ~MeshDataPlaneThreads();
    MeshDataPlaneThreads(const MeshDataPlaneThreads&) = delete;
    MeshDataPlaneThreads& operator=(const MeshDataPlaneThreads&) = delete;

    // ---- Agent's thread
    // The devices as they are now (null: not there). An unchanged device
    // with a standing lease keeps it; a changed, closed or revoked one is
    // given back and the new one lent.
    void attach(RyTun* tun, RyUdpSocket* relay, RyUdpSocket* lan);
    // With W > 1 the adapter is lent as W queues: the first read by
    // "RyMeshTun" (crypto worker 0, which runs queued jobs between its
    // reads and wakes for them), queue q by crypto worker q in its idle
    // wait (queueWait).
    // Before the first attach.
    void setQueueReaders(MeshCryptoWorkers* workers) noexcept { queueReaders_ = workers; }
    // The steady second the threads pass to the bodies (the agent's clock
    // by default); before start.
    void setClock(std::function<std::int64_t()> steadySeconds) { clock_ = std::move(steadySeconds); }
    // Starts the three threads; once.
    void start();
    // Joins the threads and gives every lease back; the plane's bodies are
    // no longer called afterwards. Twice does nothing.
    void stop();
    bool running() const noexcept { return started_ && !stopping_.load(std::memory_order_acquire); }
    // Whether the worker holds a lease that stands.
    bool lent(Worker worker) const;

    // ---- A worker's thread (or the stepping harness)
    // One batch without waiting; answers the packets or datagrams taken.
    std::size_t runBatch(Worker worker, std::int64_t nowSteady);
    // A crypto job taken outside any batch (by a crypto worker): `body`
    // runs with the devices as a batch holds them (the device lock shared,
    // the leases' batches), its sends and adapter writes done on return.
    void runJob(const std::function<void(MeshDataPlaneIo&)>& body);
    // Crypto worker `queue`'s wait while no job waits: its adapter queue or
    // `wake`, then one batch of what the queue holds.
    void queueWait(std::size_t queue, ry::plat::WakeEvent& wake);
    // Adapter queues lent now (the first included; 0 when none).
    std::size_t queuesLent() const;

private:
    struct Devices;
    struct WaitHold;
    class BatchIo;

    void threadMain_(Worker worker);
    // The event that ends `worker`'s wait; with W > 1 the adapter's reader
    // waits on crypto worker 0's, which a queued job sets too.
    ry::plat::WakeEvent* wakeOf_(Worker worker) const;
    // Takes the worker's lease into `hold` for one readiness wait and
    // answers its descriptor; -1 when the worker has none, or while its
    // socket's queue has no room for hand-overs (the drain wakes it).
    // `runNow`: a receive is kept half done and there is room again.
    int holdForWait_(Worker worker, WaitHold& hold, bool& runNow);
    std::size_t tunBatch_(std::int64_t nowSteady);
    std::size_t queueBatch_(std::size_t queue, std::int64_t nowSteady);
    // One batch of reads from `lease` for `worker`, under the device lock.
    std::size_t readQueue_(Worker worker, RyTunLease& lease, std::atomic<bool>& failed,
                           std::vector<std::uint8_t>& buffer, std::int64_t nowSteady);
    // The adapter's leases back, the attached queues before the first.
    void releaseAdapter_();
    std::size_t socketBatch_(Worker worker);

    MeshDataPlane& plane_;
    MeshCryptoWorkers* queueReaders_ = nullptr;
    // Shared by each batch, exclusive while attach() changes the devices.
    mutable RyRwLock devicesLock_;
    std::unique_ptr<Devices> devices_;
    std::array<std::unique_ptr<ry::plat::WakeEvent>, 3> wakes_;
    std::array<std::thread, 3> threads_;
    std::function<std::int64_t()> clock_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
};
