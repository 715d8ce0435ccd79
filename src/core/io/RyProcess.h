// RyProcess: one child process at a time, with its standard input, output and
// error on pipes to this object, or started detached or elevated.
//
// An attached child is the leader of its own process group and dies with this
// process (parent-death signal); closing, terminating or killing the object
// kills the whole group. Two reader threads move the child's output into two
// buffers (each capped at 8 MiB: a reader pauses while its buffer is full, so
// the child then blocks on its pipe) and announce new data on the object's
// thread, at most one queued notification per stream. An exit waiter reports
// the child's own exit with processTerminated: first it takes what is left in
// both pipes into the buffers (at most kBufferCap more per stream, against a
// grandchild that keeps writing), so when the report comes every byte the
// child wrote is buffered and announced ahead of it, however loaded the
// machine; a grandchild's later output may follow. Every notification
// carries the generation of its start and a weak reference to the object's
// life token and does nothing once either changed.
//
// Threads: every public method on the object's thread (the owner), except
// processId(). Worker threads never call the owner's code; they append under
// a stream's lock and post. Ownership: the object owns every descriptor and
// thread it makes; a failed start holds none.
//
// Log category "ry.core.io.ryprocess". Texts a caller may see:
//   WARNING "Process already running!", "Process not running!",
//           "RunAsAdmin launch uses ShellExecuteExW; stdin/stdout/stderr
//           redirection is disabled for this process",
//           "AssignProcessToJobObject failed for attached child: <n>"
//   ERROR   "Failed to create pipes!", "Failed to start process!",
//           "Failed to create stdout pipe!", "Failed to configure stdout read
//           handle!" (and the stderr pair), "Failed to create stdin pipe!",
//           "Failed to configure stdin write handle!",
//           "CreateProcess failed with error code: <n>",
//           "Attached child could not be bound to launcher lifetime",
//           "ShellExecuteEx (runas) failed: <n>",
//           "ReadFile failed on stdout: <n>" / "... stderr: <n>",
//           "WaitForSingleObject failed: <n>", "GetExitCodeProcess failed: <n>",
//           "WriteFile(stdin) failed: <n>", "TerminateProcess failed: <n>"
// (numbers: ENOENT 2, ENOTDIR 3, EACCES 5, EINVAL/NUL byte 87, ENOEXEC 193).
#pragma once

#include "core/io/RyIODevice.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/platform/proc/ChildProcess.h"
#include "core/base/RyMutex.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ry::atomic {
class Thread;
}

class RyProcess : public RyIODevice {
public:
    RY_OBJECT_CLASS(RyProcess, RyIODevice)

    // Creation flags.
    static constexpr std::uint32_t kSuspended = 0x00000004;       // stopped before exec; SIGCONT resumes
    static constexpr std::uint32_t kDetached = 0x00000008;        // no pipes, threads or binding; never terminated
    static constexpr std::uint32_t kNewConsole = 0x00000010;      // kept, no effect
    static constexpr std::uint32_t kNoWindow = 0x08000000;        // kept, no effect
    static constexpr std::uint32_t kElevated = 0x80000000;        // through the elevation program, no pipes

    enum ShutdownMode { Close = 0, Terminate = 1, Kill = 2 };

    // The largest a stream's buffer grows before its reader pauses.
    static constexpr std::size_t kBufferCap = std::size_t(8) << 20;

    explicit RyProcess(RyObject* parent = nullptr);
    // An open object is closed first (the child killed, threads joined).
    ~RyProcess() override;

    // Starts `program` with `arguments` (byte texts passed unchanged, never
    // through a shell) in `workingDirectory` (empty: the parent's). True when
    // the child runs; then deviceOpened was emitted. False, with the lines
    // above, when open already or the start failed; nothing is emitted then
    // and no descriptor is held.
    bool start(const RyString& program, const RyList<RyString>& arguments, std::uint32_t flags = 0,
               const RyString& workingDirectory = RyString());

    // Command-line quoting of one element, for log text only.
    static std::u16string quoteArgument(const std::u16string& text);

    // Takes up to `maxSize` bytes (all with 0 or less) from the front of the
    // standard-output buffer; empty when nothing is buffered.
    RyString read(std::int64_t maxSize) override;
    // The same for standard error.
    RyString readStandardError(std::int64_t maxSize);
    // Writes to the child's standard input, blocking while its pipe is full.
    // The empty text is true; without a pipe, or once the child closed it,
    // false without a line.
    using RyIODevice::write;
    bool write(const RyString& text) override;
    bool isOpen() const override;

