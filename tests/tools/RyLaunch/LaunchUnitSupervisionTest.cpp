/*
 * Starts real unit processes through LaunchNodeProcess and judges their supervision by the rows
 * the launcher logs: restarts after an exit, restarts after missing from the registry, and what a
 * stop leaves behind. In each case the first callback given to runUntil creates the units under a
 * holder object, and the second returns true once the awaited rows or states are there. The checks
 * after runUntil read log rows, pids and numbers kept in locals of the case rather than the units
 * themselves. Most time bounds are lower bounds, so a slow machine does not break them.
 */
#include "LaunchTestSupport.h"

#include "core/object/RyPointer.h"
#include "core/remote/IpcNames.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/RyRemoteObject.h"
#include "core/runtime/RyTimer.h"
#include "support/ipc/IpcPeer.h"
#include "tools/RyNode/RyLaunch/LaunchNodeProcess.h"
#include "tools/RyNode/RyLaunch/RyLaunchPresence.h"

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>

using namespace launchtest;
using namespace std::chrono_literals;

namespace {

// The check, time-out and delay the supervision cases use.
const std::string kFast = R"("disconnectCheckMs": 100, "disconnectTimeoutMs": 500, "restartDelayMs": 100)";

// A unit program that prints nothing and publishes nothing: cheaper than the
// framework unit where only the presence matters.
std::string silentProgram(const std::string& base)
{
    const std::string path = base + "/silent.sh";
    // The units of a case share this one script. Writing it only once keeps a later unit from
    // rewriting the file while an earlier unit's shell is running it.
    if (!std::filesystem::exists(path))
        writeScript(path, "exec sleep 1000");
    return path;
}

// The options are pasted in as raw JSON text, so they must be a list of members without the outer
// braces or a trailing comma. Neither ns nor name is escaped. The script the entry names is
// created on the way, so base must be an existing folder.
RyJsonObject silentEntry(const std::string& base, const std::string& ns, const std::string& name,
                         const std::string& options)
{
    return parseObject(R"({"ns": ")" + ns + R"(", "name": ")" + name + R"(", "executable": ")" +
                       silentProgram(base) + R"(", "options": {)" + options + "}}");
}

}  // namespace

class LaunchUnitSupervisionTest : public LaunchEnvironment {
protected:
    // The holder becomes the unit's parent. A start that fails is reported, but the unit is still
    // returned, so callers go on with a valid pointer. An empty sys is passed on as it is, which
    // the t/emptysys unit relies on.
    LaunchNodeProcess* node(RyObject* holder, const RyJsonObject& entry, const char* sys = "sv-presence")
    {
        auto* unit = new LaunchNodeProcess(entry, RyString(base_), RyString(sys), true, holder);
        EXPECT_TRUE(unit->start()) << "start of " << unit->runtimeId;
        return unit;
    }
};

