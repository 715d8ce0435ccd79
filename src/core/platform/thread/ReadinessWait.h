// A plain thread's wait on a few descriptors and a wake event at once, with
// a microsecond time-out: the loop of a thread that has no event loop (a
// packet thread) and must wake both when its sockets have data and when its
// owner wants it to look at something else.
//
// Level readiness: a descriptor left unread is reported again by the next
// wait. The descriptors are not owned; the caller keeps each open while it
// is watched (remove or clear before closing). Up to kMaxDescriptors.
//
// Threads: one thread uses a wait at a time; the wake event is set from any
// thread. Not copyable.
#pragma once

#include "core/platform/thread/WaitHandle.h"

#include <cstddef>
#include <cstdint>

namespace ry::plat {

class WakeEvent;

class ReadinessWait {
public:
    static constexpr std::size_t kMaxDescriptors = 8;
    // Bits ready() reports beside kWaitReadable and kWaitWritable.
    static constexpr std::uint32_t kError = 8;
    static constexpr std::uint32_t kHangUp = 16;

    ReadinessWait() = default;
    ReadinessWait(const ReadinessWait&) = delete;
    ReadinessWait& operator=(const ReadinessWait&) = delete;

    // Watches `fd` for `interest` (kWaitReadable and/or kWaitWritable);
    // answers its index, or -1 when the wait is full or fd is negative.
    int add(int fd, std::uint32_t interest);
    // A new interest for the entry at `index` (0: only errors and hang-ups).
    void setInterest(int index, std::uint32_t interest);
    // Stops watching every descriptor.
    void clear() noexcept { count_ = 0; }
    std::size_t size() const noexcept { return count_; }

    // Waits until a watched descriptor is ready, `wake` (when given) is set,
    // or `timeoutUs` microseconds passed (0: only looks; negative: no
    // time-out); an interruption by a signal is retried with the time left.
    // A set wake event is consumed. Answers how many descriptors are ready
    // (0 on time-out or when only woken), or minus the framework's error
    // number; then ready() and woken() tell the details.
    int wait(WakeEvent* wake, std::int64_t timeoutUs);

    // The bits of the entry at `index` after the last wait.
    std::uint32_t ready(int index) const noexcept;
    // Whether the last wait consumed a set of the wake event.
    bool woken() const noexcept { return woken_; }

private:
    struct Entry {
        int fd = -1;
        std::uint32_t interest = 0;
        std::uint32_t ready = 0;
    };
    Entry entries_[kMaxDescriptors];
    std::size_t count_ = 0;
    bool woken_ = false;
};

}  // namespace ry::plat
