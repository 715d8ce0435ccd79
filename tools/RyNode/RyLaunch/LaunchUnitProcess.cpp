/*
 * Runs one child program through repeated lives: start() reads the manifest entry again, settles
 * the configuration file, builds the arguments and launches the process, and both restart paths
 * lead back to it. Exits arrive in onTerminated_, while checkOnline_ looks for a child that has
 * gone silent on each timer tick. The stopping flag ties these together: nothing here clears it
 * once set, so a restart still waiting fires and does nothing. Output moves from the process
 * through take_ into pending_ and through pump_ into the log, with carry_ holding a line cut
 * between slices.
 */
#include "tools/RyNode/RyLaunch/LaunchUnitProcess.h"

#include "core/base/RyLogStream.h"
#include "core/fs/RyDirPlatform.h"
#include "core/fs/RyStandardPaths.h"
#include "core/io/RyFile.h"
#include "tools/RyNode/RyLaunch/RyLaunchUtils.h"
#include "core/object/RyPointer.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/fs/DurableReplace.h"
#include "core/platform/fs/PathSafety.h"
#include "core/platform/fs/StandardFolders.h"
#include "core/platform/proc/ChildSpawn.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/RyRemoteObject.h"
#include "core/runtime/RyLongDelay.h"
#include "core/types/RyJsonDocument.h"
#include "tools/RyNode/RyLaunch/RyLaunchManifest.h"
#include "tools/RyNode/RyLaunch/RyLaunchOutput.h"
#include "tools/RyNode/RyLaunch/RyLaunchPresence.h"

#include <algorithm>
#include <map>

namespace {

// The alias also steps in when the main key is present but reads as empty: "ns" set to "" with
// "namespace" set to "robot" gives "robot".
RyString readUnitAliased(const RyJsonObject& unit, const char* key, const char* alias)
{
    RyString value = unit.contains(key) ? unit.at(key).toString() : RyString();
    if (value.isEmpty() && unit.contains(alias))
        value = unit.at(alias).toString();
    return value;
}

RyJsonObject optionsOf(const RyJsonObject& spec)
{
    return spec.at("options").isObject() ? spec.at("options").toObject() : RyJsonObject();
}

std::string launcherPrefix(const char* kind)
{
    return std::string("[launcher] ") + kind;
}

}  // namespace

LaunchUnitProcess::LaunchUnitProcess(const char* kind, const RyJsonObject& spec_, const RyString& baseDir_,
                                     const RyString& launcherSys_, bool preferExe_, RyObject* parent)
    : RyObject(parent), spec(spec_), baseDir(baseDir_), launcherSys(launcherSys_), preferExe(preferExe_),
      kind_(kind)
{
    process = new RyProcess(this);
    // The 1000 ms is only a first value; start() arms the timer with disconnectCheckMs, and only
    // for a unit with reloadOnDisconnect.
    checkTimer = new RyTimer(1000, this);
    RyPointer<LaunchUnitProcess> self(this);
    connectToFunctionSlot(process, "readyReadStdOut",
                          makeGuardedCallback(self, std::function<void()>([this] { onOutput_(false); })));
    connectToFunctionSlot(process, "readyReadStdErr",
                          makeGuardedCallback(self, std::function<void()>([this] { onOutput_(true); })));
    connectToFunctionSlotInt(process, "processTerminated",
                             makeGuardedCallback(self, std::function<void(int)>([this](int code) { onTerminated_(code); })));
    connectToFunctionSlot(checkTimer, "timeout", guarded_(&LaunchUnitProcess::checkOnline_));
}

LaunchUnitProcess::~LaunchUnitProcess() = default;

// The lambda holds a bare this, so it must not run without the wrapper: the RyPointer is what
// notices that the unit went while a timer or a delay was pending.
std::function<void()> LaunchUnitProcess::guarded_(void (LaunchUnitProcess::*method)())
{
    return makeGuardedCallback(RyPointer<LaunchUnitProcess>(this),
                               std::function<void()>([this, method] { (this->*method)(); }));
}

