// The key order of a memtable's nodes, kept as keys are added, so that a
// prefix scan finds its range without sorting the memtable.
//
// New nodes gather in a short unsorted batch; a full batch is sorted (it is
// small) and becomes a sorted run, and runs of like size are merged, so each
// node is moved O(log n) times over the memtable's life and no step orders
// more than the nodes added since the last one of its size. Each entry
// holds the key's first 16 bytes as two numbers, so merges, lookups and the
// batch's check compare mostly without reading the keys; an entry costs 24
// bytes beside its node.
//
// The nodes must outlive the order and never move: the nodes of a standard
// hash map keep their place through rehashing, and a memtable never erases
// one. A copy of an order is empty (its nodes belong to another map); the
// owner rebuilds it from its own map. Not thread-safe, like the memtable.
#pragma once

#include "core/types/RyByteArray.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ryEmbeddedDbDetail {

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

// Nodes added before the batch is sorted into a run.
inline constexpr std::size_t kKeyOrderBatch = 256;

template <typename Node>
class KeyOrder_ {
public:
    KeyOrder_() = default;
    KeyOrder_(const KeyOrder_&) noexcept {}
    KeyOrder_& operator=(const KeyOrder_&) noexcept
    {
        clear();
        return *this;
    }
    KeyOrder_(KeyOrder_&&) noexcept = default;
    KeyOrder_& operator=(KeyOrder_&&) noexcept = default;

    // A node whose key the order does not hold yet.
    void add(const Node* node)
    {
        if (batch_.empty())
            batch_.reserve(kKeyOrderBatch);
        batch_.push_back(Slot{keyWord(node->first, 0), keyWord(node->first, 8), node});
        ++size_;
        if (batch_.size() < kKeyOrderBatch)
            return;
        std::sort(batch_.begin(), batch_.end(), SlotBefore{});
        runs_.push_back(std::move(batch_));
        batch_ = Run();
        // Merged while the newest run is at least half its elder: a run is
        // then at least twice the one after it, so there are O(log n).
        while (runs_.size() >= 2 && runs_.back().size() * 2 >= runs_[runs_.size() - 2].size()) {
            Run newer = std::move(runs_.back());
            runs_.pop_back();
            mergeInto(runs_.back(), newer);
        }
    }

    // Every node whose key starts with `prefix`, each once, in no set order.
    template <typename Visit>
    void visitPrefix(const RyByteArray& prefix, Visit visit) const
    {
        // The first key not below the prefix, by the held words where they
        // differ (as in SlotBefore), so most steps read no key.
        const std::uint64_t high = keyWord(prefix, 0);
        const std::uint64_t low = keyWord(prefix, 8);
        const auto below = [&](const Slot& slot, const RyByteArray& key) {
            if (slot.high != high)
                return slot.high < high;
            if (slot.low != low)
                return slot.low < low;
            return slot.node->first < key;
        };
        for (const Run& run : runs_) {
            auto at = std::lower_bound(run.begin(), run.end(), prefix, below);
            for (; at != run.end() && startsWith(at->node->first, prefix); ++at)
                visit(*at->node);
        }
        // The batch is checked whole, on the words first: a key whose words
        // differ from the prefix's where the prefix has bytes cannot match.
        const std::size_t length = prefix.size();
        const std::uint64_t highMask = length >= 8 ? ~0ull : length == 0 ? 0 : ~0ull << (64 - 8 * length);
        const std::uint64_t lowMask = length >= 16 ? ~0ull : length <= 8 ? 0 : ~0ull << (64 - 8 * (length - 8));
        for (const Slot& slot : batch_)
            if (((slot.high ^ high) & highMask) == 0 && ((slot.low ^ low) & lowMask) == 0 &&
                startsWith(slot.node->first, prefix))
                visit(*slot.node);
    }

    // Nodes added.
    std::size_t size() const noexcept { return size_; }

    void clear() noexcept
    {
        runs_.clear();
        batch_.clear();
        size_ = 0;
    }

    // The order of every node of `map`, from nothing: for a map filled
    // around add().
    template <typename Map>
    void rebuild(const Map& map)
    {
        clear();
        Run run;
        run.reserve(map.size());
        for (const Node* node : nodesInKeyOrder(map))
            run.push_back(Slot{keyWord(node->first, 0), keyWord(node->first, 8), node});
        size_ = run.size();
        if (!run.empty())
            runs_.push_back(std::move(run));
    }

private:
    struct Slot {
        std::uint64_t high;
        std::uint64_t low;
        const Node* node;
    };
    using Run = std::vector<Slot>;

    struct SlotBefore {
        bool operator()(const Slot& a, const Slot& b) const
        {
            if (a.high != b.high)
                return a.high < b.high;
            if (a.low != b.low)
                return a.low < b.low;
            return a.node->first < b.node->first;
        }
    };

    // `older` <- older and newer merged, in place from the back: no second
    // run is allocated, and the larger run's slots stay where they are until
    // their turn. Keys are unique, so the order of ties does not arise.
    static void mergeInto(Run& older, const Run& newer)
    {
        const SlotBefore before;
        std::size_t from = older.size();
        std::size_t taken = newer.size();
        older.resize(older.size() + newer.size());
        for (std::size_t to = older.size(); taken > 0;) {
            if (from > 0 && before(newer[taken - 1], older[from - 1]))
                older[--to] = older[--from];
            else
                older[--to] = newer[--taken];
        }
    }

    static bool startsWith(const RyByteArray& key, const RyByteArray& prefix)
    {
        return key.size() >= prefix.size() &&
               (prefix.size() == 0 || std::memcmp(key.data(), prefix.data(), prefix.size()) == 0);
    }

    // Sorted runs, oldest (largest) first.
    std::vector<Run> runs_;
    // Added since the last run was made, unsorted.
    Run batch_;
    std::size_t size_ = 0;
};

}  // namespace ryEmbeddedDbDetail
