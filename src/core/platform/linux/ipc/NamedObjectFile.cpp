/*
 * Opens, maps and closes the file behind a named object, and removes it with its last holder.
 * Under the directory lock, open() creates the file or joins an existing one, and uses a
 * non-blocking exclusive flock to learn whether anybody holds it. A holder then keeps a shared
 * flock on its descriptor for as long as the object is open. close() asks the same question again
 * and unlinks the file when no other holder answers.
 */
#include "core/platform/ipc/NamedObjectFile.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/ipc/IpcScope.h"
#include "core/platform/linux/ipc/IpcScopeInternal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat {

namespace {

IpcOpenResult failure(IpcOpenStatus status, int err = 0)
{
    IpcOpenResult r;
    r.status = status;
    r.errorNumber = err ? systemErrorNumber(err) : 0;
    return r;
}

bool retryFlock(int fd, int op)
{
    while (::flock(fd, op) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool truncateTo(int fd, std::uint64_t size)
{
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace

NamedObjectFile::NamedObjectFile(NamedObjectFile&& other) noexcept
{
    moveFrom(other);
}

NamedObjectFile& NamedObjectFile::operator=(NamedObjectFile&& other) noexcept
{
    if (this != &other) {
        // Whatever this object held is released first, under its own path and size, before
        // moveFrom overwrites them.
        close();
        moveFrom(other);
    }
    return *this;
}

void NamedObjectFile::moveFrom(NamedObjectFile& other) noexcept
{
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    view_ = std::exchange(other.view_, nullptr);
    size_ = std::exchange(other.size_, 0);
    // The opener's pid travels with the descriptor; close() needs it to tell a forked copy from
    // the real holder.
    openerPid_ = std::exchange(other.openerPid_, 0);
}

IpcOpenResult NamedObjectFile::open(std::string_view name, IpcObjectKind kind, std::uint64_t size,
                                    Initialiser init, void* context)
{
    // Must come before the DirectoryLock below: close() takes that lock itself, and its mutex is
    // not recursive.
    close();
    if (ipcdetail::consumeFailNext(kind))
        return failure(IpcOpenStatus::SystemError, EACCES);

    ipcdetail::DirectoryLock lock;
    if (!lock.scope().valid)
        return failure(IpcOpenStatus::Refused);
    if (!lock.held())
        return failure(IpcOpenStatus::SystemError, errno ? errno : EACCES);
    const ipcdetail::ScopeInfo& scope = lock.scope();
    const std::string path = scope.directory + "/" + ipcObjectFileName(name, kind);
    const bool isEvent = kind == IpcObjectKind::Event;
    const int openFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (isEvent ? O_NONBLOCK : 0);

    // A file unlinked by a process outside this protocol between our create
    // attempt and our open is simply tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool fresh = false;
        UniqueFd fd;
        if (isEvent) {
            // mkfifo makes the node without opening it, so creating and opening are two steps, and
            // EEXIST simply means joining an existing pipe.
            if (::mkfifo(path.c_str(), scope.objectMode) == 0)
                fresh = true;
            else if (errno != EEXIST)
                return failure(IpcOpenStatus::SystemError, errno);
            fd.reset(::open(path.c_str(), openFlags));
        } else {
            // O_EXCL tells a creation apart from a join, which decides below whether the content
            // is initialised.
            fd.reset(::open(path.c_str(), openFlags | O_CREAT | O_EXCL, scope.objectMode));
            if (fd)
                fresh = true;
            else if (errno == EEXIST)
                fd.reset(::open(path.c_str(), openFlags));
        }
        if (!fd) {
            // The file went away between the two calls; the next round can create it.
            if (errno == ENOENT)
                continue;
            // A symbolic link, a directory, a device or socket node, or a
            // file of another user where our object belongs.
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EOPNOTSUPP ||
                errno == EACCES || errno == EPERM)
                return failure(IpcOpenStatus::Refused);
            return failure(IpcOpenStatus::SystemError, errno);
        }

        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return failure(IpcOpenStatus::SystemError, errno);
        const bool typeOk = isEvent ? S_ISFIFO(st.st_mode) : S_ISREG(st.st_mode);
        if (!typeOk || !ipcdetail::ownerAcceptable(scope, st))
            return failure(IpcOpenStatus::Refused);

        // Nobody else may hold a lock on a file we just created; on an existing
        // file an exclusive lock means no holder is left: a crash orphan.
        const bool lockedAlone = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        // An orphan is treated as new: its old content is cleared and the initialiser runs on it
        // again.
        if (lockedAlone)
            fresh = true;
        else if (fresh) {
            const int err = errno;
            ::unlink(path.c_str());
            return failure(IpcOpenStatus::SystemError, err);
        }

        // Removes the name only if this call created or took over the file; an object that others
        // hold stays in place.
        auto discard = [&](int err, IpcOpenStatus status) {
            if (fresh)
                ::unlink(path.c_str());
            return failure(status, err);
        };

        // The umask may have cut the mode given at creation, 0660 to 0640 under umask 022, so it
        // is set again here.
        if (fresh) {
            ::fchmod(fd.get(), scope.objectMode);
            if (scope.groupShared)
                (void)::fchown(fd.get(), static_cast<uid_t>(-1), scope.groupId);
            // Cutting to 0 first throws away an orphan's bytes; growing to size then gives zeros.
            if (!isEvent && (!truncateTo(fd.get(), 0) || !truncateTo(fd.get(), size)))
                return discard(errno, IpcOpenStatus::SystemError);
        } else if (!isEvent && static_cast<std::uint64_t>(st.st_size) != size) {
            return failure(kind == IpcObjectKind::Mapping ? IpcOpenStatus::SizeMismatch : IpcOpenStatus::Refused);
        }

        void* view = nullptr;
        // mmap rejects a length of 0, and a pipe has nothing to map; view stays null for both.
        if (size != 0 && !isEvent) {
            view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
            if (view == MAP_FAILED)
                return discard(errno, IpcOpenStatus::MapFailed);
        }
        // Runs while the exclusive lock and the directory lock are held, so no process following
        // this protocol can join a half-initialised object.
        if (fresh && init && !init(view, context)) {
            const int err = errno ? errno : EINVAL;
            if (view)
                ::munmap(view, static_cast<std::size_t>(size));
            return discard(err, IpcOpenStatus::SystemError);
        }
        // Turns the exclusive lock into the shared one that marks a holder. Without it the next
        // opener would take the object for an orphan and clear it.
        if (!retryFlock(fd.get(), LOCK_SH)) {
            const int err = errno;
            if (view)
                ::munmap(view, static_cast<std::size_t>(size));
            return discard(err, IpcOpenStatus::SystemError);
        }

        // Members are set only after every step has succeeded, so a failed open leaves the object
        // closed.
        fd_ = std::move(fd);
        path_ = path;
        view_ = view;
        size_ = isEvent ? 0 : size;
        openerPid_ = static_cast<std::uint32_t>(::getpid());
        IpcOpenResult r;
        r.status = fresh ? IpcOpenStatus::Created : IpcOpenStatus::Existed;
        return r;
    }
    return failure(IpcOpenStatus::SystemError, ENOENT);
}

void NamedObjectFile::close() noexcept
{
    if (!fd_)
        return;
    if (view_) {
        ::munmap(view_, static_cast<std::size_t>(size_));
        view_ = nullptr;
    }
    size_ = 0;
    if (openerPid_ != static_cast<std::uint32_t>(::getpid())) {
        // Inherited through fork: the open file description and its lock are
        // shared with the parent, which still holds the object.
        fd_.reset();
        path_.clear();
        return;
    }
    {
        ipcdetail::DirectoryLock lock;
        // A failed conversion drops this holder's shared lock, which is what
        // closing does anyway; the directory lock keeps the moment unseen.
        if (lock.held() && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
            struct stat mine {};
            struct stat named {};
            // The name may by now belong to a different file; comparing device and inode keeps
            // that one from being unlinked.
            if (::fstat(fd_.get(), &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
                mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
                ::unlink(path_.c_str());
        }
        // Closed before the directory lock is released, so the next opener does not meet the lock
        // of a holder that is leaving.
        fd_.reset();
    }
    path_.clear();
}

}  // namespace ry::plat
