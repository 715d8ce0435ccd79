// Keeps the machine from suspending while something must stay up (the
// agent's virtual adapter with its routes).
//
// block() asks the login manager (logind, on the system bus) for a "sleep"
// inhibitor lock in "block" mode and answers a SleepBlock holding it; the
// lock lasts until the block is released or destroyed. The request is
// bounded (kCallTimeoutMs) so a stalled bus never freezes the caller; with
// no system bus, no login manager or a refusal the answer is an inactive
// block, and the caller may simply try again later. The system bus is the
// one DBUS_SYSTEM_BUS_ADDRESS names, else the standard socket.
//
// Threads: block() from any thread (each call opens its own bus connection);
// a SleepBlock is used by one thread at a time. The class is a forwarding
// base: a fake overrides block() to stand in for the host. current() is what
// callers use: the host's inhibitor unless a test installed another
// (installing is not synchronised with use; tests install first).
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <functional>
#include <string>

namespace ry::plat::proc {

// One held inhibitor lock, or nothing. Releasing cannot fail: the lock ends
// when its descriptor is closed.
class SleepBlock {
public:
    SleepBlock() = default;
    // Holds the lock descriptor (close-on-exec) the login manager handed out.
    explicit SleepBlock(UniqueFd lock) noexcept : lock_(std::move(lock)) {}
    // A block without a descriptor whose release calls `onRelease` (fakes).
    explicit SleepBlock(std::function<void()> onRelease) : onRelease_(std::move(onRelease)) {}
    SleepBlock(SleepBlock&& other) noexcept;
    SleepBlock& operator=(SleepBlock&& other) noexcept;
    ~SleepBlock() { release(); }

    bool active() const noexcept { return lock_.valid() || static_cast<bool>(onRelease_); }
    // The held descriptor, or -1.
    int descriptor() const noexcept { return lock_.get(); }
    // Ends the lock; nothing happens for an inactive block.
    void release() noexcept;

private:
    UniqueFd lock_;
    std::function<void()> onRelease_;
};

class SleepInhibitor {
public:
    static constexpr int kCallTimeoutMs = 2000;

    virtual ~SleepInhibitor() = default;

    static SleepInhibitor& host();
    static SleepInhibitor& current();
    // Makes `inhibitor` current (null: the host's) and answers the previous
    // one (null when that was the host's); the caller keeps ownership and
    // restores the previous one afterwards.
    static SleepInhibitor* TEST_install(SleepInhibitor* inhibitor);

    // `who` and `why` are what the login manager shows for the lock.
    virtual SleepBlock block(const std::string& who, const std::string& why);
};

}  // namespace ry::plat::proc
