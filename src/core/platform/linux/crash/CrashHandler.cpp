/*
 * Turns a fatal signal into one filled crash context, hands it to a filter and ends the process by
 * the same signal. Arming gathers the folder descriptor, paths and time zone offset beforehand
 * into a published snapshot, so the handler only has to read them. The first crashing thread
 * claims the report; later ones park, and a SIGALRM timer ends the process if the report takes too
 * long. Alternate stacks belong to single threads and can only be set up once the handler is
 * armed. SIGABRT can also be given a hook that replaces the handler or runs ahead of it.
 */
#include "core/platform/crash/CrashHandler.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/crash/CrashText.h"
#include "core/platform/linux/crash/CrashState.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace ry::plat {

namespace crashstate {

sigjmp_buf symbolizeJump;
std::atomic<bool> inSymbolize{false};
std::atomic<void (*)()> symbolizeHook{nullptr};
std::atomic<int> failSymbolSetup{0};

namespace {
std::atomic<const Snapshot*> g_snapshot{nullptr};
char g_pendingTemp[512];
std::atomic<bool> g_pendingTempSet{false};
}  // namespace

const Snapshot* snapshot() noexcept { return g_snapshot.load(std::memory_order_acquire); }

// The flag is down while the name is rewritten, so a time limit that expires in between does not
// unlink a half-written name.
void setPendingTemp(const char* name) noexcept
{
    g_pendingTempSet.store(false);
    CrashText(g_pendingTemp, sizeof g_pendingTemp).text(name);
    g_pendingTempSet.store(true);
}

void clearPendingTemp() noexcept { g_pendingTempSet.store(false); }

void removePendingTemp() noexcept
{
    const Snapshot* snap = snapshot();
    // The exchange lets only one caller unlink a given name. The name is relative to the current
    // snapshot's folder descriptor.
    if (g_pendingTempSet.exchange(false) && snap != nullptr && snap->dirFd >= 0)
        ::unlinkat(snap->dirFd, g_pendingTemp, 0);
}

// The link to the older snapshot is set before the release store, so a reader that loads the
// pointer sees a complete object. Older snapshots are not freed, since a handler may still be
// reading one.
void publish(Snapshot* snap) noexcept
{
    snap->previous = g_snapshot.load();
    g_snapshot.store(snap, std::memory_order_release);
}

}  // namespace crashstate

namespace {

using crashstate::Snapshot;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};
constexpr unsigned kDefaultTimeLimitMs = 10000;
constexpr std::size_t kAltStackSize = 256 * 1024;

std::atomic<bool> g_armed{false};
std::atomic<CrashFilter> g_filter{nullptr};
std::atomic<pid_t> g_crashingThread{0};
std::atomic<int> g_crashSignal{0};
// The thread that called startCrashHookTimeLimit, or 0; alarmHandler sends it SIGSEGV when the
// limit expires before any crash was claimed.
std::atomic<pid_t> g_hookThread{0};
std::atomic<unsigned> g_timeLimitMs{kDefaultTimeLimitMs};

// Only the first crashing thread fills it; too large for an alternate stack.
CrashContext g_context;

// Registered guard regions; a slot is free while its start is 0. The end is
// published after the start is claimed and cleared before it is released.
constexpr int kGuardSlots = 1024;
std::atomic<std::uint64_t> g_guardStart[kGuardSlots];
std::atomic<std::uint64_t> g_guardEnd[kGuardSlots];

// The end is exclusive: a region at 0x10000 of size 0x1000 matches 0x10000 to 0x10fff. A slot that
// is claimed but has no end yet still reads 0 there and matches nothing.
bool inGuardRegion(std::uint64_t address) noexcept
{
    for (int i = 0; i < kGuardSlots; ++i) {
        const std::uint64_t start = g_guardStart[i].load(std::memory_order_acquire);
        if (start != 0 && address >= start && address < g_guardEnd[i].load(std::memory_order_acquire))
            return true;
    }
    return false;
}

pid_t currentTid() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Ends the process by `sig` with its default action, so the exit status
// shows the signal; the _exit only runs if the signal somehow returns.
[[noreturn]] void endProcess(int sig) noexcept
{
    // The stored crash signal is still 0 if a second fault arrives between claiming the crash and
    // recording its signal.
    if (sig <= 0)
        sig = SIGSEGV;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // A blocked signal would stay pending and let execution run on to _exit, losing the signal
    // from the exit status.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), currentTid(), sig);
    ::_exit(128 + sig);
}

