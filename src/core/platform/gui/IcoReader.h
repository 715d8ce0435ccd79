// ICO files: a directory of pictures, each a PNG or a BMP without its file
// header. The file comes from outside, so everything it claims is checked
// against its actual bytes:
//
// - at most kMaxIconFileBytes and kMaxIcoEntries entries (a count of 0 or
//   above the limit refuses the file);
// - every entry's offset and size lie inside the file (64-bit sums);
// - PNG entries go through decodePngIcon (PngReader.h);
// - BMP entries need a header of 40, 108 or 124 bytes that fits the entry,
//   one plane, 32 bits per pixel, no compression, a bottom-up picture of
//   width 1 ... 256 and height (half the header's, which counts the mask)
//   1 ... 256, and pixel rows that fit the entry. 1-, 4-, 8- and 24-bit
//   entries are refused: an icon without them falls back to its next
//   source. Pixels are straight BGRA; when every alpha byte is 0 (an old
//   entry) the AND mask, if present, gives opaque and transparent pixels.
//
// A refused entry is skipped; nothing here throws or reads outside the
// buffer. Pure code; any thread.
#pragma once

#include "core/platform/gui/NativeIcon.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ry::plat::gui {

constexpr int kMaxIcoEntries = 64;

// Whether `data` starts like an icon directory (reserved 0, type 1).
bool hasIcoSignature(const std::uint8_t* data, std::size_t size) noexcept;

// The entries that decode, in file order; empty for a refused file.
std::vector<NativeIcon> decodeIcoEntries(const std::uint8_t* data, std::size_t size);

// The entry for a side of `side` (0 or less: kSmallIconSide) among those
// that decode: the first as wide as asked, else the narrowest wider one,
// else the widest narrower one (the earlier on a tie); null when none
// decodes.
NativeIcon decodeIcoIcon(const std::uint8_t* data, std::size_t size, int side);

// The index in `sides` that rule picks for `side`; -1 for no sides.
int pickIconSide(const std::vector<int>& sides, int side);

}  // namespace ry::plat::gui
