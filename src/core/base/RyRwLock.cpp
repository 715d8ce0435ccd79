#include "core/base/RyRwLock.h"

#include "core/base/FrameworkLockDepth.h"
#include "core/platform/thread/ThreadIdentity.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace {

struct HoldEntry {
    const RyRwLock* lock;
    RyRwLockHoldCounts counts;
};

// A thread rarely holds more than a few locks at once; a flat table keeps
// its capacity, so an outermost hold allocates nothing after the first.
std::vector<HoldEntry>& holdTable()
{
    thread_local std::vector<HoldEntry> table;
    return table;
}

HoldEntry* findEntry(std::vector<HoldEntry>& table, const RyRwLock* lock)
{
    auto it = std::find_if(table.begin(), table.end(),
                           [lock](const HoldEntry& e) { return e.lock == lock; });
    return it == table.end() ? nullptr : &*it;
}

HoldEntry& findOrAddEntry(const RyRwLock* lock)
{
    std::vector<HoldEntry>& table = holdTable();
    if (HoldEntry* entry = findEntry(table, lock))
        return *entry;
    table.push_back(HoldEntry{lock, {}});
    return table.back();
}

void removeEntry(std::vector<HoldEntry>& table, const HoldEntry* entry)
{
    table.erase(table.begin() + (entry - table.data()));
}

// Undoes a reservation made by findOrAddEntry when the acquisition failed.
void discardEmptyEntry(const RyRwLock* lock)
{
    std::vector<HoldEntry>& table = holdTable();
    const HoldEntry* entry = findEntry(table, lock);
    if (entry != nullptr && entry->counts.shared <= 0 && entry->counts.exclusive <= 0)
        removeEntry(table, entry);
}

void throwOnFailure(int err)
{
    if (err != 0)
        throw std::system_error(err, std::generic_category(), "RyRwLock");
}

}  // namespace

using ry::runtime::detail::currentLockDepthCell;
using ry::runtime::detail::noteLockHeld;
using ry::runtime::detail::noteLockReleased;

// The hold bookkeeping and the raw operations are no-preempt sections: the
// count changes on one side of the word's change, and the hold table must
// never be left half-edited.
void RyRwLock::lockForRead()
{
    lockCounted_(false);
}

void RyRwLock::lockForWrite()
{
    lockCounted_(true);
}

void RyRwLock::lockCounted_(bool exclusive)
{
    ry::runtime::NoPreemptScope section;
    if (mode_ == 1) {
        recursive_.lock();
        return;
    }
    // Reserve the entry first: the only failure left after acquiring would
    // be an allocation, and a hold must never go uncounted.
    HoldEntry& entry = findOrAddEntry(this);
    try {
        lockRaw_(exclusive);
    } catch (...) {
        discardEmptyEntry(this);
        throw;
    }
    // The table does not change while the word is taken, so the entry stands.
    ++(exclusive ? entry.counts.exclusive : entry.counts.shared);
}

void RyRwLock::unlock()
{
    ry::runtime::NoPreemptScope section;
    if (mode_ == 1) {
        recursive_.unlock();
        return;
    }
    switch (dropHoldLevel()) {
    case 2:
        unlockExclusiveRaw();
        break;
    case 1:
        unlockSharedRaw();
        break;
    default:
        break;
    }
}

void RyRwLock::lockRaw_(bool exclusive)
{
    ry::runtime::NoPreemptScope section;
    auto* cell = currentLockDepthCell();
    throwOnFailure(exclusive ? word_.lockExclusive(ry::plat::currentThreadId()) : word_.lockShared());
    noteLockHeld(cell);
}

void RyRwLock::lockSharedRaw()
{
    lockRaw_(false);
}

void RyRwLock::lockExclusiveRaw()
{
    lockRaw_(true);
}

void RyRwLock::unlockSharedRaw()
{
    ry::runtime::NoPreemptScope section;
    noteLockReleased(currentLockDepthCell());
    word_.unlockShared();
}

void RyRwLock::unlockExclusiveRaw()
{
    ry::runtime::NoPreemptScope section;
    noteLockReleased(currentLockDepthCell());
    word_.unlockExclusive();
}

void RyRwLock::noteSharedHold()
{
    ++findOrAddEntry(this).counts.shared;
}

void RyRwLock::noteExclusiveHold()
{
    ++findOrAddEntry(this).counts.exclusive;
}

int RyRwLock::dropHoldLevel()
{
    std::vector<HoldEntry>& table = holdTable();
    HoldEntry* entry = findEntry(table, this);
    if (entry == nullptr)
        return 0;
    RyRwLockHoldCounts& c = entry->counts;
    int dropped = 0;
    if (c.exclusive > 0) {
        --c.exclusive;
        dropped = 2;
    } else if (c.shared > 0) {
        --c.shared;
        dropped = 1;
    }
    if (c.exclusive <= 0 && c.shared <= 0)
        removeEntry(table, entry);
    return dropped;
}

RyRwLockHoldCounts RyRwLock::holdCounts() const
{
    std::vector<HoldEntry>& table = holdTable();
    const HoldEntry* entry = findEntry(table, this);
    return entry == nullptr ? RyRwLockHoldCounts{} : entry->counts;
}

std::size_t RyRwLock::heldLockCount()
{
    return holdTable().size();
}

RyRwLock::ReadLocker::ReadLocker(RyRwLock* lock) : lock_(lock)
{
    if (lock_ != nullptr) {
        lock_->lockForRead();
        held_ = true;
    }
}

RyRwLock::ReadLocker::~ReadLocker()
{
    if (lock_ != nullptr && held_)
        lock_->unlock();
}

RyRwLock::WriteLocker::WriteLocker(RyRwLock* lock) : lock_(lock)
{
    if (lock_ != nullptr) {
        lock_->lockForWrite();
        held_ = true;
    }
}

RyRwLock::WriteLocker::~WriteLocker()
{
    if (lock_ != nullptr && held_)
        lock_->unlock();
}
