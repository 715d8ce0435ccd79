// The store-wide read context that table handles share: for each searched
// block, the offsets of its entries, so that a later lookup in that block
// binary-searches it instead of walking it. Bounded by the store's
// readContextBytes; the least recently used blocks go first. Sharded, each
// shard behind its own framework lock, so that readers of different blocks
// rarely meet. Any thread.
#pragma once

#include "core/base/RyMutex.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ryEmbeddedDbDetail {

class ReadContext_ {
public:
    // Entry offsets inside one block's payload, in key order.
    using Offsets = std::shared_ptr<const std::vector<std::uint32_t>>;

    // What one block costs the capacity beyond its offsets: the list node,
    // the map slot and the shared vector's own bookkeeping.
    static constexpr std::uint64_t kBlockOverheadBytes = 128;

    explicit ReadContext_(std::uint64_t capacityBytes = 536870912);
    ReadContext_(const ReadContext_&) = delete;
    ReadContext_& operator=(const ReadContext_&) = delete;

    // A number no other table handle of this process carries: cached blocks
    // are keyed by it, so a handle freed and another made at its address
    // never read each other's offsets.
    static std::uint64_t newTableNumber() noexcept;

    // The offsets kept for block `block` of table `table`, now the most
    // recently used; null when none are kept.
    Offsets find(std::uint64_t table, std::size_t block);
    // Keeps `offsets` for that block (replacing what was kept), then drops
    // the least recently used blocks of its shard while the shard holds more
    // than its share of the capacity. A block larger than the share is not
    // kept at all.
    void insert(std::uint64_t table, std::size_t block, Offsets offsets);

    // What the kept blocks cost, summed over the shards.
    std::uint64_t bytesHeld() const;
    std::uint64_t capacityBytes() const noexcept { return capacityBytes_; }

private:
    static constexpr std::size_t kShards = 16;

    struct Key_ {
        std::uint64_t table = 0;
        std::size_t block = 0;
        bool operator==(const Key_& other) const noexcept { return table == other.table && block == other.block; }
    };
    struct KeyHash_ {
        std::size_t operator()(const Key_& key) const noexcept;
    };
    struct Kept_ {
        Key_ key;
        Offsets offsets;
        std::uint64_t bytes = 0;
    };
    struct Shard_ {
        mutable RyMutex mutex;
        // Most recently used first.
        std::list<Kept_> order;
        std::unordered_map<Key_, std::list<Kept_>::iterator, KeyHash_> byKey;
        std::uint64_t bytes = 0;
    };

    Shard_& shardFor(const Key_& key) noexcept;

    const std::uint64_t capacityBytes_;
    const std::uint64_t shardCapacityBytes_;
    Shard_ shards_[kShards];
};

}  // namespace ryEmbeddedDbDetail
