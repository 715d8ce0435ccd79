// Test file system: the real one (or another) with chosen calls failing, so
// tests can check how each store failure is reported and what it leaves.
//
// A fault names an operation, a pattern and N: the Nth call of that operation
// whose path contains the pattern (and the `count - 1` matching calls after
// it) fails with the chosen errno, or, for a short write, moves `shortBy`
// bytes fewer than asked (at least 0). Calls on a descriptor match through
// the path it was opened with here; a rename matches on either path. Faults
// may be set before or between calls; every call is safe on any thread.
// Header-only; test code only.
#pragma once

#include "core/platform/fs/DurableFileSystem.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ry::plat::fake {

class FaultyDurableFileSystem : public ForwardingDurableFileSystem {
public:
    enum class Op {
        Open,
        ReadAt,
        WriteAt,
        WriteAtPosition,
        Truncate,
        SyncData,
        FileSize,
        MapFile,
        Rename,
        SyncFolder,
        Unlink,
        MakeFolders,
        ListFiles,
        LockFile,
    };

    explicit FaultyDurableFileSystem(DurableFileSystem& target = DurableFileSystem::system()) noexcept
        : ForwardingDurableFileSystem(target)
    {
    }

    // The Nth (1-based) matching call of `op` and `count - 1` after it fail
    // with `err`.
    void failCall(Op op, std::string pattern, int nth, int err, int count = 1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.push_back(Fault{op, std::move(pattern), nth, count, err, 0, 0});
    }

    // The Nth matching write (positional or at the position) moves `shortBy`
    // bytes fewer than asked.
    void shortWrite(Op op, std::string pattern, int nth, std::size_t shortBy)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.push_back(Fault{op, std::move(pattern), nth, 1, 0, shortBy, 0});
    }

    void clearFaults()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.clear();
    }

    // How many calls of `op` were made (matching or not).
    int calls(Op op) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }

    int open(std::string_view path, DurableOpenMode mode, UniqueFd& out) noexcept override
    {
        if (const int err = check(Op::Open, path, nullptr)) {
            out.reset();
            return err;
        }
        const int err = target_.open(path, mode, out);
        if (err == 0)
            remember(out.get(), path);
        return err;
    }
    int readAt(int fd, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& moved) noexcept override
    {
        if (const int err = check(Op::ReadAt, pathOf(fd), nullptr)) {
            moved = 0;
            return err;
        }
        return target_.readAt(fd, offset, buffer, length, moved);
    }
    int writeAt(int fd, std::uint64_t offset, const void* data, std::size_t length,
                std::size_t& moved) noexcept override
    {
        std::size_t shortBy = 0;
        if (const int err = check(Op::WriteAt, pathOf(fd), &shortBy)) {
            moved = 0;
            return err;
        }
        return target_.writeAt(fd, offset, data, length > shortBy ? length - shortBy : 0, moved);
    }
    int writeAtPosition(int fd, const void* data, std::size_t length, std::size_t& moved) noexcept override
    {
        std::size_t shortBy = 0;
        if (const int err = check(Op::WriteAtPosition, pathOf(fd), &shortBy)) {
            moved = 0;
            return err;
        }
        return target_.writeAtPosition(fd, data, length > shortBy ? length - shortBy : 0, moved);
    }
    int truncate(int fd, std::uint64_t length) noexcept override
    {
        if (const int err = check(Op::Truncate, pathOf(fd), nullptr))
            return err;
        return target_.truncate(fd, length);
    }
    int syncData(int fd) noexcept override
    {
        if (const int err = check(Op::SyncData, pathOf(fd), nullptr))
            return err;
        return target_.syncData(fd);
    }
    int fileSize(int fd, std::uint64_t& size) noexcept override
    {
        if (const int err = check(Op::FileSize, pathOf(fd), nullptr))
            return err;
        return target_.fileSize(fd, size);
    }
    int mapFile(std::string_view path, DurableMapping& out, DurableMapStep* failedStep = nullptr) noexcept override
    {
        if (const int err = check(Op::MapFile, path, nullptr)) {
            out = DurableMapping{};
            if (failedStep)
                *failedStep = DurableMapStep::Map;
            return err;
        }
        return target_.mapFile(path, out, failedStep);
    }
    int rename(std::string_view from, std::string_view to) noexcept override
    {
        const std::string both = std::string(from) + "\n" + std::string(to);
        if (const int err = check(Op::Rename, both, nullptr))
            return err;
        return target_.rename(from, to);
    }
    int syncFolder(std::string_view path, bool* opened = nullptr) noexcept override
    {
        if (const int err = check(Op::SyncFolder, path, nullptr)) {
            if (opened)
                *opened = true;
            return err;
        }
        return target_.syncFolder(path, opened);
    }
    int unlink(std::string_view path) noexcept override
    {
        if (const int err = check(Op::Unlink, path, nullptr))
            return err;
        return target_.unlink(path);
    }
    int makeFolders(std::string_view path) noexcept override
    {
        if (const int err = check(Op::MakeFolders, path, nullptr))
            return err;
        return target_.makeFolders(path);
    }
    int listFiles(std::string_view folder, std::vector<std::string>& names) noexcept override
    {
        if (const int err = check(Op::ListFiles, folder, nullptr)) {
            names.clear();
            return err;
        }
        return target_.listFiles(folder, names);
    }
    int lockFile(std::string_view path, UniqueFd& out) noexcept override
    {
        if (const int err = check(Op::LockFile, path, nullptr)) {
            out.reset();
            return err;
        }
        return target_.lockFile(path, out);
    }

private:
    struct Fault {
        Op op;
        std::string pattern;
        int nth;
        int count;
        int err;
        std::size_t shortBy;
        int seen;
    };

    void remember(int fd, std::string_view path) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            paths_[fd] = std::string(path);
        } catch (...) {
        }
    }

    std::string pathOf(int fd) const noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            const auto it = paths_.find(fd);
            return it == paths_.end() ? std::string() : it->second;
        } catch (...) {
            return std::string();
        }
    }

    // The errno to answer (0: go on); a short write sets `*shortBy` instead.
    int check(Op op, std::string_view path, std::size_t* shortBy) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_[op];
        for (Fault& fault : faults_) {
            if (fault.op != op || path.find(fault.pattern) == std::string_view::npos)
                continue;
            ++fault.seen;
            if (fault.seen < fault.nth || fault.seen >= fault.nth + fault.count)
                continue;
            if (fault.err != 0)
                return fault.err;
            if (shortBy)
                *shortBy = fault.shortBy;
        }
        return 0;
    }

    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::map<int, std::string> paths_;
    std::map<Op, int> calls_;
};

}  // namespace ry::plat::fake