    // Shutdown: close and terminate and kill end the child and its group
    // (all by SIGKILL); detach lets the child run on. Each emits
    // deviceClosed then processFinished, never processTerminated.
    void close() override;
    void terminate();
    void kill();
    void detach();
    void shutdown_(ShutdownMode mode, bool detachOnly);

    // The gentle stop: SIGTERM to the child's group, after which no
    // processTerminated comes (one already queued is dropped). The object
    // stays open and keeps delivering output until the exit is observed, then
    // closes itself as close() does (deviceClosed, processFinished). A child
    // that ignores the request runs on until a shutdown_. A detached child is
    // only let go, as detach() does; a closed object warns as shutdown_ does.
    void terminateGracefully();

    // True when no attached child was ever started or the last one has
    // exited (a zombie counts as exited: it holds no socket or lock any
    // more); false while it runs, also after a shutdown returned while the
    // killed child was still on its way out. A detached start holds nothing
    // and answers true.
    bool childGone() const;

    // The child's pid, 0 when none is held (also for a detached start). Any
    // thread.
    std::uint32_t processId() const noexcept { return pid_.load(); }

    // The launcher's spellings.
    bool isRunning() const { return isOpen(); }
    RyString readAllStandardOutput() { return read(0); }
    RyString readAllStandardError() { return readStandardError(0); }

    // Signals, on the object's thread.
    void deviceOpened();
    void deviceClosed();
    void processFinished();
    void processTerminated(int exitCode);
    void readyRead();
    void readyReadStdOut();
    void readyReadStdErr();

private:
    struct Stream {
        RyMutex lock;                        // guards buffer and from
        std::condition_variable_any space;   // the owner took data, or cancel
        std::string buffer;
        std::size_t from = 0;                // bytes at the front of buffer already taken

        std::size_t held() const noexcept { return buffer.size() - from; }
        void clear() noexcept
        {
            buffer.clear();
            from = 0;
        }
        std::atomic<bool> pending{false};    // a notification is queued
        ry::plat::UniqueFd readEnd;          // owner; closed only after the join
        ry::plat::UniqueFd childEnd;         // until the start handed it over
        std::thread reader;
        RyMutex announceLock;                // held across the pending test and its post
    };

    bool createPipes_();
    bool startProcess_(const RyString& program, const RyList<RyString>& arguments, std::uint32_t flags,
                       const RyString& workingDirectory);
    void startThreads_(std::uint64_t generation);
    void readPipeLoop_(int stream, std::uint64_t generation, std::weak_ptr<int> life);
    // Queues the stream's readyRead unless one is queued already.
    void announceOutput_(int stream, std::uint64_t generation, const std::weak_ptr<int>& life);
    // The exit waiter's last read of a pipe: true when the buffer holds data.
    bool drainAfterExit_(int stream, std::uint64_t generation, const std::weak_ptr<int>& life);
    void waitForProcessExitLoop_(std::uint64_t generation, std::weak_ptr<int> life);
    void requestProcessStop_(ShutdownMode mode);
    bool writeStdIn_(const std::string& text);
    bool ensureLauncherJob_();
    bool assignProcessLifetimeToLauncher_(std::uint32_t flags);
    void postToOwnThread_(std::function<void()> callable);
    void deliverOutput_(int stream, std::uint64_t generation, std::uint64_t serial, const std::weak_ptr<int>& life);
    void deliverExit_(int exitCode, std::uint64_t generation, std::uint64_t serial, const std::weak_ptr<int>& life);
    void releaseHandles_();
    RyString take_(Stream& stream, std::int64_t maxSize);
    void joinOrDetach_(std::thread& thread);

    // Owner thread only.
    bool open_ = false;
    RyString program_;
    RyList<RyString> arguments_;
    RyString workingDirectory_;
    std::uint32_t creationFlags_ = 0;
    ry::plat::proc::ChildProcess child_;   // the waiter calls waitExit on it concurrently
    std::thread exitWaiter_;
    ry::plat::UniqueFd cancel_;            // set at shutdown; closed after the join
    ry::plat::UniqueFd stdinChildEnd_;
    ry::atomic::Thread* ownerThread_ = nullptr;  // with its serial, captured at start
    std::uint64_t ownerThreadSerial_ = 0;

    // Shared with the workers.
    std::atomic<bool> exitObserved_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> gentle_{false};      // terminateGracefully asked: the exit closes the object
    mutable ry::plat::UniqueFd lastChild_; // the last attached child's pidfd, until it reads exited
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint32_t> pid_{0};
    std::shared_ptr<int> life_;
    Stream streams_[2];                    // 0 standard output, 1 standard error
    RyMutex stdinLock_;                    // guards stdinWrite_
    ry::plat::UniqueFd stdinWrite_;
};
