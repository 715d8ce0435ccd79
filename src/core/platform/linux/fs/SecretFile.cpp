/*
 * Reads, replaces and removes a file that holds a secret blob, and narrows a folder to its owner.
 * Reading checks type and size on the open descriptor before it fills the caller's buffer. Writing
 * is left to replaceFileDurably with mode 0600, and the errno it hands back is sorted into an open
 * failure or a write failure. Every function is noexcept, so a failed allocation in the shown
 * steps becomes a failed result.
 */
#include "core/platform/fs/SecretFile.h"

#include "core/platform/crypto/SecretProtector.h"
#include "core/platform/fs/DurableReplace.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/platform/linux/fs/CPath.h"
#include "core/platform/linux/handle/FdTransfer.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat {

SecretFileRead readSecretFile(std::string_view path, std::string& blob, int* errorNumber) noexcept
{
    // Every exit after this point goes through here, success included, so a caller's errorNumber
    // is set on each path and is 0 for Ok.
    const auto failed = [errorNumber](SecretFileRead outcome, int err) {
        if (errorNumber != nullptr)
            *errorNumber = err;
        return outcome;
    };
    // The old contents are wiped before anything can fail, so a failed read cannot leave an
    // earlier secret in blob.
    secureWipe(blob);
    std::string name;
    try {
        if (!detail::toCPath(path, name))
            return failed(SecretFileRead::OpenFailed, EINVAL);
    } catch (const std::bad_alloc&) {
        return failed(SecretFileRead::OpenFailed, ENOMEM);
    }
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return failed(SecretFileRead::OpenFailed, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failed(SecretFileRead::SizeFailed, errno);
    if (!S_ISREG(st.st_mode) || st.st_size < 0)
        return failed(SecretFileRead::SizeFailed, EINVAL);
    const auto size = static_cast<std::size_t>(st.st_size);
    // Checked before the resize, so an oversized file costs no allocation; a file of exactly
    // kMaxSecretFileSize is still read.
    if (size > kMaxSecretFileSize)
        return failed(SecretFileRead::ReadFailed, EFBIG);
    try {
        blob.resize(size);
    } catch (const std::bad_alloc&) {
        return failed(SecretFileRead::ReadFailed, ENOMEM);
    }
    const int err = detail::readExactly(fd.get(), blob.data(), size);
    // ENODATA means the input ended early and is accepted; any other error may have left part of
    // the secret in blob, so it is wiped.
    if (err != 0 && err != ENODATA) {
        secureWipe(blob);
        return failed(SecretFileRead::ReadFailed, err);
    }
    // A file that shrank after the size was taken keeps zero bytes at the end.
    return failed(SecretFileRead::Ok, 0);
}

SecretFileWrite writeSecretFile(std::string_view path, std::string_view blob) noexcept
{
    int err = 0;
    bool ok = false;
    try {
        ok = replaceFileDurably(path, blob, 0600, &err);
    } catch (const std::bad_alloc&) {
        return SecretFileWrite::WriteFailed;
    }
    if (ok)
        return SecretFileWrite::Ok;
    // The errors only the making of the new file in the folder gives; a
    // directory at the path (EISDIR, at the rename) and every failure while
    // writing or flushing count as a failed write.
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case EMFILE:
    case ENFILE:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
        return SecretFileWrite::OpenFailed;
    default:
        return SecretFileWrite::WriteFailed;
    }
}

bool removeSecretFile(std::string_view path) noexcept
{
    std::string name;
    try {
        if (!detail::toCPath(path, name))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A missing file counts as removed.
    return ::unlink(name.c_str()) == 0 || errno == ENOENT;
}

bool restrictFolderToOwner(std::string_view path) noexcept
{
    std::string name;
    try {
        if (!detail::toCPath(path, name))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return false;
    // All twelve mode bits are compared, so 01700 is also reset to 0700, while a folder already at
    // 0700 needs no change.
    if ((st.st_mode & 07777) == 0700)
        return true;
    return ::fchmod(fd.get(), 0700) == 0;
}

}  // namespace ry::plat
