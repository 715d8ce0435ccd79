/*
 * Removes, links, moves, inspects and creates files, reporting 0 or an error number from most
 * calls. One group takes whole paths. The other works inside an open folder: openContainedFolder
 * walks down from a root without following links below it, and the functions ending in At take
 * that descriptor plus a single entry name, so a parent folder renamed or swapped meanwhile cannot
 * redirect them. A file can be replaced in such a folder by writing a side file and then renaming
 * it over the old name.
 */
#include "core/platform/fs/PathSafety.h"

#include "core/platform/fs/PrivateFile.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/linux/fs/CPath.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ry::plat {

// Removes a link itself, not the file it points to; unlink refuses directories.
int removeFile(std::string_view path) noexcept
{
    std::string name;
    if (path.empty() || !detail::toCPath(path, name))
        return systemErrorNumber(EINVAL);
    if (::unlink(name.c_str()) != 0)
        return systemErrorNumber(errno);
    return 0;
}

int hardLink(std::string_view source, std::string_view target) noexcept
{
    std::string from;
    std::string to;
    if (source.empty() || target.empty() || !detail::toCPath(source, from) || !detail::toCPath(target, to))
        return systemErrorNumber(EINVAL);
    // Flags of 0 keep linkat from following a symbolic link at the source: the link itself gets
    // the second name. An existing target is refused, never replaced.
    return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0
               ? 0
               : systemErrorNumber(errno, ExistForm::FileExists);
}

int moveReplacing(std::string_view source, std::string_view target) noexcept
{
    std::string from;
    std::string to;
    if (source.empty() || target.empty() || !detail::toCPath(source, from) || !detail::toCPath(target, to))
        return systemErrorNumber(EINVAL);
    if (::rename(from.c_str(), to.c_str()) == 0)
        return 0;
    // Within one file system rename swaps the target in a single step, so only EXDEV needs the
    // copy below.
    if (errno != EXDEV)
        return systemErrorNumber(errno);

    // Another file system: the copy lands under a temporary name first, so
    // the target only ever holds the old or the whole new content.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in)
        return systemErrorNumber(errno);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return systemErrorNumber(errno);
    if (!S_ISREG(info.st_mode))
        return systemErrorNumber(EINVAL);
    // The temporary file sits in the target's own folder, because the final rename must stay
    // within one file system. For "/data/a.txt" the pattern is "/data/.ry-move-XXXXXX"; a target
    // without a slash uses the working directory. mkostemp overwrites the X characters in place,
    // so pattern then holds the real name for the later rename and unlink.
    const std::size_t slash = to.rfind('/');
    std::string pattern = (slash == std::string::npos ? std::string() : to.substr(0, slash + 1)) + ".ry-move-XXXXXX";
    UniqueFd out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!out)
        return systemErrorNumber(errno);
    int err = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            err = errno;
            break;
        }
        if (got == 0)
            break;
        // A write may take only part of the data: if 40000 of 65536 bytes go out, the next call
        // starts at 40000 with 25536 left.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                err = errno;
                break;
            }
            done += put;
        }
        // The break above leaves only the inner loop, so the error has to be tested again here.
        if (err != 0)
            break;
    }
    // mkostemp creates the file with mode 0600, so the source's bits are put on before it takes
    // the target's name.
    if (err == 0 && ::fchmod(out.get(), info.st_mode & 07777) != 0)
        err = errno;
    // Flushed before the rename, so that a crash does not leave the target's name on data that
    // never reached the disk.
    if (err == 0 && ::fsync(out.get()) != 0)
        err = errno;
    // Close may report a late write error, but an earlier error is the one kept. release() gives
    // up ownership first, so the descriptor is not closed twice.
    if (::close(out.release()) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(pattern.c_str(), to.c_str()) != 0)
        err = errno;
    // Source and old target are both untouched at this point, so dropping the temporary file
    // undoes the move.
    if (err != 0) {
        ::unlink(pattern.c_str());
        return systemErrorNumber(err);
    }
    ::unlink(from.c_str());
    return 0;
}

