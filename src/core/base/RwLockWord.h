// The state word under RyRwLock's mode 0: a writer-preferring reader/writer
// lock in one 32-bit word that waiters park on.
//
// A registered waiting writer blocks new shared holds, so a stream of readers
// (signal emissions, liveness checks) cannot starve a writer (connect, object
// creation). Free and uncontended, a shared hold is one compare-and-swap and
// its release one subtraction; an exclusive hold is one compare-and-swap and
// its release one and-mask; a release wakes sleepers only when some may be
// waiting. Not re-entrant: a thread that takes a second shared hold while a
// writer waits blocks for good; one that asks for an exclusive hold while it
// holds the lock exclusively gets EDEADLK, and while it holds it shared blocks.
// Not copyable or movable; must be free when destroyed.
//
// The lock operations answer 0, EAGAIN (the reader count would pass
// kMaxReaders) or EDEADLK (the caller holds the lock exclusively already).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace ry::runtime::detail {

class RwLockWord {
public:
    static constexpr std::uint32_t kMaxReaders = (1u << 20) - 1;

    RwLockWord() = default;
    RwLockWord(const RwLockWord&) = delete;
    RwLockWord& operator=(const RwLockWord&) = delete;

    int lockShared() noexcept
    {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & (kWriter | kWaitingWriters)) == 0 && (s & kReaders) < kMaxReaders &&
            state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return 0;
        return lockSharedContended_();
    }

    // `self` is the caller's thread id (never 0), kept to refuse a re-lock.
    int lockExclusive(std::uint32_t self) noexcept
    {
        std::uint32_t expected = 0;
        if (!state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            if (writerId_.load(std::memory_order_relaxed) == self)
                return EDEADLK;
            lockExclusiveContended_();
        }
        writerId_.store(self, std::memory_order_relaxed);
        return 0;
    }

    void unlockShared() noexcept
    {
        const std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
        // The last reader out hands over to whoever waits for a free word.
        if ((before & kReaders) == 1 && (before & (kWaitingWriters | kSleepers)) != 0)
            wakeAll_();
    }

    void unlockExclusive() noexcept
    {
        writerId_.store(0, std::memory_order_relaxed);
        const std::uint32_t before = state_.fetch_and(~(kWriter | kSleepers), std::memory_order_release);
        if ((before & (kWaitingWriters | kSleepers)) != 0)
            wakeAll_();
    }

private:
    // Bits 0-19 readers, 20 held exclusively, 21 some thread other than a
    // registered writer may sleep on the word, 22-31 registered waiting writers.
    static constexpr std::uint32_t kReaders = kMaxReaders;
    static constexpr std::uint32_t kWriter = 1u << 20;
    static constexpr std::uint32_t kSleepers = 1u << 21;
    static constexpr std::uint32_t kOneWaitingWriter = 1u << 22;
    static constexpr std::uint32_t kWaitingWriters = ~(kOneWaitingWriter - 1);

    int lockSharedContended_() noexcept;
    void lockExclusiveContended_() noexcept;
    void wakeAll_() noexcept;

    std::atomic<std::uint32_t> state_{0};
    // Thread id of the exclusive holder, 0 when none; written by the holder.
    std::atomic<std::uint32_t> writerId_{0};
};

}  // namespace ry::runtime::detail
