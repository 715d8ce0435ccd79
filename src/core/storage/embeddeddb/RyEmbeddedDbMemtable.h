// An in-memory table of records keyed by primary key, with the index marks
// its writes made, and the cached key orders the flush walks.
//
// Not thread-safe: the store guards each memtable with storeMutex, or the
// flush owns one it moved out.
#pragma once

#include "core/storage/embeddeddb/RyEmbeddedDbKeyOrder.h"
#include "core/storage/embeddeddb/RyEmbeddedDbRecord.h"

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

namespace ryEmbeddedDbDetail {

// The bytes' hash, declared without noexcept on purpose: the standard hash
// map then keeps every node's hash beside it, so growing the table hashes
// no key again and a lookup compares keys only where the hashes are equal.
struct KeyHash_ {
    std::size_t operator()(const RyByteArray& key) const { return std::hash<RyByteArray>()(key); }
};

class Memtable_ {
public:
    // Id of the oldest WAL file holding this memtable's writes; 0 when none.
    std::uint64_t walId = 0;
    // Blob file its long values go to; 0 when none was chosen.
    std::uint64_t blobFileId = 0;
    // 0 when unset.
    std::uint64_t minSequence = 0;
    std::uint64_t maxSequence = 0;
    std::uint64_t approximateBytes = 0;
    std::unordered_map<RyByteArray, Record_, KeyHash_> records;
    std::unordered_map<RyString, std::unordered_map<RyByteArray, IndexMark_, KeyHash_>> indexes;
    // The write side sets this, and clears the index's entry in
    // indexKeysStale, whenever it changes the memtable.
    bool sortedKeysStale = true;
    // A missing name counts as stale.
    std::unordered_map<RyString, bool> indexKeysStale;

    Memtable_() = default;
    Memtable_(const Memtable_&) = default;
    Memtable_& operator=(const Memtable_&) = default;
    // The source is left a default memtable, so a memtable moved out of the
    // store's list can never be flushed twice.
    Memtable_(Memtable_&& other) noexcept;
    Memtable_& operator=(Memtable_&& other) noexcept;
    ~Memtable_() = default;

    // this <- other. Ids and sequences: the non-zero smaller walId and
    // minSequence, the larger blobFileId and maxSequence, the sum of sizes.
    // A record or mark of `other` replaces the stored one when its sequence
    // is greater or equal: on a tie the memtable merged later wins.
    void mergeFrom(const Memtable_& other);

    // The keys of `records`, ascending; rebuilt when stale.
    const std::vector<RyByteArray>& sortedKeys();

    using RecordNode = std::unordered_map<RyByteArray, Record_, KeyHash_>::value_type;
    // A node just made in `records` (its record may follow): the key order
    // takes it in. Writes that add keys call it; a map filled around it is
    // ordered again from scratch at the next visitPrefix.
    void keyAdded(const RecordNode& node) { keyOrder_.add(&node); }
    // Every record whose key starts with `prefix`, each once, in no set
    // order: found through the order kept as keys were added, so the cost
    // follows the prefix's range and the number of runs, not the size.
    template <typename Visit>
    void visitPrefix(const RyByteArray& prefix, Visit visit)
    {
        if (keyOrder_.size() != records.size())
            keyOrder_.rebuild(records);
        keyOrder_.visitPrefix(prefix, visit);
    }

    using MarkNode = std::unordered_map<RyByteArray, IndexMark_, KeyHash_>::value_type;
    // The same for the marks of the index `name`: a mark node just made.
    void indexKeyAdded(const RyString& name, const MarkNode& node) { indexOrders_[name].add(&node); }
    // Every mark of the index `name` whose key starts with `prefix`, each
    // once, in no set order; nothing, creating nothing, when there is no
    // such index.
    template <typename Visit>
    void visitIndexPrefix(const RyString& name, const RyByteArray& prefix, Visit visit)
    {
        const auto index = indexes.find(name);
        if (index == indexes.end())
            return;
        KeyOrder_<MarkNode>& order = indexOrders_[name];
        if (order.size() != index->second.size())
            order.rebuild(index->second);
        order.visitPrefix(prefix, visit);
    }

    // The keys of the index `name`, ascending; empty, creating nothing, when
    // the memtable has no such index. A copy, so a caller can keep it while
    // other lists are built.
    std::vector<RyByteArray> sortedIndexKeys(const RyString& name);

    // The names of `indexes`, in hash-map order.
    std::vector<RyString> indexNames() const;

private:
    void swapWith_(Memtable_& other) noexcept;

    KeyOrder_<RecordNode> keyOrder_;
    std::unordered_map<RyString, KeyOrder_<MarkNode>> indexOrders_;
    std::vector<RyByteArray> sortedKeys_;
    std::unordered_map<RyString, std::vector<RyByteArray>> sortedIndexKeys_;
};

// A new memtable: the merge of `memtables` in list order, with every cached
// list stale. The inputs stay unchanged.
Memtable_ mergeMemtables(const std::vector<Memtable_>& memtables);

}  // namespace ryEmbeddedDbDetail