// Five units with reloadOnCrash run side by side: exit code 0 must not restart, code 3 and a crash
// must, a delay of 0 must still wait, and a restart whose program has vanished must fail once and
// end there.
TEST_F(LaunchUnitSupervisionTest, ExitDecisions)
{
    // Only t/gone starts through this link. Removing it makes that one path invalid while the
    // program itself stays in place for the other units.
    const std::string link = base_ + "/vanishing";
    std::filesystem::create_symlink(kUnit, link);
    LogRows log;
    // The failing restart: the program is gone by the time it restarts.
    log.onRow = [&](const LogRow& row) {
        // Done as soon as the exit is logged, so the link is gone before the 100 ms restart delay
        // runs out and the restart meets a missing file.
        if (row.message == "[launcher] node terminated=t/gone exitCode=3")
            std::filesystem::remove(link);
    };
    const std::string exitNow = R"("exitCode": %C, "exitAfterMs": 0)";
    auto exitWith = [&](int code) {
        // Works on a copy, since the %C in the template must survive for the next call.
        // exitWith(3) yields "exitCode": 3, "exitAfterMs": 0.
        std::string text = exitNow;
        text.replace(text.find("%C"), 2, std::to_string(code));
        return text;
    };
    runUntil(
        [&](RyObject* holder) {
            node(holder, unitEntry("t", "clean", R"("params": {)" + exitWith(0) +
                                                     R"(}, "options": {"reloadOnCrash": true, "restartDelayMs": 100})"));
            node(holder, unitEntry("t", "three", R"("params": {)" + exitWith(3) +
                                                     R"(}, "options": {"reloadOnCrash": true, "restartDelayMs": 100})"));
            node(holder, unitEntry("t", "segv", R"("params": {"crash": true}, "options": {"reloadOnCrash": true, "restartDelayMs": 100})"));
            node(holder, unitEntry("t", "zero", R"("params": {)" + exitWith(3) +
                                                    R"(}, "options": {"reloadOnCrash": true, "restartDelayMs": 0})"));
            // Written out in full because the executable has to be the link.
            node(holder, parseObject(R"({"ns": "t", "name": "gone", "executable": ")" + link +
                                     R"(", "params": {)" + exitWith(3) +
                                     R"(}, "options": {"reloadOnCrash": true, "restartDelayMs": 100}})"));
        },
        [&] {
            // The 1000 ms restart comes last of all the rest.
            return log.count("WARNING", "[launcher] restarting node=t/zero") >= 1 &&
                   log.count("ERROR", "[launcher] invalid executable path") >= 1;
        });
    // Exactly one row: without a restart the unit cannot exit a second time.
    EXPECT_EQ(log.count("WARNING", "[launcher] node terminated=t/clean exitCode=0"), 1u);
    // This absence means something because the case ran until t/zero came back, at least 1000 ms
    // after its exit, while a restart of t/clean would have been due after 100 ms.
    EXPECT_EQ(log.count("WARNING", "[launcher] restarting node=t/clean"), 0u) << "a clean exit was restarted";
    // A lower bound only: each restarted run exits with 3 again, so the number of rows depends on
    // how long the case lasts.
    EXPECT_GE(log.count("WARNING", "[launcher] node terminated=t/three exitCode=3"), 1u);
    EXPECT_GE(log.count("WARNING", "[launcher] restarting node=t/three"), 1u);
    // 139 is 128 + 11, the usual code for a process ended by SIGSEGV.
    EXPECT_GE(log.count("WARNING", "[launcher] node terminated=t/segv exitCode=139"), 1u);
    EXPECT_GE(log.count("WARNING", "[launcher] restarting node=t/segv"), 1u);
    const auto zeroEnded = log.first("WARNING", "[launcher] node terminated=t/zero exitCode=3");
    const auto zeroBack = log.first("WARNING", "[launcher] restarting node=t/zero");
    ASSERT_TRUE(zeroEnded && zeroBack);
    // The row times are nanoseconds: 1000 ms times 1000000 is 1000000000 ns. The upper end is left
    // open, as a loaded machine may be late.
    EXPECT_GE(zeroBack->atNs - zeroEnded->atNs, 1000LL * 1000000) << "a delay of 0 restarted before 1000 ms";
    // One failed restart, no retry.
    EXPECT_EQ(log.count("WARNING", "[launcher] restarting node=t/gone"), 1u);
    EXPECT_EQ(log.count("ERROR", "[launcher] invalid executable path"), 1u);
}

