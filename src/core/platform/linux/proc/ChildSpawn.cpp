/*
 * Starts child processes, either attached to this process or detached from it. spawnChild checks
 * the request, resolves the program and fills a Prepared block, then runOnSpawner queues it for a
 * long-lived thread that forks while the caller waits. A failing child step writes an ErrorRecord
 * to a close-on-exec pipe, and the end of that pipe without a record counts as a successful start.
 * An attached child also waits on a second pipe until the parent holds its pidfd and has set its
 * group. rearmParentDeath runs inside a started program and reads the two variables that
 * childEnvironment adds.
 */
#include "core/platform/proc/ChildSpawn.h"

#include "core/platform/handle/ErrorNumbers.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/capability.h>
#include <mutex>
#include <signal.h>
#include "core/platform/linux/proc/Pidfd.h"
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ry::plat::proc {

namespace {

constexpr const char* kDefaultElevationProgram = "/usr/bin/pkexec";
// The search list when PATH is unset, as the C library's own default.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// What a failing child step writes to the error pipe before _exit(127).
struct ErrorRecord {
    std::int32_t stage;
    std::int32_t error;
};
constexpr std::int32_t kChildBinding = 1;
constexpr std::int32_t kChildSetup = 2;
constexpr std::int32_t kChildExec = 3;

// An empty elevationProgram selects the built-in default, and an unset asRoot leaves the answer to
// the effective user id.
struct Settings {
    std::mutex mutex;
    std::string elevationProgram;
    std::optional<bool> asRoot;
};

Settings& settings()
{
    // Allocated once and never destroyed, so threads still running during process exit can go on
    // using it.
    static Settings* const instance = new Settings;
    return *instance;
}

// Everything the child needs, built on the caller's thread: after the fork
// the child may only make async-signal-safe calls, so nothing there
// allocates or formats.
struct Prepared {
    std::string path;
    std::vector<std::string> argvText;
    std::vector<char*> argv;
    std::vector<std::string> envText;
    std::vector<char*> envp;
    std::string workingDirectory;
    bool detached = false;
    bool suspended = false;
    bool raiseNetworkAdmin = false;
    UniqueFd devNull;
    UniqueFd movedEnds[3];  // caller's ends that lay on 0-2, copied above 2
    // Sources for slots 0 to 2, numbered 3 or higher once childDescriptor has filled them. They
    // are borrowed from the caller, movedEnds or devNull, so those must stay open until the fork.
    int childFds[3] = {-1, -1, -1};
    pid_t parentPid = 0;
    long descriptorLimit = 0;
};

// exec and chdir take C strings, so anything after an embedded NUL would be dropped: an argument
// of "a", NUL, "b" would arrive as "a".
bool holdsNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// AT_EACCESS tests with the effective ids, which exec goes by, instead of the real ones. The
// regular-file test is needed because folders carry execute bits too.
bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
        && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// An inherited pair would name an earlier parent, so both variables are dropped before new ones
// are added. The '=' in each key spares variables whose names merely begin the same way. A child
// attached to process 500 gets the values 500 and 9.
std::vector<std::string> childEnvironment(bool attached)
{
    std::vector<std::string> env;
    std::string pidKey = kParentPidVariable;
    pidKey += '=';
    std::string signalKey = kParentDeathSignalVariable;
    signalKey += '=';
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        if (startsWith(text, pidKey.c_str()) || startsWith(text, signalKey.c_str()))
            continue;
        env.push_back(std::move(text));
    }
    if (attached) {
        env.push_back(pidKey + std::to_string(::getpid()));
        env.push_back(signalKey + "9");
    }
    return env;
}

// ---- in the child: async-signal-safe calls only ----

[[noreturn]] void failInChild(int errorFd, std::int32_t stage, int error)
{
    const ErrorRecord record{stage, error};
    if (errorFd >= 0) {
        // The record is 8 bytes, well below PIPE_BUF, so the pipe takes it in one piece and the
        // reader never sees half of it.
        while (::write(errorFd, &record, sizeof record) < 0 && errno == EINTR) {
        }
    }
    ::_exit(127);
}

void resetSignalsInChild()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    // Ignored signals would stay ignored across exec. The reset also has to come before
    // emptySignalMask, or a handler copied from the parent could run here as soon as its signal is
    // unblocked. The calls for SIGKILL and SIGSTOP fail, which changes nothing.
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &action, nullptr);
}

