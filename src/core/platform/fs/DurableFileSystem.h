// The file operations of the embedded store: files read and written by
// position, appended to and flushed, tables mapped read-only, names replaced
// and folders flushed, and the store's lock file.
//
// Every answer is an errno value, 0 on success; callers turn it into the
// framework's number with systemErrorNumber. Paths are UTF-8 bytes with '/';
// a path holding a NUL byte is refused with EINVAL. Every descriptor is
// close-on-exec; files are created 0600 and folders 0700 whatever the umask.
//
// DurableFileSystem::system() answers the process-wide back end, created on
// first use and never destroyed; it keeps no state and every call is safe on
// any thread. A descriptor handed out belongs to the caller (UniqueFd), who
// uses it from one thread at a time. Tests wrap the back end through
// ForwardingDurableFileSystem (fake/fs/ holds a fault fake and a power-cut
// fake).
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ry::plat {

enum class DurableOpenMode {
    ReadExisting,     // read only; a missing file is ENOENT
    ReadWrite,        // read and write, created when missing
    Truncate,         // read and write, emptied or created
    AppendAtEnd,      // read and write, created when missing, positioned at the end
};

// Which step of a mapping failed.
enum class DurableMapStep { Open, Size, Map };

// A read-only view of a whole file. `address` is null when nothing is mapped.
struct DurableMapping {
    const void* address = nullptr;
    std::uint64_t size = 0;
};

class DurableFileSystem {
public:
    virtual ~DurableFileSystem() = default;

    static DurableFileSystem& system() noexcept;

    // Opens `path` in `mode` into `out` (replacing what it held). Creates no
    // folder. On failure `out` is left invalid.
    virtual int open(std::string_view path, DurableOpenMode mode, UniqueFd& out) noexcept = 0;

    // One positional piece: `moved` is the count actually read or written
    // (fewer than asked is not an error here; 0 read at or past the end).
    // EINTR is retried.
    virtual int readAt(int fd, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& moved) noexcept = 0;
    virtual int writeAt(int fd, std::uint64_t offset, const void* data, std::size_t length,
                        std::size_t& moved) noexcept = 0;
    // One piece written at the descriptor's current position, which advances.
    virtual int writeAtPosition(int fd, const void* data, std::size_t length, std::size_t& moved) noexcept = 0;

    // The file ends at `length` (cut or zero-extended).
    virtual int truncate(int fd, std::uint64_t length) noexcept = 0;
    // The file's data (and the metadata needed to read it back) is on disk.
    virtual int syncData(int fd) noexcept = 0;
    virtual int fileSize(int fd, std::uint64_t& size) noexcept = 0;

    // Maps the whole existing file at `path` read-only and shared; the
    // descriptor is closed before the answer, so a mapping holds none. An
    // empty file answers 0 with nothing mapped (`address` null, size 0).
    // On failure `*failedStep` (when given) names the step and `out` is
    // empty.
    virtual int mapFile(std::string_view path, DurableMapping& out, DurableMapStep* failedStep = nullptr) noexcept = 0;
    // Releases a mapping made by mapFile; an empty one is ignored.
    virtual void unmapFile(const DurableMapping& mapping) noexcept = 0;

    // Renames `from` over `to`, replacing it. Across file systems EXDEV is
    // answered and nothing is copied.
    virtual int rename(std::string_view from, std::string_view to) noexcept = 0;
    // Flushes the folder's entries (names created, renamed or removed).
    // `*opened` (when given) tells whether the folder could be opened, so a
    // failed open is told apart from a failed flush.
    virtual int syncFolder(std::string_view path, bool* opened = nullptr) noexcept = 0;
    virtual int unlink(std::string_view path) noexcept = 0;
    // Creates every missing level of `path`, each 0700; an existing folder
    // is fine; 0 when a folder stands there afterwards (ENOTDIR when a file
    // is in the way).
    virtual int makeFolders(std::string_view path) noexcept = 0;
    // The names of the folder's regular files, in no particular order.
    virtual int listFiles(std::string_view folder, std::vector<std::string>& names) noexcept = 0;

    // Opens (creating it 0600) and locks the whole file at `path` for this
    // descriptor alone. Another holder, in this process or another, makes the
    // answer the errno value EWOULDBLOCK, like every answer here (never the
    // framework's number: systemErrorNumber turns it into 32), and leaves
    // `out` empty. The lock goes with the descriptor.
    virtual int lockFile(std::string_view path, UniqueFd& out) noexcept = 0;
    // Unlocks and closes; an invalid descriptor is ignored. Failures are
    // ignored: closing releases the lock anyway.
    virtual void unlockFile(UniqueFd& fd) noexcept = 0;
};

// Forwards every call to another file system; a test overrides the step it
// wants to change and keeps the rest real.
class ForwardingDurableFileSystem : public DurableFileSystem {
public:
    explicit ForwardingDurableFileSystem(DurableFileSystem& target = DurableFileSystem::system()) noexcept
        : target_(target)
    {
    }

    int open(std::string_view path, DurableOpenMode mode, UniqueFd& out) noexcept override
    {
        return target_.open(path, mode, out);
    }
    int readAt(int fd, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& moved) noexcept override
    {
        return target_.readAt(fd, offset, buffer, length, moved);
    }
    int writeAt(int fd, std::uint64_t offset, const void* data, std::size_t length,
                std::size_t& moved) noexcept override
    {
        return target_.writeAt(fd, offset, data, length, moved);
    }
    int writeAtPosition(int fd, const void* data, std::size_t length, std::size_t& moved) noexcept override
    {
        return target_.writeAtPosition(fd, data, length, moved);
    }
    int truncate(int fd, std::uint64_t length) noexcept override { return target_.truncate(fd, length); }
    int syncData(int fd) noexcept override { return target_.syncData(fd); }
    int fileSize(int fd, std::uint64_t& size) noexcept override { return target_.fileSize(fd, size); }
    int mapFile(std::string_view path, DurableMapping& out, DurableMapStep* failedStep = nullptr) noexcept override
    {
        return target_.mapFile(path, out, failedStep);
    }
    void unmapFile(const DurableMapping& mapping) noexcept override { target_.unmapFile(mapping); }
    int rename(std::string_view from, std::string_view to) noexcept override { return target_.rename(from, to); }
    int syncFolder(std::string_view path, bool* opened = nullptr) noexcept override
    {
        return target_.syncFolder(path, opened);
    }
    int unlink(std::string_view path) noexcept override { return target_.unlink(path); }
    int makeFolders(std::string_view path) noexcept override { return target_.makeFolders(path); }
    int listFiles(std::string_view folder, std::vector<std::string>& names) noexcept override
    {
        return target_.listFiles(folder, names);
    }
    int lockFile(std::string_view path, UniqueFd& out) noexcept override { return target_.lockFile(path, out); }
    void unlockFile(UniqueFd& fd) noexcept override { target_.unlockFile(fd); }

protected:
    DurableFileSystem& target_;
};

}  // namespace ry::plat
