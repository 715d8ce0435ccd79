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

int removeFile(std::string_view path) noexcept
{
    std::string name;
    if (path.empty() || !detail::toCPath(path, name))
        return systemErrorNumber(EINVAL);
    if (::unlink(name.c_str()) != 0)
        return systemErrorNumber(errno);
    return 0;
}

int moveReplacing(std::string_view source, std::string_view target) noexcept
{
    std::string from;
    std::string to;
    if (source.empty() || target.empty() || !detail::toCPath(source, from) || !detail::toCPath(target, to))
        return systemErrorNumber(EINVAL);
    if (::rename(from.c_str(), to.c_str()) == 0)
        return 0;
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
        if (err != 0)
            break;
    }
    if (err == 0 && ::fchmod(out.get(), info.st_mode & 07777) != 0)
        err = errno;
    if (err == 0 && ::fsync(out.get()) != 0)
        err = errno;
    if (::close(out.release()) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(pattern.c_str(), to.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(pattern.c_str());
        return systemErrorNumber(err);
    }
    ::unlink(from.c_str());
    return 0;
}

int queryPathOwnership(std::string_view path, PathOwnership& out) noexcept
{
    out = PathOwnership();
    std::string name;
    if (path.empty() || !detail::toCPath(path, name))
        return systemErrorNumber(EINVAL);
    struct stat info {};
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
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool ensurePrivateDirectory(std::string_view path) noexcept
{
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
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd)
        return systemErrorNumber(errno, ExistForm::FileExists);
    if (::fchmod(fd.get(), 0600) != 0) {
        const int err = errno;
        ::unlink(name.c_str());
        return systemErrorNumber(err);
    }
    out = std::move(fd);
    return 0;
}

}  // namespace ry::plat
