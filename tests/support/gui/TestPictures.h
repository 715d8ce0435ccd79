// Icon files for tests, written by hand so the readers are checked against
// an encoder of their own rather than against themselves: PNG (8-bit RGBA,
// stored deflate blocks, no zlib needed), BMP icon entries and ICO
// directories. Pixels are straight 0xAARRGGBB, row after row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ry::test {

using Bytes = std::vector<std::uint8_t>;

inline void putBe32(Bytes& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

inline void putLe16(Bytes& out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void putLe32(Bytes& out, std::uint32_t v)
{
    putLe16(out, v & 0xffff);
    putLe16(out, v >> 16);
}

inline std::uint32_t testCrc32(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A PNG of `argb`; `claimedWidth`/`claimedHeight` (when not 0) replace the
// sides in the header, as a hostile file would.
inline Bytes pngOf(int width, int height, const std::vector<std::uint32_t>& argb, std::uint32_t claimedWidth = 0,
                   std::uint32_t claimedHeight = 0)
{
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const auto chunk = [&png](const char* kind, const Bytes& data) {
        putBe32(png, static_cast<std::uint32_t>(data.size()));
        Bytes body(kind, kind + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        putBe32(png, testCrc32(body.data(), body.size()));
    };
    Bytes header;
    putBe32(header, claimedWidth != 0 ? claimedWidth : static_cast<std::uint32_t>(width));
    putBe32(header, claimedHeight != 0 ? claimedHeight : static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", header);
    Bytes raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = argb[static_cast<std::size_t>(y * width + x)];
            raw.insert(raw.end(), {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                                   static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 24)});
        }
    }
    // zlib stream of stored blocks, then the Adler-32 of the raw data.
    Bytes z = {0x78, 0x01};
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        z.push_back(at + n == raw.size() ? 1 : 0);
        putLe16(z, static_cast<std::uint32_t>(n));
        putLe16(z, static_cast<std::uint32_t>(~n & 0xffff));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    putBe32(z, (b << 16) | a);
    chunk("IDAT", z);
    chunk("IEND", {});
    return png;
}

// A BMP icon entry: header, bottom-up BGRA rows, AND mask. `bitCount`
// other than 32 only changes the header (the rows stay 32-bit), which is
// all a reader that refuses the entry may look at.
inline Bytes bmpEntryOf(int width, int height, const std::vector<std::uint32_t>& argb, int bitCount = 32,
                        std::int32_t claimedWidth = 0)
{
    Bytes bmp;
    putLe32(bmp, 40);
    putLe32(bmp, static_cast<std::uint32_t>(claimedWidth != 0 ? claimedWidth : width));
    putLe32(bmp, static_cast<std::uint32_t>(2 * height));
    putLe16(bmp, 1);
    putLe16(bmp, static_cast<std::uint32_t>(bitCount));
    for (int i = 0; i < 6; ++i) {
        putLe32(bmp, 0);
    }
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            putLe32(bmp, argb[static_cast<std::size_t>(y * width + x)]);
        }
    }
    const int maskRow = (width + 31) / 32 * 4;
    bmp.insert(bmp.end(), static_cast<std::size_t>(maskRow * height), 0);
    return bmp;
}

// An ICO directory over `entries` (the directory's own sides say `side`).
inline Bytes icoOf(const std::vector<Bytes>& entries, int side = 16, int claimedCount = -1)
{
    Bytes ico;
    putLe16(ico, 0);
    putLe16(ico, 1);
    putLe16(ico, static_cast<std::uint32_t>(claimedCount >= 0 ? claimedCount : static_cast<int>(entries.size())));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
    for (const Bytes& e : entries) {
        ico.push_back(static_cast<std::uint8_t>(side & 0xff));
        ico.push_back(static_cast<std::uint8_t>(side & 0xff));
        ico.insert(ico.end(), {0, 0});
        putLe16(ico, 1);
        putLe16(ico, 32);
        putLe32(ico, static_cast<std::uint32_t>(e.size()));
        putLe32(ico, offset);
        offset += static_cast<std::uint32_t>(e.size());
    }
    for (const Bytes& e : entries) {
        ico.insert(ico.end(), e.begin(), e.end());
    }
    return ico;
}

// A side x side picture whose pixels all differ (opaque unless `alpha`).
inline std::vector<std::uint32_t> patternPixels(int width, int height, std::uint32_t alpha = 0xff)
{
    std::vector<std::uint32_t> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back((alpha << 24) | (static_cast<std::uint32_t>(x * 7) << 16) |
                             (static_cast<std::uint32_t>(y * 5) << 8) | static_cast<std::uint32_t>((x + y) & 0xff));
        }
    }
    return pixels;
}

}  // namespace ry::test
