#include "core/base/LockWord.h"

namespace ry::runtime::detail {

void LockWord::acquireContended_() noexcept
{
    // Marking the word before parking makes the holder's release wake a
    // waiter; a thread that takes the word this way keeps the mark, which at
    // worst costs one needless wake.
    while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree)
        state_.wait(kHeldWithWaiters, std::memory_order_relaxed);
}

void LockWord::wakeOne_() noexcept
{
    state_.notify_one();
}

}  // namespace ry::runtime::detail
