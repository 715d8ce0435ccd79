// A named, recursive mutex shared by every process of the scope; a holder that
// dies leaves it abandoned, and the next locker takes it over.
//
// It is a process-shared, robust, recursive pthread mutex in a page of its own,
// initialised by its creating opener. While a thread holds it (each nested
// acquisition counts), the IpcCriticalSectionHooks keep the thread's runtime-
// critical depth raised. Code must never park a fiber (cooperative sleep,
// nested loop, remote call) while it holds a named mutex.
//
// One owner per handle; lock and unlock may be called from any thread, and
// unlock releases only what the calling thread holds.
#pragma once

#include "core/platform/ipc/NamedObjectFile.h"

#include <atomic>

namespace ry::plat {

enum class MutexLockOutcome {
    Acquired,
    Abandoned,  // the previous holder died; the lock is now held (counts as acquired)
    Busy,       // held elsewhere (try or timed lock only)
    Failed,     // the lock call failed; lastErrorNumber() says why
};

inline bool lockHeld(MutexLockOutcome outcome) noexcept
{
    return outcome == MutexLockOutcome::Acquired || outcome == MutexLockOutcome::Abandoned;
}

class NamedMutex {
public:
    NamedMutex() noexcept = default;
    NamedMutex(NamedMutex&& other) noexcept : file_(std::move(other.file_)) {}
    NamedMutex& operator=(NamedMutex&& other) noexcept
    {
        file_ = std::move(other.file_);
        return *this;
    }

    // Create-or-open; a new mutex is created not owned.
    [[nodiscard]] IpcOpenResult open(std::string_view name);

    // Waits without limit.
    MutexLockOutcome lock() noexcept;
    // Never waits.
    MutexLockOutcome tryLock() noexcept;
    // Waits up to `timeoutMs` on CLOCK_MONOTONIC; Busy when the time ran out.
    MutexLockOutcome lockWithin(std::uint32_t timeoutMs) noexcept;
    // Releases one level held by the calling thread; false when it holds none.
    bool unlock() noexcept;

    void close() noexcept { file_.close(); }
    bool isOpen() const noexcept { return file_.isOpen(); }

    // Windows number of the latest Failed outcome on this handle (0 if none).
    int lastErrorNumber() const noexcept { return lastError_.load(std::memory_order_relaxed); }

private:
    MutexLockOutcome finish_(int rc) noexcept;

    NamedObjectFile file_;
    std::atomic<int> lastError_{0};
};

}  // namespace ry::plat
