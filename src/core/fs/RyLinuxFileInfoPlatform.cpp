/*
 * Answers each query on a path with one ry::plat call, except the separator change, which edits
 * the caller's text itself.
 */
#include "core/fs/RyLinuxFileInfoPlatform.h"

#include "core/platform/fs/FileStatus.h"
#include "core/platform/fs/PathNames.h"

bool RyLinuxFileInfoPlatform::exists(const RyString& path) const
{
    return ry::plat::pathExists(path.view());
}

bool RyLinuxFileInfoPlatform::isFile(const RyString& path) const
{
    return ry::plat::isNonDirectory(path.view());
}

bool RyLinuxFileInfoPlatform::isDir(const RyString& path) const
{
    return ry::plat::isDirectory(path.view());
}

RyString RyLinuxFileInfoPlatform::absoluteFilePath(const RyString& path) const
{
    return RyString(ry::plat::absolutePath(path.view()));
}

std::uint64_t RyLinuxFileInfoPlatform::size(const RyString& path) const
{
    return ry::plat::fileSize(path.view());
}

void RyLinuxFileInfoPlatform::toNativeSeparators(RyString& path) const
{
    // One byte replaces one byte, so the length stays. Bytes of multi-byte UTF-8 characters are
    // 0x80 or above and never equal '\'.
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
}
