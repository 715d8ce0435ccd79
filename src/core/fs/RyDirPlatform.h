// Directory operations of the framework: existence tests, the long path form,
// listings with name filters, absolute and current paths, creation of a
// folder tree, and removal and copy of whole trees.
//
// An abstract interface without state; RyDirPlatform::instance answers the
// process-wide implementation (RyLinuxDirPlatform), which is never destroyed.
// Paths are UTF-8 RyString texts using '/' (a '\' is read as '/'). The
// operations keep no state and may be called from any thread at once; the
// current directory is process-wide, so a thread changing it races with the
// operations that make relative paths absolute. Nothing here logs or throws:
// failure answers false, empty text or an empty list.
//
// Name filters are globs: '*' any run of characters, '?' exactly one
// character, everything else literal, ASCII letters matched without case
// ("*.LOG" matches "app.log", not "app.log.1"; "[" is a plain name).
// Tree walks never follow a symbolic link met inside the tree.
#pragma once

#include "core/types/RyList.h"
#include "core/types/RyString.h"

class RyDirPlatform {
public:
    // Bits of the entryList flags; other bits are ignored.
    enum EntryFilter { Files = 1, Dirs = 2 };

    virtual ~RyDirPlatform();

    // The process-wide implementation, created on first use (thread-safe).
    static RyDirPlatform& instance();

    // Something is there, a dangling link included.
    virtual bool exists(const RyString& path) const = 0;
    // A directory is there (links followed).
    virtual bool isDir(const RyString& path) const = 0;
    // Trimmed of blanks, tabs, line feeds and carriage returns, '\' turned
    // into '/', a relative path joined to the current directory (lexically,
    // "." and ".." folded). Only blanks: empty text.
    virtual RyString toLongPath(const RyString& path) const = 0;
    // "/".
    virtual RyString separator() const = 0;
    // Bare names in `path` ("." and ".." left out, unsorted): directories when
    // `flags` has Dirs (links to directories count), everything else when it
    // has Files; with `filters` not empty only names matching one of them.
    // Flags 0, a missing or unreadable directory: empty list.
    virtual RyList<RyString> entryList(const RyString& path, const RyList<RyString>& filters,
                                       int flags) const = 0;
    virtual RyList<RyString> entryList(const RyString& path, int flags) const = 0;
    // Absolute paths (long form of `path`, '/', names) of every non-directory
    // in the tree whose name matches `filter` (all for empty text), depth
    // first. Links to directories are neither listed nor entered.
    virtual RyList<RyString> findFiles(const RyString& path, const RyString& filter) const = 0;
    // Lexically absolute: a relative path joined to the current directory,
    // "." and ".." folded, links not resolved.
    virtual RyString absolutePath(const RyString& path) const = 0;
    // The current directory ending in '/'; empty text when it cannot be read.
    virtual RyString currentPath() const = 0;
    // Creates the long form of `path` with every missing parent (0777 before
    // the umask). True only when a directory stands there afterwards: false
    // for an empty or blank path, a file in the way or a refused creation.
    virtual bool mkpath(const RyString& path) const = 0;
    // Removes the tree at `path` and the directory itself; a path that is a
    // link loses only the link. True when nothing is left. False for a regular
    // file, the file-system root, or entries that cannot be removed (left in
    // place).
    virtual bool removeRecursively(const RyString& path) const = 0;
    // Creates `destination` (mkpath; false when that fails), then copies the
    // tree of `source` into it: existing files are overwritten, links are
    // recreated as links. False at the first entry that fails or when the
    // source cannot be read (the destination folder then exists).
    virtual bool copyRecursively(const RyString& source, const RyString& destination) const = 0;
};
