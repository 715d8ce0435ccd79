// Blob file names and the strict parse of the numbers in store file names.
// Blob files hold values back to back, with no header and no separators;
// a value's blob reference says where it lies. Pure functions.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

namespace ryEmbeddedDbDetail {

// "BLOB-" + id in decimal + ".dat".
RyString blobFileName(std::uint64_t fileId);

// The number between `prefix` and `suffix` in `name`, read only in the form
// the store writes: 1 to 19 ASCII digits, no sign, no leading zero, at most
// 2^63 - 1. Anything else, or a name without the prefix or the suffix,
// gives 0, and a name that gives 0 is never a store file. Logs nothing.
std::int64_t parseFileNumber(const RyString& name, const RyString& prefix, const RyString& suffix) noexcept;

}  // namespace ryEmbeddedDbDetail
