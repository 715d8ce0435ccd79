/*
 * Stores shared contexts in a map, with a queue of the same keys in insertion order deciding which
 * one leaves when the cache is full. A session calls find first and add after a miss; add searches
 * again under the lock, since another thread may have stored the key in between.
 */
#include "core/io/RySslClientContextCache.h"

#include <algorithm>
#include <mutex>

RySslClientContextCache& RySslClientContextCache::instance()
{
    static RySslClientContextCache* const cache = new RySslClientContextCache;
    return *cache;
}

// SSL_CTX_free must be present because the deleter made in add calls it unchecked.
bool RySslClientContextCache::keepsContextsOf(const RyOpenSslApi* api) noexcept
{
    return api != nullptr && api == &RyOpenSslApi::instance() && api->SSL_CTX_free != nullptr;
}

RySslClientContextCache::SharedContext RySslClientContextCache::find(const std::string& key)
{
    std::lock_guard<RyMutex> hold(lock_);
    const auto found = contexts_.find(key);
    return found == contexts_.end() ? nullptr : found->second;
}

RySslClientContextCache::SharedContext RySslClientContextCache::add(RyOpenSslApi* api, const std::string& key,
                                                                    SSL_CTX* context)
{
    if (context == nullptr)
        return nullptr;
    // Locals are destroyed in reverse order, so hold unlocks before shared frees a losing
    // duplicate.
    SharedContext shared(context, [api](SSL_CTX* held) { api->SSL_CTX_free(held); });
    SharedContext dropped;
    std::lock_guard<RyMutex> hold(lock_);
    const auto found = contexts_.find(key);
    if (found != contexts_.end())
        return found->second;
    // find does not renew a key's place: with 16 kept, a 17th pushes out the first one added, even
    // if it was just used.
    if (contexts_.size() >= kCapacity && !order_.empty()) {
        const auto oldest = contexts_.find(order_.front());
        // Freed after the lock is released, when no session holds it.
        dropped = std::move(oldest->second);
        contexts_.erase(oldest);
        order_.pop_front();
    }
    contexts_.emplace(key, shared);
    order_.push_back(key);
    return shared;
}

std::size_t RySslClientContextCache::size()
{
    std::lock_guard<RyMutex> hold(lock_);
    return contexts_.size();
}

void RySslClientContextCache::TEST_clear()
{
    std::map<std::string, SharedContext> dropped;
    std::lock_guard<RyMutex> hold(lock_);
    dropped.swap(contexts_);
    order_.clear();
}
