// Directory listings, directory creation and whole-tree removal and copy.
//
// Paths are UTF-8 bytes; '\' is read as '/'. The tree operations work through
// directory descriptors and never follow a symbolic link below the path they
// are given (a link met inside a tree is listed, removed or copied as a link),
// so a link, also one swapped in during the walk, cannot lead them into
// another tree and loops end. The path given itself may be a link to a
// directory, except for removal (see removeTree). Nesting deeper than
// kMaxTreeDepth levels is not entered. Nothing is logged. Safe on any thread;
// concurrent changes to the same tree give some interleaving of both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ry::plat {

inline constexpr int kListFiles = 1;  // anything that is not a directory
inline constexpr int kListDirs = 2;
inline constexpr std::size_t kMaxTreeDepth = 256;

// Names (not paths) of the entries of `directory`, "." and ".." left out, in
// the order the file system gives them. An entry counts as a directory when it
// is one or links to one. `flags` picks files and/or directories (other bits
// ignored; 0 lists nothing). With `filters` empty every picked name is
// listed, otherwise each name matching at least one filter (matchesNameFilter).
// An unreadable or missing directory gives an empty list.
std::vector<std::string> listDirectory(std::string_view directory, int flags,
                                       const std::vector<std::string>& filters);

// Absolute paths (toLongPath of `directory`, '/', then the names below it) of
// every non-directory entry in the tree whose name matches `filter` (all when
// `filter` is empty), depth first, a sub-directory's files where it is met.
// Links are listed when they do not lead to a directory; links to directories
// are neither listed nor entered. An empty, missing or unreadable directory
// gives an empty list.
std::vector<std::string> findFiles(std::string_view directory, std::string_view filter);

// Creates the one directory `path` (0777 before the umask), not its parents.
// True when it was created or a directory already stands there.
bool makeDirectoryLevel(std::string_view path);

// Removes the tree at toLongPath(`path`): every entry below it, then the
// directory itself. A path that is itself a link to a directory loses only the
// link. True when nothing is left there. False, with what could not be
// removed left in place, for an empty path, the file-system root, a regular
// file, or entries that cannot be removed (a read-only sub-folder holding a
// file, for example).
bool removeTree(std::string_view path);

// Copies the tree below `source` into `destination`: the destination folder is
// created with its parents first (so it exists even when the copy then fails),
// sub-folders are created, files are copied with copyFile (overwrite on; bytes,
// permission bits, times), links are recreated as links with the same target.
// A destination entry of another kind in the way is replaced unless it is a
// directory. The destination folder is never copied into itself when it lies
// inside the source. False at the first entry that fails, or when `source`
// cannot be read; what was copied until then stays.
bool copyTree(std::string_view source, std::string_view destination);

}  // namespace ry::plat