void LaunchUnitProcess::stop()
{
    // Set before the process is touched, so a termination report delivered during the shutdown
    // finds the flag and neither restarts the child nor calls cleanExitCallback.
    stopping = true;
    checkTimer->stop();
    // With no child running the flag has done the work: a restart that is still waiting out its
    // delay checks it and gives up.
    if (!process->isRunning())
        return;
    if ((processFlags & RyProcess::kDetached) != 0)
        process->shutdown_(RyProcess::Close, true);
    else
        process->shutdown_(RyProcess::Terminate, false);
}

void LaunchUnitProcess::stopGently()
{
    stopping = true;
    checkTimer->stop();
    if (!process->isRunning())
        return;
    if ((processFlags & RyProcess::kDetached) != 0)
        process->shutdown_(RyProcess::Close, true);
    else
        process->terminateGracefully();
}

void LaunchUnitProcess::onTerminated_(int exitCode)
{
    RY_LOG_WARNING("") << launcherPrefix(kind_) << " terminated=" << runtimeId << " exitCode=" << exitCode;
    // The report comes with the child's whole output buffered, but while
    // pieces wait the unit takes no chunk: the rest is taken before the close
    // drops it, and the pump forwards it at its pace.
    const bool pumping = !pending_.empty();
    takeAll_();
    // Waiting pieces mean that a pump_ call is already queued; another one here would forward a
    // second batch in the same loop pass.
    if (!pumping)
        pump_();
    if (process->isRunning())
        process->close();
    // Tested only after the output was taken, so a report that arrives during a stop still gets
    // the child's last lines into the log.
    if (stopping)
        return;
    // Exit code 0 never leads to a restart: without the option it falls through to the crash test,
    // which needs a non-zero code, and the unit stays ended.
    if (exitCode == 0 && shutdownLauncherOnCleanExit) {
        if (cleanExitCallback)
            cleanExitCallback(runtimeId, 0);
        return;
    }
    if (exitCode != 0 && reloadOnCrash)
        RyLongDelay::singleShot(restartDelayMs > 0 ? restartDelayMs : 1000,
                                guarded_(&LaunchUnitProcess::restartAfterCrash_));
}

void LaunchUnitProcess::restartAfterCrash_()
{
    // The unit may have been stopped during the delay. The result of start() is not looked at, so
    // a start that fails is not tried again from here.
    if (stopping)
        return;
    RY_LOG_WARNING("") << "[launcher] restarting " << kind_ << "=" << runtimeId;
    (void)start();
}

void LaunchUnitProcess::checkOnline_()
{
    // The timer keeps ticking after the child has exited by itself. Such ticks end here and leave
    // the restart to onTerminated_.
    if (stopping || !reloadOnDisconnect || process == nullptr || !process->isRunning())
        return;
    const std::uint64_t now = ry::plat::tickMilliseconds();
    bool listed = false;
    const std::uint64_t last = lastSeenInRegistry_(sys, listed);
    // A registry that could not be read says nothing about the child.
    if (!listed) {
        registryWasUnreadable = true;
        return;
    }
    if (registryWasUnreadable) {
        registryWasUnreadable = false;
        registryBackAtMs = now;
    }
    // A listed stamp counts as presence whatever its age. It is only remembered here; the timeout
    // starts to matter once the entry has left the listing.
    if (last != 0) {
        seenInRegistry = true;
        lastSeenMs = last;
        return;
    }
    // The latest of the known signs of life counts. Last seen at 10000 with a timeout of 5000, the
    // child is restarted from 15000 on; if the registry came back at 20000 after an outage, not
    // before 25000.
    const std::uint64_t reference = std::max(seenInRegistry ? lastSeenMs : startedAtMs, registryBackAtMs);
    // The test for now < reference keeps the unsigned subtraction from wrapping round to a huge
    // age when a stamp lies ahead of the tick read above.
    if (reference == 0 || now < reference || now - reference < static_cast<std::uint64_t>(disconnectTimeoutMs))
        return;
    RY_LOG_WARNING("") << launcherPrefix(kind_) << " offline (registry heartbeat) => restart id=" << runtimeId;
    restartDueToDisconnect_();
}

