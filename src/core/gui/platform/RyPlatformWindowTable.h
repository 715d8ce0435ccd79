// RyPlatformWindowTable: the process-wide table from native window handle to
// the callback set of the platform window that owns it.
//
// The window procedure finds a window's callbacks here and calls a shared
// copy, so a window destroyed inside a callback does not pull the set away
// under it. Each entry carries its owner's serial: the window system may
// hand a freed id to a new window, and the old owner's late destroy,
// replace or forget then finds an entry that is not its own and leaves it.
//
// Also here: whether the window class is registered (set by the first
// window, cleared by unregisterClass and by takeAll).
//
// Threads: any; one mutex guards the table and no callback runs under it.
#pragma once

#include "core/gui/platform/RyWin32WindowCallbacks.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class RyPlatformWindowTable {
public:
    struct Entry {
        std::uint32_t handle = 0;
        std::uint64_t ownerSerial = 0;
        std::shared_ptr<RyWin32WindowCallbacks> callbacks;
    };

    static RyPlatformWindowTable& instance();

    // A serial for a new owner, never 0 and never reused.
    std::uint64_t nextOwnerSerial();
    // Enters or replaces the handle's entry for `ownerSerial`; a live entry
    // of another owner is replaced too (the id was reused after that owner's
    // window died).
    void insert(std::uint32_t handle, std::uint64_t ownerSerial, std::shared_ptr<RyWin32WindowCallbacks> callbacks);
    // Replaces the callbacks only when the entry is `ownerSerial`'s.
    bool replace(std::uint32_t handle, std::uint64_t ownerSerial, std::shared_ptr<RyWin32WindowCallbacks> callbacks);
    // Removes the entry only when it is `ownerSerial`'s.
    bool forget(std::uint32_t handle, std::uint64_t ownerSerial);
    // The handle's callbacks, shared; null when it has none.
    std::shared_ptr<RyWin32WindowCallbacks> find(std::uint32_t handle) const;
    std::size_t size() const;
    // Empties the table (and the class flag) and answers what it held in
    // handle order; the caller runs the destroyed callbacks with no lock
    // held, so a callback that deletes its window cannot deadlock.
    std::vector<Entry> takeAll();

    bool classRegistered() const;
    void setClassRegistered(bool registered);

private:
    RyPlatformWindowTable() = default;

    mutable std::mutex mutex_;
    std::map<std::uint32_t, Entry> entries_;  // mutex_
    bool classRegistered_ = false;           // mutex_
    std::uint64_t serial_ = 0;               // mutex_
};
