#include "core/platform/thread/ThreadIdentity.h"

#include <pthread.h>
#include <unistd.h>

namespace ry::plat {

namespace {

// Locks ask for the id on every acquisition, so it is read from the kernel
// once per thread. A forked child's only thread is the one that forked, with a
// new id: the fork handler forgets the inherited value.
thread_local std::uint32_t cachedThreadId = 0;

void forgetThreadIdInChild()
{
    cachedThreadId = 0;
}

}  // namespace

std::uint32_t currentThreadId() noexcept
{
    if (cachedThreadId == 0) {
        static const bool forkHandlerInstalled =
            ::pthread_atfork(nullptr, nullptr, forgetThreadIdInChild) == 0;
        (void)forkHandlerInstalled;
        cachedThreadId = static_cast<std::uint32_t>(::gettid());
    }
    return cachedThreadId;
}

std::uint32_t currentProcessId() noexcept
{
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace ry::plat