int queryPathOwnership(std::string_view path, PathOwnership& out) noexcept
{
    // Cleared first, so a failed query does not leave values from an earlier one.
    out = PathOwnership();
    std::string name;
    if (path.empty() || !detail::toCPath(path, name))
        return systemErrorNumber(EINVAL);
    struct stat info {};
    // lstat describes a link itself, which is what lets isLink be true.
    if (::lstat(name.c_str(), &info) != 0)
        return systemErrorNumber(errno);
    out.mode = info.st_mode & 07777;
    out.owner = info.st_uid;
    out.group = info.st_gid;
    out.isLink = S_ISLNK(info.st_mode);
    out.isRegular = S_ISREG(info.st_mode);
    return 0;
}

bool sameFile(std::string_view a, std::string_view b) noexcept
{
    std::string first;
    std::string second;
    if (a.empty() || b.empty() || !detail::toCPath(a, first) || !detail::toCPath(b, second))
        return false;
    struct stat sa {};
    struct stat sb {};
    if (::stat(first.c_str(), &sa) != 0 || ::stat(second.c_str(), &sb) != 0)
        return false;
    // Inode numbers are unique only within one file system, hence the device test. stat follows
    // links, so a link and its target compare equal, as do two hard links.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool ensurePrivateDirectory(std::string_view path) noexcept
{
    // An exception leaving a noexcept function would end the process, so it is turned into false.
    try {
        return preparePrivateFolder(path);
    } catch (...) {
        return false;
    }
}

int createExclusivePrivateFile(std::string_view path, UniqueFd& out) noexcept
{
    std::string name;
    if (path.empty() || !detail::toCPath(path, name))
        return systemErrorNumber(EINVAL);
    // O_EXCL means that success proves this call made the file, so the unlink on failure below
    // cannot remove someone else's.
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd)
        return systemErrorNumber(errno, ExistForm::FileExists);
    if (::fchmod(fd.get(), 0600) != 0) {
        // Saved now, since unlink may overwrite errno.
        const int err = errno;
        ::unlink(name.c_str());
        return systemErrorNumber(err);
    }
    out = std::move(fd);
    return 0;
}

namespace {

// Accepts a single path component only: "a/b" and ".." would let a caller step out of the folder
// whose descriptor is used.
bool validEntryName(std::string_view name, std::string& out)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return false;
    return detail::toCPath(name, out);
}