// Closes every descriptor above 2 except `keepA` and `keepB` (-1: none).
void closeOthersInChild(int keepA, int keepB, long limit)
{
    // Sorting lets the gaps be closed from low to high: with 9 and 7 kept, the ranges are 3 to 6,
    // 8 to 8, and 10 upwards. If a range call fails, the loop at the end goes through the numbers
    // below limit one by one.
    int keep[2] = {keepA < keepB ? keepA : keepB, keepA < keepB ? keepB : keepA};
    unsigned int from = 3;
    bool ranged = true;
    for (int k : keep) {
        if (k < 3)
            continue;
        if (static_cast<unsigned int>(k) > from && ::close_range(from, static_cast<unsigned int>(k) - 1, 0) != 0)
            ranged = false;
        from = static_cast<unsigned int>(k) + 1;
    }
    if (ranged && ::close_range(from, ~0U, 0) == 0)
        return;
    for (long fd = 3; fd < limit; ++fd) {
        if (fd != keepA && fd != keepB)
            ::close(static_cast<int>(fd));
    }
}

void takeStandardDescriptors(const Prepared& p, int errorFd)
{
    // The copies dup2 makes do not carry close-on-exec, so they survive the exec. As the sources
    // are numbered 3 or higher, no round overwrites the source of a later one.
    for (int target = 0; target < 3; ++target) {
        if (::dup2(p.childFds[target], target) < 0)
            failInChild(errorFd, kChildSetup, errno);
    }
}

void emptySignalMask()
{
    // The mask inherited from the spawner thread blocks every signal, and exec would pass it on to
    // the new program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Raw system calls: the C library has no capability wrappers, and libcap
// would allocate after the fork. A capability can only become ambient while
// it is permitted and inheritable.
void raiseNetworkAdminInChild()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    // CAP_NET_ADMIN lies in the first 32-bit word of the sets. A failure in this function just
    // ends it, so the program still runs, only without the ambient capability.
    constexpr std::uint32_t bit = 1u << CAP_NET_ADMIN;
    if ((data[0].permitted & bit) == 0)
        return;
    data[0].inheritable |= bit;
    if (::syscall(SYS_capset, &header, data) != 0)
        return;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
}