// Two cases: if a report is under way, its temporary file is removed and the process ends by the
// original signal. If only a hook is running, its thread gets SIGSEGV, which brings an armed crash
// handler in on that thread with a new time limit.
void alarmHandler(int) noexcept
{
    if (g_crashingThread.load() != 0) {
        crashstate::removePendingTemp();
        endProcess(g_crashSignal.load());
    }
    const pid_t hook = g_hookThread.load();
    if (hook != 0)
        ::syscall(SYS_tgkill, ::getpid(), hook, SIGSEGV);
}

void armTimeLimit() noexcept
{
    struct sigaction sa {};
    sa.sa_handler = alarmHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESTART;
    ::sigaction(SIGALRM, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    const unsigned ms = g_timeLimitMs.load();
    // The interval stays zero, so the timer fires once. A limit of 2500 ms becomes 2 s and 500000
    // us.
    itimerval limit {};
    limit.it_value.tv_sec = ms / 1000;
    limit.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    // An all-zero value would disarm the timer instead of making it fire at once.
    if (limit.it_value.tv_sec == 0 && limit.it_value.tv_usec == 0)
        limit.it_value.tv_usec = 1000;
    ::setitimer(ITIMER_REAL, &limit, nullptr);
}

// Reads `size` bytes at `address` of this process without faulting.
bool readOwnMemory(void* out, std::uint64_t address, std::size_t size) noexcept
{
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // The kernel reports an unmapped address as an error or a short count instead of raising a
    // signal, and both count as failure here.
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

struct Walk {
    CrashContext* context;
    bool found;
};

_Unwind_Reason_Code walkStep(_Unwind_Context* uc, void* arg)
{
    auto* walk = static_cast<Walk*>(arg);
    CrashContext& ctx = *walk->context;
    int beforeInsn = 0;
    const std::uint64_t ip = _Unwind_GetIPInfo(uc, &beforeInsn);
    if (!walk->found) {
        // The handler's own frames and the signal trampoline come first.
        if (ip == ctx.pc()) {
            walk->found = true;
            ctx.frames[0] = ip;
            ctx.frameCount = 1;
        }
        return _URC_NO_REASON;
    }
    // Stops at the end of the chain or when the frame array is full, so deep recursion keeps only
    // the innermost frames.
    if (ip == 0 || ctx.frameCount >= kCrashMaxFrames)
        return _URC_END_OF_STACK;
    ctx.frames[ctx.frameCount++] = ip;
    return _URC_NO_REASON;
}

// Frame-pointer walk for when the unwinder cannot get past #00 (a call
// through a null pointer, code without unwind tables): the return address the
// call left at RSP, then the RBP chain.
void walkFramePointers(CrashContext& ctx) noexcept
{
    ctx.frames[0] = ctx.pc();
    ctx.frameCount = 1;
    std::uint64_t ret = 0;
    if (ctx.pc() == 0 && readOwnMemory(&ret, ctx.sp(), sizeof ret) && ret != 0)
        ctx.frames[ctx.frameCount++] = ret;
    std::uint64_t fp = ctx.registers[REG_RBP];
    // With frame pointers, the saved RBP lies at fp and the return address at fp + 8, which is
    // what the pair reads. A null or misaligned value means RBP was not used as a frame pointer.
    while (ctx.frameCount < kCrashMaxFrames && fp != 0 && (fp & 7) == 0) {
        std::uint64_t pair[2];
        if (!readOwnMemory(pair, fp, sizeof pair) || pair[1] == 0)
            break;
        ctx.frames[ctx.frameCount++] = pair[1];
        // The stack grows down, so a caller's frame must lie higher. Requiring this also ends the
        // loop on a cyclic or damaged chain.
        if (pair[0] <= fp)
            break;
        fp = pair[0];
    }
}

void walkStack(CrashContext& ctx) noexcept
{
    Walk walk{&ctx, false};
    ctx.frameCount = 0;
    _Unwind_Backtrace(walkStep, &walk);
    // Either the unwinder never met the interrupted instruction or it found nothing beyond it. The
    // fallback starts the frame list afresh.
    if (!walk.found || ctx.frameCount <= 1)
        walkFramePointers(ctx);
}

void fillContext(CrashContext& ctx, int sig, const siginfo_t* info, const ucontext_t* uc) noexcept
{
    ctx.signal = sig;
    ctx.siCode = info != nullptr ? info->si_code : 0;
    ctx.siErrno = info != nullptr ? info->si_errno : 0;
    ctx.faultAddress = info != nullptr ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    // Codes of 0 or below mark signals sent by a process, such as by kill. For kernel faults the
    // same bytes of the siginfo union hold the fault address, so pid and uid would be meaningless.
    if (info != nullptr && info->si_code <= 0) {
        ctx.senderPid = static_cast<std::uint32_t>(info->si_pid);
        ctx.senderUid = static_cast<std::uint32_t>(info->si_uid);
    }
    ctx.threadId = static_cast<std::uint32_t>(currentTid());
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ctx.utcNanoseconds = static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    const Snapshot* snap = crashstate::snapshot();
    ctx.utcOffsetSeconds = snap != nullptr ? snap->utcOffsetSeconds : 0;
    if (uc != nullptr) {
        for (int i = 0; i < kCrashGeneralRegisterCount; ++i)
            ctx.registers[i] = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[i]);
        if (uc->uc_mcontext.fpregs != nullptr) {
            const auto* fp = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.fpregs);
            for (int i = 0; i < kCrashFpAreaSize; ++i)
                ctx.fpArea[i] = fp[i];
            ctx.hasFpArea = true;
        }
    }
    ctx.exceptionCode = crashExceptionCode(sig, ctx.siCode, ctx.faultAddress, ctx.sp());
    // Comes after the general mapping so that a hit in a registered guard region overrides it.
    if (sig == SIGSEGV && inGuardRegion(ctx.faultAddress))
        ctx.exceptionCode = 0xc00000fdu;
}

