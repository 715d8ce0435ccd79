// The module's loop poller: poll tasks (each checks one subscription for new
// data) run on the thread that received the process's notify event.
//
// add registers the module's poll entry in the dispatch table, stores the
// task, then starts the notify watch and posts one poll (startNotifyWatchAnd-
// Poll), so a task added on a loop thread runs once soon even without a
// notification. remove erases a task; with the last task gone it clears the
// module's dispatch entry and stops the watch (lock order: poller mutex, then
// the watch's), and the removed task is marked dead after the poller mutex is
// released. pollAll snapshots the tasks in id order and calls the live ones
// outside the mutex, so tasks may add or remove tasks. One poller per module,
// never destroyed; every operation is safe on any thread.
#pragma once

#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ry::ipc::detail {

class NotifyWatch;

class LoopPoller {
public:
    struct Task {
        std::atomic<bool> alive{true};
        std::function<void()> callable;
    };

    static LoopPoller& instance();

    std::uint64_t add(std::function<void()> callable);
    void remove(std::uint64_t id);
    void pollAll();
    std::size_t taskCount() const;

    // With the watch's mutex held: on a thread with an application, opens the
    // notify event and watches it with that application's dispatcher.
    static void startNotifyWatch(NotifyWatch& watch);

private:
    LoopPoller() = default;

    mutable std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Task>> tasks_;
};

// The calling thread's subscriber tag, empty at first; modifiable in place.
RyString& currentSubscriberTag();

}  // namespace ry::ipc::detail
