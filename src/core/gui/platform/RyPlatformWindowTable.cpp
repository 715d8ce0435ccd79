/*
 * Maps handles to shared callback sets, with every access under one mutex. An owner draws a serial
 * first and passes it to insert, replace and forget; the last two act only when it matches the
 * entry. Sets taken out by replace, forget or takeAll are released outside the lock, because their
 * destructors could enter the table again and the mutex is not recursive.
 */
#include "core/gui/platform/RyPlatformWindowTable.h"

RyPlatformWindowTable& RyPlatformWindowTable::instance()
{
    static RyPlatformWindowTable table;
    return table;
}

std::uint64_t RyPlatformWindowTable::nextOwnerSerial()
{
    std::lock_guard<std::mutex> hold(mutex_);
    // Incremented before it is returned, so the first serial is 1.
    return ++serial_;
}

void RyPlatformWindowTable::insert(std::uint32_t handle, std::uint64_t ownerSerial,
                                   std::shared_ptr<RyWin32WindowCallbacks> callbacks)
{
    std::lock_guard<std::mutex> hold(mutex_);
    entries_[handle] = Entry{handle, ownerSerial, std::move(callbacks)};
}

bool RyPlatformWindowTable::replace(std::uint32_t handle, std::uint64_t ownerSerial,
                                    std::shared_ptr<RyWin32WindowCallbacks> callbacks)
{
    // Declared before the lock guard because locals are destroyed in reverse order.
    std::shared_ptr<RyWin32WindowCallbacks> old;  // released after the lock
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.ownerSerial != ownerSerial) {
        return false;
    }
    old = std::move(it->second.callbacks);
    it->second.callbacks = std::move(callbacks);
    return true;
}

bool RyPlatformWindowTable::forget(std::uint32_t handle, std::uint64_t ownerSerial)
{
    std::shared_ptr<RyWin32WindowCallbacks> old;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto it = entries_.find(handle);
        // If serial 2 has since been inserted under the same handle, a late call with serial 1
        // stops here and the new entry stays.
        if (it == entries_.end() || it->second.ownerSerial != ownerSerial) {
            return false;
        }
        old = std::move(it->second.callbacks);
        entries_.erase(it);
    }
    return true;
}

std::shared_ptr<RyWin32WindowCallbacks> RyPlatformWindowTable::find(std::uint32_t handle) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = entries_.find(handle);
    // The shared pointer is copied while the lock is held, so the set survives a forget that
    // follows.
    return it != entries_.end() ? it->second.callbacks : nullptr;
}

std::size_t RyPlatformWindowTable::size() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_.size();
}

std::vector<RyPlatformWindowTable::Entry> RyPlatformWindowTable::takeAll()
{
    std::map<std::uint32_t, Entry> taken;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Swapping and clearing the flag in one locked step keeps other threads from seeing an
        // empty table with the class still marked registered.
        taken.swap(entries_);
        classRegistered_ = false;
    }
    std::vector<Entry> result;
    result.reserve(taken.size());
    for (auto& [handle, entry] : taken) {
        result.push_back(std::move(entry));
    }
    return result;
}

bool RyPlatformWindowTable::classRegistered() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return classRegistered_;
}

void RyPlatformWindowTable::setClassRegistered(bool registered)
{
    std::lock_guard<std::mutex> hold(mutex_);
    classRegistered_ = registered;
}