std::uint64_t LaunchUnitProcess::lastSeenInRegistry_(const RyString& domain, bool& listed)
{
    listed = true;
    // Here listed stays true: without a domain the unit counts as not seen, and the caller's
    // timeout goes on running.
    if (domain.isEmpty() || runtimeId.isEmpty())
        return 0;
    ry::ipc::RegistryListStatus status = ry::ipc::RegistryListStatus::NoRegistry;
    // Declared outside the expression so that rows, when it refers to the unit's own listing,
    // stays valid until the stamp has been read.
    RyList<RyJsonValue> own;
    const RyList<RyJsonValue>& rows =
        presence != nullptr ? presence->listing(domain, status) : (own = ry::ipc::listRegistryEntries(domain, status));
    listed = status == ry::ipc::RegistryListStatus::Listed;
    if (!listed)
        return 0;
    return RyLaunchPresence::newestConfigStamp(rows, RyRemoteObject::objectPathFor(ns, name));
}

void LaunchUnitProcess::restartDueToDisconnect_()
{
    if (stopping || !process->isRunning() || !reloadOnDisconnect)
        return;
    // start() arms the timer again. Until then no tick can come and schedule a second restart
    // during the delay.
    checkTimer->stop();
    process->shutdown_(RyProcess::Kill, false);
    RyLongDelay::singleShot(restartDelayMs < 1 ? 1000 : restartDelayMs,
                            guarded_(&LaunchUnitProcess::restartAfterDisconnect_));
}

void LaunchUnitProcess::restartAfterDisconnect_()
{
    if (stopping)
        return;
    RY_LOG_WARNING("") << "[launcher] restarting " << kind_ << " (disconnect) id=" << runtimeId;
    (void)start();
}

// Elevated and suspended are independent bits, while the three console choices exclude each other:
// detached wins over a new console, which wins over no window. With "detached" and
// "createNoWindow" both set, only kDetached is returned, along with a warning.
std::uint32_t LaunchUnitProcess::processFlagsFromOptions_(const RyJsonObject& options)
{
    std::uint32_t flags = 0;
    if (options.at("runAsAdmin").toBool())
        flags |= RyProcess::kElevated;
    if (options.at("suspended").toBool())
        flags |= RyProcess::kSuspended;
    const bool newConsole = options.at("createNewConsole").toBool();
    const bool noWindow = options.at("createNoWindow").toBool();
    if (options.at("detached").toBool()) {
        flags |= RyProcess::kDetached;
        if (newConsole || noWindow) {
            RY_LOG_WARNING("") << "[launcher] process options: 'detached' overrides 'createNewConsole/createNoWindow'";
        }
    } else if (newConsole) {
        flags |= RyProcess::kNewConsole;
        if (noWindow) {
            RY_LOG_WARNING("") << "[launcher] process options: 'createNewConsole' overrides 'createNoWindow'";
        }
    } else if (noWindow) {
        flags |= RyProcess::kNoWindow;
    }
    return flags;
}

