/*
 * Turns the bytes of an icon file into decoded pictures and picks the one that best suits a wanted
 * side. decodeIcoIcon drives the work: decodeIcoEntries checks the directory and hands each
 * entry's bytes to the PNG or the bitmap decoder, then pickIconSide chooses among the results by
 * width. A picture that comes back null is dropped, so one bad entry does not cost the others. No
 * state is kept between calls.
 */
#include "core/platform/gui/IcoReader.h"

#include "core/platform/gui/PngReader.h"

namespace ry::plat::gui {

namespace {

constexpr std::size_t kIcoHeaderBytes = 6;
constexpr std::size_t kIcoEntryBytes = 16;

std::uint16_t icoLe16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift: a top byte of 0x80 or more shifted left by 24 would not
// fit a signed int.
std::uint32_t icoLe32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

NativeIcon decodeBmpEntry(const std::uint8_t* data, std::size_t size)
{
    // The fields read below end at byte 20, so this check must come before the first of them.
    if (size < 40) {
        return {};
    }
    const std::uint32_t headerBytes = icoLe32(data);
    if ((headerBytes != 40 && headerBytes != 108 && headerBytes != 124) || headerBytes > size) {
        return {};
    }
    const auto width = static_cast<std::int32_t>(icoLe32(data + 4));
    // Read as signed, so a negative (top-down) height fails the range check below.
    const auto doubledHeight = static_cast<std::int32_t>(icoLe32(data + 8));
    const std::uint16_t planes = icoLe16(data + 12);
    const std::uint16_t bitCount = icoLe16(data + 14);
    const std::uint32_t compression = icoLe32(data + 16);
    if (planes != 1 || bitCount != 32 || compression != 0) {
        return {};
    }
    // The header's height counts the colour rows and the mask rows.
    if (width < 1 || width > kMaxIconSide || doubledHeight < 2 || doubledHeight % 2 != 0 ||
        doubledHeight / 2 > kMaxIconSide) {
        return {};
    }
    const int height = doubledHeight / 2;
    const std::uint64_t rowBytes = std::uint64_t(width) * 4;
    const std::uint64_t colourBytes = rowBytes * std::uint64_t(height);
    // Cannot wrap, since headerBytes was checked against size above.
    const std::uint64_t available = size - headerBytes;
    if (colourBytes > available) {
        return {};
    }
    const std::uint8_t* colour = data + headerBytes;
    // One bit per pixel, rows padded to 4 bytes: a width of 48 gives 79 / 32 * 4 = 8 bytes.
    const std::uint64_t maskRowBytes = (std::uint64_t(width) + 31) / 32 * 4;
    const std::uint8_t* mask =
        colourBytes + maskRowBytes * std::uint64_t(height) <= available ? colour + colourBytes : nullptr;

    NativeIcon icon;
    icon.width = width;
    icon.height = height;
    icon.argb.resize(std::size_t(width) * std::size_t(height));
    bool anyAlpha = false;
    // Rows are stored bottom-up.
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = colour + std::uint64_t(height - 1 - y) * rowBytes;
        std::uint32_t* out = icon.argb.data() + std::size_t(y) * std::size_t(width);
        for (int x = 0; x < width; ++x) {
            // Bytes B, G, R, A read as little-endian give 0xAARRGGBB.
            out[x] = icoLe32(row + std::size_t(x) * 4);
            anyAlpha = anyAlpha || (out[x] >> 24) != 0;
        }
    }
    if (!anyAlpha) {
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* maskRow = mask != nullptr ? mask + std::uint64_t(height - 1 - y) * maskRowBytes : nullptr;
            std::uint32_t* out = icon.argb.data() + std::size_t(y) * std::size_t(width);
            for (int x = 0; x < width; ++x) {
                // The leftmost pixel is the highest bit: x = 10 tests bit 5 of byte 1. Without a
                // mask every pixel becomes opaque.
                const bool transparent = maskRow != nullptr && ((maskRow[x / 8] >> (7 - x % 8)) & 1) != 0;
                out[x] = transparent ? 0 : (out[x] | 0xff000000u);
            }
        }
    }
    return icon;
}

}  // namespace

bool hasIcoSignature(const std::uint8_t* data, std::size_t size) noexcept
{
    return data != nullptr && size >= kIcoHeaderBytes && icoLe16(data) == 0 && icoLe16(data + 2) == 1;
}

std::vector<NativeIcon> decodeIcoEntries(const std::uint8_t* data, std::size_t size)
{
    std::vector<NativeIcon> icons;
    if (!hasIcoSignature(data, size) || size > kMaxIconFileBytes) {
        return icons;
    }
    const std::uint16_t count = icoLe16(data + 4);
    if (count == 0 || count > kMaxIcoEntries || kIcoHeaderBytes + std::size_t(count) * kIcoEntryBytes > size) {
        return icons;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = data + kIcoHeaderBytes + i * kIcoEntryBytes;
        const std::uint64_t bytes = icoLe32(entry + 8);
        const std::uint64_t offset = icoLe32(entry + 12);
        // The offset is compared first, so that size - offset cannot wrap.
        if (bytes == 0 || offset > size || bytes > size - offset) {
            continue;
        }
        const std::uint8_t* picture = data + offset;
        NativeIcon icon = hasPngSignature(picture, bytes) ? decodePngIcon(picture, bytes)
                                                          : decodeBmpEntry(picture, bytes);
        if (!icon.isNull()) {
            icons.push_back(std::move(icon));
        }
    }
    return icons;
}

// One pass keeps the best index of each kind. For sides 16, 32, 48, a wanted 24 gives index 1 (32)
// and a wanted 64 gives index 2 (48).
int pickIconSide(const std::vector<int>& sides, int side)
{
    int exact = -1;
    int above = -1;
    int below = -1;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const int s = sides[i];
        const int index = static_cast<int>(i);
        if (s == side) {
            exact = exact < 0 ? index : exact;
        } else if (s > side) {
            // Strict comparison keeps the earlier entry on a tie.
            above = above < 0 || s < sides[std::size_t(above)] ? index : above;
        } else {
            below = below < 0 || s > sides[std::size_t(below)] ? index : below;
        }
    }
    return exact >= 0 ? exact : above >= 0 ? above : below;
}

NativeIcon decodeIcoIcon(const std::uint8_t* data, std::size_t size, int side)
{
    std::vector<NativeIcon> icons = decodeIcoEntries(data, size);
    std::vector<int> sides;
    for (const NativeIcon& icon : icons) {
        sides.push_back(icon.width);
    }
    // sides runs parallel to icons, so the picked index is valid for both.
    const int picked = pickIconSide(sides, side > 0 ? side : kSmallIconSide);
    return picked >= 0 ? std::move(icons[std::size_t(picked)]) : NativeIcon();
}

}  // namespace ry::plat::gui
