/*
 * Finds the one folder in which this user's named objects live as files, and gives out their file
 * names, their paths and the lock that guards the folder. The first caller of resolvedScope() or
 * DirectoryLock runs resolve(), which checks the folder, opens its lock file and sweeps out
 * leftovers. The answer, good or bad, is kept in a process-wide ScopeState that later calls read.
 * The state's mutex is taken before the flock and released after it, so threads queue inside the
 * process and processes queue on the file.
 */
#include "core/platform/ipc/IpcScope.h"

#include "core/platform/linux/ipc/IpcScopeInternal.h"
#include "core/platform/handle/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace ry::plat {

namespace {

std::atomic<void (*)() noexcept> g_enterHook{nullptr};
std::atomic<void (*)() noexcept> g_leaveHook{nullptr};
// One bit per object kind, set by TEST_failNextIpcOpen and cleared by consumeFailNext.
std::atomic<unsigned> g_failNextMask{0};

struct ScopeState {
    std::mutex mutex;  // serialises this process's directory-lock holders and the resolution
    bool resolved = false;
    ipcdetail::ScopeInfo info;
    UniqueFd lockFd;
    pid_t lockPid = 0;  // the process that opened lockFd; a forked child opens its own
};

ScopeState& state()
{
    // Never destroyed: objects closed by static destructors still need it.
    static ScopeState* s = new ScopeState;
    return *s;
}

constexpr const char* kLockFileName = ".lock";

bool hasObjectSuffix(const char* name)
{
    const std::size_t n = std::strlen(name);
    // At least one character must stand before the suffix: "a.map" (5) passes, a bare ".map" (4)
    // does not. The lock file's name does not match either, so the sweep leaves it alone.
    if (n < 5)
        return false;
    const char* suffix = name + n - 4;
    return std::strcmp(suffix, ".map") == 0 || std::strcmp(suffix, ".mtx") == 0 ||
           std::strcmp(suffix, ".sem") == 0 || std::strcmp(suffix, ".evt") == 0;
}

bool lockExclusive(int fd)
{
    // A signal may interrupt the blocking wait, so EINTR waits again; other errors end it with
    // errno left for the caller.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Opens ".lock" for the calling process (a new open file description, so the
// flock is this process's own).
bool openLockFile(ScopeState& s)
{
    const std::string path = s.info.directory + "/" + kLockFileName;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, s.info.objectMode));
    if (!fd)
        return false;
    struct stat st {};
    // Checked on the open descriptor rather than the path, so the file examined is the very one
    // that gets locked.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ipcdetail::ownerAcceptable(s.info, st))
        return false;
    s.lockFd = std::move(fd);
    s.lockPid = ::getpid();
    return true;
}

// Removes every object file nobody holds (left by processes that crashed).
// Runs with the directory lock held, so no open or close is in progress.
void sweep(const ipcdetail::ScopeInfo& scope)
{
    DIR* dir = ::opendir(scope.directory.c_str());
    if (!dir)
        return;
    const int dfd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (!hasObjectSuffix(entry->d_name))
            continue;
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) || !ipcdetail::ownerAcceptable(scope, st))
            continue;
        UniqueFd fd(::openat(dfd, entry->d_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd)
            continue;
        // Holders keep a shared lock on their object file, so an exclusive one is granted only
        // when no holder is left.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dfd, entry->d_name, 0);
    }
    ::closedir(dir);
}

void resolve(ScopeState& s)
{
    // Set before the checks, so a failure is remembered too: the folder is not tried again until
    // TEST_resetIpcScope clears the flag.
    s.resolved = true;
    s.info = ipcdetail::ScopeInfo{};
    s.lockFd.reset();

    std::string dir;
    bool fromEnv = false;
    const char* env = std::getenv("RY_IPC_DIR");
    // Only absolute paths count. A relative or empty RY_IPC_DIR falls through to XDG_RUNTIME_DIR,
    // and then to a folder named by uid, such as /dev/shm/ry-ipc-1000.
    if (env && env[0] == '/') {
        dir = env;
        fromEnv = true;
    } else {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && runtime[0] == '/')
            dir = std::string(runtime) + "/ry-ipc";
        else
            dir = "/dev/shm/ry-ipc-" + std::to_string(::geteuid());
    }
    // With a trailing slash lstat would follow a symbolic link, so the slashes must go before the
    // directory check below. A lone "/" stays.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();

    // Whoever creates the fallback folder first owns it, another local user
    // included: say whose it is and how to get a folder of one's own.
    const std::string named = "the folder " + dir + (fromEnv ? " (RY_IPC_DIR)" : "");
    const std::string remedy = fromEnv ? "; point RY_IPC_DIR at a folder of your own"
                                       : "; set RY_IPC_DIR to a folder of your own";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        s.info.problem = named + " cannot be created: " + std::strerror(error) + remedy;
        return;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        s.info.problem = named + " is not a directory" + remedy;
        return;
    }
    const uid_t euid = ::geteuid();
    // A root-owned folder is accepted only when RY_IPC_DIR named it; the fallback folders must
    // belong to the effective uid.
    if (!(st.st_uid == euid || (fromEnv && st.st_uid == 0))) {
        s.info.problem = named + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid "
            + std::to_string(euid) + ")" + remedy;
        return;
    }
    if (st.st_mode & S_IWOTH) {
        s.info.problem = named + " is writable by other users" + remedy;
        return;
    }

    s.info.directory = dir;
    // Sharing needs both the variable and the group write bit: RY_IPC_DIR at mode 0770 gives
    // objects mode 0660, at 0750 it gives 0600.
    s.info.groupShared = fromEnv && (st.st_mode & S_IWGRP) != 0;
    s.info.objectMode = s.info.groupShared ? 0660 : 0600;
    s.info.groupId = st.st_gid;
    if (!openLockFile(s)) {
        s.info.problem = named + " has no usable lock file " + kLockFileName;
        return;
    }
    if (!lockExclusive(s.lockFd.get())) {
        const int error = errno;
        s.lockFd.reset();
        s.info.problem = named + " cannot be locked: " + std::strerror(error);
        return;
    }
    // Set only once the lock file is open and locked. Some failures above leave the directory
    // filled in, so callers must test valid before they use it.
    s.info.valid = true;
    sweep(s.info);
    ::flock(s.lockFd.get(), LOCK_UN);
}