// Six units are looked up in the registry by ns and name. Three have an entry that counts and must
// be marked seen and stay up; the other three have none, one that does not count, or an empty
// domain, and must be restarted.
TEST_F(LaunchUnitSupervisionTest, PresenceDecidesDisconnectRestarts)
{
    LogRows log;
    const std::string domain = "sv-presence";
    std::vector<LaunchNodeProcess*> present;
    std::unique_ptr<ry::test::IpcPeer> noBar;
    std::unique_ptr<ry::test::IpcPeer> withBar;
    // The two peers differ in their id and in the "|a" after __config__. With it the entry makes
    // its unit present, without it t/nobar is treated as absent.
    noBar = std::make_unique<ry::test::IpcPeer>(std::vector<std::string>{"join", domain, "t/nobar", "__config__"});
    withBar = std::make_unique<ry::test::IpcPeer>(std::vector<std::string>{"join", domain, "t/withbar", "__config__|a"});
    // Both peers must have joined before the units start; otherwise an early check could miss
    // t/withbar for a reason the case is not about.
    ASSERT_EQ(noBar->readLine(), "READY");
    ASSERT_EQ(withBar->readLine(), "READY");
    runUntil(
        [&](RyObject* holder) {
            // In this process: a publisher of ns "/alpha", which registers
            // its object as "alpha/a".
            new RyRemoteObject(RyString(domain), RyString("/alpha"), RyString("a"), holder);
            node(holder, silentEntry(base_, "t", "silent", R"("reloadOnDisconnect": true, )" + kFast));
            node(holder, silentEntry(base_, "t", "nobar", R"("reloadOnDisconnect": true, )" + kFast));
            // The last argument replaces the default domain, so this unit is supervised with an
            // empty one and is expected to be restarted like an absent unit.
            node(holder, silentEntry(base_, "t", "emptysys", R"("reloadOnDisconnect": true, )" + kFast), "");
            // Found present: each is marked seen. A longer time-out, since a
            // framework unit under a sanitizer may take longer than 500 ms
            // to publish, and the peers' entries are not renewed.
            const std::string patient =
                R"("reloadOnDisconnect": true, "disconnectCheckMs": 100, "disconnectTimeoutMs": 10000)";
            present.push_back(node(holder, silentEntry(base_, "t", "withbar", patient)));
            present.push_back(node(holder, silentEntry(base_, "/alpha", "a", patient)));
            present.push_back(node(holder, unitEntry("t", "publisher", R"("params": {"publish": true}, "options": {)" + patient + "}")));
        },
        [&] {
            // Without this wait the zero counts below would prove little: with a time-out of 10000
            // ms, a unit that was never found could simply not have been declared offline yet.
            for (const LaunchNodeProcess* unit : present)
                if (!unit->seenInRegistry)
                    return false;
            // Two restarts of t/silent are awaited because the timing checks below need its second
            // offline row, which comes before the second restart.
            return log.count("WARNING", "[launcher] restarting node (disconnect) id=t/silent") >= 2 &&
                   log.count("WARNING", "[launcher] restarting node (disconnect) id=t/nobar") >= 1 &&
                   log.count("WARNING", "[launcher] restarting node (disconnect) id=t/emptysys") >= 1;
        });
    // Matched by prefix, so a row that carries more text after the id counts as well.
    for (const std::string id : {"t/withbar", "/alpha/a", "t/publisher"})
        EXPECT_EQ(log.countPrefix("WARNING", "[launcher] node offline (registry heartbeat) => restart id=" + id), 0u)
            << id << " was taken for absent";
    // Each restart waits for its delay, then the time-out from its start.
    const auto firstOffline = log.first("WARNING", "[launcher] node offline (registry heartbeat) => restart id=t/silent");
    const auto secondBack = log.nth("WARNING", "[launcher] restarting node (disconnect) id=t/silent", 1);
    const auto secondOffline = log.nth("WARNING", "[launcher] node offline (registry heartbeat) => restart id=t/silent", 1);
    const auto firstBack = log.first("WARNING", "[launcher] restarting node (disconnect) id=t/silent");
    // The rows are dereferenced below, so a case that ended early must stop here.
    ASSERT_TRUE(firstOffline && secondOffline && firstBack && secondBack);
    // With the kFast values, a first offline row at 500 ms allows the restart at 600 ms at the
    // earliest, and the second offline row at 1100 ms.
    EXPECT_GE(firstBack->atNs - firstOffline->atNs, 100LL * 1000000) << "restarted before its delay";
    EXPECT_GE(secondOffline->atNs - firstBack->atNs, 500LL * 1000000) << "offline before the time-out";
}

// Another process holds the registry's mutex and is frozen, so listings give no answer. The unit
// must not be taken for absent during that time, and must be restarted once the registry can be
// read again.
TEST_F(LaunchUnitSupervisionTest, AWedgedRegistryRestartsNothing)
{
    const RyString domain("sv-wedge");
    // Mapped before the wedge, so only the listing's own bounded wait is
    // under test.
    (void)ry::ipc::listRegistryEntries(domain);
    // The name has to be built exactly as the registry builds it, sanitized domain included, or
    // the peer would lock a mutex that nobody waits for.
    ry::test::IpcPeer holder(
        {"lock-mutex", ("ry_ipc_registry_" + ry::ipc::detail::sanitizeDomain(domain) + "_mtx").toStdString()});
    ASSERT_EQ(holder.readLine(), "LOCKED");
    // A stopped process stays alive and keeps the mutex, so the lock remains taken until the kill
    // further down.
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    const std::string warning =
        "[ry.core.remote.registrylisting] [listRegistryEntries] registry lock of domain sv-wedge not acquired; listing unavailable";
    LogRows log;
    // An instance of the case's own, so that its listing count covers this unit alone. It is
    // declared outside runUntil because the unit holds only a pointer to it.
    RyLaunchPresence presence;
    std::uint64_t listingsAtWarning = 0;
    std::int64_t startedNs = 0;
    bool released = false;
    std::size_t offlineWhileWedged = 0;
    runUntil(
        [&](RyObject* holderObject) {
            auto* unit = new LaunchNodeProcess(silentEntry(base_, "t", "w", R"("reloadOnDisconnect": true, )" + kFast),
                                               RyString(base_), domain, true, holderObject);
            // Set before start(), so that already the first check goes through the counted
            // instance.
            unit->presence = &presence;
            startedNs = steadyNs();
            EXPECT_TRUE(unit->start());
        },
        [&] {
            // Two phases: while wedged, gather enough time and checks; after the release, wait for
            // the restart that shows supervision has resumed.
            if (!released) {
                if (log.countPrefix("WARNING", warning) == 0)
                    return false;
                // The count is taken on the first pass that sees the warning; 0 stands for not
                // taken yet.
                if (listingsAtWarning == 0)
                    listingsAtWarning = presence.TEST_listingCount(domain);
                // Three time-outs and a good number of checks that told nothing.
                if (steadyNs() - startedNs < 1500LL * 1000000 ||
                    presence.TEST_listingCount(domain) < listingsAtWarning + 5)
                    return false;
                // Read before the kill. Once the registry answers again, the unit is rightly found
                // absent, and its offline row would spoil the count.
                offlineWhileWedged =
                    log.countPrefix("WARNING", "[launcher] node offline (registry heartbeat) => restart id=t/w");
                holder.kill();
                released = true;
                return false;
            }
            return log.count("WARNING", "[launcher] restarting node (disconnect) id=t/w") >= 1;
        });
    // Also when the case ended early: a stopped holder would never be reaped.
    holder.kill();
    // Reaps the peer. SIGKILL also ends a stopped process, so this wait does not hang on the
    // SIGSTOP.
    holder.wait();
    EXPECT_EQ(offlineWhileWedged, 0u) << "restarted while the registry told nothing";
    // One warning for the whole wedge, although at least five more listings were asked for after
    // it.
    EXPECT_EQ(log.countPrefix("WARNING", warning), 1u);
}

