// The byte layouts of a signal slot and of a ring queue in shared memory,
// shared by every program of the system: field widths, offsets and reserved
// bytes are exact, integers little-endian, no pointers.
//
// Slot (ShmSlotLayout<4096>, 4192 bytes): magic 0x53494731, version 2, type
// id, sequence (1 after initialisation, raised by each publish), payload size,
// payload, waiters, 64 reserved bytes. Queue (ShmQueueLayout<4096, N>,
// 40 + N x 4112 + 64 bytes): magic 0x51554531, version 1, type id, write and
// read sequences, waiters, then N slots {sequence, length, payload}; record s
// lives in slot s mod N.
//
// Words that are read without a lock (the sequences, waiters) are accessed
// through sharedU64 / sharedI32, which assert alignment and lock-freedom.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ry::ipc {

namespace detail {

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);

inline std::atomic_ref<std::uint64_t> sharedU64(std::uint64_t& word) noexcept
{
    assert(reinterpret_cast<std::uintptr_t>(&word) % std::atomic_ref<std::uint64_t>::required_alignment == 0);
    return std::atomic_ref<std::uint64_t>(word);
}

inline std::atomic_ref<std::int32_t> sharedI32(std::int32_t& word) noexcept
{
    assert(reinterpret_cast<std::uintptr_t>(&word) % std::atomic_ref<std::int32_t>::required_alignment == 0);
    return std::atomic_ref<std::int32_t>(word);
}

inline std::atomic_ref<std::uint32_t> sharedU32(std::uint32_t& word) noexcept
{
    assert(reinterpret_cast<std::uintptr_t>(&word) % std::atomic_ref<std::uint32_t>::required_alignment == 0);
    return std::atomic_ref<std::uint32_t>(word);
}

}  // namespace detail

// Bytes of one channel message: a slot's payload and a queue record's. Every
// program of the system maps these layouts, so the number never changes alone.
inline constexpr std::uint32_t kChannelPayloadBytes = 4096;

template <std::uint32_t PayloadBytes>
struct ShmSlotLayout {
    static constexpr std::uint32_t kMagic = 0x53494731;
    static constexpr std::uint32_t kVersion = 2;

    std::uint32_t magic;
    std::uint32_t version;
    std::uint64_t typeId;
    std::uint64_t sequence;
    std::uint32_t size;
    std::uint8_t payload[PayloadBytes];
    std::int32_t waiters;
    std::uint8_t reserved[64];

    // Every byte from the payload size on is zeroed, then the header is
    // written: version, type id, sequence 1, size 0, and the magic last.
    static void initialise(ShmSlotLayout* slot, std::uint64_t typeId) noexcept
    {
        auto* bytes = reinterpret_cast<std::uint8_t*>(slot);
        std::memset(bytes + offsetof(ShmSlotLayout, size), 0, sizeof(ShmSlotLayout) - offsetof(ShmSlotLayout, size));
        slot->version = kVersion;
        slot->typeId = typeId;
        detail::sharedU64(slot->sequence).store(1);
        detail::sharedU32(slot->magic).store(kMagic, std::memory_order_release);
    }
};

template <std::uint32_t PayloadBytes>
struct ShmQueueSlot {
    std::uint64_t sequence;  // write sequence of the record held; 0 when never written
    std::uint32_t length;
    std::uint8_t payload[PayloadBytes];
    std::uint8_t reserved[4];
};

template <std::uint32_t PayloadBytes, std::uint32_t Capacity>
struct ShmQueueLayout {
    static constexpr std::uint32_t kMagic = 0x51554531;
    static constexpr std::uint32_t kVersion = 1;
    static constexpr std::uint32_t kCapacity = Capacity;

    std::uint32_t magic;
    std::uint32_t version;
    std::uint64_t typeId;
    std::uint64_t writeSequence;  // written only by pushers, under "_mtx"
    std::uint64_t readSequence;   // written only by the single consumer
    std::int32_t waiters;
    std::uint8_t reserved[4];
    ShmQueueSlot<PayloadBytes> slots[Capacity];
    std::uint8_t reservedTail[64];

