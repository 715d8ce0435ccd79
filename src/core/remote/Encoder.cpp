/*
 * Appends to a bounded buffer, with each write passing through writeBytes, which advances used_
 * only after a full copy.
 */
#include "core/remote/Encoder.h"

#include <cstring>

namespace ry::ipc::detail {

bool Encoder::writeBytes(const void* bytes, std::uint64_t length) noexcept
{
    if (length == 0)
        return true;
    // used_ never exceeds capacity_, so the subtraction cannot wrap.
    if (!bytes || length > capacity_ - used_)
        return false;
    std::memcpy(data_ + used_, bytes, static_cast<std::size_t>(length));
    used_ += length;
    return true;
}

bool Encoder::writeString(const RyString& text) noexcept
{
    return ipcAppendString(*this, text);
}

bool Encoder::writeU64AndString(std::uint64_t value, const RyString& text) noexcept
{
    return writeU64(value) && writeString(text);
}

bool ipcAppendString(Encoder& encoder, const RyString& text) noexcept
{
    // The count field has 32 bits, so the cast would truncate a larger size.
    if (text.size() > 0xFFFFFFFFu)
        return false;
    if (!encoder.writeU32(static_cast<std::uint32_t>(text.size())))
        return false;
    // With 6 bytes free, a 3-byte text writes its 4-byte count, then fails here with 2 left.
    return encoder.writeBytes(text.data(), text.size());
}

}  // namespace ry::ipc::detail
