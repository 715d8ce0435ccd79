/*
 * Spreads seal and open jobs over worker threads from two bounded rings, one per kind, which share
 * one lock with the list of idle workers. submit either runs a job on the caller or pushes it with
 * a growing stamp and wakes one listed worker; takeLocked_ compares the stamps at the two heads,
 * so the oldest job leaves first whatever its kind. A worker that finds nothing lists itself under
 * the same lock before it waits, so no wake-up is lost. The handler is called after the lock is
 * released, because a run may call submit or helpOnce again.
 */
#include "client/agent/mesh/MeshCryptoWorkers.h"

#include "core/base/RyMutexLocker.h"
#include "core/platform/fs/StandardFolders.h"
#include "core/platform/thread/ReadinessWait.h"
#include "core/platform/thread/ThreadControl.h"
#include "core/platform/thread/ThreadScheduling.h"
#include "core/platform/thread/WakeEvent.h"

#include <algorithm>
#include <string>

std::size_t MeshCryptoWorkers::defaultWorkerCount(int cores) noexcept
{
    // Two cores stay for the adapter's and the sockets' own reading.
    const int spare = cores - 2;
    // 8 cores leave 6 and are cut to 4, 5 cores give 3, and a single core gives -1, which is
    // raised to 1.
    return static_cast<std::size_t>(std::clamp(spare, 1, static_cast<int>(kDefaultWorkerLimit)));
}

