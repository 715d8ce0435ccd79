/*
 * Makes a folder that only its owner can change, and creates, rewrites, reads and deletes files by
 * path or descriptor. The same directory test runs when the folder is prepared and again, on an
 * open descriptor, just before a new file is created inside it, so an earlier successful
 * preparation is not relied on. Paths are turned into C strings by toCPath before they reach the
 * kernel. In the noexcept functions that build strings, a failed allocation is caught and reported
 * as an ordinary failure.
 */
#include "core/platform/fs/PrivateFile.h"

#include "core/platform/fs/FileOps.h"
#include "core/platform/linux/fs/CPath.h"
#include "core/platform/linux/handle/FdTransfer.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat {

namespace {

// Others may read but not write: mode 0755 owned by the effective user passes, while 0775 fails
// because group members could add, rename or delete entries.
bool isPrivateDirectory(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder without trailing slashes, so lstat sees a link at its end
// rather than what it points at ("link/" would be followed).
std::string withoutTrailingSlashes(std::string path)
{
    // A lone "/" is kept, since stripping it would leave an empty path; "/a//" becomes "/a".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

bool preparePrivateFolder(std::string_view folder)
{
    std::string path;
    try {
        if (folder.empty() || !detail::toCPath(folder, path))
            return false;
        for (char& c : path) {
            if (c == '\\')
                c = '/';
        }
        path = withoutTrailingSlashes(std::move(path));
        const std::size_t slash = path.rfind('/');
        // Only the parents are made here; the last component is left to mkdir so that it starts at
        // 0700. For "/a/b" the slash is at 2 and the parent is "/a"; for "/a" or a bare name there
        // is no parent to make.
        if (slash != std::string::npos && slash > 0 && !makeDirectoryPath(std::string_view(path).substr(0, slash)))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // EEXIST says only that something has this name, perhaps a file, a link or another user's
    // folder, so the lstat check below decides.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return isPrivateDirectory(st);
}

PrivateFileOpen createPrivateFile(std::string_view folder, std::string_view name, UniqueFd& out) noexcept
{
    out.reset();
    std::string dir;
    std::string file;
    try {
        // The name must be a single plain component, because a slash or ".." would let openat
        // leave the folder that is checked.
        if (folder.empty() || name.empty() || name.find('/') != std::string_view::npos || name == "." || name == ".."
            || !detail::toCPath(folder, dir) || !detail::toCPath(name, file))
            return PrivateFileOpen::Failed;
        dir = withoutTrailingSlashes(std::move(dir));
    } catch (const std::bad_alloc&) {
        return PrivateFileOpen::Failed;
    }
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd)
        return PrivateFileOpen::Failed;
    // The check and the creation use the same descriptor, so swapping the folder's path in between
    // cannot redirect the new file.
    struct stat st {};
    if (::fstat(dirFd.get(), &st) != 0 || !isPrivateDirectory(st))
        return PrivateFileOpen::Failed;
    int fd;
    do {
        // O_EXCL makes this call either create the file or fail; an existing entry of that name,
        // even a dangling link, is reported as Exists.
        fd = ::openat(dirFd.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == EEXIST ? PrivateFileOpen::Exists : PrivateFileOpen::Failed;
    out.reset(fd);
    // The umask may have narrowed the mode further; never wider than 0600.
    (void)::fchmod(fd, 0600);
    return PrivateFileOpen::Ok;
}

bool writeAllToFd(int fd, const char* data, std::size_t length) noexcept
{
    return detail::writeAll(fd, data, length) == 0;
}

bool removeFileAtPath(std::string_view path) noexcept
{
    std::string name;
    try {
        if (path.empty() || !detail::toCPath(path, name))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A file that is already gone counts as removed, so repeating the call still succeeds.
    return ::unlink(name.c_str()) == 0 || errno == ENOENT;
}

bool writePrivateFileAt(const char* path, const char* data, std::size_t length) noexcept
{
    if (path == nullptr || path[0] == '\0' || (data == nullptr && length != 0))
        return false;
    int fd = -1;
    do {
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
        fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Narrowed before anything is written, and truncated only once it is
    // known to be a regular file (O_TRUNC on a FIFO or device is not ours).
    ok = ok && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
    ok = ok && ::ftruncate(fd, 0) == 0;
    ok = ok && writeAllToFd(fd, data, length);
    // close can report a write error that was held back, so its result counts too.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

bool readFileBounded(std::string_view path, std::string& out, std::size_t maxBytes)
{
    out.clear();
    std::string name;
    if (path.empty() || !detail::toCPath(path, name))
        return false;
    int fd = -1;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char chunk[4096];
    while (ok) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        // out never grows past maxBytes, so the subtraction cannot wrap. With maxBytes 5000, a
        // first chunk of 4096 leaves room for 904, and a larger second read fails the call instead
        // of cutting the data.
        if (static_cast<std::size_t>(got) > maxBytes - out.size()) {
            ok = false;
            break;
        }
        out.append(chunk, static_cast<std::size_t>(got));
        // A short read from a regular file is taken as its end; a file of exactly 4096 bytes needs
        // a second read, which returns 0.
        if (static_cast<std::size_t>(got) < sizeof chunk)
            break;
    }
    ::close(fd);
    if (!ok)
        out.clear();
    return ok;
}

}  // namespace ry::plat
