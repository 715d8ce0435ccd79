/*
 * Answers questions about a path through one helper that calls stat or lstat. Every failure, even
 * an exception while the path is converted, becomes false, 0 or no value, so the reason is lost to
 * callers.
 */
#include "core/platform/fs/FileStatus.h"

#include "core/platform/linux/fs/CPath.h"

#include <sys/stat.h>

namespace ry::plat {

namespace {

enum class Follow { Yes, No };

bool statPath(std::string_view path, Follow follow, struct stat& st) noexcept
{
    try {
        std::string cpath;
        if (!detail::toCPath(path, cpath))
            return false;
        return (follow == Follow::Yes ? ::stat(cpath.c_str(), &st) : ::lstat(cpath.c_str(), &st)) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool pathExists(std::string_view path) noexcept
{
    struct stat st {};
    // Uses lstat, so a dangling link counts as existing.
    return statPath(path, Follow::No, st);
}

bool isDirectory(std::string_view path) noexcept
{
    struct stat st {};
    return statPath(path, Follow::Yes, st) && S_ISDIR(st.st_mode);
}

bool isRegularFile(std::string_view path) noexcept
{
    struct stat st {};
    return statPath(path, Follow::Yes, st) && S_ISREG(st.st_mode);
}

bool isNonDirectory(std::string_view path) noexcept
{
    // A dangling link passes too: it exists, and following it finds no directory.
    return pathExists(path) && !isDirectory(path);
}

std::uint64_t fileSize(std::string_view path) noexcept
{
    struct stat st {};
    // A result of 0 therefore does not prove an empty file.
    if (!statPath(path, Follow::Yes, st) || S_ISDIR(st.st_mode) || st.st_size < 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint32_t> permissionBits(std::string_view path) noexcept
{
    struct stat st {};
    if (!statPath(path, Follow::Yes, st))
        return std::nullopt;
    // Drops the file type but keeps set-id and sticky bits: 0100644 becomes 0644.
    return static_cast<std::uint32_t>(st.st_mode & 07777);
}

}  // namespace ry::plat
