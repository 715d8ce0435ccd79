// The reader of received messages: fixed-width little-endian values, single
// bytes and length-prefixed texts taken in order from a byte range.
//
// A read that needs more bytes than remain answers false. Texts are copied out,
// so the bytes may be reused once decoding is done. Bytes left after the last
// field are ignored. A decoder is local to one call; the bytes are not owned
// and must outlive it.
#pragma once

#include "core/types/RyString.h"

#include <bit>
#include <cstdint>

namespace ry::ipc::detail {

class Decoder {
public:
    Decoder(const void* data, std::uint64_t size) noexcept
        : data_(static_cast<const std::uint8_t*>(data)), size_(data ? size : 0)
    {
    }

    // False (position unchanged) when fewer than 8, 4 or 1 bytes remain.
    bool readU64(std::uint64_t& out) noexcept { return readRaw(&out, sizeof out); }
    bool readU32(std::uint32_t& out) noexcept { return readRaw(&out, sizeof out); }
    bool readByte(std::uint8_t& out) noexcept { return readRaw(&out, 1); }
    // A u32 count, then that many bytes. False when the count does not fit,
    // or (the position then stands past the count) when fewer bytes than the
    // count remain; `out` is unchanged on failure.
    bool readString(RyString& out);

    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t remaining() const noexcept { return size_ - position_; }

private:
    bool readRaw(void* out, std::uint64_t length) noexcept;

    const std::uint8_t* data_;  // not owned
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

}  // namespace ry::ipc::detail
