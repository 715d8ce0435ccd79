// CRC-32 as zlib computes it (the reflected 0xEDB88320 polynomial): the
// checksum of the store's table blocks and blob values.
//
// Pure function, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ry::plat {

// The CRC-32 of `length` bytes at `data`, continuing from `start` (the CRC of
// the bytes before them; 0 to begin). `data` may be null when `length` is 0.
// Chaining holds: crc32(b, n, crc32(a, m)) equals the CRC of a then b.
std::uint32_t crc32(const void* data, std::size_t length, std::uint32_t start = 0) noexcept;

}  // namespace ry::plat