// Group and death signal are set first, then the descriptors and the folder, and then the child
// blocks until the parent sends its byte. Exec therefore cannot happen before the parent has a
// pidfd and has settled the group.
[[noreturn]] void runAttachedChild(const Prepared& p, int errorFd, int goFd)
{
    resetSignalsInChild();
    if (::setpgid(0, 0) != 0)
        failInChild(errorFd, kChildBinding, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        failInChild(errorFd, kChildBinding, errno);
    // The parent went before the death signal was armed.
    if (::getppid() != p.parentPid)
        failInChild(errorFd, kChildBinding, ESRCH);
    takeStandardDescriptors(p, errorFd);
    closeOthersInChild(errorFd, goFd, p.descriptorLimit);
    if (!p.workingDirectory.empty() && ::chdir(p.workingDirectory.c_str()) != 0)
        failInChild(errorFd, kChildSetup, errno);
    char go = 0;
    ssize_t n = 0;
    while ((n = ::read(goFd, &go, 1)) < 0 && errno == EINTR) {
    }
    // End of file instead of a byte means that the parent gave up or died. It can be seen only
    // because closeOthersInChild has closed this child's own copy of the write end.
    if (n != 1)
        ::_exit(127);
    ::close(goFd);
    if (p.suspended) {
        // Nothing reads the error pipe any more; the parent waits for the stop.
        ::close(errorFd);
        ::kill(::getpid(), SIGSTOP);
    }
    if (p.raiseNetworkAdmin)
        raiseNetworkAdminInChild();
    emptySignalMask();
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    // The error pipe is already closed here, so an exec that fails after the stop shows only as
    // exit code 127.
    if (p.suspended)
        ::_exit(127);
    failInChild(errorFd, kChildExec, errno);
}

[[noreturn]] void runDetachedChild(const Prepared& p, int errorFd)
{
    resetSignalsInChild();
    if (::setsid() < 0)
        failInChild(errorFd, kChildSetup, errno);
    // The second fork leaves a process that belongs to the new session without leading it, so
    // opening a terminal cannot give it a controlling one. It gets a new parent once the
    // intermediate process exits.
    const pid_t grandchild = ::fork();
    if (grandchild < 0)
        failInChild(errorFd, kChildSetup, errno);
    if (grandchild > 0)
        ::_exit(0);
    takeStandardDescriptors(p, errorFd);
    closeOthersInChild(errorFd, -1, p.descriptorLimit);
    if (!p.workingDirectory.empty() && ::chdir(p.workingDirectory.c_str()) != 0)
        failInChild(errorFd, kChildSetup, errno);
    emptySignalMask();
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    failInChild(errorFd, kChildExec, errno);
}

// ---- on the spawner thread ----

StartStage stageOf(std::int32_t childStage)
{
    switch (childStage) {
    case kChildBinding: return StartStage::Binding;
    case kChildSetup: return StartStage::Setup;
    default: return StartStage::Exec;
    }
}

// Reads one error record, or nothing up to the end of the pipe (exec done).
bool readErrorRecord(int fd, ErrorRecord& record)
{
    // A read may deliver fewer bytes than asked for, so the record is gathered piece by piece. One
    // cut short by the end of the pipe or an error counts as no record.
    std::size_t got = 0;
    char* out = reinterpret_cast<char*>(&record);
    while (got < sizeof record) {
        const ssize_t n = ::read(fd, out + got, sizeof record - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof record;
}

void fail(SpawnResult& result, StartStage stage, int error)
{
    result.failedStage = stage;
    result.errorNumber = systemErrorNumber(error);
}

bool makeStartPipe(int fds[2], SpawnResult& result)
{
    if (::pipe2(fds, O_CLOEXEC) == 0)
        return true;
    fail(result, StartStage::Prepare, errno);
    return false;
}

void forkAttached(const Prepared& p, SpawnResult& result)
{
    int errorPipe[2];
    int goPipe[2];
    if (!makeStartPipe(errorPipe, result))
        return;
    UniqueFd errorRead(errorPipe[0]);
    UniqueFd errorWrite(errorPipe[1]);
    if (!makeStartPipe(goPipe, result))
        return;
    UniqueFd goRead(goPipe[0]);
    UniqueFd goWrite(goPipe[1]);

    const pid_t pid = ::fork();
    if (pid == 0)
        runAttachedChild(p, errorWrite.get(), goRead.get());
    if (pid < 0) {
        fail(result, StartStage::Prepare, errno);
        return;
    }
    // The parent's write end has to be closed before any read, or readErrorRecord would never see
    // the end of the pipe.
    errorWrite.reset();
    goRead.reset();

    UniqueFd pidfd(openPidfd(pid));
    int bindError = pidfd.valid() ? 0 : errno;
    // Parent and child both set the group, so it exists whichever of them runs first. setpgid is
    // refused for a child that has already called exec, which cannot have happened while the child
    // waits for its byte.
    if (bindError == 0 && ::setpgid(pid, pid) != 0)
        bindError = errno;
    if (bindError != 0) {
        ::kill(pid, SIGKILL);
        goWrite.reset();
        ErrorRecord record{};
        // The child's own error is preferred, since bindError may say no more than that the child
        // was already gone. Reading before waitpid cannot hang, because the child has been sent
        // SIGKILL and its end of the pipe closes with it.
        const bool reported = readErrorRecord(errorRead.get(), record);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        fail(result, StartStage::Binding, reported ? record.error : bindError);
        return;
    }

    // Every signal is blocked on this thread, so if the child has already died the write fails
    // with EPIPE and no SIGPIPE is delivered. The read below then finds the child's record.
    while (::write(goWrite.get(), "g", 1) < 0 && errno == EINTR) {
    }
    goWrite.reset();
    ErrorRecord record{};
    if (readErrorRecord(errorRead.get(), record)) {
        // This temporary owner exists only to collect the failed child; reapBlocking empties it,
        // so its destructor has nothing to give to the Reaper.
        ChildProcess failed(std::move(pidfd), static_cast<std::uint32_t>(pid), 0);
        failed.reapBlocking();
        fail(result, stageOf(record.stage), record.error);
        return;
    }
    if (p.suspended) {
        // WEXITED covers a child that dies before it stops, which a wait for stops alone would not
        // report. WNOWAIT leaves the state in place for later waits.
        siginfo_t info {};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WSTOPPED | WEXITED | WNOWAIT) < 0
               && errno == EINTR) {
        }
    }
    result.child = ChildProcess(std::move(pidfd), static_cast<std::uint32_t>(pid),
                                static_cast<std::uint32_t>(pid));
}

void forkDetached(const Prepared& p, SpawnResult& result)
{
    int errorPipe[2];
    if (!makeStartPipe(errorPipe, result))
        return;
    UniqueFd errorRead(errorPipe[0]);
    UniqueFd errorWrite(errorPipe[1]);
    const pid_t pid = ::fork();
    if (pid == 0)
        runDetachedChild(p, errorWrite.get());
    if (pid < 0) {
        fail(result, StartStage::Prepare, errno);
        return;
    }
    errorWrite.reset();
    // The intermediate child is ours alone and exits at once; the real child
    // is the init process's to reap.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // With the parent's write end closed and the intermediate child gone, the grandchild holds the
    // pipe open, so this blocks until it has called exec or failed.
    ErrorRecord record{};
    if (readErrorRecord(errorRead.get(), record))
        fail(result, stageOf(record.stage), record.error);
}

struct Request {
    const Prepared* prepared = nullptr;
    SpawnResult* result = nullptr;
    bool done = false;
};

// The queue holds pointers to Requests on the stacks of waiting callers. The mutex guards the
// queue, started and the done flag of each Request.
struct Spawner {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<Request*> queue;
    bool started = false;
};

Spawner& spawner()
{
    static Spawner* const instance = new Spawner;
    return *instance;
}

// The kernel sends the parent-death signal when the forking thread ends, even if its process lives
// on. This loop never returns, so an attached child does not die merely because the thread that
// asked for it has finished.
void spawnerLoop()
{
    Spawner& s = spawner();
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return !s.queue.empty(); });
        Request* request = s.queue.front();
        s.queue.pop_front();
        // Callers can queue more work during the fork, but requests still run one at a time and in
        // the order they came.
        lock.unlock();
        if (request->prepared->detached)
            forkDetached(*request->prepared, *request->result);
        else
            forkAttached(*request->prepared, *request->result);
        lock.lock();
        // Once the lock is released after this, the caller may return and its Request is gone, so
        // nothing may touch the pointer afterwards. Waiting callers share one condition, hence the
        // wake-up for all of them.
        request->done = true;
        s.finished.notify_all();
    }
}

