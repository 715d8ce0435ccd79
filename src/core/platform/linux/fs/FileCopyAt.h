// The copy step shared by copyFile and the tree copy: the source is named
// relative to a directory descriptor, so a walk that reached it without
// following links can refuse a link swapped in at the last moment.
#pragma once

#include <string>

namespace ry::plat::detail {

enum class SourceLinks { Follow, Refuse };

int copyFileAt(int sourceDirFd, const char* sourceName, SourceLinks links,
               const std::string& destination, bool overwrite);

}  // namespace ry::plat::detail
