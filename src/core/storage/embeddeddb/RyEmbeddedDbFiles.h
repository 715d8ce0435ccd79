// The store's durable file layer: every store file is read, written, mapped,
// replaced and listed here, through one process-wide
// ry::plat::DurableFileSystem.
//
// Failures answer false and, when the caller passes an error text, write a
// fixed text into it. The texts name Windows calls and stay byte for byte:
// the store's callers and tests compare them. A failed call reads
// "<text>: <system error number>" (ErrorNumbers.h: 2 missing, 5 denied,
// 17 across file systems, 112 disk full). Failures that are not a failed
// call ("short read", "readAt on closed file", ...) carry the calling
// thread's current errno as mapped, which means nothing.
//
// Reads and writes go in pieces of at most 1 MiB, one system call each.
// Store files are created 0600 and folders 0700 whatever the umask.
//
// A File_ or MappedFile_ is used by one thread at a time; a mapping's bytes
// may be read from any number of threads. A mapped file truncated by someone
// else raises SIGBUS on the next read: the store's folder is private, tables
// are never rewritten, and the store's lock keeps a second writer out.
#pragma once

#include "core/platform/fs/DurableFileSystem.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <vector>

namespace ryEmbeddedDbDetail {

// The store's one log category, shared by every file of the store.
inline constexpr const char* kLogCategory = "ry.core.storage.ryembeddeddb";

inline constexpr std::uint64_t kFileChunkBytes = 1048576;

// The file system every store file goes through: the real one unless a test
// installed another with TEST_setFileSystem (before any store file is
// opened; nullptr restores the real one). The installed one must outlive its
// use.
ry::plat::DurableFileSystem& fileSystem() noexcept;
void TEST_setFileSystem(ry::plat::DurableFileSystem* fileSystem) noexcept;

// One open store file.
// Modes: 0 read an existing file; 1 read and write, created when missing;
// 2 read and write, emptied or created; 3 and 4 (the append modes) read and
// write, created when missing, positioned at the end. Mode 3 is buffered
// here like mode 4 (sync does the one data flush), so writeThrough stays
// clear.
class File_ {
public:
    File_() = default;
    ~File_() { close(); }
    File_(const File_&) = delete;
    File_& operator=(const File_&) = delete;

    // Closes what was open, then opens `path` (long-path form) in `mode`.
    // The creating modes (1-4) first make the missing parent folders; mode 0
    // creates nothing. Failure: "CreateFileW failed: <code>" (2 for a missing
    // file in mode 0), the file closed. The size is read at once; when that
    // read fails the size stays unknown.
    bool open(const RyString& path, int mode, RyString* error = nullptr);

    // `length` bytes at `offset` into `buffer`; 0 bytes succeed at once on an
    // open file. "readAt on closed file", "ReadFile failed: <code>", "short
    // read" (fewer bytes than asked: the end of the file came first).
    bool readAt(std::uint64_t offset, void* buffer, std::uint64_t length, RyString* error = nullptr);

    // `length` bytes at `offset`; the cached size grows to cover them.
    // "writeAt on closed file", "WriteFile failed: <code>", "short write".
    bool writeAt(std::uint64_t offset, const void* data, std::uint64_t length, RyString* error = nullptr);

    // Appends `length` bytes and answers in `*offset` where they went (the
    // cached size before the write). Mode 1 writes at the cached size; the
    // append modes write at the file's end position. When the size is not
    // known and cannot be read: "WriteFile append failed: <code>" and nothing
    // is written. In the append modes "WriteFile append failed: <code>" and
    // "short append"; otherwise writeAt's texts.
    bool append(const void* data, std::uint64_t length, std::uint64_t* offset = nullptr, RyString* error = nullptr);

    // The file ends at `length`. "truncate on closed file", "truncate failed:
    // <code>".
    bool truncate(std::uint64_t length, RyString* error = nullptr);

    // The data is on disk. False without a text on a closed file;
    // "FlushFileBuffers failed: <code>".
    bool sync(RyString* error = nullptr);

    void close() noexcept;

    // The size the system reports now; 0 when closed or unreadable.
    std::uint64_t querySize() noexcept;

    bool isOpen() const noexcept { return fd_.valid(); }
    int mode() const noexcept { return mode_; }
    const RyString& path() const noexcept { return path_; }
    std::uint64_t size() const noexcept { return size_; }
    bool sizeKnown() const noexcept { return sizeKnown_; }
    bool writeThrough() const noexcept { return writeThrough_; }

private:
    int mode_ = 0;
    RyString path_;
    std::uint64_t size_ = 0;
    bool sizeKnown_ = false;
    bool writeThrough_ = false;
    ry::plat::UniqueFd fd_;
};

// A whole store file mapped read-only. Holds no descriptor.
class MappedFile_ {
public:
    MappedFile_() = default;
    ~MappedFile_() { close(); }
    MappedFile_(const MappedFile_&) = delete;
    MappedFile_& operator=(const MappedFile_&) = delete;