// Runs on the spawner thread and waits for it; false when the thread cannot
// be made.
bool runOnSpawner(const Prepared& prepared, SpawnResult& result)
{
    Spawner& s = spawner();
    std::unique_lock lock(s.mutex);
    if (!s.started) {
        // The thread inherits the mask: every signal blocked, so no handler
        // of the parent ever runs in a freshly forked child.
        sigset_t all;
        sigset_t previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread(spawnerLoop).detach();
            s.started = true;
        } catch (...) {
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // A failed attempt leaves started false, so the next call tries again to make the thread.
        if (!s.started)
            return false;
    }
    Request request{&prepared, &result, false};
    s.queue.push_back(&request);
    s.wake.notify_one();
    s.finished.wait(lock, [&] { return request.done; });
    return true;
}

// A suspended child closes its error pipe before exec, so a missing or non-executable program has
// to be reported from here.
bool checkSuspendedProgram(const std::string& path, SpawnResult& result)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        fail(result, StartStage::Prepare, errno);
        return false;
    }
    if (!isExecutableFile(path)) {
        fail(result, StartStage::Prepare, EACCES);
        return false;
    }
    return true;
}

// Gives the child's descriptor for slot `target`: the caller's end (copied
// above 2 when it lies on 0-2) or /dev/null.
bool childDescriptor(Prepared& p, int given, int target, SpawnResult& result)
{
    // Low numbers would collide with the dup2 calls in the child. If stdin is unset and the
    // caller's stdout end is 0, putting /dev/null on 0 would destroy that end before slot 1 copied
    // it. An end already on its own slot would keep close-on-exec and vanish at exec.
    if (given >= 3) {
        p.childFds[target] = given;
        return true;
    }
    if (given >= 0) {
        p.movedEnds[target].reset(::fcntl(given, F_DUPFD_CLOEXEC, 3));
        if (!p.movedEnds[target].valid()) {
            fail(result, StartStage::Prepare, errno);
            return false;
        }
        p.childFds[target] = p.movedEnds[target].get();
        return true;
    }
    if (!p.devNull.valid()) {
        UniqueFd opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
        // open returns the lowest free number, which is below 3 when the caller runs with a
        // standard descriptor closed.
        if (opened.valid() && opened.get() < 3)
            opened.reset(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 3));
        if (!opened.valid()) {
            fail(result, StartStage::Prepare, errno);
            return false;
        }
        p.devNull = std::move(opened);
    }
    p.childFds[target] = p.devNull.get();
    return true;
}

