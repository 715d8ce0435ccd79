// The Linux implementation of RyFilePlatform over the platform file layer:
// times through statx/utimensat, metadata in user extended attributes, error
// numbers through the platform error table. See RyFilePlatform.h for what
// each operation promises. Stateless; safe on any thread.
//
// It makes no system call itself; the name says whose file behaviour it
// gives (no settable creation time, metadata as user extended attributes),
// as RyLinuxDirPlatform and RyLinuxFileInfoPlatform beside it do.
#pragma once

#include "core/fs/RyFilePlatform.h"

class RyLinuxFilePlatform : public RyFilePlatform {
public:
    bool isFile(const RyString& path) const override;
    bool copy(const RyString& source, const RyString& destination, bool overwrite) const override;
    bool getFileMetadata(const RyString& path, std::uint64_t& creation, std::uint64_t& lastAccess,
                         std::uint64_t& lastWrite) const override;
    bool setCreationTime(const RyString& path, std::uint64_t seconds) const override;
    bool setLastWriteTime(const RyString& path, std::uint64_t seconds) const override;
    bool setLastAccessTime(const RyString& path, std::uint64_t seconds) const override;
    bool setFileTimes(const RyString& path, std::uint64_t creation, std::uint64_t lastAccess,
                      std::uint64_t lastWrite) const override;
    bool writeMetadata(const RyString& path, const RyString& name, const RyString& value) const override;
    RyString readMetadata(const RyString& path, const RyString& name) const override;
};