    // Closes what was mapped, then maps the existing file at `path`.
    // "CreateFileW mmap failed: <code>" (cannot open), "GetFileSizeEx failed:
    // <code>" (size unreadable, or an empty file, which is never mapped),
    // "MapViewOfFile failed: <code>". A failure leaves nothing mapped.
    bool map(const RyString& path, RyString* error = nullptr);
    void close() noexcept;

    // The system error number (ErrorNumbers.h) of the last map's failed
    // call; 0 when no call failed (an empty file fails without one). Kept
    // across close.
    int failedErrorNumber() const noexcept { return failedErrorNumber_; }

    bool isMapped() const noexcept { return mapping_.address != nullptr; }
    const char* data() const noexcept { return static_cast<const char*>(mapping_.address); }
    std::uint64_t size() const noexcept { return mapping_.size; }
    const RyString& path() const noexcept { return path_; }

private:
    RyString path_;
    ry::plat::DurableMapping mapping_;
    // The file system that made the mapping releases it, even when a test
    // installed another one since.
    ry::plat::DurableFileSystem* mappedBy_ = nullptr;
    int failedErrorNumber_ = 0;
};

// Writes `bytes` as the whole new content of `target`: the parent folder is
// made ("failed to create directory: <parent>" when it is missing from the
// path or cannot be made), then target + ".tmp" is written (mode 2), flushed,
// closed and renamed over the target, and the folder is flushed. A failed
// open keeps the open's text; a failed write or flush removes the ".tmp"
// and leaves the target as it was; a failed rename keeps the ".tmp"
// ("MoveFileExW failed: <code>", 17 across file systems). True once the
// rename succeeded; `*folderSynced` (when given) tells whether the folder
// flush after it succeeded too, which decides whether the new name survives
// a power cut.
// With `step` ("manifest", "current"), the step hook sees
// "<step>.tempWritten" and "<step>.renamed".
bool writeFileDurably(const RyString& target, const RyByteArray& bytes, RyString* error = nullptr,
                      bool* folderSynced = nullptr, const char* step = nullptr);

// Renames `source` over `target` (making the target's parent folder first,
// whatever comes of it), then flushes the target's folder. False with
// "MoveFileExW failed: <code>"; `*folderSynced` as above.
bool replaceFile(const RyString& source, const RyString& target, RyString* error = nullptr,
                 bool* folderSynced = nullptr);

// Flushes a folder's entries; an empty path succeeds at once.
// "syncDirectory open failed: <code>", "FlushFileBuffers(dir) failed: <code>".
bool syncDirectory(const RyString& directory, RyString* error = nullptr);

// The full paths of the folder's regular files whose names start with
// `prefix` and end with `suffix` (empty matches all), in ascending byte
// order. A missing or unreadable folder gives none.
std::vector<RyString> listFilesWithAffixes(const RyString& directory, const RyString& prefix,
                                           const RyString& suffix);

// The text after the last '/' or '\' of the path's long form; a path without
// one is answered whole.
RyString fileNameOfPath(const RyString& path);

// A system error number (ErrorNumbers.h) in words, for texts that name a
// file rather than a call: "no such file", "permission denied", "disk full",
// otherwise "system error <number>".
RyString systemErrorText(int number);

// When `error` is given, it becomes `text`, ": " and the calling thread's
// current errno as mapped.
void appendSystemError(RyString* error, const char* text);

// Unlocks and closes a lock file taken through the file system; failures are
// ignored. Leaves `lock` invalid.
void releaseFileLock(ry::plat::UniqueFd& lock) noexcept;

// A process-wide hook the store calls at each named step of its flush,
// compaction and collection with the step's name and the path it concerns
// ("table.tempWritten", "table.renamed", "commit.done", ...). Null, and so
// free, outside tests; tests stop or kill the process at a chosen step.
using StepHook_ = void (*)(const char* step, const RyString& path);
void TEST_setStepHook(StepHook_ hook) noexcept;
// Calls the hook when one is set.
void reachStep(const char* step, const RyString& path);

// Whether a compaction deletes its inputs only after a durable commit: true
// unless a crash test turned the rule off, to show that its case fails
// without it. Process-wide.
void TEST_setDeletionRule(bool enforced) noexcept;
bool deletionRuleEnforced() noexcept;

}  // namespace ryEmbeddedDbDetail
