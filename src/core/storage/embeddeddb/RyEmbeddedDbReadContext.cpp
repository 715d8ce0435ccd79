/*
 * Caches entry offsets per table block, with the hash of the table and block pair choosing one
 * shard for both lookup and insertion. A shard's recency list owns the entries, its map holds
 * iterators into that list, and its byte count is their summed cost. These three change together
 * under the shard's mutex, and no method holds two shard locks at once.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbReadContext.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace ryEmbeddedDbDetail {

// The share rounds down: the default 536870912 bytes give each of the 16 shards 33554432.
ReadContext_::ReadContext_(std::uint64_t capacityBytes)
    : capacityBytes_(capacityBytes), shardCapacityBytes_(capacityBytes / kShards)
{
}

std::uint64_t ReadContext_::newTableNumber() noexcept
{
    // Relaxed order is enough, since only the uniqueness of the number matters.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::size_t ReadContext_::KeyHash_::operator()(const Key_& key) const noexcept
{
    // Blocks of one table spread over the shards, and tables too.
    std::uint64_t h = key.table * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(key.block) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

ReadContext_::Shard_& ReadContext_::shardFor(const Key_& key) noexcept
{
    return shards_[KeyHash_()(key) % kShards];
}

ReadContext_::Offsets ReadContext_::find(std::uint64_t table, std::size_t block)
{
    const Key_ key{table, block};
    Shard_& shard = shardFor(key);
    std::lock_guard<RyMutex> lock(shard.mutex);
    const auto found = shard.byKey.find(key);
    if (found == shard.byKey.end())
        return nullptr;
    // Splicing relinks the node without moving it, so the iterator in the map stays valid.
    shard.order.splice(shard.order.begin(), shard.order, found->second);
    return found->second->offsets;
}

void ReadContext_::insert(std::uint64_t table, std::size_t block, Offsets offsets)
{
    if (!offsets)
        return;
    const Key_ key{table, block};
    // 100 offsets cost 128 + 100 * 4 = 528 bytes.
    const std::uint64_t bytes = kBlockOverheadBytes + offsets->size() * sizeof(std::uint32_t);
    Shard_& shard = shardFor(key);
    // Freed after the lock is let go.
    std::list<Kept_> dropped;
    {
        std::lock_guard<RyMutex> lock(shard.mutex);
        const auto found = shard.byKey.find(key);
        if (found != shard.byKey.end()) {
            shard.bytes -= found->second->bytes;
            dropped.splice(dropped.end(), shard.order, found->second);
            shard.byKey.erase(found);
        }
        // The replaced entry is already gone here, so an oversized insert leaves the block
        // uncached.
        if (bytes > shardCapacityBytes_)
            return;
        shard.order.push_front(Kept_{key, std::move(offsets), bytes});
        shard.byKey.emplace(key, shard.order.begin());
        shard.bytes += bytes;
        // Stops before the new front entry, which fits the share by itself.
        while (shard.bytes > shardCapacityBytes_) {
            const auto oldest = std::prev(shard.order.end());
            shard.bytes -= oldest->bytes;
            shard.byKey.erase(oldest->key);
            dropped.splice(dropped.end(), shard.order, oldest);
        }
    }
}

std::uint64_t ReadContext_::bytesHeld() const
{
    // Shards are locked in turn, so under concurrent inserts the total may match no single moment.
    std::uint64_t total = 0;
    for (const Shard_& shard : shards_) {
        std::lock_guard<RyMutex> lock(shard.mutex);
        total += shard.bytes;
    }
    return total;
}

}  // namespace ryEmbeddedDbDetail