void crashSignalHandler(int sig, siginfo_t* info, void* raw) noexcept
{
    const int savedErrno = errno;
    const pid_t self = currentTid();
    pid_t expected = 0;
    // On failure `expected` holds the owner's thread id: equal to `self` it means a nested fault,
    // otherwise another thread crashed first. The nested case can only arrive here because the
    // actions are installed with SA_NODEFER.
    if (!g_crashingThread.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A fault inside our own handler: give up the symbolising step if
            // that is where it came from, otherwise end at once.
            if (crashstate::inSymbolize.load())
                siglongjmp(crashstate::symbolizeJump, 1);
            crashstate::removePendingTemp();
            endProcess(g_crashSignal.load());
        }
        // Another thread is writing the report; its end takes us along.
        for (;;)
            ::pause();
    }
    // Recorded before the timer starts, because alarmHandler ends the process with this signal.
    g_crashSignal.store(sig);
    armTimeLimit();

    fillContext(g_context, sig, info, static_cast<const ucontext_t*>(raw));
    walkStack(g_context);

    if (CrashFilter filter = g_filter.load())
        filter(&g_context);
    errno = savedErrno;
    endProcess(sig);
}

bool installSignalActions() noexcept
{
    bool ok = true;
    for (int sig : kCrashSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = crashSignalHandler;
        sigemptyset(&sa.sa_mask);
        // No SA_RESETHAND: a second crashing thread must still land here to
        // be parked instead of killing the process mid-report.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        // The call stands before `&& ok`, so one failure does not keep the remaining signals from
        // being installed.
        ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
    }
    return ok;
}

_Unwind_Reason_Code countStep(_Unwind_Context*, void* arg)
{
    ++*static_cast<int*>(arg);
    return _URC_NO_REASON;
}

// The first walk may set up the unwinder's caches; do it here, not in a
// handler.
void warmUpUnwinder() noexcept
{
    int frames = 0;
    _Unwind_Backtrace(countStep, &frames);
}

// Joins with a single separator and strips trailing ones: "/tmp" and "crash/" give "/tmp/crash".
// Returns false when the result did not fit.
bool appendPath(char* out, std::size_t capacity, const char* base, const char* sub) noexcept
{
    CrashText t(out, capacity);
    t.text(base);
    const std::size_t n = crashTextLength(base);
    if (n > 0 && base[n - 1] != '/' && sub[0] != '\0')
        t.ch('/');
    t.text(sub);
    // No trailing separator, so joined names get exactly one.
    std::size_t size = t.size();
    // Stopping at size 1 keeps the root folder "/" intact.
    while (size > 1 && out[size - 1] == '/')
        out[--size] = '\0';
    return !t.truncated();
}

