// Copying one file.
//
// Paths are UTF-8 bytes. Safe on any thread; concurrent copies onto the same
// destination race as two writers would.
#pragma once

#include <string_view>

namespace ry::plat {

// Copies the bytes, the permission bits (rwx for owner, group, others) and the
// access and modification times of the regular file `source` (links followed)
// to `destination`. Answers 0 on success, else the error number:
//  - without `overwrite` an existing destination is left alone: 80;
//  - a source or destination that names the same file however spelled (also
//    through a link or a second hard link): 32, and the file is left intact;
//  - a source that is not a regular file (a directory, a device, a FIFO), or a
//    destination that is not one: 5;
//  - otherwise the errno of the failing step through the error table (a
//    missing source 2, a missing destination folder 3 or 2, a full disk 112).
// A destination this call created is removed again when the copy fails; an
// overwritten one may hold part of the new content.
[[nodiscard]] int copyFile(std::string_view source, std::string_view destination, bool overwrite);

}  // namespace ry::plat
