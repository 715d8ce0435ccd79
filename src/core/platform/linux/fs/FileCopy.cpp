#include "core/platform/fs/FileCopy.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/platform/linux/fs/CPath.h"
#include "core/platform/linux/fs/FileCopyAt.h"
#include "core/platform/linux/handle/FdTransfer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat {

namespace {

constexpr int kSharingViolation = 32;
constexpr int kAccessDenied = 5;

int openRetrying(int dirFd, const char* name, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::openat(dirFd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Copies from the current offsets to the end of `in`. copy_file_range keeps
// the data inside the kernel (and lets file systems share extents); it is not
// available between every pair of file systems, so plain reads take over.
bool copyContent(int in, int out)
{
    bool kernelCopy = true;
    for (;;) {
        if (kernelCopy) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return true;
            if (errno == EINTR)
                continue;
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP
                || errno == EBADF || errno == EPERM) {
                kernelCopy = false;
                continue;
            }
            return false;
        }
        char buffer[64 * 1024];
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (const int err = detail::writeAll(out, buffer, static_cast<std::size_t>(n))) {
            errno = err;
            return false;
        }
    }
}

int copyOpened(int in, const struct stat& source, const std::string& destination, bool overwrite)
{
    // A new destination starts private and gets the source's bits at the end,
    // so a copy of a secret is never readable by others while it is written.
    bool created = true;
    UniqueFd out(openRetrying(AT_FDCWD, destination.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out.valid()) {
        if (errno != EEXIST)
            return lastError();
        if (!overwrite)
            return systemErrorNumber(EEXIST, ExistForm::FileExists);
        created = false;
        out.reset(openRetrying(AT_FDCWD, destination.c_str(),
                               O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!out.valid())
            return lastError();
    }

    const auto fail = [&](int error) {
        if (created)
            ::unlink(destination.c_str());
        return error;
    };

    struct stat target {};
    if (::fstat(out.get(), &target) != 0)
        return fail(lastError());
    // Truncating the destination comes only after this check: it would empty
    // the source when both are one file.
    if (target.st_dev == source.st_dev && target.st_ino == source.st_ino)
        return fail(kSharingViolation);
    if (!S_ISREG(target.st_mode))
        return fail(kAccessDenied);
    if (!created && ::ftruncate(out.get(), 0) != 0)
        return fail(lastError());
    if (!copyContent(in, out.get()))
        return fail(lastError());

    ::fchmod(out.get(), source.st_mode & 0777);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::futimens(out.get(), times);
    // Some file systems report write-back failures only at close.
    if (::close(out.release()) != 0 && errno != EINTR)
        return fail(lastError());
    return 0;
}

}  // namespace

namespace detail {

int copyFileAt(int sourceDirFd, const char* sourceName, SourceLinks links,
               const std::string& destination, bool overwrite)
{
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (links == SourceLinks::Refuse)
        flags |= O_NOFOLLOW;
    UniqueFd in(openRetrying(sourceDirFd, sourceName, flags));
    if (!in.valid())
        return lastError();
    struct stat source {};
    if (::fstat(in.get(), &source) != 0)
        return lastError();
    if (!S_ISREG(source.st_mode))
        return kAccessDenied;
    // O_NONBLOCK only kept the open from waiting on a FIFO's writer.
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
    return copyOpened(in.get(), source, destination, overwrite);
}

}  // namespace detail

int copyFile(std::string_view source, std::string_view destination, bool overwrite)
{
    std::string from;
    std::string to;
    if (!detail::toCPath(source, from) || !detail::toCPath(destination, to))
        return systemErrorNumber(EINVAL);
    return detail::copyFileAt(AT_FDCWD, from.c_str(), detail::SourceLinks::Follow, to, overwrite);
}

}  // namespace ry::plat
