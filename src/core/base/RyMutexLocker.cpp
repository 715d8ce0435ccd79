/*
 * Holds a RyMutex for the guard's lifetime.
 */
#include "core/base/RyMutexLocker.h"

#include "core/base/RyMutex.h"

RyMutexLocker::RyMutexLocker(RyMutex* mutex) : mutex_(mutex)
{
    if (mutex_ != nullptr) {
        // A throw here skips the destructor, so no unlock follows.
        mutex_->lock();
        held_ = true;
    }
}

RyMutexLocker::~RyMutexLocker()
{
    if (mutex_ != nullptr && held_)
        mutex_->unlock();
}