std::size_t MeshCryptoWorkers::workerCount(int cores, std::string_view override) noexcept
{
    // Two digits at most, so the sum below cannot overflow. A sign, a space or a third digit falls
    // back to the default, as does "0"; "08" reads as 8.
    if (!override.empty() && override.size() <= 2
        && std::all_of(override.begin(), override.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::size_t value = 0;
        for (char c : override)
            value = value * 10 + static_cast<std::size_t>(c - '0');
        if (value >= 1 && value <= kMaxWorkers)
            return value;
    }
    return defaultWorkerCount(cores);
}

std::size_t MeshCryptoWorkers::workerCountFromEnvironment()
{
    return workerCount(ry::plat::availableProcessorCount(), ry::plat::environmentValue("RY_MESH_WORKERS"));
}

MeshCryptoWorkers::MeshCryptoWorkers(Handler& handler, std::size_t workers, std::size_t outboundLimit)
    : handler_(handler), workers_(std::clamp<std::size_t>(workers, 1, kMaxWorkers)),
      runs_(std::make_unique<std::atomic<std::uint64_t>[]>(workers_))
{
    // Every slot of both rings up front: queueing allocates nothing.
    const std::size_t outbound = std::max<std::size_t>(1, outboundLimit);
    outbound_.jobs.resize(outbound);
    outbound_.stamps.resize(outbound);
    inbound_.jobs.resize(kInboundJobLimit);
    inbound_.stamps.resize(kInboundJobLimit);
    // listIdleLocked_ enters a worker once at most, so the list never grows past this and its
    // push_back under the lock allocates nothing.
    idle_.reserve(workers_);
    for (std::size_t i = 0; i < workers_; ++i) {
        wakes_.push_back(std::make_unique<ry::plat::WakeEvent>());
        runs_[i].store(0, std::memory_order_relaxed);
    }
}

MeshCryptoWorkers::~MeshCryptoWorkers()
{
    stop();
}

void MeshCryptoWorkers::start()
{
    // A pool that was stopped cannot be started again.
    if (started_ || stopping_.load(std::memory_order_acquire))
        return;
    started_ = true;
    for (std::size_t worker = 1; worker < workers_; ++worker)
        threads_.emplace_back([this, worker] { threadMain_(worker); });
}

void MeshCryptoWorkers::stop()
{
    // The first caller does the work; a later one returns at once, so the destructor may follow an
    // explicit stop.
    if (stopping_.exchange(true, std::memory_order_acq_rel))
        return;
    {
        RyMutexLocker hold(&lock_);
        // Set under the lock that submit and the workers read it with: from here on submit runs
        // its job inline, so the rings can only shrink and the loop at the end finishes.
        stopped_ = true;
        idle_.clear();
    }
    // The flag is set before the events, so a worker that wakes finds stopped_ true and returns
    // instead of waiting again.
    for (auto& wake : wakes_)
        wake->set();
    for (std::thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    threads_.clear();
    // Nobody runs what is left: each slot still has to end, so its session
    // does not wait on it.
    for (;;) {
        // A fresh job each round, and the lock is dropped before the handler is called with it.
        Job job;
        {
            RyMutexLocker hold(&lock_);
            if (!takeLocked_(job))
                break;
        }
        handler_.dropped(job);
    }
}

bool MeshCryptoWorkers::pushRing_(JobRing& ring, Job&& job, std::uint64_t stamp, Job* dropped)
{
    const std::size_t capacity = ring.jobs.size();
    bool full = ring.count == capacity;
    if (full) {
        // Drop-oldest: the head makes room and is handed back.
        *dropped = std::move(ring.jobs[ring.head]);
        // The freed head is also where the new job lands. With capacity 4, head 1 and count 4, the
        // job at 1 goes out, head becomes 2 and count 3, and the new one is stored at (2 + 3) % 4
        // = 1.
        ring.head = (ring.head + 1) % capacity;
        --ring.count;
    }
    const std::size_t at = (ring.head + ring.count) % capacity;
    ring.jobs[at] = std::move(job);
    ring.stamps[at] = stamp;
    ++ring.count;
    return full;
}

void MeshCryptoWorkers::popRing_(JobRing& ring, Job& out)
{
    out = std::move(ring.jobs[ring.head]);
    // Resets the kind and sequence too, so the free slot keeps nothing of the job that left.
    ring.jobs[ring.head] = Job{};
    ring.head = (ring.head + 1) % ring.jobs.size();
    --ring.count;
}

bool MeshCryptoWorkers::takeLocked_(Job& out)
{
    if (outbound_.count == 0 && inbound_.count == 0)
        return false;
    // Oldest first across both kinds.
    JobRing* from = &outbound_;
    // With outbound stamps 5 and 9 and inbound stamp 7, the order is 5, 7, 9. Looking at the heads
    // is enough, because stamps grow within each ring.
    if (outbound_.count == 0
        || (inbound_.count > 0 && inbound_.stamps[inbound_.head] < outbound_.stamps[outbound_.head]))
        from = &inbound_;
    popRing_(*from, out);
    return true;
}

MeshCryptoWorkers::Submitted MeshCryptoWorkers::submit(Job job, bool sessionIdle, MeshCryptoSlot callerSlot)
{
    Job dropped;
    bool didDrop = false;
    // workers_ is one past the last index and stands for "nobody to wake".
    std::size_t wake = workers_;
    bool runInline = false;
    {
        RyMutexLocker hold(&lock_);
        // One worker is the caller itself; an idle session on an empty
        // queue gains nothing from a hand-off.
        runInline = stopped_ || workers_ == 1
                    || (sessionIdle && outbound_.count == 0 && inbound_.count == 0
                        && !hold_.load(std::memory_order_relaxed));
        if (!runInline) {
            const bool outbound = job.kind == Job::Kind::Seal;
            // The stamp is taken under the lock, so stamp order is push order even with several
            // submitting threads.
            didDrop = pushRing_(outbound ? outbound_ : inbound_, std::move(job), nextStamp_++, &dropped);
            if (didDrop)
                (outbound ? outboundDropped_ : inboundDropped_).fetch_add(1, std::memory_order_relaxed);
            if (!idle_.empty()) {
                // Taken off the list with the wake-up, so the next job wakes another worker
                // instead of this one again.
                wake = idle_.back();
                idle_.pop_back();
            }
        }
    }
    // The job was moved only on the queued path, so it is still whole here.
    if (runInline) {
        handler_.run(job, callerSlot);
        countRun_(callerSlot);
        return Submitted::Inline;
    }
    if (didDrop)
        handler_.dropped(dropped);
    // Set after the lock is released, so the woken worker does not run straight into it.
    if (wake < workers_)
        wakes_[wake]->set();
    return Submitted::Queued;
}

bool MeshCryptoWorkers::helpOnce(MeshCryptoSlot callerSlot)
{
    Job job;
    {
        RyMutexLocker hold(&lock_);
        if (!takeLocked_(job))
            return false;
    }
    handler_.run(job, callerSlot);
    countRun_(callerSlot);
    return true;
}

bool MeshCryptoWorkers::helpOrListIdle(MeshCryptoSlot callerSlot)
{
    Job job;
    {
        RyMutexLocker hold(&lock_);
        if (!takeLocked_(job)) {
            // Listed with the look, so a job pushed after it sets the event.
            if (!stopped_ && workers_ > 1)
                listIdleLocked_(0);
            return false;
        }
    }
    handler_.run(job, callerSlot);
    countRun_(callerSlot);
    return true;
}

bool MeshCryptoWorkers::TEST_runQueuedAt(std::size_t position, MeshCryptoSlot callerSlot)
{
    Job job;
    {
        RyMutexLocker hold(&lock_);
        const std::size_t total = outbound_.count + inbound_.count;
        if (total == 0)
            return false;
        // With 2 outbound and 3 inbound jobs, position 3 is the second inbound job (3 - 2 = 1),
        // and position 6 wraps to 1, the second outbound job.
        std::size_t at = position % total;
        JobRing& ring = at < outbound_.count ? outbound_ : inbound_;
        if (&ring == &inbound_)
            at -= outbound_.count;
        // Taken out of the middle: the jobs behind it close up.
        const std::size_t capacity = ring.jobs.size();
        const std::size_t index = (ring.head + at) % capacity;
        job = std::move(ring.jobs[index]);
        for (std::size_t i = at; i + 1 < ring.count; ++i) {
            const std::size_t to = (ring.head + i) % capacity;
            const std::size_t from = (ring.head + i + 1) % capacity;
            ring.jobs[to] = std::move(ring.jobs[from]);
            // Stamps move with their jobs, otherwise takeLocked_ would compare the wrong ages
            // afterwards.
            ring.stamps[to] = ring.stamps[from];
        }
        ring.jobs[(ring.head + ring.count - 1) % capacity] = Job{};
        --ring.count;
    }
    handler_.run(job, callerSlot);
    countRun_(callerSlot);
    return true;
}

void MeshCryptoWorkers::wake(std::size_t worker)
{
    if (worker < workers_)
        wakes_[worker]->set();
}

std::size_t MeshCryptoWorkers::queued() const
{
    RyMutexLocker hold(&lock_);
    return outbound_.count + inbound_.count;
}

std::vector<std::uint64_t> MeshCryptoWorkers::jobsRun() const
{
    std::vector<std::uint64_t> runs(workers_);
    for (std::size_t i = 0; i < workers_; ++i)
        runs[i] = runs_[i].load(std::memory_order_relaxed);
    return runs;
}

void MeshCryptoWorkers::countRun_(MeshCryptoSlot slot) noexcept
{
    const auto index = static_cast<std::size_t>(slot);
    // Worker slots follow the named ones, so the difference is the worker's index; a named slot,
    // or an index outside the pool, is counted for worker 0.
    const std::size_t worker = index >= kMeshCryptoNamedSlots ? index - kMeshCryptoNamedSlots : 0;
    runs_[worker < workers_ ? worker : 0].fetch_add(1, std::memory_order_relaxed);
}

void MeshCryptoWorkers::listIdleLocked_(std::size_t worker)
{
    // A worker woken by its queue rather than by a job stays listed; a
    // second entry would take a later job's wake-up from a worker that
    // waits.
    if (std::find(idle_.begin(), idle_.end(), worker) == idle_.end())
        idle_.push_back(worker);
}

void MeshCryptoWorkers::threadMain_(std::size_t worker)
{
    ry::plat::onFrameworkThreadStart();
    ry::plat::setCurrentThreadName("RyMeshWork" + std::to_string(worker));
    ry::plat::WakeEvent* wake = wakes_[worker].get();
    ry::plat::ReadinessWait wait;
    const MeshCryptoSlot slot = meshWorkerCryptoSlot(worker);
    for (;;) {
        Job job;
        bool taken = false;
        {
            RyMutexLocker hold(&lock_);
            // Checked before a job is taken: at a stop the workers leave the rest of the queue to
            // stop(), which hands it to Handler::dropped.
            if (stopped_)
                return;
            taken = takeLocked_(job);
            // Listed before the lock goes, so a job pushed after this look
            // wakes this worker (the event stays set until the wait).
            if (!taken)
                listIdleLocked_(worker);
        }
        if (taken) {
            handler_.run(job, slot);
            countRun_(slot);
            continue;
        }
        // Read without the lock, which holds only because setIdleWait comes before start().
        if (idleWait_)
            idleWait_(worker, *wake);
        else
            (void)wait.wait(wake, -1);
    }
}
