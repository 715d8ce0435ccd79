// The Linux implementation of RyDirPlatform over the platform directory
// layer (directory descriptors, glob filters, lexical absolute paths). See
// RyDirPlatform.h for what each operation promises. Stateless; safe on any
// thread.
#pragma once

#include "core/fs/RyDirPlatform.h"

class RyLinuxDirPlatform : public RyDirPlatform {
public:
    bool exists(const RyString& path) const override;
    bool isDir(const RyString& path) const override;
    RyString toLongPath(const RyString& path) const override;
    RyString separator() const override;
    RyList<RyString> entryList(const RyString& path, const RyList<RyString>& filters,
                               int flags) const override;
    RyList<RyString> entryList(const RyString& path, int flags) const override;
    RyList<RyString> findFiles(const RyString& path, const RyString& filter) const override;
    RyString absolutePath(const RyString& path) const override;
    RyString currentPath() const override;
    bool mkpath(const RyString& path) const override;
    bool removeRecursively(const RyString& path) const override;
    bool copyRecursively(const RyString& source, const RyString& destination) const override;
};
