// The checksum of the store's WAL records, table blocks and blob values:
// CRC-32 with the reflected 0xEDB88320 polynomial, bit for bit the value
// zlib's crc32 gives, so files written by either form read under the other.
//
// On x86-64 processors with carry-less multiply the bulk of a buffer is
// folded 64 bytes at a time; elsewhere, and for the last bytes, eight
// tables consume 8 bytes per step. The choice is made once, from the CPU's
// own feature bits. Pure functions: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ryEmbeddedDbDetail {

// The CRC-32 of `length` bytes at `data`, continuing from `start` (the CRC
// of the bytes before them; 0 to begin). `data` may be null when `length`
// is 0. Chaining holds: crc32(b, n, crc32(a, m)) is the CRC of a then b.
std::uint32_t crc32(const void* data, std::size_t length, std::uint32_t start = 0) noexcept;

// The table form alone, whatever the CPU offers, so tests cover the
// fallback on machines that never take it.
std::uint32_t crc32ByTableForTest(const void* data, std::size_t length, std::uint32_t start = 0) noexcept;

// Whether crc32 folds with carry-less multiply on this CPU.
bool crc32UsesCarrylessMultiply() noexcept;

}  // namespace ryEmbeddedDbDetail
