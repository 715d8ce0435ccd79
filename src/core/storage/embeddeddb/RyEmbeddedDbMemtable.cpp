/*
 * Combines, moves and lists memtables. Merging folds one table into another key by key, the
 * sequence deciding which version stays, while new nodes are handed to the key orders that prefix
 * visits use. The sorted key lists are separate caches, built on request and reused until their
 * stale flags say otherwise. Merging does not touch those flags itself; mergeMemtables marks them
 * once at the end.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbMemtable.h"

#include <algorithm>
#include <utility>

namespace ryEmbeddedDbDetail {

Memtable_::Memtable_(Memtable_&& other) noexcept
{
    swapWith_(other);
}

Memtable_& Memtable_::operator=(Memtable_&& other) noexcept
{
    // Going through a temporary leaves the source default; a direct swap would hand it this
    // table's old contents. Those are destroyed with the temporary.
    if (this != &other) {
        Memtable_ taken(std::move(other));
        swapWith_(taken);
    }
    return *this;
}

void Memtable_::swapWith_(Memtable_& other) noexcept
{
    // Every member must be listed here, since both moves rely on it. The key orders were given
    // node addresses, which stay valid when a hash map is swapped, so they must travel with their
    // maps.
    std::swap(walId, other.walId);
    std::swap(blobFileId, other.blobFileId);
    std::swap(minSequence, other.minSequence);
    std::swap(maxSequence, other.maxSequence);
    std::swap(approximateBytes, other.approximateBytes);
    records.swap(other.records);
    indexes.swap(other.indexes);
    std::swap(sortedKeysStale, other.sortedKeysStale);
    indexKeysStale.swap(other.indexKeysStale);
    std::swap(keyOrder_, other.keyOrder_);
    indexOrders_.swap(other.indexOrders_);
    sortedKeys_.swap(other.sortedKeys_);
    sortedIndexKeys_.swap(other.sortedIndexKeys_);
}

void Memtable_::mergeFrom(const Memtable_& other)
{
    // Zero means unset and must not win as the smaller id: 0 merged with 7 gives 7, 5 with 7 stays
    // 5.
    if (other.walId != 0 && (walId == 0 || walId > other.walId))
        walId = other.walId;
    blobFileId = std::max(blobFileId, other.blobFileId);
    if (other.minSequence != 0 && (minSequence == 0 || minSequence > other.minSequence))
        minSequence = other.minSequence;
    maxSequence = std::max(maxSequence, other.maxSequence);
    approximateBytes += other.approximateBytes;
    for (const auto& [key, record] : other.records) {
        auto found = records.find(key);
        if (found == records.end())
            keyAdded(*records.emplace(key, record).first);
        else if (record.sequence >= found->second.sequence)
            found->second = record;
    }
    for (const auto& [name, marks] : other.indexes) {
        // Creates the index even when it has no marks, so its name is kept.
        auto& here = indexes[name];
        for (const auto& [key, mark] : marks) {
            auto found = here.find(key);
            if (found == here.end())
                indexKeyAdded(name, *here.emplace(key, mark).first);
            else if (mark.sequence >= found->second.sequence)
                found->second = mark;
        }
    }
}

const std::vector<RyByteArray>& Memtable_::sortedKeys()
{
    if (!sortedKeysStale)
        return sortedKeys_;
    sortedKeys_.clear();
    sortedKeys_.reserve(records.size());
    for (const auto* node : nodesInKeyOrder(records))
        sortedKeys_.push_back(node->first);
    sortedKeysStale = false;
    return sortedKeys_;
}

std::vector<RyByteArray> Memtable_::sortedIndexKeys(const RyString& name)
{
    const auto index = indexes.find(name);
    if (index == indexes.end())
        return {};
    const auto stale = indexKeysStale.find(name);
    const auto cached = sortedIndexKeys_.find(name);
    // A name cleared from the flags forces a rebuild even if an old list is still cached.
    if (stale != indexKeysStale.end() && !stale->second && cached != sortedIndexKeys_.end())
        return cached->second;
    std::vector<RyByteArray> keys;
    keys.reserve(index->second.size());
    for (const auto* node : nodesInKeyOrder(index->second))
        keys.push_back(node->first);
    sortedIndexKeys_[name] = keys;
    indexKeysStale[name] = false;
    return keys;
}

std::vector<RyString> Memtable_::indexNames() const
{
    std::vector<RyString> names;
    names.reserve(indexes.size());
    for (const auto& entry : indexes)
        names.push_back(entry.first);
    return names;
}

Memtable_ mergeMemtables(const std::vector<Memtable_>& memtables)
{
    Memtable_ merged;
    for (const Memtable_& memtable : memtables)
        merged.mergeFrom(memtable);
    merged.sortedKeysStale = true;
    merged.indexKeysStale.clear();
    return merged;
}

}  // namespace ryEmbeddedDbDetail
