// MeshCryptoWorkers: the data plane's crypto workers and their shared job
// queue. A job is one slot of a sequencer to seal (MeshSendSequencer) or to
// open (MeshReceiveSequencer); whoever runs it then drains that sequencer,
// through the Handler the plane gives, so frames leave and packets reach
// the adapter in order whichever worker finished them.
//
// Workers: W = max(1, min(cores - 2, 4)), cores from the affinity mask;
// "RY_MESH_WORKERS" (1 to 16) overrides it for tests and the benchmark. It
// is not a configuration key. Worker 0 is the thread that reads the adapter
// (it helps between its reads, and while its queue is idle a queued job
// wakes it: helpOrListIdle); start() runs the other W - 1 as
// plain threads "RyMeshWork1" ... (onFrameworkThreadStart first, no loop,
// no fibers, outside the watchdog), each blocking in a ReadinessWait on its
// wake event while the queue is empty. With W = 1 no thread is started and
// every job runs on the thread that made it.
//
// Inline when idle: submit() runs the job on the caller itself when the
// queue is empty and the job's session had no other job in flight, so a
// lone packet crosses no extra thread.
//
// Bounds: at most `outboundLimit` seal jobs ("perf/max_packet_queue", the
// bound of the adapter reader's own ring) and kInboundJobLimit open jobs
// wait; a job past its bound drops the oldest of its kind, which goes to
// Handler::dropped (its slot then ends dropped, so its sequencer moves past
// it) and is counted. A full sequencer ring or an empty buffer pool is the
// caller's to meet with helpOnce(), so nothing is dropped for those.
//
// Threads: submit and helpOnce from any thread; start, stop and the
// destructor from the plane's owner (stop joins the workers; jobs still
// queued then go to Handler::dropped). The Handler runs on the thread that
// takes the job, outside the queue's lock.
#pragma once

#include "client/agent/mesh/MeshReceiveSequencer.h"
#include "client/agent/mesh/MeshSendSequencer.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "core/base/RyMutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace ry::plat {
class WakeEvent;
}

class MeshCryptoWorkers {
public:
    static constexpr std::size_t kMaxWorkers = kMeshCryptoWorkerSlots;
    static constexpr std::size_t kDefaultWorkerLimit = 4;
    static constexpr std::size_t kInboundJobLimit = 4096;

    struct Job {
        enum class Kind : std::uint8_t { Seal, Open };
        Kind kind = Kind::Seal;
        // The sequencer whose slot `sequence` the job finishes (Seal: send,
        // Open: receive); kept alive while the job waits.
        std::shared_ptr<MeshSendSequencer> send;
        std::shared_ptr<MeshReceiveSequencer> receive;
        std::uint64_t sequence = 0;
    };

    class Handler {
    public:
        virtual ~Handler() = default;
        // Seals or opens `job` with `slot`'s contexts, then drains its
        // sequencer. `slot` is the running thread's own; whatever the run
        // does meanwhile (helpOnce while a ring is full, an inline submit)
        // passes it on, since a slot's contexts serve one thread at a time.
        virtual void run(const Job& job, MeshCryptoSlot slot) = 0;
        // The queue dropped `job` unrun: its slot ends dropped (abandon),
        // then its sequencer is drained.
        virtual void dropped(const Job& job) = 0;
    };

    enum class Submitted : std::uint8_t { Inline, Queued };

    // max(1, min(cores - 2, kDefaultWorkerLimit)).
    static std::size_t defaultWorkerCount(int cores) noexcept;
    // `override` when it is a whole number from 1 to kMaxWorkers, else the
    // default for `cores`.
    static std::size_t workerCount(int cores, std::string_view override) noexcept;
    // From the affinity mask and "RY_MESH_WORKERS".
    static std::size_t workerCountFromEnvironment();

    // `workers` is cut to 1 .. kMaxWorkers; `outboundLimit` of at least 1.
    MeshCryptoWorkers(Handler& handler, std::size_t workers, std::size_t outboundLimit);
    ~MeshCryptoWorkers();
    MeshCryptoWorkers(const MeshCryptoWorkers&) = delete;
    MeshCryptoWorkers& operator=(const MeshCryptoWorkers&) = delete;

