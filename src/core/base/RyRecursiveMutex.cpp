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
    // Destroyed while held (a caller error): give back the owner's references.
    while (depth_ > 0 && ownerCell_ != nullptr) {
        --depth_;
        noteLockReleased(ownerCell_);
    }
}

// Every operation that takes the inner mutex is a no-preempt section: it is
// held, uncounted, around the count's change.
void RyRecursiveMutex::lock()
{
    ry::runtime::NoPreemptScope section;
    const std::uint32_t self = ry::plat::currentThreadId();
    LockDepthCell* cell = ry::runtime::detail::currentLockDepthCell();
    std::unique_lock<std::mutex> guard(mutex_);
    // Compared whatever the depth: the owner is cleared on the last release,
    // so a match means the caller holds the lock now.
    if (owner_ == self) {
        if (depth_ == std::numeric_limits<std::uint32_t>::max()) {
            guard.unlock();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "RyRecursiveMutex depth overflow");
        }
        ++depth_;
    } else {
        released_.wait(guard, [this] { return depth_ == 0; });
        owner_ = self;
        depth_ = 1;
        ownerCell_ = cell;
    }
    noteLockHeld(cell);
}

void RyRecursiveMutex::unlock()
{
    ry::runtime::NoPreemptScope section;
    std::unique_lock<std::mutex> guard(mutex_);
    // A stray unlock of a free lock would wrap the depth and leave the lock
    // held by nobody, for good.
    if (depth_ == 0)
        return;
    LockDepthCell* cell = ownerCell_;
    --depth_;
    if (depth_ == 0) {
        owner_ = 0;
        ownerCell_ = nullptr;
        guard.unlock();
        noteLockReleased(cell);
        released_.notify_one();
        return;
    }
    guard.unlock();
    noteLockReleased(cell);
}

std::uint32_t RyRecursiveMutex::depth() const
{
    ry::runtime::NoPreemptScope section;
    std::lock_guard<std::mutex> guard(mutex_);
    return depth_;
}

std::uint32_t RyRecursiveMutex::owner() const
{
    ry::runtime::NoPreemptScope section;
    std::lock_guard<std::mutex> guard(mutex_);
    return owner_;
}

void RyRecursiveMutex::TEST_setDepth(std::uint32_t depth)
{
    std::lock_guard<std::mutex> guard(mutex_);
    depth_ = depth;
}
