// File operations of the framework: the regular-file test, copying, file times
// in Unix seconds and small named metadata values attached to a file.
//
// An abstract interface without state; RyFilePlatform::instance answers the
// process-wide implementation (RyLinuxFilePlatform), which is never destroyed,
// so code running in static destructors may still use it. Tests may derive
// from RyLinuxFilePlatform to change one operation. Paths are UTF-8 RyString
// texts; the operations keep no state and may be called from any thread at
// once. Failures answer false or empty text; the logged ones are listed with
// each operation (category "ry.core.platform.ryplatformwin").
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

class RyFilePlatform {
public:
    virtual ~RyFilePlatform();

    // The process-wide implementation, created on first use (thread-safe).
    static RyFilePlatform& instance();

    // A regular file is there (links followed).
    virtual bool isFile(const RyString& path) const = 0;

    // Copies bytes, permission bits and times of the regular file `source` to
    // `destination`. False, with the Error line "Failed to copy file. Error: N",
    // when it fails: N is 80 for an existing destination without `overwrite`,
    // 32 when both name the same file (left intact), 2 for a missing source,
    // 5 for a source or destination that is not a regular file.
    virtual bool copy(const RyString& source, const RyString& destination, bool overwrite) const = 0;

    // The creation, last-access and last-write times in seconds since
    // 1970-01-01 UTC (creation 0 when the file system does not record it).
    // False, with the Error line "Failed to open file for metadata: N" (2 for
    // a missing file), when the file cannot be examined; the out values are
    // then unchanged.
    virtual bool getFileMetadata(const RyString& path, std::uint64_t& creation,
                                 std::uint64_t& lastAccess, std::uint64_t& lastWrite) const = 0;

    // Always false: Linux keeps no settable creation time.
    virtual bool setCreationTime(const RyString& path, std::uint64_t seconds) const = 0;
    // Set one time; false when the file cannot be changed.
    virtual bool setLastWriteTime(const RyString& path, std::uint64_t seconds) const = 0;
    virtual bool setLastAccessTime(const RyString& path, std::uint64_t seconds) const = 0;
    // Sets last access and last write; `creation` is ignored (see
    // setCreationTime). The answer is that of the two times set.
    virtual bool setFileTimes(const RyString& path, std::uint64_t creation,
                              std::uint64_t lastAccess, std::uint64_t lastWrite) const = 0;

    // Stores `value` under `name` on the file, replacing a previous value
    // whole. False with the Warning "ADS metadata unsupported on this volume"
    // on a file system without user attributes; false with the Error
    // "Failed to open ADS: N" when the value cannot be written (2 for a
    // missing file, which is never created).
    virtual bool writeMetadata(const RyString& path, const RyString& name,
                               const RyString& value) const = 0;

    // The value stored under `name`, at most its first 1024 UTF-16 units;
    // empty text when there is none or the file is missing. Nothing is logged.
    virtual RyString readMetadata(const RyString& path, const RyString& name) const = 0;
};
