#include "core/platform/crypto/Crc32.h"

#include <climits>
#include <zlib.h>

namespace ry::plat {

std::uint32_t crc32(const void* data, std::size_t length, std::uint32_t start) noexcept
{
    uLong crc = start;
    const auto* bytes = static_cast<const Bytef*>(data);
    // zlib counts in 32-bit units; longer runs go in slices.
    while (length > 0) {
        const std::size_t slice = length < UINT_MAX ? length : UINT_MAX;
        crc = ::crc32(crc, bytes, static_cast<uInt>(slice));
        bytes += slice;
        length -= slice;
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace ry::plat
