/*
 * Opens a file with POSIX flags that a standard stream cannot express, then wraps the descriptor
 * in the libstdc++ stdio_filebuf. The mode picks open flags and stream flags side by side, and the
 * two must agree on direction. A null result means failure.
 */
#include "core/platform/fs/FileStreamBuffer.h"

#include "core/platform/handle/UniqueFd.h"
#include "core/platform/linux/fs/CPath.h"

#include <cerrno>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace ry::plat {

std::unique_ptr<std::filebuf> openFileStreamBuffer(std::string_view path, FileStreamMode mode)
{
    std::string name;
    if (path.empty() || !detail::toCPath(path, name)) {
        errno = path.empty() ? ENOENT : EINVAL;
        return nullptr;
    }
    int flags = O_CLOEXEC | O_NOCTTY;
    std::ios_base::openmode streamMode = std::ios_base::in;
    switch (mode) {
    case FileStreamMode::Read:
        flags |= O_RDONLY;
        break;
    case FileStreamMode::Truncate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        streamMode = std::ios_base::out | std::ios_base::trunc;
        break;
    case FileStreamMode::Append:
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        streamMode = std::ios_base::out | std::ios_base::app;
        break;
    // Without O_CREAT a missing file is an error here.
    case FileStreamMode::ReadWrite:
        flags |= O_RDWR;
        streamMode = std::ios_base::in | std::ios_base::out;
        break;
    case FileStreamMode::ReadWriteTruncate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        streamMode = std::ios_base::in | std::ios_base::out | std::ios_base::trunc;
        break;
    case FileStreamMode::ReadAppend:
        flags |= O_RDWR | O_CREAT | O_APPEND;
        streamMode = std::ios_base::in | std::ios_base::out | std::ios_base::app;
        break;
    // O_CREAT is left out because the two-step open below adds it only to its first attempt.
    case FileStreamMode::AppendPrivate:
        flags |= O_WRONLY | O_APPEND;
        streamMode = std::ios_base::out | std::ios_base::app;
        break;
    case FileStreamMode::ExclusivePrivate:
        flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        streamMode = std::ios_base::out;
        break;
    }
    bool exclusive = mode == FileStreamMode::ExclusivePrivate;
    UniqueFd fd;
    // O_EXCL makes the first open succeed only if this call created the file, which is how the
    // code knows whether it may set the mode. EEXIST leads to a plain open of the existing file.
    if (mode == FileStreamMode::AppendPrivate) {
        // Only a file made here gets its mode set: one the user already
        // keeps elsewhere keeps theirs.
        fd.reset(::open(name.c_str(), flags | O_CREAT | O_EXCL, 0600));
        if (fd)
            exclusive = true;
        else if (errno == EEXIST)
            fd.reset(::open(name.c_str(), flags));
    } else {
        fd.reset(::open(name.c_str(), flags, exclusive ? 0600 : 0666));
    }
    if (!fd)
        return nullptr;
    // The umask can only take bits away from the mode given to open: 0600 under umask 0277 gives
    // 0400. fchmod ignores the umask and sets exactly 0600.
    if (exclusive && ::fchmod(fd.get(), 0600) != 0)
        return nullptr;
    // A directory opens read-only without complaint; a file device must not
    // hold one.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return nullptr;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    // Until release() below, fd still owns the descriptor, so it is closed if the allocation
    // throws or the buffer does not open.
    auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd.get(), streamMode, static_cast<std::size_t>(BUFSIZ));
    if (!buffer->is_open())
        return nullptr;
    fd.release();  // the buffer closes it from now on
    return buffer;
}

}  // namespace ry::plat
