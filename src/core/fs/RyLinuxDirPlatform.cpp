/*
 * Carries out the directory operations by handing the text view of each path to the ry::plat
 * functions and wrapping their std::string results in RyString. Listings come back as vectors and
 * pass through toRyList, while name filters go the other way, into std::string patterns. mkpath
 * does more than convert: it takes the long form first and refuses an empty one.
 */
#include "core/fs/RyLinuxDirPlatform.h"

#include "core/platform/fs/DirectoryTree.h"
#include "core/platform/fs/FileOps.h"
#include "core/platform/fs/FileStatus.h"
#include "core/platform/fs/PathNames.h"

#include <string>
#include <vector>

namespace {

// Hands each string over with std::move, so the vector's items must not be read afterwards. The
// order is kept, and an empty vector gives an empty list.
RyList<RyString> toRyList(std::vector<std::string>&& items)
{
    RyList<RyString> out;
    out.reserve(items.size());
    for (std::string& item : items)
        out.append(RyString(std::move(item)));
    return out;
}

}  // namespace

bool RyLinuxDirPlatform::exists(const RyString& path) const
{
    return ry::plat::pathExists(path.view());
}

bool RyLinuxDirPlatform::isDir(const RyString& path) const
{
    return ry::plat::isDirectory(path.view());
}

RyString RyLinuxDirPlatform::toLongPath(const RyString& path) const
{
    return RyString(ry::plat::toLongPath(path.view()));
}

RyString RyLinuxDirPlatform::separator() const
{
    return RyString(ry::plat::kPathSeparator);
}

RyList<RyString> RyLinuxDirPlatform::entryList(const RyString& path, const RyList<RyString>& filters,
                                               int flags) const
{
    // An empty filter list gives an empty pattern list, which is what the overload without filters
    // passes.
    std::vector<std::string> patterns;
    patterns.reserve(filters.size());
    for (const RyString& filter : filters)
        patterns.push_back(filter.toStdString());
    return toRyList(ry::plat::listDirectory(path.view(), flags, patterns));
}

RyList<RyString> RyLinuxDirPlatform::entryList(const RyString& path, int flags) const
{
    return toRyList(ry::plat::listDirectory(path.view(), flags, {}));
}

RyList<RyString> RyLinuxDirPlatform::findFiles(const RyString& path, const RyString& filter) const
{
    return toRyList(ry::plat::findFiles(path.view(), filter.view()));
}

RyString RyLinuxDirPlatform::absolutePath(const RyString& path) const
{
    return RyString(ry::plat::absolutePath(path.view()));
}

RyString RyLinuxDirPlatform::currentPath() const
{
    return RyString(ry::plat::currentDirectory());
}

bool RyLinuxDirPlatform::mkpath(const RyString& path) const
{
    // makeDirectoryPath answers true for "", which must not count as created.
    const std::string longPath = ry::plat::toLongPath(path.view());
    // Testing the long form instead of `path` also catches a text of blanks, which trims to
    // nothing.
    return !longPath.empty() && ry::plat::makeDirectoryPath(longPath);
}

bool RyLinuxDirPlatform::removeRecursively(const RyString& path) const
{
    return ry::plat::removeTree(path.view());
}

bool RyLinuxDirPlatform::copyRecursively(const RyString& source, const RyString& destination) const
{
    return ry::plat::copyTree(source.view(), destination.view());
}