    // Every byte after the type id is zeroed (sequences, waiters, all slots,
    // the tail), then version, type id, and the magic last.
    static void initialise(ShmQueueLayout* queue, std::uint64_t typeId) noexcept
    {
        auto* bytes = reinterpret_cast<std::uint8_t*>(queue);
        std::memset(bytes + offsetof(ShmQueueLayout, writeSequence), 0,
                    sizeof(ShmQueueLayout) - offsetof(ShmQueueLayout, writeSequence));
        queue->version = kVersion;
        queue->typeId = typeId;
        detail::sharedU32(queue->magic).store(kMagic, std::memory_order_release);
    }
};

// The exact sizes and offsets every program relies on.
static_assert(std::is_standard_layout_v<ShmSlotLayout<kChannelPayloadBytes>>);
static_assert(offsetof(ShmSlotLayout<kChannelPayloadBytes>, magic) == 0);
static_assert(offsetof(ShmSlotLayout<kChannelPayloadBytes>, version) == 4);
static_assert(offsetof(ShmSlotLayout<kChannelPayloadBytes>, typeId) == 8);
static_assert(offsetof(ShmSlotLayout<kChannelPayloadBytes>, sequence) == 16);
static_assert(offsetof(ShmSlotLayout<kChannelPayloadBytes>, size) == 24);
static_assert(offsetof(ShmSlotLayout<kChannelPayloadBytes>, payload) == 28);
static_assert(offsetof(ShmSlotLayout<kChannelPayloadBytes>, waiters) == 4124);
static_assert(offsetof(ShmSlotLayout<kChannelPayloadBytes>, reserved) == 4128);
static_assert(sizeof(ShmSlotLayout<kChannelPayloadBytes>) == 4192);

static_assert(std::is_standard_layout_v<ShmQueueSlot<kChannelPayloadBytes>>);
static_assert(offsetof(ShmQueueSlot<kChannelPayloadBytes>, sequence) == 0);
static_assert(offsetof(ShmQueueSlot<kChannelPayloadBytes>, length) == 8);
static_assert(offsetof(ShmQueueSlot<kChannelPayloadBytes>, payload) == 12);
static_assert(offsetof(ShmQueueSlot<kChannelPayloadBytes>, reserved) == 4108);
static_assert(sizeof(ShmQueueSlot<kChannelPayloadBytes>) == 4112);

namespace detail {
using QueueOfTen = ShmQueueLayout<kChannelPayloadBytes, 10>;
}  // namespace detail
static_assert(std::is_standard_layout_v<detail::QueueOfTen>);
static_assert(offsetof(detail::QueueOfTen, magic) == 0);
static_assert(offsetof(detail::QueueOfTen, version) == 4);
static_assert(offsetof(detail::QueueOfTen, typeId) == 8);
static_assert(offsetof(detail::QueueOfTen, writeSequence) == 16);
static_assert(offsetof(detail::QueueOfTen, readSequence) == 24);
static_assert(offsetof(detail::QueueOfTen, waiters) == 32);
static_assert(offsetof(detail::QueueOfTen, reserved) == 36);
static_assert(offsetof(detail::QueueOfTen, slots) == 40);
static_assert(offsetof(detail::QueueOfTen, reservedTail) == 40 + 10 * 4112);
static_assert(sizeof(ShmQueueLayout<kChannelPayloadBytes, 10>) == 41224);
static_assert(sizeof(ShmQueueLayout<kChannelPayloadBytes, 25>) == 102904);
static_assert(sizeof(ShmQueueLayout<kChannelPayloadBytes, 50>) == 205704);
static_assert(sizeof(ShmQueueLayout<kChannelPayloadBytes, 100>) == 411304);
static_assert(sizeof(ShmQueueLayout<kChannelPayloadBytes, 200>) == 822504);
static_assert(sizeof(ShmQueueLayout<kChannelPayloadBytes, 500>) == 2056104);

}  // namespace ry::ipc
