/*
 * Hands out increasing sequence numbers at the tail and frees slots in the same order at the head,
 * using atomics and no lock of its own. append() publishes a pending slot, finish() settles it by
 * compare-exchange, and the thread that wins claim() measures a finishedRun(), pops it and calls
 * release(). The sequentially consistent operations on slot state and draining flag keep a
 * finished head slot from being left behind.
 */
#include "client/agent/mesh/MeshSlotRing.h"

// At least one slot is made, because indexOf() takes a remainder by slots_ and zero would be a
// division by zero.
MeshSlotRing::MeshSlotRing(std::size_t slots) : slots_(slots == 0 ? 1 : slots), ring_(std::make_unique<Slot[]>(slots_))
{
}

MeshSlotRing::~MeshSlotRing() = default;

std::size_t MeshSlotRing::inFlight() const noexcept
{
    // The head is read first: the tail only grows and the head never passes it, so the difference
    // cannot wrap below zero while other threads move both.
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(tail - head);
}

std::uint64_t MeshSlotRing::append() noexcept
{
    const std::uint64_t sequence = tail_.load(std::memory_order_relaxed);
    Slot& slot = ring_[indexOf(sequence)];
    slot.sequence.store(sequence, std::memory_order_relaxed);
    slot.state.store(State::Pending, std::memory_order_release);
    // Published last, so a thread that sees the new tail also sees the slot's number and its
    // Pending state.
    tail_.store(sequence + 1, std::memory_order_release);
    return sequence;
}

bool MeshSlotRing::finish(std::uint64_t sequence, State outcome) noexcept
{
    if (outcome != State::Done && outcome != State::Dropped)
        return false;
    if (sequence >= tail_.load(std::memory_order_acquire) || sequence < head_.load(std::memory_order_acquire))
        return false;
    Slot& slot = ring_[indexOf(sequence)];
    // In a ring of 4, sequences 1 and 5 share index 1; the number is compared in case the slot was
    // popped and reused after the head was read.
    if (slot.sequence.load(std::memory_order_acquire) != sequence)
        return false;
    State expected = State::Pending;
    // Sequentially consistent with claim() and release(): either the
    // finisher sees the role free, or the releasing drainer sees this slot.
    return slot.state.compare_exchange_strong(expected, outcome, std::memory_order_seq_cst);
}

bool MeshSlotRing::claim() noexcept
{
    if (draining_.load(std::memory_order_relaxed))
        return false;
    return !draining_.exchange(true, std::memory_order_seq_cst);
}

MeshSlotRing::State MeshSlotRing::stateAt(std::size_t offset) const noexcept
{
    const std::uint64_t sequence = head_.load(std::memory_order_acquire) + offset;
    if (sequence >= tail_.load(std::memory_order_acquire))
        return State::Free;
    return ring_[indexOf(sequence)].state.load(std::memory_order_seq_cst);
}

std::size_t MeshSlotRing::finishedRun(std::size_t limit) const noexcept
{
    std::size_t finished = 0;
    while (finished < limit) {
        const State state = stateAt(finished);
        if (state != State::Done && state != State::Dropped)
            break;
        ++finished;
    }
    return finished;
}

void MeshSlotRing::pop(std::size_t count) noexcept
{
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < count; ++i, ++head)
        ring_[indexOf(head)].state.store(State::Free, std::memory_order_relaxed);
    // The append lock's holder reuses a slot only after seeing the head past it.
    head_.store(head, std::memory_order_release);
}

bool MeshSlotRing::release() noexcept
{
    draining_.store(false, std::memory_order_seq_cst);
    const State next = stateAt(0);
    if (next != State::Done && next != State::Dropped)
        return false;
    return claim();
}
