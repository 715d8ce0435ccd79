// MeshSlotRing: the bounded ordered ring under both sequencers. Slots are
// appended in order, finished in any order by any thread (done or dropped),
// and taken from the head, strictly in order, by one drainer at a time.
//
// Every slot ends as done or dropped, never removed out of order: a job the
// shared queue drops, a failed cipher call, a retired session all finish
// their slot as dropped, so the drainer moves past it and the session never
// stalls behind a slot that cannot complete.
//
// Draining: whoever finishes a slot tries to become the drainer (claim());
// the drainer takes finished slots from the head and stops at the first
// pending one. release() gives the role up and then looks at the head once
// more: a slot finished after the drainer's last look, whose finisher found
// the role taken, would otherwise wait for a wake that never comes. It
// answers true when it took the role back for such a slot.
//
// Threads: append (and full) under the owner's append lock, one thread at a
// time; finish, claim and the counts from any thread; headState, pop and
// release only by the thread whose claim() answered true.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class MeshSlotRing {
public:
    static constexpr std::size_t kDefaultSlots = 1024;

    enum class State : std::uint8_t { Free, Pending, Done, Dropped };

    // `slots` (at least 1) slots, all free.
    explicit MeshSlotRing(std::size_t slots = kDefaultSlots);
    ~MeshSlotRing();
    MeshSlotRing(const MeshSlotRing&) = delete;
    MeshSlotRing& operator=(const MeshSlotRing&) = delete;

    std::size_t capacity() const noexcept { return slots_; }
    // Slots appended and not yet popped.
    std::size_t inFlight() const noexcept;
    // Where `sequence`'s slot lives in the owner's arrays.
    std::size_t indexOf(std::uint64_t sequence) const noexcept { return static_cast<std::size_t>(sequence % slots_); }

    // ---- Under the owner's append lock
    bool full() const noexcept { return inFlight() >= slots_; }
    // The next slot, pending; its sequence number (from 0, +1 each). The
    // ring must not be full.
    std::uint64_t append() noexcept;

    // ---- Any thread
    // Ends `sequence`'s slot as Done or Dropped. False when it is not a
    // pending slot (finished already, popped, never appended), which then
    // stays as it is.
    bool finish(std::uint64_t sequence, State outcome) noexcept;
    // Becomes the drainer; false when another thread is.
    bool claim() noexcept;

    // ---- The drainer
    std::uint64_t head() const noexcept { return head_.load(std::memory_order_relaxed); }
    // The state of the slot `offset` places after the head (Free past the
    // tail).
    State stateAt(std::size_t offset) const noexcept;
    // How many slots from the head on are finished (done or dropped), at
    // most `limit`: the run the drainer may take in order.
    std::size_t finishedRun(std::size_t limit) const noexcept;
    // Frees the `count` head slots, which must all be finished.
    void pop(std::size_t count) noexcept;
    // Gives the drainer's role up; true when a finished head slot made it
    // take the role back (the caller drains again).
    bool release() noexcept;

private:
    struct Slot {
        std::atomic<std::uint64_t> sequence{0};
        std::atomic<State> state{State::Free};
    };

    // Fixed at construction.
    const std::size_t slots_;
    std::unique_ptr<Slot[]> ring_;

    // tail_: written under the append lock; head_: by the drainer; both
    // read anywhere.
    std::atomic<std::uint64_t> tail_{0};
    std::atomic<std::uint64_t> head_{0};
    std::atomic<bool> draining_{false};
};
