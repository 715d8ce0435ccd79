// The bounded writer of outgoing messages: fixed-width little-endian values,
// single bytes, raw bytes and length-prefixed texts appended to a caller-owned
// buffer (4096 bytes for every channel).
//
// Every write first checks that the element fits; when it does not, the write
// answers false and writes nothing of that element. A text is written in two
// parts, so when only its bytes do not fit its count stays written: a message
// is complete only when every write answered true, and callers drop the
// buffer otherwise.
//
// An encoder is local to one call; the buffer is not owned and must outlive it.
#pragma once

#include "core/types/RyString.h"

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "messages and shared layouts copy host-order values and are little-endian");

namespace ry::ipc::detail {

class Encoder {
public:
    Encoder(void* data, std::uint64_t capacity) noexcept
        : data_(static_cast<std::uint8_t*>(data)), capacity_(data ? capacity : 0)
    {
    }

    // 4 bytes: the value's bits (an int is passed as its two's-complement bits).
    bool writeU32(std::uint32_t value) noexcept { return writeBytes(&value, sizeof value); }
    bool writeU64(std::uint64_t value) noexcept { return writeBytes(&value, sizeof value); }
    bool writeByte(std::uint8_t value) noexcept { return writeBytes(&value, 1); }
    // `length` bytes from `bytes`; 0 bytes always succeed, even on a full buffer.
    bool writeBytes(const void* bytes, std::uint64_t length) noexcept;
    // A u32 byte count, then the bytes without terminator (see ipcAppendString).
    bool writeString(const RyString& text) noexcept;
    // writeU64, then writeString; the 8 bytes stay when only the text fails.
    bool writeU64AndString(std::uint64_t value, const RyString& text) noexcept;

    const std::uint8_t* data() const noexcept { return data_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t used() const noexcept { return used_; }

private:
    std::uint8_t* data_;      // not owned
    std::uint64_t capacity_;  // bytes available at data_
    std::uint64_t used_ = 0;  // bytes written so far
};

// Appends a text: false with nothing written when its 4-byte count does not
// fit; otherwise the count is written, and false follows when the bytes do not
// fit (the count stays written). A text longer than 0xFFFFFFFF bytes fails
// with nothing written.
bool ipcAppendString(Encoder& encoder, const RyString& text) noexcept;

}  // namespace ry::ipc::detail
