// The byte layouts of the three shared tables through which processes find
// each other: the signals registry of a domain (RegistryTableLayout, 256
// entries), the subscribers table of a domain (SubscribersTableLayout, 512)
// and the machine-wide table of domains (AppsTableLayout, 64).
//
// Every table starts with magic, version, count and the stamp tag
// 0x544D5331 (entries carry valid last-seen stamps). Texts are NUL-terminated
// within their fixed fields; readers bound every read by the field size,
// because any same-user process can write these bytes. Sizes and offsets are
// exact: every program of the system maps the same bytes.
//
// Plain data, no pointers; the tables are guarded by their named mutexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace ry::ipc::detail {

inline constexpr std::uint32_t kTableStampTag = 0x544D5331;
// An entry not stamped for longer than this is dropped by any process.
inline constexpr std::uint64_t kTableStaleAfterMs = 15000;

struct RegistryEntry {
    std::uint64_t key;
    std::uint64_t typeId;
    std::uint64_t lastSeenMs;
    std::uint32_t pid;
    std::uint32_t reserved;
    char shmName[64];
    char domain[64];
    char object[64];
    char channel[160];
    char typeName[256];
};

struct RegistryTableLayout {
    static constexpr std::uint32_t kMagic = 0x52454731;
    static constexpr std::uint32_t kVersion = 2;
    static constexpr std::uint32_t kCapacity = 256;
    using Entry = RegistryEntry;

    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t count;
    std::uint32_t tag;
    RegistryEntry entries[kCapacity];
};

struct SubscriberEntry {
    std::uint64_t key;
    std::uint64_t lastSeenMs;
    std::uint32_t pid;
    std::uint32_t refCount;
    char domain[64];
    char object[64];
    char channel[160];  // channel, NUL, subscriber tag, NUL
};

struct SubscribersTableLayout {
    static constexpr std::uint32_t kMagic = 0x53554231;
    static constexpr std::uint32_t kVersion = 1;
    static constexpr std::uint32_t kCapacity = 512;
    using Entry = SubscriberEntry;

    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t count;
    std::uint32_t tag;
    SubscriberEntry entries[kCapacity];
};

struct AppsEntry {
    static constexpr std::uint32_t kMaxPids = 16;

    std::uint64_t key;
    std::uint64_t lastSeenMs;
    std::uint32_t pidCount;
    std::uint32_t reserved;
    std::uint32_t pids[kMaxPids];
    std::uint64_t pidSeenMs[kMaxPids];
    char domain[64];
    char registryName[64];
};

struct AppsTableLayout {
    static constexpr std::uint32_t kMagic = 0x41505031;
    static constexpr std::uint32_t kVersion = 2;
    static constexpr std::uint32_t kCapacity = 64;
    using Entry = AppsEntry;

    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t count;
    std::uint32_t tag;
    AppsEntry entries[kCapacity];
};

// The text of a fixed field: the bytes up to its first NUL, or the whole
// field when it holds none.
template <std::size_t N>
std::string_view fieldText(const char (&field)[N]) noexcept
{
    std::size_t length = 0;
    while (length < N && field[length] != '\0') {
        ++length;
    }
    return std::string_view(field, length);
}

static_assert(std::is_standard_layout_v<RegistryTableLayout>);
static_assert(offsetof(RegistryEntry, key) == 0);
static_assert(offsetof(RegistryEntry, typeId) == 8);
static_assert(offsetof(RegistryEntry, lastSeenMs) == 16);
static_assert(offsetof(RegistryEntry, pid) == 24);
static_assert(offsetof(RegistryEntry, reserved) == 28);
static_assert(offsetof(RegistryEntry, shmName) == 32);
static_assert(offsetof(RegistryEntry, domain) == 96);
static_assert(offsetof(RegistryEntry, object) == 160);
static_assert(offsetof(RegistryEntry, channel) == 224);
static_assert(offsetof(RegistryEntry, typeName) == 384);
static_assert(sizeof(RegistryEntry) == 640);
static_assert(offsetof(RegistryTableLayout, count) == 8);
static_assert(offsetof(RegistryTableLayout, tag) == 12);
static_assert(offsetof(RegistryTableLayout, entries) == 16);
static_assert(sizeof(RegistryTableLayout) == 163856);

static_assert(std::is_standard_layout_v<SubscribersTableLayout>);
static_assert(offsetof(SubscriberEntry, lastSeenMs) == 8);
static_assert(offsetof(SubscriberEntry, pid) == 16);
static_assert(offsetof(SubscriberEntry, refCount) == 20);
static_assert(offsetof(SubscriberEntry, domain) == 24);
static_assert(offsetof(SubscriberEntry, object) == 88);
static_assert(offsetof(SubscriberEntry, channel) == 152);
static_assert(sizeof(SubscriberEntry) == 312);
static_assert(offsetof(SubscribersTableLayout, entries) == 16);
static_assert(sizeof(SubscribersTableLayout) == 159760);

static_assert(std::is_standard_layout_v<AppsTableLayout>);
static_assert(offsetof(AppsEntry, lastSeenMs) == 8);
static_assert(offsetof(AppsEntry, pidCount) == 16);
static_assert(offsetof(AppsEntry, reserved) == 20);
static_assert(offsetof(AppsEntry, pids) == 24);
static_assert(offsetof(AppsEntry, pidSeenMs) == 88);
static_assert(offsetof(AppsEntry, domain) == 216);
static_assert(offsetof(AppsEntry, registryName) == 280);
static_assert(sizeof(AppsEntry) == 344);
static_assert(offsetof(AppsTableLayout, entries) == 16);
static_assert(sizeof(AppsTableLayout) == 22032);

}  // namespace ry::ipc::detail
