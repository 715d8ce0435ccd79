/*
 * Replaces a file's content so that a crash leaves either the old file or the complete new one.
 * Both overloads write a temporary file, flush and close it, rename it over the target and then
 * flush the folder; this order is what gives the guarantee. A guard object deletes the temporary
 * file on any return before the rename. Ahead of the main steps a hook may supply an error number,
 * which makes the function fail there as if the system call had.
 */
#include "core/platform/fs/DurableReplace.h"

#include "core/platform/handle/UniqueFd.h"
#include "core/platform/linux/fs/CPath.h"
#include "core/platform/linux/handle/FdTransfer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat {

namespace {

// One hook for the whole process; null, the initial value, means no injected errors.
std::atomic<DurableReplaceFaultHook> gFaultHook{nullptr};

// The injected errno of `step`, or 0 to go on.
int injectedFault(DurableReplaceStep step, std::string_view path)
{
    // Read once into a local, so a hook cleared by another thread cannot turn null between the
    // test and the call. The acquire pairs with the release in the setter.
    const DurableReplaceFaultHook hook = gFaultHook.load(std::memory_order_acquire);
    return hook ? hook(step, path) : 0;
}

// Always answers false, so a caller can record the error and return in one statement.
bool fail(int* errorNumber, int err)
{
    if (errorNumber)
        *errorNumber = err;
    return false;
}

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!kept_)
            ::unlink(path_.c_str());
    }
    // A copy would unlink the same name a second time, possibly after the first object was told to
    // keep it.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

}  // namespace

// Passing null switches the injection off again.
void TEST_setDurableReplaceFaultHook(DurableReplaceFaultHook hook) noexcept
{
    gFaultHook.store(hook, std::memory_order_release);
}

bool replaceFileDurably(std::string_view path, std::string_view bytes, unsigned mode, int* errorNumber)
{
    std::string target;
    if (path.empty() || !detail::toCPath(path, target))
        return fail(errorNumber, EINVAL);
    // Splits the target into folder and name: "/var/x" gives "/var" and "x", "/x" gives "/" and
    // "x", and a bare "x" gives "." and "x".
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // A path ending in a slash leaves no name and can only mean a folder.
    if (name.empty())
        return fail(errorNumber, EISDIR);

    // Same folder, so the rename stays on one file system and is atomic.
    if (int err = injectedFault(DurableReplaceStep::Create, path))
        return fail(errorNumber, err);
    // For "/var/x" this is "/var/.x.tmp-XXXXXX". mkostemp overwrites the X characters in place, so
    // pattern holds the real name afterwards.
    std::string pattern = folder + "/." + name + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd)
        return fail(errorNumber, errno);
    // Set up only after the file was created, so a failed creation does not delete anything.
    TemporaryFile temporary(pattern);
    // mkostemp creates the file as 0600; fchmod then sets the requested bits without regard to the
    // umask.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0)
        return fail(errorNumber, errno);

    // With no bytes the Write step is skipped together with its hook, and the target becomes an
    // empty file.
    if (!bytes.empty()) {
        if (int err = injectedFault(DurableReplaceStep::Write, path))
            return fail(errorNumber, err);
        if (int err = detail::writeAll(fd.get(), bytes.data(), bytes.size()))
            return fail(errorNumber, err);
    }

    if (int err = injectedFault(DurableReplaceStep::Sync, path))
        return fail(errorNumber, err);
    // The content must reach the disk before the rename, or a crash could leave the new name on a
    // file whose data is missing.
    if (::fsync(fd.get()) != 0)
        return fail(errorNumber, errno);
    // close can report a deferred write error (NFS, quotas); the descriptor is
    // released either way, so it is not retried.
    if (::close(fd.release()) != 0)
        return fail(errorNumber, errno);

    if (int err = injectedFault(DurableReplaceStep::Rename, path))
        return fail(errorNumber, err);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
        return fail(errorNumber, errno);
    // From here on a failure still returns false, but the new content is already in place under
    // the target name.
    temporary.keep();

    // Without this the rename itself may be lost in a power cut, bringing the
    // old content back.
    if (int err = injectedFault(DurableReplaceStep::SyncFolder, path))
        return fail(errorNumber, err);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return fail(errorNumber, errno);
    if (::fsync(dir.get()) != 0)
        return fail(errorNumber, errno);
    if (errorNumber)
        *errorNumber = 0;
    return true;
}

