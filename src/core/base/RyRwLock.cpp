#include "core/base/RyRwLock.h"

#include "core/base/FrameworkLockDepth.h"
#include "core/platform/thread/ThreadIdentity.h"

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <type_traits>

namespace {

struct HoldEntry {
    const RyRwLock* lock;
    RyRwLockHoldCounts counts;
};

// The calling thread's holds. A static object's destructor may take an
// RyRwLock after the thread's own thread_local objects are destroyed (the
// main thread destroys them before its statics), so the table itself has
// no destructor: a thread rarely holds more than a few locks at once, those
// fit inline, and only a thread holding more spills to heap storage, which
// a guard gives back when the thread ends holding no more than fit inline.
class HoldTable {
public:
    static constexpr std::size_t kInline = 16;

    HoldEntry* begin() noexcept { return heap_ != nullptr ? heap_ : inline_; }
    HoldEntry* end() noexcept { return begin() + size_; }
    std::size_t size() const noexcept { return size_; }

    HoldEntry* find(const RyRwLock* lock) noexcept
    {
        HoldEntry* const last = end();
        HoldEntry* const it = std::find_if(begin(), last, [lock](const HoldEntry& e) { return e.lock == lock; });
        return it == last ? nullptr : it;
    }

    // May throw std::bad_alloc past kInline entries; the table is then
    // unchanged.
    HoldEntry& add(const RyRwLock* lock)
    {
        if (size_ == capacity()) {
            grow_();
        }
        HoldEntry& entry = begin()[size_++];
        entry = HoldEntry{lock, {}};
        return entry;
    }

    void remove(const HoldEntry* entry) noexcept
    {
        HoldEntry* const data = begin();
        std::copy(data + (entry - data) + 1, data + size_, data + (entry - data));
        --size_;
    }

    // At thread end: back to the inline entries when they fit.
    void releaseHeap() noexcept
    {
        if (heap_ == nullptr || size_ > kInline) {
            return;
        }
        std::copy(heap_, heap_ + size_, inline_);
        delete[] heap_;
        heap_ = nullptr;
        heapCapacity_ = 0;
    }

private:
    std::size_t capacity() const noexcept { return heap_ != nullptr ? heapCapacity_ : kInline; }
    void grow_();

    HoldEntry inline_[kInline]{};
    HoldEntry* heap_ = nullptr;
    std::size_t heapCapacity_ = 0;
    std::size_t size_ = 0;
};
static_assert(std::is_trivially_destructible_v<HoldTable>, "the hold table must outlive every destructor");

constinit thread_local HoldTable tHoldTable;

struct HeapRelease {
    ~HeapRelease() { tHoldTable.releaseHeap(); }
};

void HoldTable::grow_()
{
    const std::size_t newCapacity = capacity() * 2;
    auto* const grown = new HoldEntry[newCapacity];
    std::copy(begin(), end(), grown);
    if (heap_ == nullptr) {
        thread_local HeapRelease release;
        (void)release;
    }
    delete[] heap_;
    heap_ = grown;
    heapCapacity_ = newCapacity;
}

HoldTable& holdTable() noexcept
{
    return tHoldTable;
}

HoldEntry& findOrAddEntry(const RyRwLock* lock)
{
    HoldTable& table = holdTable();
    if (HoldEntry* entry = table.find(lock))
        return *entry;
    return table.add(lock);
}

// Undoes a reservation made by findOrAddEntry when the acquisition failed.
void discardEmptyEntry(const RyRwLock* lock)
{
    HoldTable& table = holdTable();
    const HoldEntry* entry = table.find(lock);
    if (entry != nullptr && entry->counts.shared <= 0 && entry->counts.exclusive <= 0)
        table.remove(entry);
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
    HoldTable& table = holdTable();
    HoldEntry* entry = table.find(this);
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
        table.remove(entry);
    return dropped;
}

RyRwLockHoldCounts RyRwLock::holdCounts() const
{
    const HoldEntry* entry = holdTable().find(this);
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