// All units point at the same RyLaunchPresence, and the case compares the number of listings it
// made with the time that passed.
TEST_F(LaunchUnitSupervisionTest, OneListingServesManyUnits)
{
    constexpr int kUnits = 20;
    const RyString domain("sv-shared");
    RyLaunchPresence presence;
    std::vector<LaunchNodeProcess*> units;
    std::uint64_t listingsAtStart = 0;
    std::int64_t measureFromNs = 0;
    std::uint64_t listingsMeasured = 0;
    std::int64_t measuredNs = 0;
    runUntil(
        [&](RyObject* holder) {
            for (int i = 0; i < kUnits; ++i) {
                const std::string name = "u" + std::to_string(i);
                // Registered before its unit starts, so that the unit can be found present.
                new RyRemoteObject(domain, RyString("t"), RyString(name), holder);
                // A time-out of ten minutes keeps restarts out of the measurement.
                auto* unit = new LaunchNodeProcess(
                    silentEntry(base_, "t", name,
                                R"("reloadOnDisconnect": true, "disconnectCheckMs": 100, "disconnectTimeoutMs": 600000)"),
                    RyString(base_), domain, true, holder);
                unit->presence = &presence;
                EXPECT_TRUE(unit->start());
                units.push_back(unit);
            }
        },
        [&] {
            // 0 means the measurement has not begun. It begins only when all units have been seen,
            // so that start-up is not measured.
            if (measureFromNs == 0) {
                for (const LaunchNodeProcess* unit : units)
                    if (!unit->seenInRegistry)
                        return false;
                measureFromNs = steadyNs();
                listingsAtStart = presence.TEST_listingCount(domain);
                return false;
            }
            // About a second of checks: twenty units, ten ticks each.
            if (presence.TEST_listingCount(domain) < listingsAtStart + 4)
                return false;
            measuredNs = steadyNs() - measureFromNs;
            listingsMeasured = presence.TEST_listingCount(domain) - listingsAtStart;
            return true;
        });
    // Guards the check below, which would pass with zero listings if the loop ended before
    // anything was measured.
    ASSERT_GT(measuredNs, 0);
    // One listing per 250 ms at most, whatever the number of units.
    EXPECT_LE(listingsMeasured, static_cast<std::uint64_t>(measuredNs / (250LL * 1000000)) + 1);
}