// Differs from the other overload in three ways: the caller names the temporary file, an existing
// regular file passes on its mode, and the failing step can be reported. The temporary path must
// be on the target's file system, or the rename fails.
bool replaceFileDurably(std::string_view path, std::string_view bytes, const DurableReplaceOptions& options,
                        int* errorNumber)
{
    DurableReplaceStep step = DurableReplaceStep::Create;
    // Hides the function of the same name above. It reads step by reference, so it reports the
    // step reached when it is called; bad arguments count as Create.
    const auto fail = [&](int* number, int err) {
        if (options.failedStep != nullptr)
            *options.failedStep = step;
        if (number)
            *number = err;
        return false;
    };
    std::string target;
    std::string temporaryName;
    if (path.empty() || options.temporaryPath.empty() || !detail::toCPath(path, target) ||
        !detail::toCPath(options.temporaryPath, temporaryName))
        return fail(errorNumber, EINVAL);
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : target.substr(0, slash);
    // Without a slash, npos + 1 wraps to 0, which cannot equal the size of a non-empty path. For
    // "dir/" the slash is at 3 and the size is 4, so it is refused.
    if (slash + 1 == target.size())
        return fail(errorNumber, EISDIR);

    // The file keeps who may read it: its mode, and as root its owner.
    mode_t mode = static_cast<mode_t>(options.newFileMode & 07777);
    bool keepOwner = false;
    struct stat current {};
    // lstat does not follow links, so a link at the target is not a regular file: newFileMode
    // applies and the rename replaces the link itself.
    if (::lstat(target.c_str(), &current) == 0 && S_ISREG(current.st_mode)) {
        mode = current.st_mode & 07777;
        keepOwner = ::geteuid() == 0;
    }

    if (int err = injectedFault(DurableReplaceStep::Create, path))
        return fail(errorNumber, err);
    // A stale entry may be a link planted to redirect the write; unlinking
    // removes the link itself, and O_EXCL|O_NOFOLLOW refuses a new one.
    if (::unlink(temporaryName.c_str()) != 0 && errno != ENOENT)
        return fail(errorNumber, errno);
    // Starts as 0600, so no other user can open the file before its final owner and mode are set.
    UniqueFd fd(::open(temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return fail(errorNumber, errno);
    TemporaryFile temporary(temporaryName);
    // The owner comes before the mode, because changing the owner can clear the set-user-ID and
    // set-group-ID bits that fchmod then restores.
    if (keepOwner && ::fchown(fd.get(), current.st_uid, current.st_gid) != 0)
        return fail(errorNumber, errno);
    if (::fchmod(fd.get(), mode) != 0)
        return fail(errorNumber, errno);

    if (!bytes.empty()) {
        // Moved on before the hook is asked, so an injected error is reported under the right
        // step.
        step = DurableReplaceStep::Write;
        if (int err = injectedFault(DurableReplaceStep::Write, path))
            return fail(errorNumber, err);
        if (int err = detail::writeAll(fd.get(), bytes.data(), bytes.size()))
            return fail(errorNumber, err);
    }
    step = DurableReplaceStep::Sync;
    if (int err = injectedFault(DurableReplaceStep::Sync, path))
        return fail(errorNumber, err);
    if (::fsync(fd.get()) != 0)
        return fail(errorNumber, errno);
    // release gives up ownership first; otherwise the destructor would close the same number
    // again, which might by then belong to another file.
    if (::close(fd.release()) != 0)
        return fail(errorNumber, errno);

    step = DurableReplaceStep::Rename;
    if (int err = injectedFault(DurableReplaceStep::Rename, path))
        return fail(errorNumber, err);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
        return fail(errorNumber, errno);
    temporary.keep();

    // A failedStep of SyncFolder tells the caller that the new file is already in place and only
    // its survival of a power cut is uncertain.
    step = DurableReplaceStep::SyncFolder;
    if (int err = injectedFault(DurableReplaceStep::SyncFolder, path))
        return fail(errorNumber, err);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return fail(errorNumber, errno);
    if (::fsync(dir.get()) != 0)
        return fail(errorNumber, errno);
    if (errorNumber)
        *errorNumber = 0;
    return true;
}

}  // namespace ry::plat
