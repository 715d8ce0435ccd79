// An in-memory table of records keyed by primary key, with the index marks
// its writes made, and the cached key orders the flush walks.
//
// Not thread-safe: the store guards each memtable with storeMutex, or the
// flush owns one it moved out.
#pragma once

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

// Bytes [at, at + 8) of `key` as one big-endian number, zero past its end.
inline std::uint64_t keyWord(const RyByteArray& key, std::uint64_t at) noexcept
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
    if (key.size() >= at + 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap64(word);
        return word;
    }
    std::uint64_t word = 0;
    for (std::uint64_t i = at; i < at + 8; ++i)
        word = (word << 8) | (i < key.size() ? bytes[i] : 0u);
    return word;
}

// Below this many slots a comparison sort is cheaper than clearing the
// radix sort's sixteen histograms.
inline constexpr std::size_t kRadixSortSlots = 1024;

// The nodes of a map keyed by RyByteArray, in key order. Each node's first
// 16 key bytes are held beside it as two big-endian numbers, which never
// order two keys against operator<. Large maps are sorted by those 16 bytes
// with a stable least-significant-byte radix sort, which skips every byte
// position where all keys agree (decimal keys share most of their leading
// bytes); small ones by comparison. Keys whose first 16 bytes tie (longer
// keys, or a zero byte padding like a shorter key) are then ordered whole.
// Keys are unique, so the order is operator<'s exactly.
template <typename Map>
std::vector<const typename Map::value_type*> nodesInKeyOrder(const Map& map)
{
    using Node = typename Map::value_type;
    struct Slot {
        std::uint64_t high;
        std::uint64_t low;
        const Node* node;
    };
    std::vector<Slot> slots;
    slots.reserve(map.size());
    for (const Node& node : map)
        slots.push_back(Slot{keyWord(node.first, 0), keyWord(node.first, 8), &node});
    const auto wordsBefore = [](const Slot& a, const Slot& b) {
        return a.high != b.high ? a.high < b.high : a.low < b.low;
    };
    if (slots.size() < kRadixSortSlots) {
        std::sort(slots.begin(), slots.end(), [&](const Slot& a, const Slot& b) {
            if (a.high != b.high || a.low != b.low)
                return wordsBefore(a, b);
            return a.node->first < b.node->first;
        });
    } else {
        // Digit d (0 the least significant) is byte d % 8 of low for d < 8,
        // of high above.
        std::vector<std::array<std::uint32_t, 256>> counts(16);
        for (auto& histogram : counts)
            histogram.fill(0);
        for (const Slot& slot : slots) {
            std::uint64_t low = slot.low;
            std::uint64_t high = slot.high;
            for (unsigned d = 0; d < 8; ++d, low >>= 8, high >>= 8) {
                ++counts[d][low & 0xffu];
                ++counts[8 + d][high & 0xffu];
            }
        }
        std::vector<Slot> other(slots.size());
        for (unsigned d = 0; d < 16; ++d) {
            std::uint64_t Slot::*const word = d < 8 ? &Slot::low : &Slot::high;
            const unsigned shift = 8 * (d % 8);
            std::array<std::uint32_t, 256>& histogram = counts[d];
            if (histogram[(slots.front().*word >> shift) & 0xffu] == slots.size())
                continue;
            std::uint32_t start = 0;
            for (std::uint32_t& count : histogram) {
                const std::uint32_t here = count;
                count = start;
                start += here;
            }
            for (const Slot& slot : slots)
                other[histogram[(slot.*word >> shift) & 0xffu]++] = slot;
            slots.swap(other);
        }
        // Runs that tie in their first 16 bytes, ordered by the whole key.
        for (std::size_t begin = 0; begin < slots.size();) {
            std::size_t end = begin + 1;
            while (end < slots.size() && slots[end].high == slots[begin].high && slots[end].low == slots[begin].low)
                ++end;
            if (end - begin > 1)
                std::sort(slots.begin() + static_cast<std::ptrdiff_t>(begin),
                          slots.begin() + static_cast<std::ptrdiff_t>(end),
                          [](const Slot& a, const Slot& b) { return a.node->first < b.node->first; });
            begin = end;
        }
    }
    std::vector<const Node*> order;
    order.reserve(slots.size());
    for (const Slot& slot : slots)
        order.push_back(slot.node);
    return order;
}

// A new memtable: the merge of `memtables` in list order, with every cached
// list stale. The inputs stay unchanged.
Memtable_ mergeMemtables(const std::vector<Memtable_>& memtables);

}  // namespace ryEmbeddedDbDetail