    std::size_t workers() const noexcept { return workers_; }
    // What worker `worker` (1 .. W - 1) does while no job waits, instead of
    // blocking on its wake event alone: the plane lets each worker read its
    // own adapter queue there. It must return once `wake` is set. Before
    // start().
    using IdleWait = std::function<void(std::size_t worker, ry::plat::WakeEvent& wake)>;
    void setIdleWait(IdleWait idle) { idleWait_ = std::move(idle); }
    // Ends worker `worker`'s idle wait (a revoked queue, new devices).
    void wake(std::size_t worker);
    // Worker 0 is the adapter's reader, a thread of the plane's own: it
    // waits on this event beside its queue, and before each wait calls
    // helpOrListIdle, so a job queued while its queue is idle ends the wait.
    ry::plat::WakeEvent& readerWake() noexcept { return *wakes_[0]; }
    // Runs the oldest queued job on the caller (true); with none, lists
    // worker 0 as idle until the next job queued sets readerWake() (false).
    bool helpOrListIdle(MeshCryptoSlot callerSlot);
    // Starts workers 1 .. W - 1; once.
    void start();
    // Joins them; what is still queued goes to Handler::dropped. Twice does
    // nothing.
    void stop();

    // Runs `job` now on the caller (with `callerSlot`) when the queue is
    // empty and `sessionIdle` (the job's session has no other job in
    // flight), else queues it, dropping the oldest of its kind past the
    // bound, and wakes an idle worker. After stop() every job runs inline.
    Submitted submit(Job job, bool sessionIdle, MeshCryptoSlot callerSlot);
    // Takes the oldest queued job and runs it on the caller; false when the
    // queue is empty.
    bool helpOnce(MeshCryptoSlot callerSlot);

    std::size_t queued() const;

    // Tests (a stepping harness, no thread started): while held, submit()
    // queues every job of W > 1 instead of running it inline, and
    // TEST_runQueuedAt runs the queued job at `position` (modulo what is
    // queued; the outbound jobs first, each kind oldest first) on the
    // caller, so a test chooses the order jobs complete in. False when
    // nothing is queued.
    void TEST_holdJobs(bool hold) noexcept { hold_.store(hold, std::memory_order_relaxed); }
    bool TEST_jobsHeld() const noexcept { return hold_.load(std::memory_order_relaxed); }
    bool TEST_runQueuedAt(std::size_t position, MeshCryptoSlot callerSlot);
    // Jobs dropped as the oldest past their bound, since construction.
    std::uint64_t outboundDropped() const noexcept { return outboundDropped_.load(std::memory_order_relaxed); }
    std::uint64_t inboundDropped() const noexcept { return inboundDropped_.load(std::memory_order_relaxed); }
    // Jobs each worker ran, by the slot it ran them with (index = worker;
    // 0 also counts the named slots' threads), for the benchmark's split.
    std::vector<std::uint64_t> jobsRun() const;

private:
    // A bounded FIFO of jobs in one block, stamped with their push order.
    struct JobRing {
        std::vector<Job> jobs;
        std::vector<std::uint64_t> stamps;
        std::size_t head = 0;
        std::size_t count = 0;
    };

    static bool pushRing_(JobRing& ring, Job&& job, std::uint64_t stamp, Job* dropped);
    static void popRing_(JobRing& ring, Job& out);
    // Under lock_: the oldest job of both rings; false when both are empty.
    bool takeLocked_(Job& out);
    void threadMain_(std::size_t worker);
    // Under lock_: `worker` waits for a job, listed once however often it
    // looks while it also reads its queue.
    void listIdleLocked_(std::size_t worker);
    void countRun_(MeshCryptoSlot slot) noexcept;

    // Fixed at construction.
    Handler& handler_;
    const std::size_t workers_;
    std::vector<std::unique_ptr<ry::plat::WakeEvent>> wakes_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> runs_;

    // Under lock_.
    mutable RyMutex lock_{0};
    JobRing outbound_;
    JobRing inbound_;
    std::uint64_t nextStamp_ = 0;
    std::vector<std::size_t> idle_;  // workers waiting for a job
    bool stopped_ = false;

    // The owner's thread only.
    IdleWait idleWait_;
    std::vector<std::thread> threads_;
    bool started_ = false;

    // Lock-free.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> hold_{false};
    std::atomic<std::uint64_t> outboundDropped_{0};
    std::atomic<std::uint64_t> inboundDropped_{0};
};
