// RyFiberWaitTable: the fiber pool's waiting-fiber table, from a wait id to
// its state: the fiber parked under it, an announcement not yet followed by
// the park, a wake that came before the park.
//
// Open addressing over a flat array (a power of two, at most half full, grown
// by doubling), so park and resume allocate nothing once it has room; a
// removal shifts the later entries of its probe run back, so look-ups need no
// tombstones. A wake leaves the id's entry idle for its next park; idle
// entries are dropped before the table grows.
//
// Not synchronised: the owner (RyFiberPool) changes its layout (claim, drop,
// grow, clear) only under its lock and on its own thread, so that thread may
// look entries up and change their marks without the lock, while other
// threads look up under the lock and read only an entry's `shared` word. A
// pointer or reference to an entry stays valid until the next claim or drop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

template <typename Slot>
class RyFiberWaitTable {
public:
    // A word other threads may read while the owning thread writes it; it
    // moves with its entry (the moves happen under the owner's lock).
    struct SharedWord {
        std::atomic<std::uint64_t> value{0};
        SharedWord() = default;
        SharedWord(const SharedWord& other) noexcept : value(other.value.load(std::memory_order_relaxed)) {}
        SharedWord& operator=(const SharedWord& other) noexcept
        {
            value.store(other.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
    };

    struct Entry {
        int id = 0;
        bool used = false;
        bool announced = false;
        bool woken = false;
        Slot* parked = nullptr;
        // The owner's: which park or announcement the marks belong to.
        std::uint64_t stamp = 0;
        // Under the owner's lock: the stamp a wake from another thread has
        // already claimed, so a second such wake of one park answers false.
        std::uint64_t claimedStamp = 0;
        // What other threads read: the stamp and whether it is parked or
        // announced (RyFiberPool publishes it).
        SharedWord shared{};
    };

    // The entry of `id`, or null.
    Entry* find(int id)
    {
        if (entries_.empty()) {
            return nullptr;
        }
        const std::size_t mask = entries_.size() - 1;
        for (std::size_t i = home_(id);; i = (i + 1) & mask) {
            if (!entries_[i].used) {
                return nullptr;
            }
            if (entries_[i].id == id) {
                return &entries_[i];
            }
        }
    }

    // The entry of `id` when it sits at its home place, else null: an id
    // parked under before is usually found there without a probe run.
    Entry* atHome(int id)
    {
        if (entries_.empty()) {
            return nullptr;
        }
        Entry& home = entries_[home_(id)];
        return home.used && home.id == id ? &home : nullptr;
    }

    // The entry of `id`, made with every mark clear when it is missing.
    Entry& claim(int id)
    {
        // One probe run finds the id or the free place it goes to; only a
        // table that must grow first looks twice.
        if ((used_ + 1) * 2 > entries_.size()) {
            if (Entry* found = find(id)) {
                return *found;
            }
            dropIdle_();
            if ((used_ + 1) * 2 > entries_.size()) {
                grow_();
            }
        }
        const std::size_t mask = entries_.size() - 1;
        std::size_t i = home_(id);
        for (; entries_[i].used; i = (i + 1) & mask) {
            if (entries_[i].id == id) {
                return entries_[i];
            }
        }
        entries_[i] = Entry{};
        entries_[i].used = true;
        entries_[i].id = id;
        ++used_;
        return entries_[i];
    }

    // Removes `entry` when it holds nothing: no fiber, no announcement, no
    // wake. Other entries may move.
    void dropIfIdle(Entry* entry)
    {
        if (entry->parked != nullptr || entry->announced || entry->woken) {
            return;
        }
        const std::size_t mask = entries_.size() - 1;
        std::size_t hole = static_cast<std::size_t>(entry - entries_.data());
        entries_[hole] = Entry{};
        --used_;
        for (std::size_t j = (hole + 1) & mask; entries_[j].used; j = (j + 1) & mask) {
            const std::size_t home = home_(entries_[j].id);
            // The entry may fill the hole unless its home lies cyclically in (hole, j].
            const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (!stays) {
                entries_[hole] = entries_[j];
                entries_[j] = Entry{};
                hole = j;
            }
        }
    }

    // The ids `slot` is parked under (ids, not entries: a removal moves them).
    std::vector<int> idsParking(const Slot* slot) const
    {
        std::vector<int> ids;
        for (const Entry& entry : entries_) {
            if (entry.used && entry.parked == slot) {
                ids.push_back(entry.id);
            }
        }
        return ids;
    }

    // Every entry gone; the room stays.
    void clear()
    {
        std::fill(entries_.begin(), entries_.end(), Entry{});
        used_ = 0;
    }

    std::size_t size() const noexcept { return used_; }
    std::size_t capacity() const noexcept { return entries_.size(); }

private:
    static constexpr std::size_t kFirstCapacity = 64;

    std::size_t home_(int id) const
    {
        // Fibonacci hashing spreads the small consecutive ids callers use.
        return (static_cast<std::uint32_t>(id) * 2654435761u) & (entries_.size() - 1);
    }

    void dropIdle_()
    {
        for (std::size_t i = 0; i < entries_.size();) {
            const Entry& entry = entries_[i];
            if (entry.used && entry.parked == nullptr && !entry.announced && !entry.woken) {
                // A later entry of the probe run may move into this place: it
                // is looked at next.
                dropIfIdle(&entries_[i]);
                continue;
            }
            ++i;
        }
    }

    void grow_()
    {
        std::vector<Entry> old;
        old.swap(entries_);
        entries_.assign(std::max<std::size_t>(kFirstCapacity, old.size() * 2), Entry{});
        used_ = 0;
        for (const Entry& entry : old) {
            if (entry.used) {
                Entry& moved = claim(entry.id);
                moved = entry;
            }
        }
    }

    std::vector<Entry> entries_;
    std::size_t used_ = 0;
};
