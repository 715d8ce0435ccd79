/*
 * Runs a system tool with a fixed environment and collects its output and exit code within a time
 * limit. run resolves the tool through locate, starts it with spawnChild and polls the output
 * pipe, the child's pidfd and the thread's current cancel descriptor together. The loop ends
 * normally once the child has exited and the pipe has closed. Whichever way it ends, the group is
 * killed before the child is reaped, because reaping gives up the group number.
 */
#include "core/platform/proc/CommandRunner.h"

#include "core/platform/proc/ChildPipe.h"
#include "core/platform/proc/CommandCancel.h"
#include "core/platform/proc/ChildSpawn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat::proc {

namespace {

std::atomic<CommandRunner*> installedRunner{nullptr};

constexpr const char* kFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

bool executable(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The tool's absolute path, or empty when it is not in one of the folders.
std::string locate(const std::string& program)
{
    if (program.empty() || program.find('\0') != std::string::npos)
        return {};
    if (program.front() == '/') {
        const std::size_t slash = program.rfind('/');
        const std::string folder = program.substr(0, slash);
        for (const char* allowed : kFolders) {
            // The folder must match exactly, so "/usr/bin/ip" passes and "/usr/local/bin/ip" does
            // not. The second test turns away "/usr/bin/..", whose folder part does match.
            if (folder == allowed && program.find("/..") == std::string::npos)
                return executable(program) ? program : std::string();
        }
        return {};
    }
    if (program.find('/') != std::string::npos)
        return {};
    for (const char* folder : kFolders) {
        const std::string candidate = std::string(folder) + "/" + program;
        if (executable(candidate))
            return candidate;
    }
    return {};
}

}  // namespace

CommandRunner& CommandRunner::host()
{
    static CommandRunner* const instance = new CommandRunner;
    return *instance;
}

CommandRunner& CommandRunner::current()
{
    CommandRunner* runner = installedRunner.load(std::memory_order_acquire);
    return runner != nullptr ? *runner : host();
}

CommandRunner* CommandRunner::TEST_install(CommandRunner* runner)
{
    // Returns the runner installed before, so a test can put it back; the pointer is not owned and
    // must outlive its use.
    return installedRunner.exchange(runner, std::memory_order_acq_rel);
}

CommandResult CommandRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                 int timeoutMs)
{
    CommandResult result;
    CommandCancel* const cancel = CommandCancel::current();
    if (cancel != nullptr && cancel->isCancelled()) {
        result.errorNumber = CommandCancel::kCancelledError;
        return result;
    }
    ChildSpec spec;
    spec.program = locate(program);
    if (spec.program.empty()) {
        result.errorNumber = 2;
        return result;
    }
    spec.arguments = arguments;
    spec.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    // ip, nft and resolvectl need it when the agent holds it only as a file
    // capability (a desktop user's agent after setcap).
    spec.raiseNetworkAdminCapability = true;
    ChildPipe output;
    PipeStep step = PipeStep::None;
    if (const int error = makeChildPipe(PipeDirection::FromChild, output, step); error != 0) {
        result.errorNumber = error;
        return result;
    }
    spec.stdoutFd = output.childEnd.get();
    spec.stderrFd = output.childEnd.get();
    SpawnResult spawned = spawnChild(spec);
    // The parent's copy of the write end must be closed, or the pipe would never report its end
    // and each run would last until the timeout.
    output.childEnd.reset();
    if (!spawned.ok()) {
        result.errorNumber = spawned.errorNumber;
        return result;
    }
    result.started = true;
    ChildProcess& child = spawned.child;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const int cancelFd = cancel != nullptr ? cancel->eventDescriptor() : -1;
    bool exited = false;
    bool ended = false;
    bool cancelled = false;
    char buffer[4096];
    while (!(exited && ended)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        // The remainder is cut to whole milliseconds, so less than 1 ms left already counts as
        // timed out, and a timeoutMs of 0 ends the run right after the start.
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        // poll ignores entries with a negative descriptor, which drops a finished pipe or child
        // from the wait. Without this, their lasting readiness would make the loop spin.
        pollfd fds[3] = {{ended ? -1 : output.parentEnd.get(), POLLIN, 0},
                         {exited ? -1 : child.descriptor(), POLLIN, 0},
                         {cancelFd, POLLIN, 0}};
        const int n = ::poll(fds, 3, static_cast<int>(left));
        if (n < 0 && errno != EINTR)
            break;
        if (fds[2].revents != 0 || (cancel != nullptr && cancel->isCancelled())) {
            cancelled = true;
            break;
        }
        if (fds[0].revents != 0) {
            const ssize_t got = ::read(output.parentEnd.get(), buffer, sizeof buffer);
            if (got > 0) {
                // Output beyond kMaxOutput is still read but thrown away, so the tool does not
                // block on a full pipe. With 100 bytes of room and 4096 read, 100 are kept.
                const std::size_t room = kMaxOutput - result.output.size();
                result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ended = true;
            }
        }
        if (fds[1].revents != 0) {
            exited = true;
            // Whatever the tool left running in its group would hold the
            // output pipe open past its end.
            child.killGroup();
        }
    }
    child.killGroup();
    if (cancelled) {
        // The kill goes through the pidfd and so reaches the child even if it has moved to another
        // group; reapBlocking would otherwise wait for as long as it runs.
        child.kill();
        child.reapBlocking();
        result.errorNumber = CommandCancel::kCancelledError;
        return result;
    }
    // A poll failure before the exit was seen also lands here and is reported as a timeout.
    if (result.timedOut || !exited) {
        child.kill();
        result.timedOut = true;
        child.reapBlocking();
        return result;
    }
    result.exitCode = child.reapBlocking();
    return result;
}

}  // namespace ry::plat::proc
