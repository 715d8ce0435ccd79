// An in-memory table of records keyed by primary key, with the index marks
// its writes made, and the cached key orders the flush walks.
//
// Not thread-safe: the store guards each memtable with storeMutex, or the
// flush owns one it moved out.
#pragma once

#include "core/storage/embeddeddb/RyEmbeddedDbRecord.h"

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ryEmbeddedDbDetail {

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
    std::unordered_map<RyByteArray, Record_> records;
    std::unordered_map<RyString, std::unordered_map<RyByteArray, IndexMark_>> indexes;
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

    // The keys of the index `name`, ascending; empty, creating nothing, when
    // the memtable has no such index. A copy, so a caller can keep it while
    // other lists are built.
    std::vector<RyByteArray> sortedIndexKeys(const RyString& name);

    // The names of `indexes`, in hash-map order.
    std::vector<RyString> indexNames() const;

private:
    void swapWith_(Memtable_& other) noexcept;

    std::vector<RyByteArray> sortedKeys_;
    std::unordered_map<RyString, std::vector<RyByteArray>> sortedIndexKeys_;
};

// A new memtable: the merge of `memtables` in list order, with every cached
// list stale. The inputs stay unchanged.
Memtable_ mergeMemtables(const std::vector<Memtable_>& memtables);

}  // namespace ryEmbeddedDbDetail
