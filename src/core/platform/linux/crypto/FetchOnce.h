// One fetch of a library algorithm per process, shared by the digest and the
// peer-crypto back ends.
#pragma once

#include <openssl/types.h>

#include <atomic>

namespace ry::plat::detail {

// Fetching resolves names through the provider tables under a global lock,
// which costs more than hashing a short text or sealing a packet, so each
// algorithm is fetched once and kept for the life of the process. A failed
// fetch is not cached: the next call tries again.
template <typename T, T* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*), void (*Free)(T*)>
T* fetchOnce(std::atomic<T*>& slot, const char* name) noexcept
{
    T* current = slot.load(std::memory_order_acquire);
    if (current != nullptr)
        return current;
    T* fresh = Fetch(nullptr, name, nullptr);
    if (fresh == nullptr)
        return nullptr;
    if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel))
        return fresh;
    Free(fresh);
    return current;
}

}  // namespace ry::plat::detail
