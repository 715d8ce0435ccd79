// Icon files on disk: a PNG picture or an ICO directory (IcoReader.h),
// told apart by their first bytes, not their name.
//
// Only a regular file is read (a FIFO is never waited for), and at most
// kMaxIconFileBytes of it: a larger file is refused unread. Every failure
// (missing, unreadable, too large, neither format, nothing decodable)
// gives a null icon. Any thread; no state.
#pragma once

#include "core/platform/gui/NativeIcon.h"

#include <string_view>

namespace ry::plat::gui {

// The picture of the file at `path` for a side of `side` (0 or less:
// kSmallIconSide): a PNG as it is, an ICO's entry by decodeIcoIcon's rule.
NativeIcon readIconFile(std::string_view path, int side);

}  // namespace ry::plat::gui
