// Free directory helpers of the framework beside RyDirPlatform.
//
// Paths are UTF-8 RyString texts; '\' counts as '/'. Safe on any thread;
// nothing is logged or thrown.
#pragma once

#include "core/types/RyString.h"

// True when the file system holding `path` stores the named metadata values
// of RyFilePlatform::writeMetadata (user extended attributes); false when it
// does not or `path` cannot be examined.
bool isNtfsVolume(const RyString& path);

// Creates the one directory `path` (0777 before the umask), not its parents.
// True when it was created or a directory already stands there; false for a
// file in the way, a missing parent or a refused creation.
bool makeDirectoryLevel(const RyString& path);

// Creates every missing directory of `path`, one component after the other,
// a leading '/' kept and relative paths taken from the current directory.
// True when a directory stands there afterwards; an empty path answers true
// at once; a path of blanks only, or a file or dangling link in the way,
// answers false.
bool makeDirectoryPath(const RyString& path);

// False for an empty path; true when RyDirPlatform::mkpath of the path (its
// long form first when `longForm` is set) succeeds; otherwise whether a
// directory stands at its long form. A blank path answers false either way.
bool ensureDirectoryExists(const RyString& path, bool longForm = false);
