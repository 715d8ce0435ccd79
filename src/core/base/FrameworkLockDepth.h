// How many framework lock levels the calling thread holds.
//
// Every acquisition of a RyMutex, RyRecursiveMutex or RyRwLock (in every mode,
// the raw RyRwLock operations included) raises the count of the thread that
// acquired, and the matching release lowers that same thread's count, even
// when another thread performs the release (a mode-0 RyMutex may be unlocked
// by any thread). Code that must not interrupt a thread inside a framework
// lock (the watchdog's safe point) reads frameworkLockDepth() on that thread.
//
// A std::mutex is invisible here; framework code that runs on pooled fibers
// takes framework locks only.
//
// No-preempt sections. Code that holds no framework lock but must not be
// abandoned half-way either (the fiber pool's bookkeeping around a switch, the
// inside of a lock operation, a std::mutex held across long work) marks itself
// with a NoPreemptScope. The mark is a plain per-thread counter: raising and
// lowering it never allocates, never fails and takes no lock, so any code,
// the lock classes included, may use it. A section may start on one fiber
// and end on another of the same thread (the count belongs to the thread).
#pragma once

#include <atomic>
#include <cstdint>

namespace ry::runtime {

// Lock levels the calling thread holds now; 0 when it holds none. Never
// allocates and takes no lock, so a signal handler on the thread may call it.
int frameworkLockDepth() noexcept;

// Open no-preempt sections of the calling thread (signal-handler safe).
int noPreemptDepth() noexcept;
// Opens / closes one section on the calling thread; every enter is matched
// by one leave on the same thread.
inline void enterNoPreempt() noexcept;
inline void leaveNoPreempt() noexcept;
// True when the calling thread holds no framework lock and is in no
// no-preempt section: the only state in which it may be pre-empted
// (signal-handler safe).
bool isPreemptible() noexcept;

class NoPreemptScope {
public:
    NoPreemptScope() noexcept { enterNoPreempt(); }
    ~NoPreemptScope() { leaveNoPreempt(); }
    NoPreemptScope(const NoPreemptScope&) = delete;
    NoPreemptScope& operator=(const NoPreemptScope&) = delete;
};

namespace detail {

// For the lock classes only. A cell carries one thread's count: the levels
// its thread took, less the ones another thread released for it. It stays
// valid while its thread lives or a lock still holds a level of it.
class LockDepthCell {
public:
    // Levels taken and released by the owning thread; only that thread writes
    // it (a plain load and store, readable by its own signal handler).
    std::atomic<std::int64_t> ownLevels{0};
    // Levels released by other threads. Once the owner ends it also carries
    // kEndedMark less the levels then outstanding, so the release that brings
    // it to kEndedMark is the last reference and frees the cell.
    std::atomic<std::int64_t> foreignReleases{0};

    static constexpr std::int64_t kEndedMark = std::int64_t{1} << 62;
};

// The calling thread's cell, or null before its first lock. Constant-
// initialised: reading it needs no guard (signal handlers read it).
extern constinit thread_local LockDepthCell* tLockDepthCell;

LockDepthCell* createLockDepthCell();

// The calling thread's cell, created on its first use (may throw
// std::bad_alloc). Fetch it before acquiring, so nothing can fail between
// acquiring and counting.
inline LockDepthCell* currentLockDepthCell()
{
    LockDepthCell* cell = tLockDepthCell;
    return cell != nullptr ? cell : createLockDepthCell();
}

// Count +1 on the calling thread, whose cell `cell` is (fetched by
// currentLockDepthCell on this thread).
inline void noteLockHeld(LockDepthCell* cell) noexcept
{
    cell->ownLevels.store(cell->ownLevels.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void noteForeignRelease(LockDepthCell* cell) noexcept;

// Count -1 on `cell`'s thread, whichever thread calls. Null does nothing.
inline void noteLockReleased(LockDepthCell* cell) noexcept
{
    if (cell == tLockDepthCell && cell != nullptr) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        cell->ownLevels.store(cell->ownLevels.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    } else if (cell != nullptr) {
        noteForeignRelease(cell);
    }
}

// Open no-preempt sections of this thread, read by its own signal handler:
// the signal fences keep the compiler from moving the marked work out of
// the section.
extern constinit thread_local int tNoPreemptDepth;

}  // namespace detail

inline void enterNoPreempt() noexcept
{
    ++detail::tNoPreemptDepth;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void leaveNoPreempt() noexcept
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --detail::tNoPreemptDepth;
}

}  // namespace ry::runtime
