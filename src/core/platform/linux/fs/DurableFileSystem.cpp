/*
 * Implements the DurableFileSystem interface with Linux system calls. Apart from the two void
 * releases, methods answer 0 or an errno value, and exceptions from building strings are turned
 * into ENOMEM. Files are opened without a sync flag, so writing alone does not make data last:
 * syncData flushes a file's content, and syncFolder flushes the names in a folder after a
 * creation, rename or removal. Descriptors opened here are close-on-exec and are handed out in a
 * UniqueFd that closes them.
 */
#include "core/platform/fs/DurableFileSystem.h"

#include "core/platform/linux/fs/CPath.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat {

namespace {

// Creates a missing file 0600 exactly: O_EXCL tells a creation apart from an
// existing file, whose permissions are never changed.
int openOrCreatePrivate(const std::string& name, int flags, UniqueFd& out)
{
    // Opening and creating are separate steps, and another process may create or remove the file
    // between them, so the pair is repeated. The limit keeps this from going on forever: a
    // dangling link fails the plain open with ENOENT and the exclusive create with EEXIST each
    // time, and ends in EEXIST after 8 rounds.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd;
        do {
            fd = ::open(name.c_str(), flags | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            out.reset(fd);
            return 0;
        }
        if (errno != ENOENT)
            return errno;
        do {
            // O_TRUNC is dropped, as a file made by this call is empty already.
            fd = ::open(name.c_str(), (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            out.reset(fd);
            // The mode given to open is reduced by the umask; fchmod is not, and so sets exactly
            // 0600.
            if (::fchmod(fd, 0600) != 0) {
                // Saved first, because the close and unlink that follow may overwrite errno.
                const int err = errno;
                out.reset();
                ::unlink(name.c_str());
                return err;
            }
            return 0;
        }
        // Another opener made it in between: open the existing file.
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// The C form of `path`: 0, EINVAL for an empty path or one holding NUL,
// ENOMEM when the copy cannot be made.
int cPathOf(std::string_view path, std::string& out) noexcept
{
    // Copying the path may throw, which would end the process if it left a noexcept function.
    try {
        return !path.empty() && detail::toCPath(path, out) ? 0 : EINVAL;
    } catch (...) {
        return ENOMEM;
    }
}

// Opens the folder `name` for reading; 0 with the descriptor in `raw`, else
// the errno.
int openFolder(const std::string& name, int& raw) noexcept
{
    // A signal can interrupt the open, which is then simply repeated. On success the caller owns
    // the raw descriptor and has to close it.
    do {
        raw = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    return raw < 0 ? errno : 0;
}

// Has no data members: what a call works on comes from its arguments and from the kernel's state
// behind the descriptor.
class LinuxDurableFileSystem final : public DurableFileSystem {
public:
    int open(std::string_view path, DurableOpenMode mode, UniqueFd& out) noexcept override
    {
        // Whatever the caller still held is closed first, so out is empty after any failure.
        out.reset();
        std::string name;
        if (const int err = cPathOf(path, name))
            return err;
        try {
            switch (mode) {
            case DurableOpenMode::ReadExisting: {
                int fd;
                do {
                    // This mode creates nothing: a missing file is reported as ENOENT.
                    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
                } while (fd < 0 && errno == EINTR);
                if (fd < 0)
                    return errno;
                out.reset(fd);
                return 0;
            }
            case DurableOpenMode::ReadWrite:
                return openOrCreatePrivate(name, O_RDWR, out);
            case DurableOpenMode::Truncate:
                return openOrCreatePrivate(name, O_RDWR | O_TRUNC, out);
            case DurableOpenMode::AppendAtEnd: {
                if (const int err = openOrCreatePrivate(name, O_RDWR, out))
                    return err;
                // The position is set to the end once, and O_APPEND is not used. writeAtPosition
                // carries on from there, while writeAt leaves the position alone.
                if (::lseek(out.get(), 0, SEEK_END) < 0) {
                    const int err = errno;
                    out.reset();
                    return err;
                }
                return 0;
            }
            }
        } catch (...) {
            return ENOMEM;
        }
        // Reached when mode holds a value that matches none of the cases.
        return EINVAL;
    }

    // Makes one successful read, which may bring fewer bytes than asked for. A result of 0 with
    // moved at 0 means the end of the file when length is above 0.
    int readAt(int fd, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& moved) noexcept override
    {
        moved = 0;
        ssize_t n;
        do {
            n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return errno;
        moved = static_cast<std::size_t>(n);
        return 0;
    }

    // May write just a part. If 1000 of 4096 bytes were moved, the caller has to go on at offset +
    // 1000 with the remaining 3096.
    int writeAt(int fd, std::uint64_t offset, const void* data, std::size_t length,
                std::size_t& moved) noexcept override
    {
        moved = 0;
        ssize_t n;
        do {
            n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return errno;
        moved = static_cast<std::size_t>(n);
        return 0;
    }

    // Writes at the descriptor's own position and moves it forward by the bytes written. A short
    // write is possible here too.
    int writeAtPosition(int fd, const void* data, std::size_t length, std::size_t& moved) noexcept override
    {
        moved = 0;
        ssize_t n;
        do {
            n = ::write(fd, data, length);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return errno;
        moved = static_cast<std::size_t>(n);
        return 0;
    }

    // Also works upwards: a length beyond the end extends the file with zero bytes.
    int truncate(int fd, std::uint64_t length) noexcept override
    {
        int rc;
        do {
            rc = ::ftruncate(fd, static_cast<off_t>(length));
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    }

    // fdatasync writes the content and the metadata needed to read it back, such as a changed
    // size, but may leave out timestamps.
    int syncData(int fd) noexcept override { return ::fdatasync(fd) == 0 ? 0 : errno; }

    int fileSize(int fd, std::uint64_t& size) noexcept override
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return errno;
        size = static_cast<std::uint64_t>(st.st_size);
        return 0;
    }

    // Maps the whole file for reading. The out value is empty after a failure, and failedStep is
    // written only then, so it says nothing after a success.
    int mapFile(std::string_view path, DurableMapping& out, DurableMapStep* failedStep) noexcept override
    {
        out = DurableMapping{};
        auto fail = [failedStep](DurableMapStep step, int err) {
            if (failedStep)
                *failedStep = step;
            return err;
        };
        std::string name;
        if (const int err = cPathOf(path, name))
            return fail(DurableMapStep::Open, err);
        int raw;
        do {
            raw = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        } while (raw < 0 && errno == EINTR);
        if (raw < 0)
            return fail(DurableMapStep::Open, errno);
        // Closed at the end of this call: the mapping keeps the file alive.
        const UniqueFd fd(raw);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return fail(DurableMapStep::Size, errno);
        // mmap refuses a length of 0, so an empty file is a success with an empty mapping, which
        // unmapFile accepts.
        if (st.st_size <= 0)
            return 0;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // With MAP_SHARED, later changes to the file can show in the mapping. If the file is
        // shortened, touching pages beyond its new end raises SIGBUS.
        void* address = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd.get(), 0);
        if (address == MAP_FAILED)
            return fail(DurableMapStep::Map, errno);
        out.address = address;
        out.size = size;
        return 0;
    }

    void unmapFile(const DurableMapping& mapping) noexcept override
    {
        if (mapping.address != nullptr && mapping.size > 0)
            ::munmap(const_cast<void*>(mapping.address), static_cast<std::size_t>(mapping.size));
    }

    // An existing target is replaced in one step, so other processes see either the old file or
    // the new one. Both names must be on the same file system, otherwise this gives EXDEV.
    int rename(std::string_view from, std::string_view to) noexcept override
    {
        std::string source;
        std::string target;
        if (const int err = cPathOf(from, source))
            return err;
        if (const int err = cPathOf(to, target))
            return err;
        return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
    }

    // opened, if given, lets the caller tell a folder that could not be opened from one whose
    // fsync failed.
    int syncFolder(std::string_view path, bool* opened) noexcept override
    {
        if (opened)
            *opened = false;
        std::string name;
        if (const int err = cPathOf(path, name))
            return err;
        int raw;
        if (const int err = openFolder(name, raw))
            return err;
        if (opened)
            *opened = true;
        const UniqueFd fd(raw);
        return ::fsync(fd.get()) == 0 ? 0 : errno;
    }

    int unlink(std::string_view path) noexcept override
    {
        std::string name;
        if (const int err = cPathOf(path, name))
            return err;
        return ::unlink(name.c_str()) == 0 ? 0 : errno;
    }

    int makeFolders(std::string_view path) noexcept override
    {
        std::string name;
        try {
            if (const int err = cPathOf(path, name))
                return err;
            // Each level in turn, from the root down; a level made here gets
            // 0700 exactly, an existing one is left as it is.
            std::size_t pos = 0;
            while (pos < name.size()) {
                // The search starts behind the slash at pos, so each round takes in one more part.
                // For "/a/b", pos 0 finds the slash at 2 and gives "/a"; pos 2 finds none and
                // gives "/a/b".
                std::size_t next = name.find('/', pos + 1);
                if (next == std::string::npos)
                    next = name.size();
                const std::string level = name.substr(0, next);
                pos = next;
                // Doubled or trailing slashes add no level: "a//b" gives "a", then "a/", which is
                // skipped, then "a//b".
                if (level.empty() || level == "/" || level.back() == '/')
                    continue;
                if (::mkdir(level.c_str(), 0700) == 0) {
                    // mkdir's mode is cut down by the umask, chmod's is not.
                    if (::chmod(level.c_str(), 0700) != 0)
                        return errno;
                    continue;
                }
                if (errno != EEXIST)
                    return errno;
            }
        } catch (...) {
            return ENOMEM;
        }
        // EEXIST does not say what exists, so the full path is checked at the end. A link to a
        // directory is accepted, a plain file gives ENOTDIR.
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0)
            return errno;
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }

    // Gives the bare names of regular files, leaving out folders and links, in the order readdir
    // delivers them. After an error the list is empty, not partial.
    int listFiles(std::string_view folder, std::vector<std::string>& names) noexcept override
    {
        names.clear();
        std::string name;
        if (const int err = cPathOf(folder, name))
            return err;
        int raw;
        if (const int err = openFolder(name, raw))
            return err;
        // From here on the stream owns the descriptor and closedir closes it; if fdopendir fails,
        // it must be closed by hand.
        DIR* dir = ::fdopendir(raw);
        if (dir == nullptr) {
            const int err = errno;
            ::close(raw);
            return err;
        }
        int result = 0;
        try {
            for (;;) {
                errno = 0;
                const dirent* entry = ::readdir(dir);
                if (entry == nullptr) {
                    // Since errno was cleared before the call, this is 0 at the normal end and the
                    // error code otherwise.
                    result = errno;
                    break;
                }
                bool regular = entry->d_type == DT_REG;
                // Not every file system fills in d_type. The fallback does not follow links
                // either, so both ways give the same answer.
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISREG(st.st_mode);
                }
                if (regular)
                    names.emplace_back(entry->d_name);
            }
        } catch (...) {
            result = ENOMEM;
        }
        ::closedir(dir);
        if (result != 0)
            names.clear();
        return result;
    }

    // Takes an exclusive lock without waiting: if another open of the file holds it, EWOULDBLOCK
    // comes back at once. The lock lasts as long as the descriptor in out, which the caller must
    // keep.
    int lockFile(std::string_view path, UniqueFd& out) noexcept override
    {
        out.reset();
        std::string name;
        if (const int err = cPathOf(path, name))
            return err;
        int raw;
        do {
            raw = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        } while (raw < 0 && errno == EINTR);
        if (raw < 0)
            return errno;
        UniqueFd fd(raw);
        int rc;
        do {
            rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return errno;
        out = std::move(fd);
        return 0;
    }

    // The explicit unlock matters when the descriptor was duplicated, for instance by fork:
    // closing one copy would leave the lock held. The lock file itself stays on disk.
    void unlockFile(UniqueFd& fd) noexcept override
    {
        if (!fd)
            return;
        ::flock(fd.get(), LOCK_UN);
        fd.reset();
    }
};

}  // namespace

DurableFileSystem& DurableFileSystem::system() noexcept
{
    // Built on the first call and shared by later ones; the language makes that first construction
    // happen once even with several threads.
    static LinuxDurableFileSystem instance;
    return instance;
}

}  // namespace ry::plat