// Opens `sub` below `base` one level at a time without following links, and
// insists each level is a directory of the effective user, made 0700 when
// wider. Returns the last level's descriptor or -1.
int openPrivateFolder(const char* base, const char* sub) noexcept
{
    // An empty base means the current directory. Nothing is created on the way down, so each level
    // must already exist.
    int fd = ::open(base[0] != '\0' ? base : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const uid_t me = ::geteuid();
    char part[256];
    const char* p = sub;
    bool any = false;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        std::size_t n = 0;
        while (p[n] != '\0' && p[n] != '/')
            ++n;
        if (n == 0)
            break;
        // Refusing "." and ".." keeps the walk below the base. The length check leaves room for
        // the terminator, so 255 bytes is the longest name accepted.
        if (n >= sizeof part || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) {
            ::close(fd);
            return -1;
        }
        std::memcpy(part, p, n);
        part[n] = '\0';
        p += n;
        const int next = ::openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0)
            return -1;
        fd = next;
        struct stat st {};
        // The checks run on the opened descriptor, not on the path, so they apply to the very
        // directory that is used afterwards.
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me ||
            ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
            ::close(fd);
            return -1;
        }
        any = true;
    }
    // A `sub` without any name, such as "/", is refused, so the base itself is never returned or
    // has its mode changed.
    if (!any) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns null when memory runs out or the folder path is too long. A folder that cannot be opened
// still yields a snapshot with dirFd -1, and the caller decides what that means.
Snapshot* makeSnapshot(const CrashTarget& target) noexcept
{
    auto* snap = new (std::nothrow) Snapshot;
    if (snap == nullptr)
        return nullptr;
    CrashText(snap->appName, sizeof snap->appName).text(target.appName);
    if (!appendPath(snap->folder, sizeof snap->folder, target.baseFolder, target.subFolder)) {
        delete snap;
        return nullptr;
    }
    snap->dirFd = openPrivateFolder(target.baseFolder, target.subFolder);
    // Worked out now because localtime_r is not async-signal-safe and so has no place in the
    // handler.
    snap->utcOffsetSeconds = localTime(wallClock100ns() / 10000000).utcOffsetSeconds;
    const ssize_t n = ::readlink("/proc/self/exe", snap->exePath, sizeof snap->exePath - 1);
    // readlink adds no terminator, hence the byte held back above; on failure the path becomes
    // empty.
    snap->exePath[n > 0 ? n : 0] = '\0';
    return snap;
}

// Runs its destructor at thread exit. The alternate stack is disabled before it is unmapped, so no
// signal is delivered onto released memory.
struct AltStack {
    void* mapping = nullptr;
    std::size_t mappingSize = 0;
    ~AltStack()
    {
        if (mapping == nullptr)
            return;
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(mapping, mappingSize);
    }
};
thread_local AltStack t_altStack;

}  // namespace

// The filter and snapshot are in place before the signal actions, so the first crash finds both.
// Arming again only swaps those two and leaves the actions alone. On failure the earlier filter
// and snapshot stay in force.
bool armCrashHandler(const CrashTarget& target, CrashFilter filter)
{
    Snapshot* snap = makeSnapshot(target);
    if (snap == nullptr)
        return false;
    if (snap->dirFd < 0) {
        delete snap;
        return false;
    }
    g_filter.store(filter);
    crashstate::publish(snap);
    if (!g_armed.load()) {
        warmUpUnwinder();
        // Must precede ensureCrashAltStack, which does nothing until the handler is armed.
        g_armed.store(true);
        installSignalActions();
    }
    ensureCrashAltStack();
    return true;
}

// Unlike arming, this publishes the new snapshot even when its folder could not be opened, so a
// false result does not always mean that the old target is still in force.
bool retargetCrashHandler(const CrashTarget& target)
{
    if (!g_armed.load())
        return false;
    Snapshot* snap = makeSnapshot(target);
    if (snap == nullptr)
        return false;
    crashstate::publish(snap);
    return snap->dirFd >= 0;
}

bool crashHandlerArmed() noexcept { return g_armed.load(); }

void setCrashDumpsVariable() noexcept { ::setenv("RY_CRASH_DUMPS", "1", 1); }

