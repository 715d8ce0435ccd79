/*
 * Reads fields in order, checking each length against the bytes left before copying and advancing,
 * so position_ never passes size_.
 */
#include "core/remote/Decoder.h"

#include <cstring>

namespace ry::ipc::detail {

bool Decoder::readRaw(void* out, std::uint64_t length) noexcept
{
    if (length > remaining())
        return false;
    std::memcpy(out, data_ + position_, static_cast<std::size_t>(length));
    position_ += length;
    return true;
}

bool Decoder::readString(RyString& out)
{
    std::uint32_t count = 0;
    if (!readU32(count))
        return false;
    // With 6 bytes holding a count of 5, only 2 remain and this fails.
    if (count > remaining())
        return false;
    out = RyString::fromBytes(data_ + position_, count);
    position_ += count;
    return true;
}

}  // namespace ry::ipc::detail
