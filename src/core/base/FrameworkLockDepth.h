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

namespace ry::runtime {

// Lock levels the calling thread holds now; 0 when it holds none. Never
// allocates and takes no lock, so a signal handler on the thread may call it.
int frameworkLockDepth() noexcept;

// Open no-preempt sections of the calling thread (signal-handler safe).
int noPreemptDepth() noexcept;
// Opens / closes one section on the calling thread; every enter is matched
// by one leave on the same thread.
void enterNoPreempt() noexcept;
void leaveNoPreempt() noexcept;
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

// For the lock classes only. A cell carries one thread's count; it stays
// valid while its thread lives or a lock still refers to it.
class LockDepthCell;

// The calling thread's cell, created on its first use (may throw
// std::bad_alloc). Fetch it before acquiring, so nothing can fail between
// acquiring and counting.
LockDepthCell* currentLockDepthCell();

// Count +1 on `cell`'s thread, with one reference kept for the lock that
// records the cell until the matching noteLockReleased.
void noteLockHeld(LockDepthCell* cell) noexcept;

// Count -1 on `cell`'s thread (whichever thread calls) and drops the
// reference taken by noteLockHeld. Null does nothing.
void noteLockReleased(LockDepthCell* cell) noexcept;

}  // namespace detail

}  // namespace ry::runtime