// Serves the calling thread only and may be repeated. If a step fails, nothing is recorded, so a
// later call tries again.
void ensureCrashAltStack() noexcept
{
    if (!g_armed.load() || t_altStack.mapping != nullptr)
        return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages this is 262144 + 4096 = 266240 bytes, and the usable stack starts 4096
    // bytes in.
    const std::size_t total = kAltStackSize + page;
    void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    // The guard page below turns an overflow of the handler itself into a
    // fault instead of silent corruption of whatever lies beneath.
    ::mprotect(mapping, page, PROT_NONE);
    stack_t ss {};
    ss.ss_sp = static_cast<char*>(mapping) + page;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(mapping, total);
        return;
    }
    t_altStack.mapping = mapping;
    t_altStack.mappingSize = total;
}

// Returns false for a zero start or size, or when all slots are taken. A start of 0 cannot be
// stored because it marks a free slot.
bool registerCrashGuardRegion(std::uint64_t start, std::uint64_t size) noexcept
{
    if (start == 0 || size == 0)
        return false;
    for (int i = 0; i < kGuardSlots; ++i) {
        std::uint64_t expected = 0;
        // The plain load skips occupied slots cheaply; the compare-exchange settles a race between
        // two threads for the same free one.
        if (g_guardStart[i].load() == 0 && g_guardStart[i].compare_exchange_strong(expected, start)) {
            g_guardEnd[i].store(start + size, std::memory_order_release);
            return true;
        }
    }
    return false;
}

// Frees the first slot with exactly this start; an unknown start is ignored.
void unregisterCrashGuardRegion(std::uint64_t start) noexcept
{
    if (start == 0)
        return;
    for (int i = 0; i < kGuardSlots; ++i) {
        if (g_guardStart[i].load() == start) {
            g_guardEnd[i].store(0, std::memory_order_release);
            g_guardStart[i].store(0, std::memory_order_release);
            return;
        }
    }
}

// Replaces the current SIGABRT action without saving it, so when called after arming, an abort
// reaches `hook` and not the crash handler.
bool installCrashAbortHook(void (*hook)(int)) noexcept
{
    struct sigaction sa {};
    sa.sa_handler = hook;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_NODEFER;
    return ::sigaction(SIGABRT, &sa, nullptr) == 0;
}

namespace {

std::atomic<void (*)(int)> g_abortPreHook{nullptr};
// The SIGABRT action that was in force when the pre-hook was installed; abortPreHookHandler passes
// the signal on to it.
struct sigaction g_abortChained {};
std::atomic<bool> g_abortChainInstalled{false};

void abortPreHookHandler(int signalNumber, siginfo_t* info, void* context)
{
    if (void (*hook)(int) = g_abortPreHook.load(); hook != nullptr)
        hook(signalNumber);
    const struct sigaction& next = g_abortChained;
    // The two handler fields may share storage, so SA_SIGINFO decides which one is valid.
    if ((next.sa_flags & SA_SIGINFO) != 0 && next.sa_sigaction != nullptr) {
        next.sa_sigaction(signalNumber, info, context);
        return;
    }
    if (next.sa_handler == SIG_IGN)
        return;
    // SIG_DFL is a marker, not a callable function, so the default action is installed and the
    // signal raised again.
    if (next.sa_handler == SIG_DFL || next.sa_handler == nullptr) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signalNumber, &fallback, nullptr);
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, signalNumber);
        ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
        ::raise(signalNumber);
        return;
    }
    next.sa_handler(signalNumber);
}

}  // namespace

bool installCrashAbortPreHook(void (*hook)(int)) noexcept
{
    g_abortPreHook.store(hook);
    // A later call only swaps the hook. Installing again would save our own handler as the chained
    // action and make it call itself without end.
    if (g_abortChainInstalled.load())
        return true;
    struct sigaction sa {};
    sa.sa_sigaction = abortPreHookHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    if (::sigaction(SIGABRT, &sa, &g_abortChained) != 0)
        return false;
    g_abortChainInstalled.store(true);
    return true;
}

void startCrashHookTimeLimit() noexcept
{
    // Stored before the timer starts, so the alarm finds a thread to signal.
    g_hookThread.store(currentTid());
    armTimeLimit();
}

void TEST_setCrashTimeLimitMilliseconds(unsigned milliseconds) noexcept
{
    // Zero restores the default of 10000 ms.
    g_timeLimitMs.store(milliseconds == 0 ? kDefaultTimeLimitMs : milliseconds);
}

void TEST_setCrashSymbolizeHook(void (*hook)()) noexcept { crashstate::symbolizeHook.store(hook); }

void TEST_failCrashSymbolSetup(int errnoValue) noexcept { crashstate::failSymbolSetup.store(errnoValue); }

}  // namespace ry::plat