void appendEncoded(std::string& out, std::string_view name)
{
    static const char* hex = "0123456789ABCDEF";
    // The unsigned type keeps bytes above 0x7F from becoming negative indexes into hex. '%' is
    // encoded as well, so different names stay different: "a/b" gives "a%2Fb", while "a%2Fb" gives
    // "a%252Fb".
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
}

// Stable across processes and builds (unlike std::hash); only shortens the
// rare over-long file name, so it need not match any other hash.
std::uint64_t fileNameHash(std::string_view text)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

unsigned kindBit(IpcObjectKind kind)
{
    return 1u << static_cast<unsigned>(kind);
}

}  // namespace

void setIpcCriticalSectionHooks(IpcCriticalSectionHooks hooks) noexcept
{
    g_enterHook.store(hooks.enter);
    g_leaveHook.store(hooks.leave);
}

std::string ipcObjectFileName(std::string_view name, IpcObjectKind kind)
{
    constexpr std::string_view kLocal = "Local\\";
    std::string_view base = name;
    if (base.substr(0, kLocal.size()) == kLocal)
        base.remove_prefix(kLocal.size());
    std::string out;
    out.reserve(base.size() + 8);
    appendEncoded(out, base);
    // 183 kept characters, '_' and 16 hex digits make exactly 200, so with its suffix a file name
    // has at most 204 characters, below the usual limit of 255.
    if (out.size() > 200) {
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(fileNameHash(name)));
        out.resize(183);
        out.push_back('_');
        out.append(digits);
    }
    // These suffixes must agree with hasObjectSuffix, or the sweep would pass over the orphans of
    // a kind.
    switch (kind) {
    case IpcObjectKind::Mapping: out += ".map"; break;
    case IpcObjectKind::Mutex: out += ".mtx"; break;
    case IpcObjectKind::Semaphore: out += ".sem"; break;
    case IpcObjectKind::Event: out += ".evt"; break;
    }
    return out;
}

std::string ipcScopeDirectory()
{
    const ipcdetail::ScopeInfo& scope = ipcdetail::resolvedScope();
    return scope.valid ? scope.directory : std::string();
}

std::string ipcScopeProblem()
{
    const ipcdetail::ScopeInfo& scope = ipcdetail::resolvedScope();
    return scope.valid ? std::string() : scope.problem;
}

std::string ipcObjectPath(std::string_view name, IpcObjectKind kind)
{
    const ipcdetail::ScopeInfo& scope = ipcdetail::resolvedScope();
    if (!scope.valid)
        return {};
    return scope.directory + "/" + ipcObjectFileName(name, kind);
}

void TEST_failNextIpcOpen(IpcObjectKind kind) noexcept
{
    g_failNextMask.fetch_or(kindBit(kind));
}

void TEST_resetIpcScope() noexcept
{
    ScopeState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Only the flag is cleared; the next use runs resolve(), which reads the environment again and
    // replaces the lock descriptor.
    s.resolved = false;
}

namespace ipcdetail {

bool ownerAcceptable(const ScopeInfo& scope, const struct stat& st) noexcept
{
    if (st.st_uid == ::geteuid())
        return true;
    return scope.groupShared && st.st_gid == scope.groupId;
}

const ScopeInfo& resolvedScope()
{
    ScopeState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.resolved)
        resolve(s);
    return s.info;
}

DirectoryLock::DirectoryLock()
{
    ScopeState& s = state();
    // The mutex stays locked until the destructor, on the early returns below too, where held() is
    // false. It is not recursive, so a thread that has a DirectoryLock must not make a second one
    // or call resolvedScope().
    s.mutex.lock();
    criticalEnter();
    if (!s.resolved)
        resolve(s);
    scope_ = &s.info;
    if (!s.info.valid)
        return;
    if (s.lockPid != ::getpid()) {
        // An inherited descriptor shares the parent's lock; closing this copy
        // leaves the parent's lock alone.
        s.lockFd.reset();
        if (!openLockFile(s))
            return;
    }
    flocked_ = lockExclusive(s.lockFd.get());
}

DirectoryLock::~DirectoryLock()
{
    ScopeState& s = state();
    // The flock goes first, while the mutex still keeps this process's other threads away from
    // lockFd.
    if (flocked_)
        ::flock(s.lockFd.get(), LOCK_UN);
    criticalLeave();
    s.mutex.unlock();
}

bool consumeFailNext(IpcObjectKind kind) noexcept
{
    const unsigned bit = kindBit(kind);
    // fetch_and returns the mask as it was before the clearing, so when several threads ask at
    // once only one of them sees the armed bit.
    return (g_failNextMask.fetch_and(~bit) & bit) != 0;
}

void criticalEnter() noexcept
{
    if (auto hook = g_enterHook.load(std::memory_order_acquire))
        hook();
}

void criticalLeave() noexcept
{
    if (auto hook = g_leaveHook.load(std::memory_order_acquire))
        hook();
}

}  // namespace ipcdetail

}  // namespace ry::plat
