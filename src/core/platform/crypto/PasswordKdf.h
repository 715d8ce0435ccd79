// derivePasswordKey: the scrypt key derivation (memory-hard), for stored
// password hashes.
//
// Any thread; no state is kept between calls. The caller owns every buffer
// and wipes the password and the key when done with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ry::plat {

struct PasswordKdfCost {
    std::uint64_t n = 32768;  // CPU and memory cost, a power of two above 1
    std::uint32_t r = 8;      // block size
    std::uint32_t p = 1;      // parallelism
};

// Fills `keySize` bytes at `key` with scrypt(password, salt, cost). The
// work may take up to 64 MiB of memory (128 * r * n bytes plus the
// parallel blocks), which N 2^15, r 8 fits. False, with the key buffer
// zeroed when it is not null, for a null key, a zero size, a cost scrypt
// refuses (N not a power of two, a product too large for the memory cap)
// or a failure of the library.
bool derivePasswordKey(std::string_view password, const std::uint8_t* salt, std::size_t saltSize,
    const PasswordKdfCost& cost, std::uint8_t* key, std::size_t keySize) noexcept;

}  // namespace ry::plat
