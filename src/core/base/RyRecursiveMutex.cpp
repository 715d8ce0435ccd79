#include "core/base/RyRecursiveMutex.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/base/FrameworkLockDepth.h"

#include <limits>
#include <system_error>

using ry::runtime::detail::LockDepthCell;
using ry::runtime::detail::noteLockHeld;
using ry::runtime::detail::noteLockReleased;

RyRecursiveMutex::~RyRecursiveMutex()
{
    // Destroyed while held (a caller error): give back the owner's levels.
    LockDepthCell* cell = ownerCell_.load(std::memory_order_relaxed);
    for (std::uint32_t d = depth_.load(std::memory_order_relaxed); d > 0 && cell != nullptr; --d)
        noteLockReleased(cell);
}

// Every operation is a no-preempt section: between the word's change and the
// count's the thread holds a lock that no depth shows yet.
void RyRecursiveMutex::lock()
{
    ry::runtime::NoPreemptScope section;
    const std::uint32_t self = ry::plat::currentThreadId();
    LockDepthCell* cell = ry::runtime::detail::currentLockDepthCell();
    // The owner is cleared before the word is released, so only a thread
    // that holds the lock now can find its own id here.
    if (owner_.load(std::memory_order_relaxed) == self) {
        const std::uint32_t depth = depth_.load(std::memory_order_relaxed);
        if (depth == std::numeric_limits<std::uint32_t>::max()) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "RyRecursiveMutex depth overflow");
        }
        // An RMW rather than a store: a stray unlock by another thread may
        // lower the depth at the same moment.
        depth_.fetch_add(1, std::memory_order_relaxed);
    } else {
        word_.acquire();
        ownerCell_.store(cell, std::memory_order_relaxed);
        owner_.store(self, std::memory_order_relaxed);
        depth_.store(1, std::memory_order_relaxed);
    }
    noteLockHeld(cell);
}

void RyRecursiveMutex::unlock()
{
    ry::runtime::NoPreemptScope section;
    // A stray unlock of a free lock would wrap the depth and leave the lock
    // held by nobody, for good.
    std::uint32_t depth = depth_.load(std::memory_order_relaxed);
    do {
        if (depth == 0)
            return;
    } while (!depth_.compare_exchange_weak(depth, depth - 1, std::memory_order_relaxed));
    LockDepthCell* cell = ownerCell_.load(std::memory_order_relaxed);
    if (depth == 1) {
        ownerCell_.store(nullptr, std::memory_order_relaxed);
        owner_.store(0, std::memory_order_relaxed);
        word_.release();
    }
    noteLockReleased(cell);
}

std::uint32_t RyRecursiveMutex::depth() const
{
    return depth_.load(std::memory_order_acquire);
}

std::uint32_t RyRecursiveMutex::owner() const
{
    return owner_.load(std::memory_order_acquire);
}

void RyRecursiveMutex::TEST_setDepth(std::uint32_t depth)
{
    depth_.store(depth, std::memory_order_relaxed);
}
