/*
 * Reader-writer lock built on a pthread rwlock that lives in the object's own storage. Each lock
 * and unlock call passes pthread's result on, 0 for success.
 */
#include "core/platform/thread/RwLock.h"

#include <new>
#include <pthread.h>

namespace ry::plat {

namespace {

static_assert(sizeof(pthread_rwlock_t) <= 56, "RwLock storage too small");
static_assert(alignof(pthread_rwlock_t) <= 8, "RwLock storage under-aligned");

pthread_rwlock_t* native(unsigned char* storage) noexcept
{
    return std::launder(reinterpret_cast<pthread_rwlock_t*>(storage));
}

}  // namespace

RwLock::RwLock() noexcept
{
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // glibc's default prefers readers; the framework relies on a waiting
    // writer holding back new readers.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    // Starts the object's lifetime in the raw bytes; native() relies on this.
    new (storage_) pthread_rwlock_t;
    pthread_rwlock_init(native(storage_), &attr);
    pthread_rwlockattr_destroy(&attr);
}

RwLock::~RwLock()
{
    pthread_rwlock_destroy(native(storage_));
}

int RwLock::lockShared() noexcept
{
    return pthread_rwlock_rdlock(native(storage_));
}

int RwLock::lockExclusive() noexcept
{
    return pthread_rwlock_wrlock(native(storage_));
}

int RwLock::unlockShared() noexcept
{
    return pthread_rwlock_unlock(native(storage_));
}

int RwLock::unlockExclusive() noexcept
{
    return pthread_rwlock_unlock(native(storage_));
}

}  // namespace ry::plat
