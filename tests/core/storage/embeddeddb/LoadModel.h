// The write load of the kill-under-load runs, shared by the child that
// writes it (RyEmbeddedDbLoadChild.cpp) and the test that checks what a kill
// left (RyEmbeddedDbKillUnderLoadTest.cpp): every operation is a function of
// (seed, round, key, version), so the test rebuilds any value it finds and
// tells which version it is from its first ten bytes alone.
#pragma once

#include <cstdint>
#include <string>

namespace loadmodel {

constexpr std::uint32_t kKeys = 2000;
constexpr std::uint32_t kWriters = 4;
constexpr const char* kIndexName = "byVersion";

inline std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

inline std::uint64_t hashOf(std::uint64_t seed, std::uint64_t round, std::uint64_t key, std::uint64_t version)
{
    return mix(mix(mix(mix(seed) ^ round) ^ key) ^ version);
}

inline std::string keyOf(std::uint32_t key)
{
    std::string text = std::to_string(key);
    return "load-" + std::string(6 - text.size(), '0') + text;
}

// Every seventh version of a key removes it.
inline bool isRemove(std::uint32_t version)
{
    return version % 7 == 0;
}

inline void putLittle(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

inline std::uint64_t getLittle(const std::string& in, std::size_t at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

// 10 bytes to 4 KiB: the key, round and version in the first ten, then
// seeded bytes. One value in four is longer than the child's 1 KiB blob
// threshold.
inline std::string valueOf(std::uint64_t seed, std::uint32_t round, std::uint32_t key, std::uint32_t version)
{
    std::uint64_t h = hashOf(seed, round, key, version);
    const std::size_t length = (h & 3) == 0 ? 1025 + (h >> 8) % 3072 : 10 + (h >> 8) % 1015;
    std::string value;
    value.reserve(length);
    putLittle(value, key, 2);
    putLittle(value, round, 4);
    putLittle(value, version, 4);
    while (value.size() < length) {
        h = mix(h);
        for (int i = 0; i < 8 && value.size() < length; ++i)
            value += static_cast<char>((h >> (8 * i)) & 0xff);
    }
    return value;
}

// One put in three carries an index key naming its version; a put replaces
// the key's earlier index keys and a remove drops them.
inline bool hasIndexKey(std::uint64_t seed, std::uint32_t round, std::uint32_t key, std::uint32_t version)
{
    return !isRemove(version) && (hashOf(seed, round, key, version) >> 40) % 3 == 0;
}

inline std::string indexKeyOf(std::uint32_t round, std::uint32_t key, std::uint32_t version)
{
    return keyOf(key) + "/" + std::to_string(round) + "/" + std::to_string(version);
}

// What a value names: its key, round and version; false when it is too
// short to name any.
struct Origin {
    std::uint32_t key = 0;
    std::uint32_t round = 0;
    std::uint32_t version = 0;
};
inline bool originOf(const std::string& value, Origin& origin)
{
    if (value.size() < 10)
        return false;
    origin.key = static_cast<std::uint32_t>(getLittle(value, 0, 2));
    origin.round = static_cast<std::uint32_t>(getLittle(value, 2, 4));
    origin.version = static_cast<std::uint32_t>(getLittle(value, 6, 4));
    return true;
}

// The key a writer's i-th operation of a round goes to: one of the keys k
// with k mod kWriters = writer, drawn with repeats.
inline std::uint32_t keyForStep(std::uint64_t seed, std::uint32_t round, std::uint32_t writer, std::uint64_t step)
{
    const std::uint64_t h = hashOf(seed ^ 0x5157, round, writer, step);
    return static_cast<std::uint32_t>((h % (kKeys / kWriters)) * kWriters + writer);
}

enum class RoundKind { KillBeforeReady, PowerCut, KillUnsynced, KillSynced };

// The seeded schedule: a quarter of the rounds are killed before the child
// is ready, a fifth lose power with synced writes, the rest are killed with
// writes synced or not, half each. Rounds step through the 20 slots with a
// stride prime to 20, so even a short run meets every kind.
inline RoundKind kindOf(std::uint64_t seed, std::uint32_t round)
{
    const std::uint64_t h = hashOf(seed, round, 0xfeed, 0);
    const std::uint64_t slot = (seed % 20 + static_cast<std::uint64_t>(round) * 7) % 20;
    if (slot < 5)
        return RoundKind::KillBeforeReady;
    if (slot < 9)
        return RoundKind::PowerCut;
    return (h >> 32) % 2 == 0 ? RoundKind::KillUnsynced : RoundKind::KillSynced;
}

inline bool syncedRound(std::uint64_t seed, std::uint32_t round)
{
    const RoundKind kind = kindOf(seed, round);
    if (kind == RoundKind::KillBeforeReady)
        return (hashOf(seed, round, 0xbeef, 0) & 1) != 0;
    return kind != RoundKind::KillUnsynced;
}

// The acknowledgements after which a round ends (the test's SIGKILL, or the
// child's own power cut): synced writes are slower, so their rounds count
// fewer.
inline std::uint32_t acknowledgementsBeforeEnd(std::uint64_t seed, std::uint32_t round)
{
    const std::uint64_t h = hashOf(seed, round, 0xacce, 0);
    return syncedRound(seed, round) ? 10 + static_cast<std::uint32_t>(h % 200)
                                    : 50 + static_cast<std::uint32_t>(h % 1200);
}

// For a kill before the child is ready: how many of the open's step lines
// the test lets pass first.
inline std::uint32_t openStepsBeforeKill(std::uint64_t seed, std::uint32_t round)
{
    return static_cast<std::uint32_t>(hashOf(seed, round, 0x0be7, 0) % 4);
}

}  // namespace loadmodel
