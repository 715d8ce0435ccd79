#include "core/platform/fs/FileOps.h"

#include "core/platform/handle/UniqueFd.h"
#include "core/platform/linux/fs/CPath.h"
#include "core/platform/linux/handle/FdTransfer.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat {

namespace {

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool makeDirectoryPath(std::string_view path)
{
    if (path.empty())
        return true;
    std::string normal;
    if (!detail::toCPath(path, normal))
        return false;
    for (char& c : normal) {
        if (c == '\\')
            c = '/';
    }

    std::string current;
    if (normal.front() == '/')
        current = "/";
    std::size_t pos = 0;
    while (pos < normal.size()) {
        const std::size_t slash = normal.find('/', pos);
        const std::size_t end = slash == std::string::npos ? normal.size() : slash;
        if (end > pos) {
            if (!current.empty() && current.back() != '/')
                current.push_back('/');
            current.append(normal, pos, end - pos);
            // Any refusal is fine where a directory already stands (EEXIST,
            // but also EACCES or EROFS on an existing parent); a file or a
            // dangling link in the way ends the walk.
            if (::mkdir(current.c_str(), 0777) != 0 && !isDirectory(current))
                return false;
        }
        pos = end + 1;
    }
    return current.empty() || isDirectory(current);
}

bool appendToFile(std::string_view path, std::string_view data)
{
    std::string name;
    if (!detail::toCPath(path, name))
        return false;
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    // The path may come from outside the process (a remotely set log file):
    // a FIFO must not block the open, a link must not redirect the write, a
    // terminal must not become ours, and only a regular file is written.
    UniqueFd fd;
    do {
        fd.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY,
                        0600));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid())
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return detail::writeAll(fd.get(), data.data(), data.size()) == 0;
}

UniqueFd openRegularFileForReading(std::string_view path, std::uint64_t* size, int* errorNumber)
{
    const auto fail = [&](int error) {
        if (errorNumber != nullptr)
            *errorNumber = error;
        return UniqueFd();
    };
    std::string name;
    if (!detail::toCPath(path, name))
        return fail(EINVAL);
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    UniqueFd fd;
    do {
        // Non-blocking so that a FIFO at the path is refused below instead of
        // waiting for a writer; reads of a regular file never block anyway.
        fd.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid())
        return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(errno);
    if (S_ISDIR(st.st_mode))
        return fail(EISDIR);
    if (!S_ISREG(st.st_mode))
        return fail(EINVAL);
    if (size != nullptr)
        *size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

bool readWholeFile(std::string_view path, std::string& out, int* errorNumber)
{
    out.clear();
    const auto fail = [&](int error) {
        out.clear();
        if (errorNumber != nullptr)
            *errorNumber = error;
        return false;
    };
    std::uint64_t size = 0;
    int openError = 0;
    const UniqueFd fd = openRegularFileForReading(path, &size, &openError);
    if (!fd.valid())
        return fail(openError);
    // The size is only a hint (the file may grow or be a pseudo-file of size 0).
    if (size > 0)
        out.reserve(static_cast<std::size_t>(size));
    char chunk[16384];
    for (;;) {
        std::size_t got = 0;
        const int err = detail::readExactly(fd.get(), chunk, sizeof chunk, &got);
        if (err != 0 && err != ENODATA)
            return fail(err);
        out.append(chunk, got);
        if (err == ENODATA)
            return true;
    }
}

int moveAsidePrivately(std::string_view path, std::string_view newPath)
{
    std::string from;
    std::string to;
    if (!detail::toCPath(path, from) || !detail::toCPath(newPath, to) || from.empty() || to.empty())
        return EINVAL;
    for (std::string* name : {&from, &to}) {
        for (char& c : *name) {
            if (c == '\\')
                c = '/';
        }
    }
    // Narrowed before the rename, so the file never shows under the new name
    // with wider bits than it had.
    UniqueFd fd(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return errno;
    if (::fchmod(fd.get(), 0600) != 0)
        return errno;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the no-replace rename: a hard link refuses an
    // existing name the same way.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(to.c_str());
        return err;
    }
    return 0;
}

bool releaseFileView(const void* data, std::size_t length) noexcept
{
    if (data == nullptr || length == 0)
        return true;
    // munmap takes a non-const pointer; the view is read-only and is never
    // written through it.
    return ::munmap(const_cast<void*>(data), length) == 0;
}

}  // namespace ry::plat
