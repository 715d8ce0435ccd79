/*
 * Gives the store its file operations: positioned reads and writes, appends, read-only style
 * mappings, whole-file replacement, folder listing and locks. They go through the object
 * fileSystem() returns, which tests can swap, and failures come back as false with an optional
 * text ending in a system error number. Replacing a file is a fixed chain: write a temporary file
 * beside the target, sync it, rename it over the target, then sync the folder. Test hooks are told
 * of the steps on the way, and a separate switch governs whether old files may go before a commit
 * is durable.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"

#include "core/platform/fs/PathNames.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

namespace ryEmbeddedDbDetail {

namespace {

// Null selects the system's own file system. The pointer is not owned here.
std::atomic<ry::plat::DurableFileSystem*> gFileSystem{nullptr};

// `text`, ": " and the mapped errno of the call that failed.
void setCallError(RyString* error, const char* text, int err)
{
    // `error` may be null when the caller wants no text. The number is the mapped one, not the raw
    // errno.
    if (error)
        *error = RyString(text) + ": " + RyString::number(ry::plat::systemErrorNumber(err));
}

// Modes 3 and 4 open alike. An unknown mode returns false and leaves `out` as it was.
bool openModeFor(int mode, ry::plat::DurableOpenMode& out) noexcept
{
    switch (mode) {
    case 0:
        out = ry::plat::DurableOpenMode::ReadExisting;
        return true;
    case 1:
        out = ry::plat::DurableOpenMode::ReadWrite;
        return true;
    case 2:
        out = ry::plat::DurableOpenMode::Truncate;
        return true;
    case 3:
    case 4:
        out = ry::plat::DurableOpenMode::AppendAtEnd;
        return true;
    default:
        return false;
    }
}

bool isAppendMode(int mode) noexcept
{
    return mode == 3 || mode == 4;
}

std::string longPath(const RyString& path)
{
    return ry::plat::toLongPath(path.view());
}

}  // namespace

ry::plat::DurableFileSystem& fileSystem() noexcept
{
    // Pairs with the release store in TEST_setFileSystem, so a thread that sees the pointer also
    // sees the object as it was set up before installing.
    ry::plat::DurableFileSystem* installed = gFileSystem.load(std::memory_order_acquire);
    return installed ? *installed : ry::plat::DurableFileSystem::system();
}

// Passing null goes back to the system's file system. An installed object must outlive its use,
// which includes mappings made through it, since they are unmapped through the same object.
void TEST_setFileSystem(ry::plat::DurableFileSystem* fileSystem) noexcept
{
    gFileSystem.store(fileSystem, std::memory_order_release);
}

RyString systemErrorText(int number)
{
    // These are Win32 error codes, not errno values: 5 is access denied here, while errno 5 is an
    // I/O error on Linux.
    constexpr int kMissing = 2;
    constexpr int kDenied = 5;
    constexpr int kDiskFull = 112;
    switch (number) {
    case kMissing:
        return RyString("no such file");
    case kDenied:
        return RyString("permission denied");
    case kDiskFull:
        return RyString("disk full");
    default:
        return RyString("system error ") + RyString::number(static_cast<long long>(number));
    }
}

// Replaces the text in `error` rather than adding to it. Used where no call handed back an errno,
// such as a short read, so the number comes from lastError().
void appendSystemError(RyString* error, const char* text)
{
    if (error)
        *error = RyString(text) + ": " + RyString::number(ry::plat::lastError());
}

// ---- File_ ----------------------------------------------------------------

bool File_::open(const RyString& path, int mode, RyString* error)
{
    // Reopening starts clean: the old descriptor and the cached size must not carry over to the
    // new path.
    close();
    path_ = RyString(longPath(path));
    ry::plat::DurableOpenMode openMode{};
    if (!openModeFor(mode, openMode)) {
        setCallError(error, "CreateFileW failed", EINVAL);
        return false;
    }
    // Only the creating modes make folders: a check for a file in a missing
    // folder must not leave the folder behind.
    if (mode != 0) {
        // The result is ignored because a folder that could not be made shows up as the failure of
        // the open that follows.
        const RyString parent = parentDirOfPath(path_);
        if (!parent.isEmpty())
            (void)fileSystem().makeFolders(parent.view());
    }
    if (const int err = fileSystem().open(path_.view(), openMode, fd_)) {
        setCallError(error, "CreateFileW failed", err);
        return false;
    }
    // Set only after a successful open, and close() leaves it alone; append() on a closed file
    // reads it to choose its message.
    mode_ = mode;
    std::uint64_t size = 0;
    // An unreadable size stays unknown, so an append asks again instead of
    // writing at offset 0 over the start of the file.
    if (fileSystem().fileSize(fd_.get(), size) == 0) {
        size_ = size;
        sizeKnown_ = true;
    }
    return true;
}

bool File_::readAt(std::uint64_t offset, void* buffer, std::uint64_t length, RyString* error)
{
    if (!fd_) {
        appendSystemError(error, "readAt on closed file");
        return false;
    }
    auto* out = static_cast<char*>(buffer);
    std::uint64_t done = 0;
    while (done < length) {
        // Long transfers go in pieces of at most kFileChunkBytes: two and a half chunks take three
        // calls. A length of 0 makes no call and succeeds.
        const std::uint64_t piece = std::min(length - done, kFileChunkBytes);
        std::size_t moved = 0;
        if (const int err = fileSystem().readAt(fd_.get(), offset + done, out + done,
                                                static_cast<std::size_t>(piece), moved)) {
            setCallError(error, "ReadFile failed", err);
            return false;
        }
        // Fewer bytes than asked for, as at the end of the file, is a failure and not a partial
        // result. The buffer may then hold some of the data.
        if (moved != piece) {
            appendSystemError(error, "short read");
            return false;
        }
        done += piece;
    }
    return true;
}

bool File_::writeAt(std::uint64_t offset, const void* data, std::uint64_t length, RyString* error)
{
    if (!fd_) {
        appendSystemError(error, "writeAt on closed file");
        return false;
    }
    const auto* in = static_cast<const char*>(data);
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t piece = std::min(length - done, kFileChunkBytes);
        std::size_t moved = 0;
        if (const int err = fileSystem().writeAt(fd_.get(), offset + done, in + done,
                                                 static_cast<std::size_t>(piece), moved)) {
            setCallError(error, "WriteFile failed", err);
            return false;
        }
        // size_ moves only after the last piece, so a write that stops halfway does not count its
        // bytes in the cached size.
        if (moved != piece) {
            appendSystemError(error, "short write");
            return false;
        }
        done += piece;
    }
    size_ = std::max(size_, offset + length);
    sizeKnown_ = true;
    return true;
}

bool File_::append(const void* data, std::uint64_t length, std::uint64_t* offset, RyString* error)
{
    if (!fd_) {
        if (isAppendMode(mode_))
            appendSystemError(error, "WriteFile append failed");
        else
            appendSystemError(error, "writeAt on closed file");
        return false;
    }
    // The end must be known before anything is written, because it is both the offset reported
    // and, outside the append modes, the place written to.
    if (!sizeKnown_) {
        std::uint64_t size = 0;
        if (const int err = fileSystem().fileSize(fd_.get(), size)) {
            setCallError(error, "WriteFile append failed", err);
            return false;
        }
        size_ = size;
        sizeKnown_ = true;
    }
    const std::uint64_t at = size_;
    // Append modes write at the descriptor's own position, which the open put at the end, and
    // size_ only keeps count beside it. With size_ 100, appending 20 bytes reports offset 100 and
    // leaves 120.
    if (isAppendMode(mode_)) {
        const auto* in = static_cast<const char*>(data);
        std::uint64_t done = 0;
        while (done < length) {
            const std::uint64_t piece = std::min(length - done, kFileChunkBytes);
            std::size_t moved = 0;
            if (const int err =
                    fileSystem().writeAtPosition(fd_.get(), in + done, static_cast<std::size_t>(piece), moved)) {
                setCallError(error, "WriteFile append failed", err);
                return false;
            }
            if (moved != piece) {
                appendSystemError(error, "short append");
                return false;
            }
            done += piece;
        }
        // Only this branch adds the length; writeAt() in the other one has already moved size_.
        size_ += length;
    } else if (!writeAt(at, data, length, error)) {
        return false;
    }
    // Reported only on success; after a failure the caller's variable is unchanged.
    if (offset)
        *offset = at;
    return true;
}

bool File_::truncate(std::uint64_t length, RyString* error)
{
    if (!fd_) {
        appendSystemError(error, "truncate on closed file");
        return false;
    }
    if (const int err = fileSystem().truncate(fd_.get(), length)) {
        setCallError(error, "truncate failed", err);
        return false;
    }
    // Keeps the cached size in step with the cut, so the next append reports its offset from the
    // new end.
    size_ = length;
    sizeKnown_ = true;
    return true;
}

bool File_::sync(RyString* error)
{
    // A closed file fails without setting `error`, unlike the other operations, so callers must go
    // by the return value.
    if (!fd_)
        return false;
    if (writeThrough_)
        return true;
    if (const int err = fileSystem().syncData(fd_.get())) {
        setCallError(error, "FlushFileBuffers failed", err);
        return false;
    }
    return true;
}

void File_::close() noexcept
{
    fd_.reset();
    path_.clear();
    size_ = 0;
    sizeKnown_ = false;
    writeThrough_ = false;
}

// Asks the file system instead of using size_. A closed file or a failed query also gives 0, so 0
// does not prove that the file is empty.
std::uint64_t File_::querySize() noexcept
{
    if (!fd_)
        return 0;
    std::uint64_t size = 0;
    return fileSystem().fileSize(fd_.get(), size) == 0 ? size : 0;
}

// ---- MappedFile_ ----------------------------------------------------------

bool MappedFile_::map(const RyString& path, RyString* error)
{
    close();
    path_ = RyString(longPath(path));
    ry::plat::DurableMapStep step = ry::plat::DurableMapStep::Open;
    // Remembered so that close() unmaps through the file system that made the mapping, even if a
    // test has installed another since.
    mappedBy_ = &fileSystem();
    const int err = mappedBy_->mapFile(path_.view(), mapping_, &step);
    // close() does not reset this number, so it can still be read after a failed map().
    failedErrorNumber_ = err != 0 ? ry::plat::systemErrorNumber(err) : 0;
    if (err != 0) {
        switch (step) {
        case ry::plat::DurableMapStep::Open:
            setCallError(error, "CreateFileW mmap failed", err);
            break;
        case ry::plat::DurableMapStep::Size:
            setCallError(error, "GetFileSizeEx failed", err);
            break;
        case ry::plat::DurableMapStep::Map:
            setCallError(error, "MapViewOfFile failed", err);
            break;
        }
        close();
        return false;
    }
    // A call that reports success but leaves no mapping counts as a failure; failedErrorNumber_ is
    // 0 in that case.
    if (!isMapped()) {
        appendSystemError(error, "GetFileSizeEx failed");
        close();
        return false;
    }
    return true;
}

void MappedFile_::close() noexcept
{
    // The mapping is released before its fields are cleared. Without a mapping only the fields are
    // reset, so closing twice does no harm.
    if (isMapped() && mappedBy_)
        mappedBy_->unmapFile(mapping_);
    mapping_ = ry::plat::DurableMapping{};
    mappedBy_ = nullptr;
    path_.clear();
}

// ---- whole files and folders ----------------------------------------------

namespace {
std::atomic<StepHook_> stepHook{nullptr};
// While true, a merge whose commit is not yet durable keeps its input files; tests turn it off to
// have them deleted regardless.
std::atomic<bool> deletionRule{true};
}  // namespace

void TEST_setDeletionRule(bool enforced) noexcept
{
    deletionRule.store(enforced);
}

bool deletionRuleEnforced() noexcept
{
    return deletionRule.load();
}

void TEST_setStepHook(StepHook_ hook) noexcept
{
    stepHook.store(hook);
}

void reachStep(const char* step, const RyString& path)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread clears the
    // hook. The compaction reaches "commit.done" with storeMutex held, so a hook must not wait for
    // that lock.
    if (const StepHook_ hook = stepHook.load())
        hook(step, path);
}

bool writeFileDurably(const RyString& target, const RyByteArray& bytes, RyString* error, bool* folderSynced,
                      const char* step)
{
    // Cleared first, so that every early return reports the folder as not synced.
    if (folderSynced)
        *folderSynced = false;
    const RyString parent = parentDirOfPath(target);
    if (parent.isEmpty() || fileSystem().makeFolders(parent.view()) != 0) {
        if (error)
            *error = RyString("failed to create directory: ") + parent;
        return false;
    }
    // Beside the target, so the rename stays within one folder. The name is fixed, so two writes
    // of the same target must not overlap.
    const RyString temporary = target + ".tmp";
    File_ file;
    if (!file.open(temporary, 2, error))
        return false;
    // Empty content skips the write but is still synced, giving an empty file. The sync must
    // precede the rename, or a power cut could leave the new name on incomplete data.
    const bool written = (bytes.isEmpty() || file.writeAt(0, bytes.data(), bytes.size(), error)) && file.sync(error);
    // Copied before close(), which clears the file's path.
    const RyString temporaryPath = file.path();
    file.close();
    // The target has not been touched yet, so removing the temporary file leaves the old content
    // in place.
    if (!written) {
        (void)fileSystem().unlink(temporaryPath.view());
        return false;
    }
    // With a step named "x" the hook sees "x.tempWritten" while the old target still stands, then
    // "x.renamed" once the new one is in place.
    if (step)
        reachStep((std::string(step) + ".tempWritten").c_str(), temporaryPath);
    const bool replaced = replaceFile(temporaryPath, target, error, folderSynced);
    if (replaced && step)
        reachStep((std::string(step) + ".renamed").c_str(), target);
    return replaced;
}

bool replaceFile(const RyString& source, const RyString& target, RyString* error, bool* folderSynced)
{
    if (folderSynced)
        *folderSynced = false;
    const RyString parent = parentDirOfPath(target);
    if (!parent.isEmpty())
        (void)fileSystem().makeFolders(parent.view());
    // rename never copies: across file systems it fails with 17, and the
    // store keeps its temporary folder beside the tables for that reason.
    if (const int err = fileSystem().rename(longPath(source), longPath(target))) {
        if (error)
            *error = RyString("MoveFileExW failed: ") + RyString::number(ry::plat::systemErrorNumber(err));
        return false;
    }
    // A failed folder sync does not fail the call, because the rename has already happened. The
    // caller learns through `folderSynced` that a power cut may still undo it.
    const bool synced = syncDirectory(parent);
    if (folderSynced)
        *folderSynced = synced;
    return true;
}

bool syncDirectory(const RyString& directory, RyString* error)
{
    const std::string path = longPath(directory);
    // With no folder named there is nothing to sync, which counts as success.
    if (path.empty())
        return true;
    // Tells the two failures apart in the text: the folder could not be opened, or it was opened
    // and its sync failed.
    bool opened = false;
    if (const int err = fileSystem().syncFolder(path, &opened)) {
        if (error)
            *error = RyString(opened ? "FlushFileBuffers(dir) failed: " : "syncDirectory open failed: ") +
                     RyString::number(ry::plat::systemErrorNumber(err));
        return false;
    }
    return true;
}

std::vector<RyString> listFilesWithAffixes(const RyString& directory, const RyString& prefix,
                                           const RyString& suffix)
{
    std::vector<RyString> paths;
    const std::string folder = longPath(directory);
    std::vector<std::string> names;
    // A folder that cannot be listed gives an empty list, the same answer as no matching file.
    if (folder.empty() || fileSystem().listFiles(folder, names) != 0)
        return paths;
    const std::string_view wantedPrefix = prefix.view();
    const std::string_view wantedSuffix = suffix.view();
    for (const std::string& name : names) {
        if (name.size() < wantedPrefix.size() || name.compare(0, wantedPrefix.size(), wantedPrefix) != 0)
            continue;
        // Prefix and suffix are tested separately and may overlap: "aba" passes for "ab" and "ba".
        // An empty affix matches every name.
        if (name.size() < wantedSuffix.size() ||
            name.compare(name.size() - wantedSuffix.size(), wantedSuffix.size(), wantedSuffix) != 0)
            continue;
        paths.push_back(joinDbPath(RyString(folder), RyString(name)));
    }
    // std::string compares bytes as unsigned values.
    std::sort(paths.begin(), paths.end(),
              [](const RyString& a, const RyString& b) { return a.toStdString() < b.toStdString(); });
    // Byte order puts "10" before "9", so names sort by number only when their digits are padded
    // to one width.
    return paths;
}

RyString fileNameOfPath(const RyString& path)
{
    const std::string text = ry::plat::toNativeSeparators(longPath(path));
    // The part after the last slash: "a/b" gives "b", a name without a slash comes back whole, and
    // a trailing slash would give an empty name.
    const std::size_t slash = text.rfind('/');
    return RyString(slash == std::string::npos ? text : text.substr(slash + 1));
}

void releaseFileLock(ry::plat::UniqueFd& lock) noexcept
{
    // Unlocked while the descriptor is still open, then closed. An empty `lock` is accepted and
    // skips the unlock.
    if (lock)
        fileSystem().unlockFile(lock);
    lock.reset();
}

}  // namespace ryEmbeddedDbDetail