// A unit that is stopped and deleted between its exit or offline row and the due restart must not
// come back.
TEST_F(LaunchUnitSupervisionTest, StoppedAndDestroyedDuringAPendingRestart)
{
    LogRows log;
    // These pointers read as null once the unit is deleted, which is how the end condition below
    // notices the deletion.
    RyPointer<LaunchNodeProcess> crashing;
    RyPointer<LaunchNodeProcess> silent;
    // Stopped and destroyed on the next pass, well inside the 300 ms delay.
    log.onRow = [&](const LogRow& row) {
        RyPointer<LaunchNodeProcess>* target = nullptr;
        if (row.message == "[launcher] node terminated=t/crash exitCode=3")
            target = &crashing;
        else if (row.message == "[launcher] node offline (registry heartbeat) => restart id=t/quiet")
            target = &silent;
        if (target == nullptr)
            return;
        RyPointer<LaunchNodeProcess> unit = *target;
        // Deferred to the event loop, because deleting the unit inside the row callback would
        // destroy it while its own event is still being handled. The lambda takes a copy of the
        // guarded pointer, which reads null if the unit is gone by then.
        RyTimer::singleShot(0, [unit] {
            if (LaunchNodeProcess* u = unit.data()) {
                u->stop();
                delete u;
            }
        });
    };
    runUntil(
        [&](RyObject* holder) {
            crashing = node(holder, unitEntry("t", "crash", R"("params": {"exitCode": 3, "exitAfterMs": 0}, "options": {"reloadOnCrash": true, "restartDelayMs": 300})"));
            silent = node(holder, silentEntry(base_, "t", "quiet",
                                              R"("reloadOnDisconnect": true, "disconnectCheckMs": 100, "disconnectTimeoutMs": 300, "restartDelayMs": 300)"));
            // Witnesses: the same with twice the delay.
            node(holder, unitEntry("t", "late", R"("params": {"exitCode": 3, "exitAfterMs": 0}, "options": {"reloadOnCrash": true, "restartDelayMs": 600})"));
            node(holder, silentEntry(base_, "t", "lateq",
                                     R"("reloadOnDisconnect": true, "disconnectCheckMs": 100, "disconnectTimeoutMs": 300, "restartDelayMs": 600)"));
        },
        [&] {
            // The witnesses restart after 600 ms, so by then a leftover 300 ms restart of t/crash
            // or t/quiet would have been logged.
            return log.count("WARNING", "[launcher] restarting node=t/late") >= 1 &&
                   log.count("WARNING", "[launcher] restarting node (disconnect) id=t/lateq") >= 1 &&
                   crashing.data() == nullptr && silent.data() == nullptr;
        });
    EXPECT_EQ(log.count("WARNING", "[launcher] restarting node=t/crash"), 0u);
    EXPECT_EQ(log.count("WARNING", "[launcher] restarting node (disconnect) id=t/quiet"), 0u);
}

// A stop ends an attached child but only lets go of a detached one, and neither stop may look like
// a crash to reloadOnCrash.
TEST_F(LaunchUnitSupervisionTest, StoppingEndsOrLetsGo)
{
    LogRows log;
    LaunchNodeProcess* attached = nullptr;
    LaunchNodeProcess* detached = nullptr;
    std::uint32_t attachedPid = 0;
    std::uint32_t detachedPid = 0;
    bool stopped = false;
    runUntil(
        [&](RyObject* holder) {
            attached = node(holder, silentEntry(base_, "t", "att", R"("reloadOnCrash": true)"));
            detached = node(holder, unitEntry("t", "det-sv", R"("options": {"detached": true, "reloadOnCrash": true})"));
            // Copied while the child runs, because it is needed after the stop to see whether that
            // process is gone.
            attachedPid = attached->process->processId();
        },
        [&] {
            if (!stopped) {
                // The detached child is found by its command line, so the name det-sv must not be
                // used by another running unit. Until it shows up there is nothing to stop.
                detachedPid = pidWithArgument("--name=det-sv");
                if (detachedPid == 0)
                    return false;
                attached->stop();
                detached->stop();
                stopped = true;
                // Both report not running straight after stop(), even though the detached child
                // lives on.
                EXPECT_FALSE(attached->process->isRunning());
                EXPECT_FALSE(detached->process->isRunning());
                // A witness exit after the stops: anything the stopped
                // devices still had queued would come before it.
                node(attached->parent(), unitEntry("t", "witness", R"("params": {"exitCode": 0, "exitAfterMs": 0})"));
                return false;
            }
            return log.count("WARNING", "[launcher] node terminated=t/witness exitCode=0") == 1 &&
                   attached->process->childGone();
        });
    // A wanted stop logs no termination.
    EXPECT_EQ(log.countPrefix("WARNING", "[launcher] node terminated=t/att"), 0u);
    EXPECT_TRUE(eventually([&] { return !running(attachedPid); })) << "the attached child runs on";
    EXPECT_TRUE(running(detachedPid)) << "the detached child was ended";
    ::kill(static_cast<pid_t>(detachedPid), SIGKILL);
    // The detached child has outlived its unit, so the case ends it itself; left over, it would be
    // found by the next search for det-sv.
    EXPECT_TRUE(eventually([&] { return !running(detachedPid); }));
}