std::string elevationProgram()
{
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    return s.elevationProgram.empty() ? std::string(kDefaultElevationProgram) : s.elevationProgram;
}

}  // namespace

bool runsAsRoot()
{
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    return s.asRoot ? *s.asRoot : ::geteuid() == 0;
}

unsigned effectiveUserId()
{
    return static_cast<unsigned>(::geteuid());
}

SpawnResult spawnChild(const ChildSpec& spec)
{
    SpawnResult result;
    if (holdsNul(spec.program) || holdsNul(spec.workingDirectory)) {
        fail(result, StartStage::Prepare, EINVAL);
        return result;
    }
    for (const std::string& argument : spec.arguments) {
        if (holdsNul(argument)) {
            fail(result, StartStage::Prepare, EINVAL);
            return result;
        }
    }
    if (spec.environment) {
        for (const std::string& entry : *spec.environment) {
            if (holdsNul(entry)) {
                fail(result, StartStage::Prepare, EINVAL);
                return result;
            }
        }
    }
    const ProgramLookup lookup = findProgram(spec.program);
    if (lookup.errorNumber != 0) {
        result.failedStage = StartStage::Prepare;
        result.errorNumber = lookup.errorNumber;
        return result;
    }

    Prepared p;
    p.detached = (spec.flags & kStartDetached) != 0;
    const bool elevated = (spec.flags & kStartElevated) != 0;
    const bool viaElevationProgram = elevated && !runsAsRoot();
    // Detached and elevated children get /dev/null in all three slots, even when the caller passed
    // descriptors.
    const bool pipes = !p.detached && !elevated;
    p.suspended = (spec.flags & kStartSuspended) != 0 && !p.detached && !elevated;
    p.raiseNetworkAdmin = spec.raiseNetworkAdminCapability && !p.detached && !elevated;
    p.parentPid = ::getpid();
    p.descriptorLimit = ::sysconf(_SC_OPEN_MAX);
    // sysconf returns -1 when it knows no limit; the value matters only to the one-by-one closing
    // in closeOthersInChild.
    if (p.descriptorLimit <= 0 || p.descriptorLimit > INT_MAX)
        p.descriptorLimit = 1024;

    if (viaElevationProgram) {
        p.path = elevationProgram();
        p.argvText.push_back(p.path);
        p.argvText.push_back(lookup.path);
    } else {
        p.path = lookup.path;
        // The program sees the caller's spelling as argv[0] while exec uses the path that was
        // found, for example "ip" and "/usr/bin/ip". The elevation program gets the resolved path
        // as its first argument instead.
        p.argvText.push_back(spec.program);
        p.workingDirectory = spec.workingDirectory;
    }
    for (const std::string& argument : spec.arguments)
        p.argvText.push_back(argument);
    if (p.suspended && !checkSuspendedProgram(p.path, result))
        return result;

    // An environment given by the caller is used as it stands, without the two parent variables.
    p.envText = spec.environment ? *spec.environment : childEnvironment(!p.detached && !viaElevationProgram);
    // The pointers are taken only now that the texts are complete; adding to argvText or envText
    // afterwards could move the strings and leave them dangling.
    for (std::string& text : p.argvText)
        p.argv.push_back(text.data());
    p.argv.push_back(nullptr);
    for (std::string& text : p.envText)
        p.envp.push_back(text.data());
    p.envp.push_back(nullptr);

    const int given[3] = {pipes ? spec.stdinFd : -1, pipes ? spec.stdoutFd : -1, pipes ? spec.stderrFd : -1};
    for (int target = 0; target < 3; ++target) {
        if (!childDescriptor(p, given[target], target, result))
            return result;
    }
    if (!runOnSpawner(p, result))
        fail(result, StartStage::Prepare, ENOMEM);
    return result;
}

