// Plain queries on one path: existence, type, absolute form and size, and the
// separator conversion used before opening files.
//
// An abstract interface without state; RyFileInfoPlatform::instance answers
// the process-wide implementation (RyLinuxFileInfoPlatform), which is never
// destroyed. Paths are UTF-8 RyString texts passed to the system as they are.
// Safe on any thread; nothing logs or throws.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

class RyFileInfoPlatform {
public:
    virtual ~RyFileInfoPlatform();

    // The process-wide implementation, created on first use (thread-safe).
    static RyFileInfoPlatform& instance();

    // Something is there, a dangling link included.
    virtual bool exists(const RyString& path) const = 0;
    // Something is there that is not a directory.
    virtual bool isFile(const RyString& path) const = 0;
    // A directory is there (links followed).
    virtual bool isDir(const RyString& path) const = 0;
    // Lexically absolute ("." and ".." folded, links not resolved); the path
    // unchanged when the current directory cannot be read.
    virtual RyString absoluteFilePath(const RyString& path) const = 0;
    // Size in bytes (links followed); 0 for a directory, a missing file or any
    // failure.
    virtual std::uint64_t size(const RyString& path) const = 0;
    // Turns every '\' of `path` into '/', in place.
    virtual void toNativeSeparators(RyString& path) const = 0;
};
