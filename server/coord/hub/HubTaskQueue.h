// HubTaskQueue: runs the hub's store calls on a thread pool, one at a
// time and in the order they were handed in, and brings each result back
// to the thread that owns the queue.
//
// A job is a function run on a pool worker that answers the continuation
// to run back on the owner thread. One job at a time keeps the store's
// view in the order the hub saw events (a device marked offline by its old
// channel and online by its new one lands in that order). A job the pool
// refuses, or one beyond the queue's bound, is not run: its `refused`
// function is called on the owner thread instead (the hub closes the
// connection with 1013 then).
//
// Threads: submit, stop and every continuation on the owner thread; the
// job itself on a pool worker. The destructor waits for a running job.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

class RyThreadPool;

class HubTaskQueue {
public:
    using Continuation = std::function<void()>;
    using Job = std::function<Continuation()>;

    static constexpr std::size_t kDefaultMaxQueued = 4096;

    explicit HubTaskQueue(RyThreadPool& pool, std::size_t maxQueued = kDefaultMaxQueued);
    ~HubTaskQueue();
    HubTaskQueue(const HubTaskQueue&) = delete;
    HubTaskQueue& operator=(const HubTaskQueue&) = delete;

    // Queues `job`; `refused` (may be empty) runs instead when the job
    // cannot be run.
    void submit(Job job, Continuation refused = {});

    // Drops what is queued and every result still to come; waits for the
    // running job.
    void stop();

    // Nothing queued or running.
    bool idle() const noexcept;
    std::size_t refusedCount() const noexcept { return refused_; }

private:
    struct Shared;
    struct Item {
        Job job;
        Continuation refused;
    };

    void runNext_();
    void finished_(Continuation continuation);

    RyThreadPool& pool_;
    const std::size_t maxQueued_;
    std::shared_ptr<Shared> shared_;
    std::deque<Item> queue_;
    bool running_ = false;
    bool stopped_ = false;
    std::size_t refused_ = 0;
};
