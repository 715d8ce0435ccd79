// PNG pictures of icons, decoded by cairo's PNG reader.
//
// The bytes come from outside (icon files, icon entries), so they are
// bounded before cairo sees them: at most kMaxIconFileBytes, and the header
// must announce sides of 1 ... kMaxIconSide, which also bounds what the
// decoder allocates. Anything refused or undecodable gives a null icon,
// never an exception. Pure with respect to process state; any thread.
#pragma once

#include "core/platform/gui/NativeIcon.h"

#include <cstddef>
#include <cstdint>

namespace ry::plat::gui {

// Files and entries above this are refused unread.
constexpr std::size_t kMaxIconFileBytes = 4u * 1024u * 1024u;

// Whether `data` starts with the eight-byte PNG signature.
bool hasPngSignature(const std::uint8_t* data, std::size_t size) noexcept;

// The picture with straight alpha; null for anything refused above.
NativeIcon decodePngIcon(const std::uint8_t* data, std::size_t size);

}  // namespace ry::plat::gui
