// The Linux implementation of RyFileInfoPlatform over lstat/stat through the
// platform file layer. See RyFileInfoPlatform.h for the promises. Stateless;
// safe on any thread.
#pragma once

#include "core/fs/RyFileInfoPlatform.h"

class RyLinuxFileInfoPlatform : public RyFileInfoPlatform {
public:
    bool exists(const RyString& path) const override;
    bool isFile(const RyString& path) const override;
    bool isDir(const RyString& path) const override;
    RyString absoluteFilePath(const RyString& path) const override;
    std::uint64_t size(const RyString& path) const override;
    void toNativeSeparators(RyString& path) const override;
};
