#include "core/base/FrameworkLockDepth.h"

namespace ry::runtime {

namespace detail {

constinit thread_local LockDepthCell* tLockDepthCell = nullptr;
constinit thread_local int tNoPreemptDepth = 0;

}  // namespace detail

namespace {

using detail::LockDepthCell;
using detail::tLockDepthCell;

// At thread end the levels still out (a mode-0 RyMutex locked here and not
// yet unlocked elsewhere) decide who frees the cell: this thread now, or the
// foreign release that gives back the last of them.
struct CellRelease {
    ~CellRelease()
    {
        LockDepthCell* cell = tLockDepthCell;
        if (cell == nullptr)
            return;
        tLockDepthCell = nullptr;
        const std::int64_t taken = cell->ownLevels.load(std::memory_order_relaxed);
        const std::int64_t before =
            cell->foreignReleases.fetch_add(LockDepthCell::kEndedMark - taken, std::memory_order_acq_rel);
        if (before == taken)
            delete cell;
    }
};

}  // namespace

namespace detail {

LockDepthCell* createLockDepthCell()
{
    thread_local CellRelease release;
    (void)release;
    tLockDepthCell = new LockDepthCell;
    return tLockDepthCell;
}

void noteForeignRelease(LockDepthCell* cell) noexcept
{
    if (cell->foreignReleases.fetch_add(1, std::memory_order_acq_rel) + 1 == LockDepthCell::kEndedMark)
        delete cell;
}

}  // namespace detail

int frameworkLockDepth() noexcept
{
    const LockDepthCell* cell = tLockDepthCell;
    if (cell == nullptr)
        return 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return static_cast<int>(cell->ownLevels.load(std::memory_order_relaxed) -
                            cell->foreignReleases.load(std::memory_order_relaxed));
}

int noPreemptDepth() noexcept
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return detail::tNoPreemptDepth;
}

bool isPreemptible() noexcept
{
    return noPreemptDepth() == 0 && frameworkLockDepth() == 0;
}

}  // namespace ry::runtime
