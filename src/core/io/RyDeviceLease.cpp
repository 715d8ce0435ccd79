#include "core/io/RyDeviceLease.h"

#include "core/base/RyMutexLocker.h"

#include <utility>

RyDeviceLease::RyDeviceLease(std::function<void()> onRevoked) : onRevoked_(std::move(onRevoked)) {}

bool RyDeviceLease::beginBatch()
{
    if (revoked())
        return false;
    batchLock_.lockForRead();
    // Checked again under the hold: a revoker that marked the lease before
    // this hold was granted is waiting for it, or already done.
    if (revoked()) {
        batchLock_.unlock();
        return false;
    }
    return true;
}

void RyDeviceLease::endBatch()
{
    batchLock_.unlock();
}

void RyDeviceLease::setOnRevoked(std::function<void()> onRevoked)
{
    RyMutexLocker hold(&wakeLock_);
    onRevoked_ = std::move(onRevoked);
}

void RyDeviceLease::revoke()
{
    if (!revoked_.exchange(true, std::memory_order_acq_rel)) {
        std::function<void()> wake;
        {
            RyMutexLocker hold(&wakeLock_);
            wake = std::move(onRevoked_);
            onRevoked_ = nullptr;
        }
        if (wake)
            wake();
    }
    batchLock_.lockForWrite();
    batchLock_.unlock();
}
