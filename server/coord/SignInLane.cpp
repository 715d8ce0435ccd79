/*
 * Runs sign-in jobs on a fixed set of threads. submit queues a job or refuses it on the spot, and
 * each worker loops in work_, picking a job, running it and giving its source's slot back. The
 * queue, the per-source counts and the totals are shared under lock_, while jobs are called with
 * the lock released, so a slow job does not hold up submit or the other workers.
 */
#include "server/coord/SignInLane.h"

#include "core/platform/thread/ThreadScheduling.h"
#include "server/coord/SignInLimiter.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

SignInLane::Settings SignInLane::defaultSettings()
{
    Settings settings;
    settings.workers = std::max(2, ry::plat::availableProcessorCount());
    // Five processors give five workers and two slots for each source; two workers give one slot.
    settings.perSource = std::max(1, settings.workers / 2);
    return settings;
}

SignInLane::SignInLane(Settings settings) : settings_(settings)
{
    // At least one thread is started even for a setting of 0 or less, because queued jobs would
    // otherwise find no worker; settings() still reports the value as given.
    const int workers = std::max(1, settings_.workers);
    threads_.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i)
        threads_.emplace_back([this] { work_(); });
}

SignInLane::~SignInLane()
{
    std::deque<Waiting> left;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        // Taking the queue over under the lock leaves the workers nothing to pick, so none of
        // these jobs can also be run by a worker.
        left.swap(queue_);
        queuedBySource_.clear();
        counts_.queued = 0;
        counts_.refused += left.size();
    }
    wake_.notify_all();
    // Waiting callers hear at once; running jobs still use what they hold.
    for (Waiting& waiting : left)
        waiting.job(false);
    for (std::thread& thread : threads_)
        thread.join();
}

std::int64_t SignInLane::nowMs_()
{
    // A steady clock, so setting the system time neither expires waiting jobs nor prolongs their
    // wait.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string SignInLane::sourceKey(const std::string& address)
{
    static constexpr std::string_view kMapped = "::ffff:";
    if (address.find(':') == std::string::npos)
        return address;
    if (address.size() > kMapped.size() && address.compare(0, kMapped.size(), kMapped) == 0 &&
        address.find('.') != std::string::npos)
        return address.substr(kMapped.size());
    const std::string network = SignInLimiter::sourceNetwork(address);
    return network.empty() ? address : network;
}

void SignInLane::submit(const std::string& source, Job job)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The lookup creates a zero count for a new source; the refusing branch removes it again,
        // so refused sources do not pile up in the map.
        std::size_t& ofSource = queuedBySource_[source];
        if (!stopping_ && queue_.size() < settings_.maxQueued && ofSource < settings_.maxQueuedPerSource) {
            ++ofSource;
            queue_.push_back(Waiting{source, std::move(job), nowMs_() + settings_.queueDeadlineMs});
            counts_.queued = queue_.size();
            // A moved-from std::function has no specified content, so it is cleared for the test
            // below to tell a queued job from a refused one.
            job = nullptr;
        } else {
            if (ofSource == 0)
                queuedBySource_.erase(source);
            ++counts_.refused;
        }
    }
    if (job) {
        job(false);
        return;
    }
    wake_.notify_one();
}

SignInLane::Counts SignInLane::counts()
{
    std::lock_guard<std::mutex> hold(lock_);
    return counts_;
}

void SignInLane::work_()
{
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (stopping_)
            return;
        const std::int64_t now = nowMs_();
        std::int64_t earliest = kNever;
        auto chosen = queue_.end();
        bool expired = false;
        // An expired job ends the scan and wins over a job that could run. Otherwise the first job
        // whose source has a free slot is kept, while the scan goes on looking for expired ones.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->deadlineMs <= now) {
                chosen = it;
                expired = true;
                break;
            }
            earliest = std::min(earliest, it->deadlineMs);
            if (chosen == queue_.end()) {
                const auto running = runningBySource_.find(it->source);
                if (running == runningBySource_.end() || running->second < settings_.perSource)
                    chosen = it;
            }
        }
        if (chosen == queue_.end()) {
            // A job past its deadline is answered even while its source is
            // at its share, so wake for the earliest one.
            if (earliest == kNever)
                wake_.wait(hold);
            else
                wake_.wait_for(hold, std::chrono::milliseconds(earliest - now));
            continue;
        }
        Waiting waiting = std::move(*chosen);
        queue_.erase(chosen);
        counts_.queued = queue_.size();
        if (--queuedBySource_[waiting.source] == 0)
            queuedBySource_.erase(waiting.source);
        if (expired) {
            ++counts_.refused;
            hold.unlock();
            waiting.job(false);
            hold.lock();
            continue;
        }
        int& running = runningBySource_[waiting.source];
        ++running;
        counts_.peakPerSource = std::max(counts_.peakPerSource, running);
        ++counts_.running;
        hold.unlock();
        waiting.job(true);
        // Dropped before the lock is taken again, so whatever the job captured is destroyed
        // without holding up the lane.
        waiting.job = nullptr;
        hold.lock();
        --counts_.running;
        if (--runningBySource_[waiting.source] == 0)
            runningBySource_.erase(waiting.source);
        // A slot of that source is free: a job another worker passed over
        // may run now.
        wake_.notify_all();
    }
}
