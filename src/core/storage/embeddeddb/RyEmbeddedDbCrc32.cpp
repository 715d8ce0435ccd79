#include "core/storage/embeddeddb/RyEmbeddedDbCrc32.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define RY_EMBEDDEDDB_CRC32_FOLD 1
#include <immintrin.h>
#endif

namespace ryEmbeddedDbDetail {

namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0] is the byte-at-a-time table; tables[k][b] is the CRC of byte b
// followed by k zero bytes, so eight lookups advance the CRC by 8 bytes.
constexpr Tables makeTables()
{
    Tables tables{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][b] = c;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::uint32_t b = 0; b < 256; ++b)
            tables[k][b] = (tables[k - 1][b] >> 8) ^ tables[0][tables[k - 1][b] & 0xFF];
    }
    return tables;
}

constexpr Tables kTables = makeTables();

// `state` is the inverted CRC, as the register holds it between bytes.
std::uint32_t updateByTable(std::uint32_t state, const unsigned char* bytes, std::size_t length) noexcept
{
    if constexpr (std::endian::native == std::endian::little) {
        while (length >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes, 8);
            word ^= state;
            state = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
                    kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^
                    kTables[2][(word >> 40) & 0xFF] ^ kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
            bytes += 8;
            length -= 8;
        }
    }
    while (length > 0) {
        state = kTables[0][(state ^ *bytes) & 0xFF] ^ (state >> 8);
        ++bytes;
        --length;
    }
    return state;
}

#ifdef RY_EMBEDDEDDB_CRC32_FOLD

// One 128-bit lane carried 16 bytes forward and merged with the next ones.
__attribute__((target("pclmul,sse4.1"))) inline __m128i foldInto(__m128i lane, __m128i next, __m128i k) noexcept
{
    const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, next), low);
}

// Folding by carry-less multiply: four 128-bit lanes are carried forward
// 64 bytes at a time, merged into one, folded to 64 bits and reduced to the
// 32-bit remainder by Barrett's method. The constants are bit-reflected
// powers of x modulo the polynomial (a pair for the 64-byte stride, a pair
// for 16 bytes, one for 64 bits to 32), then the polynomial and its Barrett
// quotient. `length` is a multiple of 16 and at least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t updateByFolding(std::uint32_t state, const unsigned char* bytes,
                                                                       std::size_t length) noexcept
{
    alignas(16) static constexpr std::uint64_t k1k2[] = {0x0154442bd4ull, 0x01c6e41596ull};
    alignas(16) static constexpr std::uint64_t k3k4[] = {0x01751997d0ull, 0x00ccaa009eull};
    alignas(16) static constexpr std::uint64_t k5k0[] = {0x0163cd6124ull, 0x0000000000ull};
    alignas(16) static constexpr std::uint64_t poly[] = {0x01db710641ull, 0x01f7011641ull};
    const auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };

    __m128i x1 = load(bytes + 0x00);
    __m128i x2 = load(bytes + 0x10);
    __m128i x3 = load(bytes + 0x20);
    __m128i x4 = load(bytes + 0x30);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    bytes += 64;
    length -= 64;

    while (length >= 64) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, k, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, k, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(bytes + 0x00));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(bytes + 0x10));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(bytes + 0x20));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(bytes + 0x30));
        bytes += 64;
        length -= 64;
    }

    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = foldInto(x1, x2, k);
    x1 = foldInto(x1, x3, k);
    x1 = foldInto(x1, x4, k);
    while (length >= 16) {
        x1 = foldInto(x1, load(bytes), k);
        bytes += 16;
        length -= 16;
    }

    // 128 bits to 64.
    const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), x2);

    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, mask);
    x2 = _mm_clmulepi64_si128(x2, k, 0x10);
    x2 = _mm_and_si128(x2, mask);
    x2 = _mm_clmulepi64_si128(x2, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool detectFolding() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// The folding starts from four full lanes.
constexpr std::size_t kFoldMinimum = 64;

#endif

}  // namespace

bool crc32UsesCarrylessMultiply() noexcept
{
#ifdef RY_EMBEDDEDDB_CRC32_FOLD
    static const bool folding = detectFolding();
    return folding;
#else
    return false;
#endif
}

std::uint32_t crc32(const void* data, std::size_t length, std::uint32_t start) noexcept
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t state = ~start;
#ifdef RY_EMBEDDEDDB_CRC32_FOLD
    if (length >= kFoldMinimum && crc32UsesCarrylessMultiply()) {
        const std::size_t folded = length & ~static_cast<std::size_t>(15);
        state = updateByFolding(state, bytes, folded);
        bytes += folded;
        length -= folded;
    }
#endif
    return ~updateByTable(state, bytes, length);
}

std::uint32_t crc32ByTableForTest(const void* data, std::size_t length, std::uint32_t start) noexcept
{
    return ~updateByTable(~start, static_cast<const unsigned char*>(data), length);
}

}  // namespace ryEmbeddedDbDetail
