// RyDeviceLease: the shared part of a device lent to a thread outside the
// owner's event loop (the mesh's packet threads), which is what makes a
// descriptor safe to use there.
//
// The borrower brackets each batch of work on the descriptor with
// beginBatch()/endBatch(): a shared hold of the lease's lock. The owner
// revokes before it closes the descriptor: revoke() marks the lease, calls
// the borrower's wake-up (so a thread blocked in its wait looks again), then
// takes the lock exclusively, which waits for the batch in flight, and lets
// it go. A batch begun after that finds the mark and does nothing, so no
// thread touches a descriptor after its revocation; the descriptor may then
// be closed and its number reused at once.
//
// Held by shared pointer by both the device and the borrower's handle, so
// the borrower may outlive the device. Threads: any; the wake-up runs on the
// revoking thread, once.
#pragma once

#include "core/base/RyMutex.h"
#include "core/base/RyRwLock.h"

#include <atomic>
#include <functional>

class RyDeviceLease {
public:
    explicit RyDeviceLease(std::function<void()> onRevoked = {});
    RyDeviceLease(const RyDeviceLease&) = delete;
    RyDeviceLease& operator=(const RyDeviceLease&) = delete;

    // True with the shared hold taken; false (nothing held) once revoked.
    bool beginBatch();
    // Ends the hold beginBatch() took; only after a true answer.
    void endBatch();

    // Marks the lease, wakes the borrower once, then waits for a batch in
    // flight to end. Later calls only wait. Must not be called inside a
    // batch of the same lease.
    void revoke();
    bool revoked() const noexcept { return revoked_.load(std::memory_order_acquire); }

    // Replaces the borrower's wake-up (before the lease is used).
    void setOnRevoked(std::function<void()> onRevoked);

private:
    RyRwLock batchLock_;            // shared: a batch; exclusive: the revoker's wait
    std::atomic<bool> revoked_{false};
    RyMutex wakeLock_{0};           // guards onRevoked_
    std::function<void()> onRevoked_;
};
