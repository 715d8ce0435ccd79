#include "core/io/RyProcess.h"

#include "core/object/RySignalKey.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/proc/ChildPipe.h"
#include "core/platform/proc/ChildSpawn.h"
#include "core/base/AtomicThread.h"
#include "core/base/EnsureWinsockStarted.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogStream.h"

#include <mutex>
#include <vector>

namespace proc = ry::plat::proc;

namespace {

constexpr const char* kProcessCategory = "ry.core.io.ryprocess";
constexpr std::size_t kPipeReadChunk = 4096;

std::vector<std::string> toStdList(const RyList<RyString>& list)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const RyString& item : list)
        out.push_back(item.toStdString());
    return out;
}

}  // namespace

RyProcess::RyProcess(RyObject* parent) : RyIODevice(parent), life_(std::make_shared<int>(0)) {}

RyProcess::~RyProcess()
{
    if (open_)
        shutdown_(Close, false);
    life_.reset();
    if (streams_[0].reader.joinable() || streams_[1].reader.joinable() || exitWaiter_.joinable())
        std::terminate();
}

// ---- signals ------------------------------------------------------------------

void RyProcess::deviceOpened()
{
    emitSignalByNameAndKey("deviceOpened", RySignalKey::of(&RyProcess::deviceOpened));
}

void RyProcess::deviceClosed()
{
    emitSignalByNameAndKey("deviceClosed", RySignalKey::of(&RyProcess::deviceClosed));
}

void RyProcess::processFinished()
{
    emitSignalByNameAndKey("processFinished", RySignalKey::of(&RyProcess::processFinished));
}

void RyProcess::processTerminated(int exitCode)
{
    emitSignalByNameAndKey("processTerminated", RySignalKey::of(&RyProcess::processTerminated), exitCode);
}

void RyProcess::readyRead()
{
    emitSignalByNameAndKey("readyRead", RySignalKey::of(&RyProcess::readyRead));
}

void RyProcess::readyReadStdOut()
{
    emitSignalByNameAndKey("readyReadStdOut", RySignalKey::of(&RyProcess::readyReadStdOut));
}

void RyProcess::readyReadStdErr()
{
    emitSignalByNameAndKey("readyReadStdErr", RySignalKey::of(&RyProcess::readyReadStdErr));
}

// ---- start ----------------------------------------------------------------------

bool RyProcess::start(const RyString& program, const RyList<RyString>& arguments, std::uint32_t flags,
                      const RyString& workingDirectory)
{
    if (open_) {
        RY_LOG_WARNING(kProcessCategory) << "Process already running!";
        return false;
    }
    // A write to a child that went away must fail with EPIPE, not end us.
    ensureWinsockStarted();
    exitObserved_ = false;
    running_ = false;
    gentle_ = false;
    lastChild_.reset();
    for (Stream& stream : streams_) {
        stream.pending = false;
        std::lock_guard lock(stream.lock);
        stream.clear();
    }
    creationFlags_ = flags;

    bool ok = true;
    if ((flags & (kElevated | kDetached)) == 0 && !createPipes_()) {
        RY_LOG_ERROR(kProcessCategory) << "Failed to create pipes!";
        ok = false;
    }
    if (ok && !startProcess_(program, arguments, flags, workingDirectory)) {
        RY_LOG_ERROR(kProcessCategory) << "Failed to start process!";
        ok = false;
    }
    if (!ok) {
        creationFlags_ = 0;
        releaseHandles_();
        return false;
    }
    program_ = program;
    arguments_ = arguments;
    workingDirectory_ = workingDirectory;
    open_ = true;
    running_ = true;
    exitObserved_ = false;
    cancelled_ = false;
    ownerThread_ = thread();
    ownerThreadSerial_ = ownerThread_ != nullptr ? ownerThread_->serial() : 0;
    const std::uint64_t generation = ++generation_;
    startThreads_(generation);
    deviceOpened();
    return true;
}

