// The process's notify watch: its event "Local\ry_ipc_notify_<pid>" (a FIFO
// that publishers set by name) watched by an application's RyIoDispatcher,
// so a set becomes one pollDispatchTable on lane 0 of that application. The
// wait service drains the FIFO before it reports, so several sets give one
// poll.
//
// ensureStarted acts only on a thread with an application and registers with
// that application; a watch whose application is gone counts as inactive
// and is started again. stop may run on any thread: it unwatches through the
// dispatcher that holds the watch (nothing when that application is gone)
// and closes the event only after the unwatch returned, so no delivery runs
// afterwards. One record per process, never destroyed.
//
// startNotifyWatchAndPoll: ensureStarted, then (on a thread with an
// application) one pollDispatchTable posted on lane 2 as a kept delivery
// (a full fiber pool keeps it until it has room).
#pragma once

#include "core/platform/ipc/NamedEvent.h"
#include "core/runtime/RyIoDispatcher.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class RyCoreApplication;

namespace ry::ipc::detail {

class NotifyWatch {
public:
    static NotifyWatch& instance();

    void ensureStarted();
    void stop();
    bool isActive() const noexcept { return active_.load(std::memory_order_acquire); }

private:
    friend class LoopPoller;
    NotifyWatch() = default;
    bool applicationGone_() const;

    std::mutex mutex_;
    std::atomic<bool> active_{false};
    std::uint64_t watchId_ = 0;
    std::unique_ptr<ry::plat::NamedEvent> event_;
    RyCoreApplication* application_ = nullptr;
    std::uint64_t applicationInstance_ = 0;
    RyIoDispatcher::WatchRef watch_;
};

void startNotifyWatchAndPoll();

// Whether `application` still exists as instance `instanceNumber`.
bool applicationExists(RyCoreApplication* application, std::uint64_t instanceNumber);

}  // namespace ry::ipc::detail
