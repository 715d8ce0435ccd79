/*
 * Runs a launcher controller inside the test process and checks it through its unit table, its
 * error text, the captured log rows and the real child processes it starts. Small helpers build
 * JSON manifests, and the fixture turns them into controllers owned by a holder object that lives
 * with the event loop. Work that needs the loop is passed in as a setup step plus a condition to
 * wait for. The clean-exit test instead runs its own application and owns its controller, because
 * there the loop must be ended by the controller itself. Detached children are meant to outlive
 * the controller, so the tests that start them kill them at the end.
 */
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include "LaunchTestSupport.h"

#include "core/io/RyTcpServer.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonDocument.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "tools/RyNode/RyLaunch/LaunchNodeProcess.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace launchtest;
using namespace std::chrono_literals;

namespace {

// The extra text is pasted in as raw JSON members without a leading comma, and the name is not
// escaped. With namespace t, a unit named a appears in the controller's table as node:t/a.
std::string unitJson(const std::string& name, const std::string& extra = "")
{
    return R"({"ns": "t", "name": ")" + name + R"(", "executable": ")" + kUnit + "\"" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Joins ready-made node objects, so two nodes A and B give {"nodes": [A, B]} and an empty list
// gives an empty array.
std::string manifestOf(const std::vector<std::string>& nodes, const std::string& extra = "")
{
    std::string text = R"({"nodes": [)";
    for (std::size_t i = 0; i < nodes.size(); ++i)
        text += (i == 0 ? "" : ", ") + nodes[i];
    return text + "]" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Expected and actual JSON both go through this one serializer, so spacing in the test literals
// cannot cause a mismatch.
std::string compact(const RyJsonValue& value)
{
    return RyJsonDocument(value).toJson(0).toStdString();
}

// An entry without a node counts as gone, and so does an empty table. A child must both have
// stopped running and be reported gone, so one that is still ending keeps the caller waiting.
bool allChildrenGone(const RyLaunchController& controller)
{
    for (const auto& [key, entry] : controller.units)
        if (entry.node != nullptr && (entry.node->process->isRunning() || !entry.node->process->childGone()))
            return false;
    return true;
}

}  // namespace

class RyLaunchControllerTest : public LaunchEnvironment {
protected:
    // The parent owns the result, so callers do not delete it. The defaults give port 0 and no
    // token, which starts the units without the control API.
    RyLaunchController* controller(RyObject* parent, const std::string& manifest, std::uint16_t port = 0,
                                   const std::string& token = "", const std::string& bind = "127.0.0.1")
    {
        return new RyLaunchController(RyCoreApplication::instance(), parseObject(manifest), RyString(base_),
                                      RyString(), RyString("demo"), 0, true, RyString(bind), port, RyString(token),
                                      parent);
    }
};

TEST_F(RyLaunchControllerTest, StartReportsTheFirstErrorAndLeavesNoChild)
{
    const std::string bad = base_ + "/not-executable";
    // The temporary stream closes at the end of this statement, so the data is on file before the
    // mode changes. Mode 0644 has no execute bit, which is what makes starting this file fail.
    std::ofstream(bad) << "data\n";
    ::chmod(bad.c_str(), 0644);
    // Keeps a port occupied for as long as this object lives, so it must outlast the loop over the
    // cases; the "port taken" case needs its bind to fail.
    ry::test::PeerProcess held(RY_TEST_PEERS_DIR "/tcp_peer.py", {"hold"});
    ASSERT_GT(held.port(), 0);
    const std::string looping = R"("params": {"ticker": true})";
    struct Case {
        const char* name;
        std::string manifest;
        std::uint16_t port;
        std::string token;
        bool ok;
        std::string error;
        std::vector<std::string> keys;  // units left in the table
    };
    // The keys show how far each start got. Without a token both units are in the table although
    // start fails; when b of a, b, c cannot start, only a remains, with neither b nor c; a refused
    // manifest leaves the table empty.
    const std::vector<Case> cases = {
        {"port without token", manifestOf({unitJson("a", looping), unitJson("b", looping)}), 8080, "", false,
         "control API requires --control_token", {"node:t/a", "node:t/b"}},
        {"manifest refused", R"({"nodes": 5})", 0, "", false, "field 'nodes' must be an array", {}},
        {"second of three fails",
         manifestOf({unitJson("a", looping),
                     R"({"ns": "t", "name": "b", "executable": ")" + bad + "\"}", unitJson("c", looping)}),
         0, "", false, "failed to start managed node: node:t/b", {"node:t/a"}},
        {"port taken", manifestOf({unitJson("a", looping)}), held.port(), "T", false,
         "failed to start control API on 127.0.0.1:" + std::to_string(held.port()), {"node:t/a"}},
        {"port 0", manifestOf({unitJson("a", looping)}), 0, "", true, "", {"node:t/a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyLaunchController* launcher = nullptr;
        runUntil(
            [&](RyObject* holder) {
                launcher = controller(holder, c.manifest, c.port, c.token);
                // Filled beforehand so that the successful case also proves start clears old error
                // text.
                RyString error("stale");
                EXPECT_EQ(launcher->start(error), c.ok);
                EXPECT_EQ(error.toStdString(), c.error);
                std::vector<std::string> keys;
                for (const auto& [key, entry] : launcher->units)
                    keys.push_back(key.toStdString());
                EXPECT_EQ(keys, c.keys);
                if (c.ok) {
                    EXPECT_FALSE(launcher->controlServer.tcpServer()->isListening());
                }
            },
            // A failed start leaves no child behind.
            [&] { return c.ok || allChildrenGone(*launcher); });
    }
}

TEST_F(RyLaunchControllerTest, ListensOnLoopbackForAnEmptyBind)
{
    LogRows log;
    // Port 0 would mean no control API at all, so a real free port is needed here.
    const std::uint16_t port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    bool connected = false;
    runUntil(
        [&](RyObject* holder) {
            // The empty bind is passed explicitly, because the helper's default is already the
            // loopback address and would hide the fallback.
            RyLaunchController* launcher = controller(holder, R"({"nodes": []})", port, "T", "");
            EXPECT_EQ(launcher->controlBind.toStdString(), "127.0.0.1");
            RyString error;
            // A failed assertion leaves only this lambda; connected then stays false and the check
            // after the loop fails too.
            ASSERT_TRUE(launcher->start(error)) << error;
            connected = connects(port);
        },
        [] { return true; });
    EXPECT_TRUE(connected);
    EXPECT_EQ(log.count("DEBUG", "[launcher] control API listening on 127.0.0.1:" + std::to_string(port)), 1u);
}

TEST_F(RyLaunchControllerTest, StateHoldsNoTokenAndTheReadOnlyLookupInsertsNothing)
{
    struct Case {
        const char* name;
        std::string manifest;
        std::string state;  // compact desiredState
    };
    // The token is dropped at the top level and under both names inside control_api, while bind
    // and port stay. A control_api that is not an object is removed whole.
    const Case cases[] = {
        {"both token places",
         R"({"control_token": "S", "control_api": {"bind": "x", "port": 1, "token": "S", "control_token": "S"}, "nodes": []})",
         R"({"control_api": {"bind": "x", "port": 1}, "nodes": []})"},
        {"control_api not an object", R"({"control_api": "S", "nodes": []})", R"({"nodes": []})"},
        {"nothing to remove", R"({"sys": "x"})", R"({"sys": "x"})"},
    };
    ry::test::runInLoop([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            RyObject holder;
            RyLaunchController* launcher = controller(&holder, c.manifest);
            EXPECT_EQ(compact(RyJsonValue(launcher->desiredState)), compact(RyJsonValue(parseObject(c.state))));
            // Looking up an unknown key must yield an entry with null pointers and leave the table
            // empty, unlike a map's index operator, which would insert one.
            const ManagedUnit& missing = launcher->unit(RyString("node:t/x"));
            EXPECT_TRUE(missing.node == nullptr && missing.container == nullptr);
            EXPECT_TRUE(launcher->units.empty());
            EXPECT_EQ(launcher->logHeartbeatMs, 15000);
            EXPECT_EQ(launcher->maxLogBacklogEntries, 200);
            EXPECT_EQ(launcher->nextLogSeq, 1);
            EXPECT_EQ(launcher->deploySequence, 1u);
        }
    });
}

// The launcher's own shape: an application on this thread, the controller
// started, the loop run until something quits it.
TEST_F(RyLaunchControllerTest, CleanExitStopsEveryUnitAndQuitsOnce)
{
    LogRows log;
    // Two units exit with 0 at once and both ask for a global shutdown, so the requests compete.
    // The looper would be restarted after a crash, and the detached unit must survive.
    const std::string manifest = manifestOf({
        unitJson("one", R"("params": {"exitCode": 0, "exitAfterMs": 0}, "options": {"shutdownLauncherOnCleanExit": true})"),
        unitJson("two", R"("params": {"exitCode": 0, "exitAfterMs": 0}, "options": {"shutdownLauncherOnCleanExit": true})"),
        unitJson("looper", R"("params": {"ticker": true}, "options": {"reloadOnCrash": true, "restartDelayMs": 100})"),
        unitJson("det-clean", R"("params": {"ticker": true}, "options": {"detached": true})"),
    });
    auto application = std::make_unique<RyCoreApplication>();
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    // A watchdog: if the loop has not ended after 60 seconds it records a failure and quits the
    // application, so the test fails rather than hangs.
    std::thread guard([&] {
        std::unique_lock<std::mutex> hold(mutex);
        if (!changed.wait_for(hold, 60s, [&] { return finished; })) {
            ADD_FAILURE() << "the clean exit never ended the loop";
            application->quit();
        }
    });
    // Without a parent the controller stays alive after the loop ends, so its state can be
    // inspected; the test deletes it by hand before the application.
    auto* launcher = new RyLaunchController(application.get(), parseObject(manifest), RyString(base_), RyString(),
                                            RyString("demo"), 0, true, RyString(), 0, RyString(), nullptr);
    RyString error;
    EXPECT_TRUE(launcher->start(error)) << error;
    LaunchNodeProcess* looper = launcher->units[RyString("node:t/looper")].node;
    // Read before the loop runs, while the child has just been started. If the unit is missing the
    // pid is 0, and the later check on it fails.
    const std::uint32_t looperPid = looper != nullptr ? looper->process->processId() : 0;
    (void)application->exec();
    {
        // Setting the flag under the mutex means the watchdog cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> hold(mutex);
        finished = true;
    }
    changed.notify_all();
    guard.join();

    const auto shutdownLines =
        log.countPrefix("WARNING", "[launcher] clean exit requested global shutdown id=t/");
    EXPECT_EQ(shutdownLines, 1u);
    // Either unit may exit first, so the two counts must add up to one rather than naming a
    // winner.
    EXPECT_EQ(log.count("WARNING", "[launcher] clean exit requested global shutdown id=t/one exitCode=0") +
                  log.count("WARNING", "[launcher] clean exit requested global shutdown id=t/two exitCode=0"),
              1u);
    EXPECT_TRUE(launcher->globalShutdownRequested);
    for (const auto& [key, entry] : launcher->units)
        EXPECT_TRUE(entry.node->stopping) << key;
    EXPECT_TRUE(eventually([&] { return looperPid != 0 && !running(looperPid); })) << "the attached child runs on";
    // Ending the looper during shutdown must not be taken for a crash, although it has
    // reloadOnCrash set.
    EXPECT_EQ(log.countPrefix("WARNING", "[launcher] restarting node="), 0u);
    const std::uint32_t detachedPid = pidWithArgument("--name=det-clean");
    EXPECT_NE(detachedPid, 0u) << "the detached child was ended";
    delete launcher;
    application.reset();
    if (detachedPid != 0) {
        ::kill(static_cast<pid_t>(detachedPid), SIGKILL);
        EXPECT_TRUE(eventually([&] { return !running(detachedPid); }));
    }
}

TEST_F(RyLaunchControllerTest, DestructionEndsAttachedChildrenAndCancelsAPendingShutdown)
{
    LogRows log;
    RyPointer<RyLaunchController> launcher;
    std::uint32_t attachedPid = 0;
    std::uint32_t detachedPid = 0;
    bool destroyed = false;
    bool timersRan = false;
    runUntil(
        [&](RyObject* holder) {
            launcher = controller(holder, manifestOf({unitJson("att", R"("params": {"ticker": true})"),
                                                      unitJson("det-gone", R"("params": {"ticker": true}, "options": {"detached": true})")}));
            RyString error;
            EXPECT_TRUE(launcher->start(error)) << error;
            attachedPid = launcher->units[RyString("node:t/att")].node->process->processId();
        },
        [&] {
            // The condition is polled, so this branch does its work once, as soon as the detached
            // child can be seen, and later polls only wait for the timer.
            if (!destroyed) {
                detachedPid = pidWithArgument("--name=det-gone");
                if (detachedPid == 0)
                    return false;
                // The request is carried out later from a timer, so deleting the controller
                // straight afterwards catches it pending; asking twice must not leave a second one
                // behind.
                launcher->requestGlobalShutdown_(RyString("t/att"), 0);
                launcher->requestGlobalShutdown_(RyString("t/att"), 0);
                delete launcher.data();
                destroyed = true;
                // Armed after the shutdown's timer, so it runs after it.
                RyTimer::singleShot(0, [&] { timersRan = true; });
                return false;
            }
            return timersRan;
        });
    // The row would appear if the pending request still ran after the controller was deleted.
    EXPECT_EQ(log.countPrefix("WARNING", "[launcher] clean exit requested global shutdown"), 0u);
    EXPECT_TRUE(eventually([&] { return !running(attachedPid); })) << "the attached child outlived the controller";
    ASSERT_NE(detachedPid, 0u);
    // Checked after the attached child has ended, so the detached one has outlived the same
    // teardown.
    EXPECT_TRUE(running(detachedPid)) << "the detached child was ended";
    ::kill(static_cast<pid_t>(detachedPid), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !running(detachedPid); }));
}