bool RyProcess::createPipes_()
{
    if (streams_[0].readEnd || streams_[1].readEnd || stdinWrite_)
        return true;
    struct PipeTexts {
        proc::PipeDirection direction;
        const char* createText;
        const char* configureText;
    };
    const PipeTexts texts[3] = {
        {proc::PipeDirection::FromChild, "Failed to create stdout pipe!", "Failed to configure stdout read handle!"},
        {proc::PipeDirection::FromChild, "Failed to create stderr pipe!", "Failed to configure stderr read handle!"},
        {proc::PipeDirection::ToChild, "Failed to create stdin pipe!", "Failed to configure stdin write handle!"},
    };
    for (int i = 0; i < 3; ++i) {
        proc::ChildPipe pipe;
        proc::PipeStep step = proc::PipeStep::None;
        const int error = proc::makeChildPipe(texts[i].direction, pipe, step);
        if (i < 2) {
            streams_[i].readEnd = std::move(pipe.parentEnd);
            streams_[i].childEnd = std::move(pipe.childEnd);
        } else {
            std::lock_guard lock(stdinLock_);
            stdinWrite_ = std::move(pipe.parentEnd);
            stdinChildEnd_ = std::move(pipe.childEnd);
        }
        if (error != 0) {
            RY_LOG_ERROR(kProcessCategory) << (step == proc::PipeStep::Configure ? texts[i].configureText
                                                                           : texts[i].createText);
            return false;
        }
    }
    return true;
}

bool RyProcess::startProcess_(const RyString& program, const RyList<RyString>& arguments, std::uint32_t flags,
                              const RyString& workingDirectory)
{
    const bool elevated = (flags & kElevated) != 0;
    const bool detached = (flags & kDetached) != 0;
    if (elevated) {
        RY_LOG_WARNING(kProcessCategory) << "RunAsAdmin launch uses ShellExecuteExW; stdin/stdout/stderr redirection "
                                     "is disabled for this process";
    }
    cancel_ = proc::makeCancelEvent();
    const bool cancelMissing = !cancel_;
    proc::ChildSpec spec;
    spec.program = program.toStdString();
    spec.arguments = toStdList(arguments);
    spec.workingDirectory = workingDirectory.toStdString();
    spec.flags = flags & (proc::kStartSuspended | proc::kStartDetached | proc::kStartElevated);
    spec.stdinFd = stdinChildEnd_.get();
    spec.stdoutFd = streams_[0].childEnd.get();
    spec.stderrFd = streams_[1].childEnd.get();
    if (cancelMissing && !detached) {
        RY_LOG_ERROR(kProcessCategory) << "CreateProcess failed with error code: " << ry::plat::lastError();
        return false;
    }
    proc::SpawnResult spawned = proc::spawnChild(spec);
    // The child holds its ends now (or never will).
    stdinChildEnd_.reset();
    streams_[0].childEnd.reset();
    streams_[1].childEnd.reset();
    if (!spawned.ok()) {
        if (elevated) {
            RY_LOG_ERROR(kProcessCategory) << "ShellExecuteEx (runas) failed: " << spawned.errorNumber;
        } else if (spawned.failedStage == proc::StartStage::Binding) {
            RY_LOG_WARNING(kProcessCategory) << "AssignProcessToJobObject failed for attached child: "
                                      << spawned.errorNumber;
            RY_LOG_ERROR(kProcessCategory) << "Attached child could not be bound to launcher lifetime";
        } else {
            RY_LOG_ERROR(kProcessCategory) << "CreateProcess failed with error code: " << spawned.errorNumber;
        }
        return false;
    }
    child_ = std::move(spawned.child);
    pid_ = child_.pid();
    if (!detached)
        lastChild_ = child_.duplicateDescriptor();
    // The spawner has bound the child already (group, death signal) before
    // it ran; what is left answers true.
    if (ensureLauncherJob_())
        assignProcessLifetimeToLauncher_(flags);
    return true;
}

bool RyProcess::ensureLauncherJob_()
{
    // The job is the child's process group and its parent-death signal,
    // both set up by the spawner; there is nothing to create.
    return true;
}

bool RyProcess::assignProcessLifetimeToLauncher_(std::uint32_t)
{
    return true;
}

