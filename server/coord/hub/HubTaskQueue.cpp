/*
 * Feeds the pool from a deque: submit queues an item, runNext_ wraps the front one in a HubJob,
 * and the worker runs it and posts its continuation to the owner thread, where finished_ calls
 * that and starts the next. Two flags follow a job: running_, the owner thread's, lasts until
 * finished_; busy, under the mutex, ends once the worker has posted. The worker holds Shared
 * rather than the queue, so a result arriving after the queue is gone finds alive false and is
 * dropped.
 */
#include "server/coord/hub/HubTaskQueue.h"

#include "core/base/AtomicThread.h"
#include "core/runtime/RyRunnable.h"
#include "core/runtime/RyThreadPool.h"

#include <condition_variable>
#include <mutex>
#include <utility>

// What a job on a worker shares with the queue: whether the queue still
// wants the result, and whether a job is under way (the destructor waits
// for it, since the job uses what the queue's owner owns).
struct HubTaskQueue::Shared {
    std::mutex mutex;
    std::condition_variable idle;
    bool alive = true;
    bool busy = false;
    HubTaskQueue* queue = nullptr;
    ry::atomic::Thread* owner = nullptr;
};

namespace {

class HubJob : public RyRunnable {
public:
    HubJob(std::function<void()> body) : body_(std::move(body)) {}
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

}  // namespace

HubTaskQueue::HubTaskQueue(RyThreadPool& pool, std::size_t maxQueued)
    : pool_(pool), maxQueued_(maxQueued > 0 ? maxQueued : kDefaultMaxQueued), shared_(std::make_shared<Shared>())
{
    shared_->queue = this;
    shared_->owner = ry::atomic::Thread::currentThread();
}

HubTaskQueue::~HubTaskQueue()
{
    stop();
}

void HubTaskQueue::stop()
{
    stopped_ = true;
    queue_.clear();
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->alive = false;
    // The wait lets go of the mutex so the worker can clear busy; the job's result is dropped,
    // because alive is already false.
    shared_->idle.wait(lock, [this] { return !shared_->busy; });
}

bool HubTaskQueue::idle() const noexcept
{
    return !running_ && queue_.empty();
}

void HubTaskQueue::submit(Job job, Continuation refused)
{
    if (stopped_)
        return;
    // The running job has left queue_, so with a bound of 4096 one job runs while 4096 wait, and
    // the next is refused.
    if (queue_.size() >= maxQueued_) {
        ++refused_;
        if (refused)
            refused();
        return;
    }
    queue_.push_back(Item{std::move(job), std::move(refused)});
    if (!running_)
        runNext_();
}

void HubTaskQueue::runNext_()
{
    while (!stopped_ && !running_ && !queue_.empty()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        std::shared_ptr<Shared> shared = shared_;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            // Set before the pool has the task: a quick worker may clear it before tryStart
            // returns, and setting it afterwards would leave stop() waiting for ever.
            shared->busy = true;
        }
        auto* task = new HubJob([shared, job = std::move(item.job)]() {
            Continuation continuation = job();
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->alive && shared->owner != nullptr) {
                (void)shared->owner->postDeliveryOnLane(
                    [shared, continuation = std::move(continuation)]() mutable {
                        if (shared->alive && shared->queue != nullptr)
                            shared->queue->finished_(std::move(continuation));
                    },
                    2);
            }
            shared->busy = false;
            shared->idle.notify_all();
        });
        running_ = true;
        if (pool_.tryStart(task))
            continue;
        delete task;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->busy = false;
        }
        running_ = false;
        ++refused_;
        // The refusal may close connections, which submit more; those wait
        // for the next turn of this loop.
        if (item.refused)
            item.refused();
    }
}

void HubTaskQueue::finished_(Continuation continuation)
{
    // Cleared before the continuation, so a submit from inside it can start the next job at once;
    // runNext_ below then finds running_ set and does nothing.
    running_ = false;
    if (continuation)
        continuation();
    runNext_();
}