// Repeats until everything is written, and returns 0 or the plain errno value for the caller to
// convert.
int writeAllTo(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

int openContainedFolder(std::string_view root, std::string_view relativeFolder, bool create,
                        UniqueFd& out) noexcept
{
    out.reset();
    std::string rootName;
    if (root.empty() || !detail::toCPath(root, rootName))
        return systemErrorNumber(EINVAL);
    // Links in the root path are followed; the no-link rule starts with the first segment below
    // it.
    UniqueFd current(::open(rootName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0)
        return systemErrorNumber(errno);
    std::size_t start = 0;
    // Takes one segment per round: "a/b" opens a, then b inside it. An empty relativeFolder yields
    // the root itself, "a/" is the same as "a", while "/a" and "a//b" contain an empty segment and
    // fail with EINVAL.
    while (start < relativeFolder.size()) {
        const std::size_t slash = relativeFolder.find('/', start);
        const std::string_view segment =
            relativeFolder.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        start = slash == std::string_view::npos ? relativeFolder.size() : slash + 1;
        std::string name;
        if (!validEntryName(segment, name))
            return systemErrorNumber(EINVAL);
        int fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is accepted because another process may have made the folder since the open
            // failed. The second open applies the same flags, so a link or file that appeared
            // instead is still refused.
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return systemErrorNumber(errno);
            fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
            // A link answers ELOOP, a file ENOTDIR: both are "not a folder".
            return systemErrorNumber(errno == ELOOP ? ENOTDIR : errno);
        // The parent must stay open until here, as openat resolves the child's name against it.
        current.reset(fd);
    }
    out = std::move(current);
    return 0;
}

int queryEntryAt(const UniqueFd& folder, std::string_view name, PathOwnership& out) noexcept
{
    out = PathOwnership();
    std::string entry;
    if (!validEntryName(name, entry))
        return systemErrorNumber(EINVAL);
    struct stat info {};
    // Without this flag fstatat would follow a link and describe its target.
    if (::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return systemErrorNumber(errno);
    out.mode = info.st_mode & 07777;
    out.owner = info.st_uid;
    out.group = info.st_gid;
    out.isLink = S_ISLNK(info.st_mode);
    out.isRegular = S_ISREG(info.st_mode);
    return 0;
}

int writeSideFileAt(const UniqueFd& folder, std::string_view name, std::string_view sourcePath, unsigned mode,
                    bool keepOwner, unsigned owner, unsigned group) noexcept
{
    std::string entry;
    std::string source;
    if (!validEntryName(name, entry) || sourcePath.empty() || !detail::toCPath(sourcePath, source))
        return systemErrorNumber(EINVAL);
    // A leftover entry has to go first, since the O_EXCL open below refuses any existing name. It
    // is gone even if a later step fails.
    if (::unlinkat(folder.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
        return systemErrorNumber(errno);
    UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0)
        return systemErrorNumber(errno);
    UniqueFd output(::openat(folder.get(), entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (output.get() < 0)
        return systemErrorNumber(errno);
    int failure = 0;
    static constexpr std::size_t kChunk = 1u << 20;
    // Held in a string because 1 MiB is a lot to put on a thread's stack.
    std::string buffer(kChunk, '\0');
    for (;;) {
        const ssize_t got = ::read(input.get(), buffer.data(), kChunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            failure = errno;
            break;
        }
        if (got == 0)
            break;
        failure = writeAllTo(output.get(), buffer.data(), static_cast<std::size_t>(got));
        if (failure != 0)
            break;
    }
    // Changing the owner normally takes root, so for other users keepOwner is passed over without
    // an error.
    if (failure == 0 && keepOwner && ::geteuid() == 0 && ::fchown(output.get(), owner, group) != 0)
        failure = errno;
    // After fchown, which clears the set-id bits.
    if (failure == 0 && ::fchmod(output.get(), mode & 07777) != 0)
        failure = errno;
    // Comes after the owner and mode changes so that they are flushed along with the data.
    if (failure == 0 && ::fsync(output.get()) != 0)
        failure = errno;
    if (failure == 0 && ::close(output.release()) != 0)
        failure = errno;
    if (failure != 0) {
        // Closes the descriptor if a step before close failed; after a failed close it was already
        // released.
        output.reset();
        (void)::unlinkat(folder.get(), entry.c_str(), 0);
        return systemErrorNumber(failure);
    }
    return 0;
}

int renameAt(const UniqueFd& folder, std::string_view from, std::string_view to) noexcept
{
    std::string source;
    std::string target;
    if (!validEntryName(from, source) || !validEntryName(to, target))
        return systemErrorNumber(EINVAL);
    // Both names are in the same folder, so an existing target is replaced in one step. The folder
    // sync afterwards cannot change the result, as the rename has already happened.
    if (::renameat(folder.get(), source.c_str(), folder.get(), target.c_str()) != 0)
        return systemErrorNumber(errno);
    (void)::fsync(folder.get());
    return 0;
}

int removeEntryAt(const UniqueFd& folder, std::string_view name) noexcept
{
    std::string entry;
    if (!validEntryName(name, entry))
        return systemErrorNumber(EINVAL);
    // A missing entry counts as removed, so the call can be repeated. With flags of 0 a directory
    // is refused.
    if (::unlinkat(folder.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
        return systemErrorNumber(errno);
    return 0;
}

}  // namespace ry::plat
