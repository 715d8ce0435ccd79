// The names two processes must compute identically to meet: the layer's one
// 64-bit name hash, its hex form, the domain sanitiser and the mapping name of
// a channel.
//
// Pure functions, safe on any thread; the results are the same in every
// program built from these sources.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

namespace ry::ipc::detail {

// FNV-1a over the bytes of `text` with the start value 0x14650FB0739D0383
// (not the published basis; a different basis would never meet its peers).
std::uint64_t nameHash(const RyString& text) noexcept;

// Exactly 16 lower-case hex digits, zero-padded.
RyString hashHex(std::uint64_t value);

// Bytes other than A-Z, a-z, 0-9, '-', '.' and '_' become '_'; leading and
// trailing '_' are removed; nothing left gives "root"; a result longer than 32
// bytes is cut to 32 and gets "_" + hashHex(nameHash(domain)) of the raw
// domain appended. Exactly 32 bytes stay as they are.
RyString sanitizeDomain(const RyString& domain);

// "ry_sig_" + hashHex(nameHash(domain + "|" + object + "|" + channel)); the
// domain is hashed as given, unsanitised.
RyString signalShmName(const RyString& domain, const RyString& object, const RyString& channel);

}  // namespace ry::ipc::detail