std::u16string RyProcess::quoteArgument(const std::u16string& text)
{
    if (text.empty())
        return u"\"\"";
    if (text.find_first_of(u" \t\n\v\"") == std::u16string::npos)
        return text;
    std::u16string out = u"\"";
    std::size_t backslashes = 0;
    for (const char16_t c : text) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            out.append(backslashes * 2 + 1, u'\\');
            out.push_back(c);
        } else {
            out.append(backslashes, u'\\');
            out.push_back(c);
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

// ---- workers ----------------------------------------------------------------------

void RyProcess::startThreads_(std::uint64_t generation)
{
    if (streams_[0].reader.joinable() || streams_[1].reader.joinable() || exitWaiter_.joinable())
        std::terminate();
    const std::weak_ptr<int> life = life_;
    for (int i = 0; i < 2; ++i) {
        if (streams_[i].readEnd)
            streams_[i].reader = std::thread([this, i, generation, life] { readPipeLoop_(i, generation, life); });
    }
    if (child_.valid() && (creationFlags_ & kDetached) == 0)
        exitWaiter_ = std::thread([this, generation, life] { waitForProcessExitLoop_(generation, life); });
}

void RyProcess::readPipeLoop_(int index, std::uint64_t generation, std::weak_ptr<int> life)
{
    Stream& stream = streams_[index];
    const int fd = stream.readEnd.get();
    char chunk[kPipeReadChunk];
    while (fd >= 0) {
        {
            // A full buffer stops reading until the owner takes data; the
            // child then waits on its full pipe.
            std::unique_lock lock(stream.lock);
            stream.space.wait(lock, [&] { return stream.held() < kBufferCap || cancelled_.load(); });
        }
        if (cancelled_)
            break;
        const proc::WaitResult ready = proc::waitReadable(fd, cancel_.get());
        if (ready.outcome == proc::WaitResult::Outcome::Cancelled)
            break;
        int errorNumber = ready.errorNumber;
        proc::ReadResult r;
        if (ready.outcome == proc::WaitResult::Outcome::Ready) {
            // Read and append as one step under the stream's lock: the exit
            // waiter drains the same pipe, and a chunk held outside the lock
            // could land behind its later ones.
            std::lock_guard lock(stream.lock);
            r = proc::readAvailable(fd, chunk, sizeof chunk);
            if (r.outcome == proc::ReadResult::Outcome::Data && !life.expired() && generation_.load() == generation)
                stream.buffer.append(chunk, r.size);
            errorNumber = r.errorNumber;
        } else {
            r.outcome = proc::ReadResult::Outcome::Failed;
        }
        if (r.outcome == proc::ReadResult::Outcome::Failed) {
            // 6 and 109 are a closed or broken pipe: the normal end.
            if (errorNumber != 6 && errorNumber != 109) {
                RY_LOG_ERROR(kProcessCategory) << "ReadFile failed on " << (index == 0 ? "stdout" : "stderr") << ": "
                                        << errorNumber;
            }
            break;
        }
        if (r.outcome == proc::ReadResult::Outcome::Empty)
            continue;
        if (r.outcome != proc::ReadResult::Outcome::Data)
            break;
        if (life.expired() || generation_.load() != generation)
            continue;
        announceOutput_(index, generation, life);
    }
}

void RyProcess::announceOutput_(int index, std::uint64_t generation, const std::weak_ptr<int>& life)
{
    Stream& stream = streams_[index];
    // Held across the test and the post, so once the exit waiter holds it,
    // every notification a reader decided on is already queued ahead.
    std::lock_guard lock(stream.announceLock);
    bool expected = false;
    if (!stream.pending.compare_exchange_strong(expected, true))
        return;
    // The object may be gone when this runs: only touch it while it lives.
    postToOwnThread_([this, index, generation, life, serial = serial()] {
        if (!life.expired() && RyObject::isAlive(this, serial))
            deliverOutput_(index, generation, serial, life);
    });
}

bool RyProcess::drainAfterExit_(int index, std::uint64_t generation, const std::weak_ptr<int>& life)
{
    Stream& stream = streams_[index];
    if (!stream.readEnd)
        return false;
    char chunk[kPipeReadChunk];
    std::size_t drained = 0;
    std::lock_guard lock(stream.lock);
    // Only a grandchild still writing keeps the pipe from running dry; the
    // bound keeps it from holding the report back for ever.
    while (drained < kBufferCap) {
        const proc::ReadResult r = proc::readAvailable(stream.readEnd.get(), chunk, sizeof chunk);
        if (r.outcome != proc::ReadResult::Outcome::Data)
            break;
        if (!life.expired() && generation_.load() == generation)
            stream.buffer.append(chunk, r.size);
        drained += r.size;
    }
    return stream.held() != 0;
}

void RyProcess::waitForProcessExitLoop_(std::uint64_t generation, std::weak_ptr<int> life)
{
    const proc::ExitWait wait = child_.waitExit(cancel_.get());
    if (wait.outcome == proc::ExitWait::Outcome::PollFailed) {
        RY_LOG_ERROR(kProcessCategory) << "WaitForSingleObject failed: " << wait.errorNumber;
        return;
    }
    if (wait.outcome == proc::ExitWait::Outcome::WaitFailed) {
        RY_LOG_ERROR(kProcessCategory) << "GetExitCodeProcess failed: " << wait.errorNumber;
        return;
    }
    if (wait.outcome != proc::ExitWait::Outcome::Exited)
        return;
    exitObserved_ = true;
    // Whatever the child wrote is in its pipes now, however far behind the
    // readers are: taken into the buffers here, announced on the same post
    // path, so the report comes behind the last output and an owner that
    // closes on it loses nothing.
    for (int i = 0; i < 2; ++i) {
        if (drainAfterExit_(i, generation, life))
            announceOutput_(i, generation, life);
    }
    // A gentle stop still needs the exit reported: the object closes then.
    if (!running_ && !gentle_)
        return;
    const int code = wait.exitCode;
    postToOwnThread_([this, code, generation, life, serial = serial()] {
        if (!life.expired() && RyObject::isAlive(this, serial))
            deliverExit_(code, generation, serial, life);
    });
}

void RyProcess::postToOwnThread_(std::function<void()> callable)
{
    // Output, state and exit reports are kept in order while the owner's
    // pool is full: a lost exit report would leave the owner waiting for
    // good, and a chunk must not overtake the one before it.
    constexpr int kStream = RyCoreApplication::kProcessReportStream;
    if (ownerThread_ != nullptr && ry::atomic::Thread::isAlive(ownerThread_, ownerThreadSerial_)) {
        (void)ownerThread_->postInOrderOnLane(std::move(callable), 2, kStream);
        return;
    }
    if (ry::atomic::Thread* fallback = ry::atomic::Thread::fallbackCoreThread()) {
        (void)fallback->postInOrderOnLane(std::move(callable), 2, kStream);
        return;
    }
    if (RyCoreApplication* app = RyCoreApplication::instance()) {
        (void)app->postInOrderOnLane(std::move(callable), 2, kStream, false);
        return;
    }
    callable();
}

void RyProcess::deliverOutput_(int stream, std::uint64_t generation, std::uint64_t serial,
                               const std::weak_ptr<int>& life)
{
    const std::shared_ptr<int> token = life.lock();
    if (!token || !RyObject::isAlive(this, serial) || generation_.load() != generation)
        return;
    streams_[stream].pending = false;
    {
        // The exit waiter announces what it finds buffered; the owner may
        // have read it all since, and an empty notification tells nothing.
        std::lock_guard lock(streams_[stream].lock);
        if (streams_[stream].held() == 0)
            return;
    }
    if (stream == 1) {
        readyReadStdErr();
        return;
    }
    readyRead();
    // A readyRead handler may have deleted the object.
    if (RyObject::isAlive(this, serial))
        readyReadStdOut();
}

void RyProcess::deliverExit_(int exitCode, std::uint64_t generation, std::uint64_t serial,
                             const std::weak_ptr<int>& life)
{
    const std::shared_ptr<int> token = life.lock();
    if (!token || !RyObject::isAlive(this, serial) || generation_.load() != generation)
        return;
    if (gentle_) {
        shutdown_(Close, false);
        return;
    }
    if (!running_)
        return;
    processTerminated(exitCode);
}

// ---- data -------------------------------------------------------------------------

RyString RyProcess::take_(Stream& stream, std::int64_t maxSize)
{
    std::string taken;
    {
        std::lock_guard lock(stream.lock);
        if (maxSize <= 0 || static_cast<std::uint64_t>(maxSize) >= stream.held()) {
            if (stream.from == 0) {
                taken.swap(stream.buffer);
            } else {
                taken.assign(stream.buffer, stream.from);
            }
            stream.clear();
        } else {
            const auto count = static_cast<std::size_t>(maxSize);
            taken.assign(stream.buffer, stream.from, count);
            stream.from += count;
            // Small reads move the start instead of the bytes behind it; the
            // taken front is cut off only once it is the greater part, so
            // each byte moves at most about once.
            if (stream.from * 2 >= stream.buffer.size()) {
                stream.buffer.erase(0, stream.from);
                stream.from = 0;
            }
        }
    }
    if (!taken.empty())
        stream.space.notify_all();
    return RyString(std::move(taken));
}

RyString RyProcess::read(std::int64_t maxSize)
{
    return take_(streams_[0], maxSize);
}

RyString RyProcess::readStandardError(std::int64_t maxSize)
{
    return take_(streams_[1], maxSize);
}

bool RyProcess::write(const RyString& text)
{
    return writeStdIn_(text.toStdString());
}

bool RyProcess::writeStdIn_(const std::string& text)
{
    if (text.empty())
        return true;
    std::lock_guard lock(stdinLock_);
    if (!stdinWrite_)
        return false;
    const int error = proc::writeAll(stdinWrite_.get(), text);
    if (error == 0)
        return true;
    // 109: the child closed its input or went away; -1: nothing was taken.
    if (error != 109 && error != 232 && error != -1) {
        RY_LOG_ERROR(kProcessCategory) << "WriteFile(stdin) failed: " << error;
    }
    return false;
}

bool RyProcess::isOpen() const
{
    return open_;
}

// ---- shutdown -----------------------------------------------------------------------

void RyProcess::close()
{
    shutdown_(Close, false);
}

void RyProcess::terminate()
{
    shutdown_(Terminate, false);
}

void RyProcess::kill()
{
    shutdown_(Kill, false);
}

void RyProcess::detach()
{
    shutdown_(Close, true);
}

void RyProcess::terminateGracefully()
{
    if (!open_) {
        RY_LOG_WARNING(kProcessCategory) << "Process not running!";
        return;
    }
    if ((creationFlags_ & kDetached) != 0) {
        shutdown_(Close, true);
        return;
    }
    // The flag before the running state: the exit waiter reads them in the
    // other order, so it never misses both.
    gentle_ = true;
    running_ = false;
    const int error = child_.terminate();
    if (error != 0 && error != 5 && error != 6) {
        RY_LOG_ERROR(kProcessCategory) << "TerminateProcess failed: " << error;
    }
    child_.terminateGroup();
}

bool RyProcess::childGone() const
{
    if (!lastChild_)
        return true;
    if (!proc::descriptorShowsExit(lastChild_.get()))
        return false;
    lastChild_.reset();
    return true;
}

void RyProcess::requestProcessStop_(ShutdownMode)
{
    // Every mode ends the child by SIGKILL: a signal cannot choose the exit
    // code, and nothing reports it after a shutdown anyway.
    if (!child_.valid() || exitObserved_)
        return;
    const int error = child_.kill();
    if (error != 0 && error != 5 && error != 6) {
        RY_LOG_ERROR(kProcessCategory) << "TerminateProcess failed: " << error;
    }
}

void RyProcess::joinOrDetach_(std::thread& thread)
{
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

void RyProcess::shutdown_(ShutdownMode mode, bool detachOnly)
{
    if (!open_) {
        RY_LOG_WARNING(kProcessCategory) << "Process not running!";
        return;
    }
    running_ = false;
    ++generation_;
    streams_[0].pending = false;
    streams_[1].pending = false;
    const bool detached = (creationFlags_ & kDetached) != 0;
    if (!detachOnly && !detached) {
        requestProcessStop_(mode);
        // Before the join: grandchildren holding the pipes would keep the
        // readers waiting. Also after an observed exit, for the same reason.
        child_.killGroup();
    }
    {
        std::lock_guard lock(stdinLock_);
        stdinWrite_.reset();
    }
    // Wakes readers and the waiter whatever holds the pipes (an escaped
    // grandchild, a detach-only child still running).
    cancelled_ = true;
    if (cancel_)
        proc::setCancelEvent(cancel_.get());
    for (Stream& stream : streams_) {
        { std::lock_guard lock(stream.lock); }
        stream.space.notify_all();
    }
    joinOrDetach_(streams_[0].reader);
    joinOrDetach_(streams_[1].reader);
    joinOrDetach_(exitWaiter_);

    if (child_.valid()) {
        if (detachOnly || !child_.reap())
            child_.handToReaper();
    }
    releaseHandles_();
    open_ = false;
    gentle_ = false;
    exitObserved_ = false;
    creationFlags_ = 0;
    cancelled_ = false;
    for (Stream& stream : streams_) {
        std::lock_guard lock(stream.lock);
        stream.clear();
    }
    deviceClosed();
    processFinished();
}

void RyProcess::releaseHandles_()
{
    for (Stream& stream : streams_) {
        stream.readEnd.reset();
        stream.childEnd.reset();
    }
    {
        std::lock_guard lock(stdinLock_);
        stdinWrite_.reset();
    }
    stdinChildEnd_.reset();
    if (child_.valid())
        child_.handToReaper();
    pid_ = 0;
    cancel_.reset();
}
