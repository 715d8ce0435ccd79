/*
 * Keeps the subscriptions' poll tasks and runs them when the process's notify event is set. A set
 * event makes the dispatcher's watch post a delivery to the application's lane 0, which polls the
 * dispatch table and so reaches pollAll through the module's entry. The task map is guarded by the
 * poller's mutex, while each task's alive flag is atomic because pollAll reads it without that
 * mutex.
 */
#include "core/remote/LoopPoller.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/platform/thread/WaitHandle.h"
#include "core/remote/DispatchTable.h"
#include "core/remote/NotifyProcess.h"
#include "core/remote/NotifyWatch.h"
#include "core/runtime/RyCoreApplication.h"

#include <vector>

namespace ry::ipc::detail {

namespace {

// This module's poll entry in the process's dispatch table.
void modulePollEntry()
{
    LoopPoller::instance().pollAll();
}

}  // namespace

LoopPoller& LoopPoller::instance()
{
    static auto* poller = new LoopPoller();
    return *poller;
}

std::uint64_t LoopPoller::add(std::function<void()> callable)
{
    (void)registerDispatchEntry(&modulePollEntry);
    auto task = std::make_shared<Task>();
    task->callable = std::move(callable);
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        id = nextId_++;
        tasks_[id] = task;
    }
    startNotifyWatchAndPoll();
    return id;
}

void LoopPoller::remove(std::uint64_t id)
{
    // Declared outside the lock, so if this is the last reference the callable is destroyed with
    // the mutex free.
    std::shared_ptr<Task> task;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto found = tasks_.find(id);
        if (found == tasks_.end()) {
            return;
        }
        task = found->second;
        tasks_.erase(found);
        if (tasks_.empty()) {
            unregisterDispatchEntry(&modulePollEntry);
            NotifyWatch::instance().stop();
        }
    }
    // A pollAll already under way may still hold this task in its snapshot; the cleared flag makes
    // it skip the task, but a call that has passed the check still runs.
    task->alive.store(false, std::memory_order_release);
}

void LoopPoller::pollAll()
{
    // The shared pointers keep a task valid when another one removes it during the pass; a task
    // added meanwhile waits for the next pass.
    std::vector<std::shared_ptr<Task>> snapshot;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        snapshot.reserve(tasks_.size());
        for (const auto& entry : tasks_) {
            snapshot.push_back(entry.second);
        }
    }
    for (const std::shared_ptr<Task>& task : snapshot) {
        if (task->alive.load(std::memory_order_acquire) && task->callable) {
            task->callable();
        }
    }
}

std::size_t LoopPoller::taskCount() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return tasks_.size();
}

void LoopPoller::startNotifyWatch(NotifyWatch& watch)
{
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    // Held locally until the watch is registered: each early return closes the event again and
    // leaves the watch inactive, so a later ensureStarted retries.
    auto event = std::make_unique<ry::plat::NamedEvent>();
    if (!event->open(notifyEventName(ry::plat::currentProcessId()).view()).ok()) {
        return;
    }
    // A later application could be created at the same address; the instance number tells the two
    // apart when the poster runs.
    const std::uint64_t instance = app->instanceNumber();
    RyIoDispatcher::Poster poster = [app, instance](std::function<void()> delivery) {
        if (applicationExists(app, instance)) {
            (void)app->postDeliveryOnLane(std::move(delivery), 0, true);
        }
    };
    const std::uint64_t id = app->ioDispatcher().watchHandle(ry::plat::WaitHandle::consumableEvent(event->fd()),
                                                             std::move(poster), [] { pollDispatchTable(); });
    if (id == 0) {
        return;
    }
    watch.watchId_ = id;
    watch.watch_ = app->ioDispatcher().watchRef(id);
    watch.event_ = std::move(event);
    watch.application_ = app;
    watch.applicationInstance_ = instance;
    // Set last, once the other fields are filled in, since stop and ensureStarted take a true
    // value to mean there is a watch to check or undo.
    watch.active_.store(true, std::memory_order_release);
}

RyString& currentSubscriberTag()
{
    thread_local RyString tag;
    return tag;
}

}  // namespace ry::ipc::detail