// A name with a slash skips the search and is not checked for existence, so a wrong one fails
// later at exec. For "ip" and the list "/a/::rel:/b", the candidates are "/a/ip" and "/b/ip".
ProgramLookup findProgram(const std::string& program, const std::string& pathVariable,
                          const std::string& currentDirectory)
{
    ProgramLookup lookup;
    if (holdsNul(program)) {
        lookup.errorNumber = 87;
        return lookup;
    }
    if (program.empty()) {
        lookup.errorNumber = 2;
        return lookup;
    }
    if (program.find('/') != std::string::npos) {
        if (program.front() == '/')
            lookup.path = program;
        else if (!currentDirectory.empty() && currentDirectory.back() == '/')
            lookup.path = currentDirectory + program;
        else
            lookup.path = currentDirectory + "/" + program;
        return lookup;
    }
    std::string firstExisting;
    std::size_t begin = 0;
    while (begin <= pathVariable.size()) {
        std::size_t end = pathVariable.find(':', begin);
        if (end == std::string::npos)
            end = pathVariable.size();
        std::string entry = pathVariable.substr(begin, end - begin);
        begin = end + 1;
        // Empty and relative entries would search the current folder.
        if (entry.empty() || entry.front() != '/')
            continue;
        while (entry.size() > 1 && entry.back() == '/')
            entry.pop_back();
        const std::string candidate = (entry == "/" ? std::string() : entry) + "/" + program;
        if (isExecutableFile(candidate)) {
            lookup.path = candidate;
            return lookup;
        }
        struct stat st {};
        // A match that exists but cannot be executed is remembered and returned if nothing better
        // turns up, so the start fails with the real reason and not as a missing program.
        if (firstExisting.empty() && ::stat(candidate.c_str(), &st) == 0)
            firstExisting = candidate;
    }
    if (firstExisting.empty())
        lookup.errorNumber = 2;
    else
        lookup.path = firstExisting;
    return lookup;
}

ProgramLookup findProgram(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string current;
    // The current folder matters only to relative names with a slash, so a getcwd failure cannot
    // spoil the other lookups. A PATH that is set but empty stays empty and finds nothing.
    if (program.find('/') != std::string::npos && program.front() != '/') {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) == nullptr) {
            ProgramLookup lookup;
            lookup.errorNumber = systemErrorNumber(errno);
            return lookup;
        }
        current = buffer;
    }
    return findProgram(program, path != nullptr ? std::string(path) : std::string(kDefaultPath), current);
}

namespace {

// A positive decimal below 2^31 without sign, blanks or leading zeros.
bool parsePositive(const char* text, long limit, long& value)
{
    if (text == nullptr || *text < '1' || *text > '9')
        return false;
    value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (*c - '0');
        // Checking after each digit keeps the value from growing far past the limit: with a limit
        // of 64, "65" is refused at its second digit.
        if (value > limit)
            return false;
    }
    return true;
}

}  // namespace

void rearmParentDeath() noexcept
{
    // Only the first call in the process does anything, because that call also removes the
    // variables it works from.
    static std::atomic<bool> done{false};
    if (done.exchange(true))
        return;
    long parent = 0;
    long sig = 0;
    // Both values must parse, or nothing is armed. The variables are removed either way, so
    // programs started later do not inherit them.
    const bool armed = parsePositive(std::getenv(kParentPidVariable), INT_MAX, parent)
        && parsePositive(std::getenv(kParentDeathSignalVariable), 64, sig);
    ::unsetenv(kParentPidVariable);
    ::unsetenv(kParentDeathSignalVariable);
    if (!armed)
        return;
    ::prctl(PR_SET_PDEATHSIG, sig);
    // If the parent ended before the signal was armed, no signal will come; the changed parent pid
    // reveals this and the process ends itself.
    if (::getppid() != static_cast<pid_t>(parent))
        ::_exit(1);
}

void TEST_setElevation(std::string program, std::optional<bool> asRoot)
{
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.elevationProgram = std::move(program);
    s.asRoot = asRoot;
}

}  // namespace ry::plat::proc
