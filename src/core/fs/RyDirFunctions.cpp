#include "core/fs/RyDirFunctions.h"

#include "core/fs/RyDirPlatform.h"
#include "core/platform/fs/DirectoryTree.h"
#include "core/platform/fs/FileMetadata.h"
#include "core/platform/fs/FileOps.h"

bool isNtfsVolume(const RyString& path)
{
    return ry::plat::userMetadataSupported(path.view());
}

bool makeDirectoryLevel(const RyString& path)
{
    return ry::plat::makeDirectoryLevel(path.view());
}

bool makeDirectoryPath(const RyString& path)
{
    // A component of blanks only cannot be created on every system the
    // framework's paths come from; a folder named "  " in the current
    // directory is never what the caller meant.
    if (!path.isEmpty() && path.trimmed().isEmpty())
        return false;
    return ry::plat::makeDirectoryPath(path.view());
}

bool ensureDirectoryExists(const RyString& path, bool longForm)
{
    const RyDirPlatform& dirs = RyDirPlatform::instance();
    const RyString target = longForm ? dirs.toLongPath(path) : path;
    if (target.isEmpty())
        return false;
    if (dirs.mkpath(target))
        return true;
    return dirs.isDir(dirs.toLongPath(target));
}
