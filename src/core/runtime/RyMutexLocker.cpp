/*
 * Locks the given mutex on construction and unlocks it on destruction; null does nothing.
 */
#include "core/runtime/RyMutexLocker.h"

#include "core/runtime/RyMutex.h"

RyMutexLocker::RyMutexLocker(RyMutex* mutex) : mutex_(mutex)
{
    if (mutex_ != nullptr) {
        mutex_->lock();
        held_ = true;
    }
}

RyMutexLocker::~RyMutexLocker()
{
    if (mutex_ != nullptr && held_)
        mutex_->unlock();
}
