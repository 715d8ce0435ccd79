/*
 * Hands out environment variables only while the process is not in secure-execution mode, which
 * the kernel reports for set-user-ID programs among others.
 */
#include "core/platform/proc/SecureEnvironment.h"

#include <sys/auxv.h>

#include <atomic>
#include <cstdlib>

namespace ry::plat {

namespace {

// -1: the kernel's answer, 0 or 1: a test's.
std::atomic<int> secureOverride{-1};

}  // namespace

bool secureExecution() noexcept
{
    const int forced = secureOverride.load(std::memory_order_acquire);
    if (forced >= 0)
        return forced == 1;
    return ::getauxval(AT_SECURE) != 0;
}

std::optional<std::string> secureEnvironmentValue(const char* name)
{
    if (!name || secureExecution())
        return std::nullopt;
    const char* value = ::getenv(name);
    if (!value)
        return std::nullopt;
    // Copied, because a later setenv or putenv can invalidate what getenv returned.
    return std::string(value);
}

void TEST_setSecureExecution(std::optional<bool> secure) noexcept
{
    secureOverride.store(secure ? (*secure ? 1 : 0) : -1, std::memory_order_release);
}

}  // namespace ry::plat
