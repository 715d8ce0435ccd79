#include "core/base/RwLockWord.h"

namespace ry::runtime::detail {

// A reader that must wait marks the word before parking, so the release that
// frees it knows to wake; the wait returns only once the word differs from
// the value it was called with.
int RwLockWord::lockSharedContended_() noexcept
{
    for (;;) {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & (kWriter | kWaitingWriters)) == 0) {
            if ((s & kReaders) == kMaxReaders)
                return EAGAIN;
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return 0;
            continue;
        }
        if ((s & kSleepers) == 0) {
            if (!state_.compare_exchange_weak(s, s | kSleepers, std::memory_order_relaxed))
                continue;
            s |= kSleepers;
        }
        state_.wait(s, std::memory_order_relaxed);
    }
}

// A waiting writer counts itself in the word, which holds new readers back
// and makes the last release wake it. Past 1,023 counted writers the rest wait
// as plain sleepers: still woken, no longer holding readers back.
void RwLockWord::lockExclusiveContended_() noexcept
{
    bool counted = false;
    for (;;) {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & (kReaders | kWriter)) == 0) {
            const std::uint32_t next = (s | kWriter) - (counted ? kOneWaitingWriter : 0);
            if (state_.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            continue;
        }
        if (!counted && (s & kWaitingWriters) != kWaitingWriters) {
            if (state_.compare_exchange_weak(s, s + kOneWaitingWriter, std::memory_order_relaxed))
                counted = true;
            continue;
        }
        if (!counted && (s & kSleepers) == 0) {
            if (!state_.compare_exchange_weak(s, s | kSleepers, std::memory_order_relaxed))
                continue;
            s |= kSleepers;
        }
        state_.wait(s, std::memory_order_relaxed);
    }
}

void RwLockWord::wakeAll_() noexcept
{
    state_.notify_all();
}

}  // namespace ry::runtime::detail
