/*
 * Fills buffers from getrandom unless a source is installed in g_source, which then receives the
 * whole request. ScopedRandomSource swaps that process-wide pointer and puts the previous one back
 * on destruction, so nested scopes must end in reverse order of creation.
 */
#include "core/platform/crypto/RandomBytes.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>
#include <sys/types.h>

namespace ry::plat {

namespace {

std::atomic<RandomSource> g_source{nullptr};

bool systemRandom(void* out, std::size_t size) noexcept
{
    auto* p = static_cast<std::uint8_t*>(out);
    while (size > 0) {
        // Requests above 256 bytes may come back short when a signal lands.
        const ssize_t got = ::getrandom(p, size, 0);
        if (got < 0) {
            // An interrupted call wrote nothing, so p and size still describe the rest of the
            // request.
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return false;
        p += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool randomBytes(void* out, std::size_t size) noexcept
{
    if (out == nullptr || size == 0)
        return false;
    const RandomSource source = g_source.load(std::memory_order_acquire);
    if (source != nullptr)
        return source(out, size);
    return systemRandom(out, size);
}

ScopedRandomSource::ScopedRandomSource(RandomSource source) noexcept
    : previous_(g_source.exchange(source, std::memory_order_acq_rel))
{
}

ScopedRandomSource::~ScopedRandomSource()
{
    g_source.store(previous_, std::memory_order_release);
}

}  // namespace ry::plat
