/*
 * Keeps a fixed array of atomic function pointers, where null marks a free slot, and changes it
 * without a lock.
 */
#include "core/remote/DispatchTable.h"

namespace ry::ipc::detail {

namespace {

std::atomic<PollEntry> slots[kDispatchSlots] = {};

}  // namespace

std::atomic<PollEntry>* dispatchTable() noexcept
{
    return slots;
}

bool registerDispatchEntry(PollEntry entry) noexcept
{
    if (entry == nullptr) {
        return false;
    }
    for (std::atomic<PollEntry>& slot : slots) {
        if (slot.load(std::memory_order_acquire) == entry) {
            return true;
        }
    }
    // Another thread may add the same entry after the scan above, so each slot is claimed by
    // compare-exchange.
    for (std::atomic<PollEntry>& slot : slots) {
        PollEntry expected = nullptr;
        if (slot.compare_exchange_strong(expected, entry, std::memory_order_acq_rel)) {
            return true;
        }
        // A failed exchange leaves the slot's current value in expected, which shows whether
        // another thread has just stored this entry.
        if (expected == entry) {
            return true;
        }
    }
    return false;
}

void unregisterDispatchEntry(PollEntry entry) noexcept
{
    for (std::atomic<PollEntry>& slot : slots) {
        PollEntry expected = entry;
        (void)slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

void pollDispatchTable()
{
    for (std::atomic<PollEntry>& slot : slots) {
        // One load serves both the null test and the call, so a concurrent clear cannot make the
        // call go through null.
        const PollEntry entry = slot.load(std::memory_order_acquire);
        if (entry != nullptr) {
            entry();
        }
    }
}

}  // namespace ry::ipc::detail
