// Whole transfers over one descriptor, for the Linux back end only.
//
// Both calls restart a read or write cut short by a signal and stop at a call
// that moved nothing, so a caller never spins on a descriptor that has hit its
// end. They touch nothing but read, write, pwrite and errno, which makes
// them async-signal-safe: the crash writers call them from the signal
// handler. Any thread; the descriptor stays the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ry::plat::detail {

// Writes all `size` bytes of `data`, at the descriptor's position when
// `offset` is negative, else at that file offset (the position is left
// alone). Returns 0 once everything is written, EIO for a write that took
// nothing, else the errno of the failed write.
int writeAll(int fd, const void* data, std::size_t size, std::int64_t offset = -1) noexcept;

// Reads until `size` bytes have arrived or the input ends; `*got` (when given)
// says how many arrived either way. Returns 0 when all `size` bytes came,
// ENODATA when the input ended first, else the errno of the failed read.
int readExactly(int fd, void* out, std::size_t size, std::size_t* got = nullptr) noexcept;

}  // namespace ry::plat::detail