// Runs at every start and overwrites the fields of the previous one. A false return can leave them
// partly updated, so the caller must not launch after it.
bool LaunchUnitProcess::parseSpec_()
{
    sys = launcherSys;
    // An entry "sys" that reads as empty means the launcher's, as validation reads it.
    if (spec.contains("sys") && !spec.at("sys").toString().isEmpty())
        sys = spec.at("sys").toString();
    ns = readUnitAliased(spec, "ns", "namespace");
    name = readUnitAliased(spec, "name", "object");
    const RyString executableText = spec.contains("executable") ? spec.at("executable").toString() : RyString();
    if (executableText.isEmpty()) {
        RY_LOG_ERROR("") << launcherPrefix(kind_) << " spec missing 'executable'";
        return false;
    }
    // Namespace "robot" and name "cam" give "robot/cam", the id used in the log lines, in the
    // clean exit callback and for the generated file's name.
    runtimeId = RyString(ns.toStdString() + "/" + name.toStdString());
    executable = RyLaunchManifest::resolveExecutable_(baseDir, executableText, preferExe);
    // Called once identity and program are filled in but before they are checked, so an override
    // may read them but cannot count on their being non-empty.
    parseKindSpec_();
    if (ns.isEmpty() || name.isEmpty()) {
        RY_LOG_ERROR("") << "[launcher] invalid " << kind_ << " identity (need ns+name)";
        return false;
    }
    if (executable.isEmpty()) {
        RY_LOG_ERROR("") << "[launcher] invalid executable path";
        return false;
    }
    workingDirectory = spec.contains("workingDirectory")
                           ? RyLaunchManifest::resolveChildPath_(baseDir, spec.at("workingDirectory").toString())
                           : RyString();
    // No entry, or one that resolves to nothing, means the folder of the program itself.
    if (workingDirectory.isEmpty())
        workingDirectory = RyFile(executable).getDirectory();
    if (!workingDirectory.isEmpty())
        workingDirectory = RyDirPlatform::instance().absolutePath(workingDirectory);

    const RyJsonObject options = optionsOf(spec);
    reloadOnCrash = options.at("reloadOnCrash").toBool();
    shutdownLauncherOnCleanExit = options.at("shutdownLauncherOnCleanExit").toBool();
    // Kept as given, even zero or negative, because the two places that schedule a restart turn
    // such values into 1000. The two disconnect values below are corrected here instead, since
    // they are used as they stand.
    restartDelayMs = options.contains("restartDelayMs") ? options.at("restartDelayMs").toInt() : 1000;
    reloadOnDisconnect = options.at("reloadOnDisconnect").toBool();
    disconnectTimeoutMs = options.contains("disconnectTimeoutMs") ? options.at("disconnectTimeoutMs").toInt() : 5000;
    if (disconnectTimeoutMs < 1)
        disconnectTimeoutMs = 5000;
    disconnectCheckMs = options.contains("disconnectCheckMs") ? options.at("disconnectCheckMs").toInt() : 1000;
    if (disconnectCheckMs < 1)
        disconnectCheckMs = 1000;
    // Read from the entry itself, not from "options". A negative value becomes 0, and the argument
    // is passed to the child in either case.
    durationMs = spec.at("duration_ms").toInt();
    if (durationMs < 1)
        durationMs = 0;
    processFlags = processFlagsFromOptions_(options);
    // Elevating from a headless launcher cannot work: the consent agent is
    // missing, the root child cannot be stopped and it leaves our registry.
    if ((processFlags & RyProcess::kElevated) != 0 && !ry::plat::proc::runsAsRoot()) {
        RY_LOG_ERROR("") << "[launcher] runAsAdmin requires the launcher to run as root";
        return false;
    }
    return true;
}

bool LaunchUnitProcess::privateConfigDirectory_(RyString& directory, RyString& intended)
{
    const std::string euid = std::to_string(ry::plat::proc::effectiveUserId());
    std::string temp = RyStandardPaths::providerLocation(7).toStdString();
    if (!temp.empty() && temp.back() != '/')
        temp += '/';
    std::string wanted;
    const std::string runtimeDir = ry::plat::environmentValue("XDG_RUNTIME_DIR");
    if (!runtimeDir.empty() && runtimeDir[0] == '/')
        wanted = joinRelativePath(RyString(runtimeDir), RyString("ry-launch")).toStdString();
    else
        wanted = temp + "ry-launch-" + euid;
    // Set before anything can fail, so the caller can name the wanted folder in its error message.
    intended = RyString(wanted);
    if (ry::plat::ensurePrivateDirectory(wanted)) {
        directory = intended;
        return true;
    }
    // Someone else holds the name: a folder of our own for the rest of the
    // process, so a planted name cannot block the launcher.
    static std::map<std::string, std::string> replacements;
    // One substitute per wanted path, shared by all units of the process, so their files end up
    // together instead of each start making another folder.
    std::string& replacement = replacements[wanted];
    // The remembered substitute is checked at each use; one that no longer passes is given up for
    // a new folder.
    if (replacement.empty() || !ry::plat::ensurePrivateDirectory(replacement)) {
        replacement = ry::plat::makeUniqueDirectory(temp + "ry-launch-" + euid + "-");
        if (replacement.empty() || !ry::plat::ensurePrivateDirectory(replacement)) {
            replacement.clear();
            return false;
        }
    }
    directory = RyString(replacement);
    return true;
}

