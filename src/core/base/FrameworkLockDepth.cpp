#include "core/base/FrameworkLockDepth.h"

#include <atomic>

namespace ry::runtime {

namespace detail {

// One thread's count. The thread holds one reference, every lock that
// recorded the thread holds one more, so a mode-0 RyMutex unlocked by another
// thread after its locker ended still lowers a live cell.
class LockDepthCell {
public:
    std::atomic<int> depth{0};
    std::atomic<int> references{1};
};

}  // namespace detail

namespace {

using detail::LockDepthCell;

void dropReference(LockDepthCell* cell) noexcept
{
    if (cell->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete cell;
}

// Constant-initialised, so reading it needs no guard and no allocation (the
// watchdog reads it from a signal handler on this thread).
thread_local LockDepthCell* tCell = nullptr;

struct CellRelease {
    ~CellRelease()
    {
        if (tCell != nullptr) {
            LockDepthCell* cell = tCell;
            tCell = nullptr;
            dropReference(cell);
        }
    }
};

LockDepthCell* cellOfThisThread()
{
    if (tCell == nullptr) {
        thread_local CellRelease release;
        (void)release;
        tCell = new LockDepthCell;
    }
    return tCell;
}

}  // namespace

int frameworkLockDepth() noexcept
{
    const LockDepthCell* cell = tCell;
    return cell == nullptr ? 0 : cell->depth.load(std::memory_order_relaxed);
}

namespace {

// Read by a signal handler of the same thread only: the signal fences keep
// the compiler from moving the marked work out of the section.
constinit thread_local int tNoPreempt = 0;

}  // namespace

int noPreemptDepth() noexcept
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return tNoPreempt;
}

void enterNoPreempt() noexcept
{
    ++tNoPreempt;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void leaveNoPreempt() noexcept
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --tNoPreempt;
}

bool isPreemptible() noexcept
{
    return noPreemptDepth() == 0 && frameworkLockDepth() == 0;
}

namespace detail {

LockDepthCell* currentLockDepthCell()
{
    return cellOfThisThread();
}

void noteLockHeld(LockDepthCell* cell) noexcept
{
    cell->references.fetch_add(1, std::memory_order_relaxed);
    cell->depth.fetch_add(1, std::memory_order_relaxed);
}

void noteLockReleased(LockDepthCell* cell) noexcept
{
    if (cell == nullptr)
        return;
    cell->depth.fetch_sub(1, std::memory_order_relaxed);
    dropReference(cell);
}

}  // namespace detail

}  // namespace ry::runtime