bool LaunchUnitProcess::ensureConfigFile_()
{
    // A restart passes the same file again, even though parseSpec_ has just read the entry anew.
    if (!configFile.isEmpty())
        return true;
    // A file named in the entry takes precedence over a generated one. Only its path is resolved
    // here; nothing is written.
    if (spec.contains("config_file")) {
        configFile = RyLaunchManifest::resolveChildPath_(baseDir, spec.at("config_file").toString());
        return !configFile.isEmpty();
    }
    RyJsonObject content;
    // Success with configFile left empty: this unit needs no file.
    if (!buildConfigObject_(content))
        return true;
    // The id contains a slash, so it has to pass through sanitizeFileToken before it can be part
    // of a single file name.
    const RyString fileName(configFilePrefix_() + sanitizeFileToken(runtimeId).toStdString() + ".json");
    RyString directory;
    RyString intended;
    const bool havePrivate = privateConfigDirectory_(directory, intended);
    // Without a private folder the path serves only the error message; the test below then skips
    // the write.
    const RyString path = joinRelativePath(havePrivate ? directory : intended, fileName);
    const std::string text = RyJsonDocument(content).toJson(1).toStdString();
    if (!havePrivate || !ry::plat::replaceFileDurably(path.toStdString(), text, 0600)) {
        RY_LOG_ERROR("") << "[launcher] failed to write temp config: " << path;
        return false;
    }
    // Kept only once written, so a failed first write is retried by the next start.
    configFile = path;
    return true;
}

bool LaunchUnitProcess::start()
{
    // The order matters: the configuration file's name and location come from the runtimeId and
    // the entry that parseSpec_ has just accepted.
    if (!parseSpec_() || !ensureConfigFile_())
        return false;
    // The signs of life start afresh with each child. If a stamp of 10000 outlived a restart at
    // 16000, a check at 17000 with a timeout of 5000 would find 7000 ms of silence and kill the
    // new child.
    startedAtMs = ry::plat::tickMilliseconds();
    lastSeenMs = 0;
    seenInRegistry = false;
    registryWasUnreadable = false;
    registryBackAtMs = 0;

    RyList<RyString> arguments;
    arguments.append(RyString("--sys=%1").arg(sys));
    arguments.append(RyString("--ns=%1").arg(ns));
    arguments.append(RyString("--name=%1").arg(name));
    appendKindArguments_(arguments);
    arguments.append(RyString("--duration_ms=%1").arg(RyString::number(durationMs)));

    RY_LOG_DEBUG("") << "[launcher] start " << kind_ << "=" << runtimeId << " exe=" << executable
                     << " wd=" << workingDirectory << " config=" << configFile;
    const bool started = process->start(executable, arguments, processFlags, workingDirectory);
    // Stopped whatever the outcome, so a failed start leaves no timer running and a successful one
    // takes up the interval just parsed.
    checkTimer->stop();
    if (!started) {
        RY_LOG_ERROR("") << "[launcher] failed to start " << kind_ << "=" << runtimeId;
        return false;
    }
    if (reloadOnDisconnect)
        checkTimer->start(disconnectCheckMs);
    // Output written before the handlers were connected to this start.
    RyTimer::singleShot(0, guarded_(&LaunchUnitProcess::drain_));
    return true;
}

void LaunchUnitProcess::onOutput_(bool isStdErr)
{
    // While pieces wait, later output stays in the device; pump_ takes it.
    if (!pending_.empty())
        return;
    // A whole slice may have left bytes behind that this notification already announced; paced_
    // sends pump_ back for them.
    if (take_(isStdErr))
        paced_ = true;
    pump_();
}

void LaunchUnitProcess::drain_()
{
    if (!pending_.empty())
        return;
    const bool more = take_(false);
    // take_(true) stands first so that || cannot skip it: both streams must be read even when the
    // first one has more.
    if (take_(true) || more)
        paced_ = true;
    pump_();
}

bool LaunchUnitProcess::take_(bool isStdErr)
{
    const RyString chunk = isStdErr ? process->readStandardError(kTakeBytes) : process->read(kTakeBytes);
    std::string& carry = carry_[isStdErr ? 1 : 0];
    // An empty read goes on while a carried line waits, which then leaves as the last piece.
    if (chunk.isEmpty() && carry.empty())
        return false;
    const std::string& taken = chunk.toStdString();
    const bool whole = static_cast<std::int64_t>(taken.size()) >= kTakeBytes;
    std::string text = std::move(carry);
    // A moved-from string has no guaranteed content, so it is emptied explicitly.
    carry.clear();
    text += taken;
    // If a slice of 65536 bytes ends in "ab", a line end and "cd", then "cd" is carried over and
    // put before the next slice. A shorter slice is passed on completely, with an unfinished last
    // line included.
    if (whole) {
        // The next slice completes the last line; a slice with no line end
        // at all goes on as it is, cut as a full buffer always was.
        const std::size_t end = text.rfind('\n');
        if (end != std::string::npos) {
            carry.assign(text, end + 1, std::string::npos);
            text.resize(end + 1);
        }
    }
    for (std::string& line : RyLaunchOutput::splitChunk_(text))
        pending_.push_back(Piece{isStdErr, std::move(line)});
    return whole;
}

void LaunchUnitProcess::takeAll_()
{
    // The close drops whatever is still buffered: take it all now.
    bool more = true;
    // Ends only after a round in which both streams gave less than a whole slice. With 150 KiB
    // waiting on standard output that takes three rounds: 64, 64 and 22 KiB.
    while (more) {
        more = take_(false);
        more = take_(true) || more;
    }
    for (int stream = 0; stream < 2; ++stream) {
        if (carry_[stream].empty())
            continue;
        for (std::string& line : RyLaunchOutput::splitChunk_(carry_[stream]))
            pending_.push_back(Piece{stream == 1, std::move(line)});
        carry_[stream].clear();
    }
}

void LaunchUnitProcess::pump_()
{
    // The budget covers the whole call, however many slices are taken in between: 4500 waiting
    // pieces leave as 2000, 2000 and 500 over three loop passes.
    int budget = kPiecesPerPass;
    for (;;) {
        while (budget > 0 && !pending_.empty()) {
            Piece piece = std::move(pending_.front());
            pending_.pop_front();
            RyLaunchOutput::forwardPiece_(runtimeId, piece.isStdErr, std::move(piece.text));
            --budget;
        }
        if (!pending_.empty()) {
            // onOutput_ ignores notifications while pieces wait, so the streams have to be asked
            // again once the queue is empty.
            paced_ = true;
            RyTimer::singleShot(0, guarded_(&LaunchUnitProcess::pump_));
            return;
        }
        // No notification was passed over, so the next one will start the work again.
        if (!paced_)
            return;
        // Notifications that came while pieces waited were passed over.
        const bool more = take_(false);
        const bool moreErr = take_(true);
        // Nothing came to forward. Another look is queued only if a slice was whole; otherwise
        // pacing ends and notifications take over again.
        if (pending_.empty()) {
            paced_ = more || moreErr;
            if (paced_)
                RyTimer::singleShot(0, guarded_(&LaunchUnitProcess::pump_));
            return;
        }
        paced_ = paced_ || more || moreErr;
    }
}
