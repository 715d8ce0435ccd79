// The agent object in this process, on a test loop: its start-up, its
// configuration reactions, shutdown, teardown, log, tasks and client id.
#include "client/agent/HalvoVpnAgent.h"

#include "client/agent/ClientIdentity.h"
#include "client/agent/NetworkConfigurator.h"
#include "core/platform/fake/netcfg/FakeHostNetwork.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/fake/proc/FakeSleepInhibitor.h"
#include "core/platform/fake/tun/FakeTunDevice.h"
#include "core/io/RyTun.h"
#include "core/remote/Signal.h"
#include "core/runtime/RyThreadPool.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonDocument.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/files/TestFiles.h"
#include "support/loop/LoopFixture.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

using namespace agenttest;
namespace proc = ry::plat::proc;

namespace {

// One agent with recording parts, its log lines (without the time stamp)
// and the events of its hooks and configurator.
struct Rig {
    // The default domain is unique per rig, so agents of different tests do not share a
    // configuration. A test that needs a restart passes one domain to two rigs in turn, and the
    // second then starts from what the first one saved. idle goes to the fake configurator and is
    // ignored when withConfigurator is false.
    explicit Rig(bool withConfigurator = false, std::function<bool()> idle = {},
                 RyString domain = RyString(ry::test::uniqueIpcName("agent")))
        : domain(std::move(domain))
    {
        HalvoVpnAgent::Parts parts;
        auto recording = std::make_unique<RecordingHooks>(events);
        // The raw pointer is taken before the move hands ownership to the parts. It lets a test
        // change the hooks while the agent runs, and it dangles after agent.reset().
        hooks = recording.get();
        parts.hooks = std::move(recording);
        // With neither branch taken, the agent would build its own host configurator, as the last
        // test in this file shows. The flag asks for none at all.
        if (withConfigurator)
            parts.configurator = std::make_unique<FakeConfigurator>(events, std::move(idle));
        else
            parts.withoutConfigurator = true;
        // The stamp is ten characters, "HH:MM:SS" and two blanks, so substr(10) leaves the bare
        // text; a line shorter than that would throw. The capture copies the shared pointer
        // instead of this, so the tap does not depend on the rig's lifetime.
        parts.logTap = [lines = lines](const RyString& line) { lines->add(line.toStdString().substr(10)); };
        // The parameter of the same name was moved from in the initialiser list, so the member has
        // to be named through this.
        agent = std::make_unique<HalvoVpnAgent>(this->domain, "tunvpn", "HalvoVpnAgent", nullptr, std::move(parts));
        // The handler just records the request, which lets a test count quits while its loop keeps
        // running.
        agent->TEST_setQuitHandler([quits = quits] { quits->add("quit"); });
    }
    std::vector<std::string> lineList() const { return lines->events(); }

    // The three logs are declared before the agent and are therefore destroyed after it. They are
    // shared because the hooks, the tap and the quit handler hold copies, and because tests read
    // them after agent.reset() to see what the teardown did.
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<EventLog> lines = std::make_shared<EventLog>();
    std::shared_ptr<EventLog> quits = std::make_shared<EventLog>();
    RyString domain;
    RecordingHooks* hooks = nullptr;
    // Declared last so that it is destroyed first, while the logs and the domain still exist.
    // Tests reset it early to run the teardown at a chosen point.
    std::unique_ptr<HalvoVpnAgent> agent;
};

using ry::test::readFile;

// Reads the user configuration file as it is on disk, so a test can tell a saved value from one
// held only in memory.
RyString userFileText(HalvoVpnAgent& agent)
{
    RyString path;
    {
        // The lock covers just the path lookup; the file is read after the block has released it.
        std::lock_guard<RyRemoteObject::ConfigLock> hold(agent.configLock());
        path = agent.userConfigPath();
    }
    return RyString(readFile(path.toStdString()));
}

// Splits a configuration key the way the file nests it: "mesh_v2/data_transport" is the member
// data_transport of the object mesh_v2. The path is asked for on every call, so the answer follows
// a change of configuration root.
RyJsonValue userFileValue(HalvoVpnAgent& agent, const char* area, const char* name)
{
    const RyJsonDocument document = RyJsonDocument::fromJson(userFileText(agent));
    return document.object().at(area).toObject().at(name);
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Sets COMPUTERNAME (or clears it, for null) and restores it after.
class ScopedComputerName {
public:
    explicit ScopedComputerName(const char* value)
    {
        // The old value is copied into a string because a later setenv may invalidate the pointer
        // from getenv. had_ keeps an unset variable apart from an empty one, so the destructor can
        // restore either. The environment belongs to the whole process, so no other thread should
        // read it meanwhile.
        if (const char* old = std::getenv("COMPUTERNAME")) {
            had_ = true;
            previous_ = old;
        }
        if (value != nullptr)
            ::setenv("COMPUTERNAME", value, 1);
        else
            ::unsetenv("COMPUTERNAME");
    }
    ~ScopedComputerName()
    {
        if (had_)
            ::setenv("COMPUTERNAME", previous_.c_str(), 1);
        else
            ::unsetenv("COMPUTERNAME");
    }

private:
    bool had_ = false;
    std::string previous_;
};

// A predictable random source: byte i is 0x11 times i, giving 00, 11, 22, 33, 44, 55 and so on.
// Six bytes printed as hex read 001122334455. From i = 16 on the cast wraps, 0x110 becoming 0x10.
bool countingBytes(void* out, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(0x10 * i + i);
    return true;
}

// A random source that reports failure and leaves the buffer untouched, so the caller has to find
// its digits elsewhere.
bool failingBytes(void*, std::size_t)
{
    return false;
}

}  // namespace

// The constructor runs three hooks at once and leaves the connect to the next loop turn. The host
// is set between the two, so the waiting connect decides by the value present when it runs: three
// blanks count as no host, an address leads to one connectWs.
TEST(HalvoVpnAgentTest, StartUpRunsItsStepsInOrderAndConnectsOnTheNextTurnOnlyWithAServer)
{
    struct Case {
        const char* name;
        const char* host;
        std::size_t connects;
    };
    const Case cases[] = {
        {"blank host and hotspot", "   ", 0},
        {"a control server", "127.0.0.1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWorkFolder folder;
        proc::ScopedFakeSleepInhibitor inhibitor;
        ry::test::runInLoop([&] {
            Rig rig;
            EXPECT_EQ(rig.events->events(), (std::vector<std::string>{"migrateStoredDeviceToken", "restoreUserSession",
                                                                      "refreshPeerDirectory"}));
            // Guards the back() below, which is undefined on an empty vector. A failed ASSERT
            // inside the lambda leaves the lambda alone; code after runInLoop still runs.
            ASSERT_FALSE(rig.lineList().empty());
            EXPECT_EQ(rig.lineList().back(), "HalvoVpnAgent started");
            EXPECT_EQ(rig.agent->className(), RyString("HalvoVpnAgent"));
            EXPECT_EQ(rig.agent->classHierarchy(),
                      (RyList<RyString>{RyString("HalvoVpnAgent"), RyString("RyRemoteObject"), RyString("RyObject")}));

            rig.agent->setConfigValue("ws/host", RyJsonValue(RyString(c.host)));
            EXPECT_EQ(rig.events->count("connectWs"), 0u) << "the connect waits for the next turn";
            ASSERT_TRUE(nextTurn());
            EXPECT_EQ(rig.events->count("connectWs"), c.connects);
        });
    }
}

// Runs a table of changes against one agent and compares the recorded hook calls right after each
// set, without a loop turn in between, so the reactions have to happen inside setConfigValue.
TEST(HalvoVpnAgentTest, EachReactionRunsOnARealChangeOnlyAndReachesItsHook)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        Rig rig(true);
        // A later row sets a usable host, and no row expects a connectWs event, so the start-up
        // connect is switched off first.
        rig.agent->setConfigValue("startup/connect_ws", RyJsonValue(false));
        struct Case {
            const char* key;
            RyJsonValue value;
            bool authenticated;
            std::vector<std::string> events;
        };
        const std::vector<std::string> none;
        const std::vector<std::string> rebuild{"rebuildControlAddresses"};
        const std::vector<std::string> offline{"applyOfflineSettings"};
        // The order of the rows matters because each starts from the values the earlier ones left.
        // The second "ws/host" row expects nothing because the row above stored the same address.
        // The transport goes from "udp" to "wss" without a session, which restarts nothing, and
        // then to "auto" with one, which restarts the control channel.
        const Case cases[] = {
            {"ws/port", RyJsonValue(9800), false, none},
            {"tun/ip", RyJsonValue(RyString("10.9.0.1")), false, none},
            {"ws/host", RyJsonValue(RyString("127.0.0.1")), false, rebuild},
            {"ws/host", RyJsonValue(RyString("127.0.0.1")), false, none},
            {"ws/port", RyJsonValue(9901), false, rebuild},
            {"ws/secure", RyJsonValue(true), false, rebuild},
            {"ws/hotspot", RyJsonValue(RyString("vpn-1")), false, rebuild},
            {"ws/url", RyJsonValue(RyString("ws://127.0.0.1:9")), false, rebuild},
            {"ws/device_token", RyJsonValue(RyString(" \t ")), false, none},
            {"ws/device_token", RyJsonValue(RyString(" tok-secret-1 ")), false, {"storeDeviceToken"}},
            {"mesh_v2/data_transport", RyJsonValue(RyString("wss")), false, none},
            {"mesh_v2/data_transport", RyJsonValue(RyString("auto")), true, {"restartControlChannel:0"}},
            {"mesh_v2/offline_enabled", RyJsonValue(true), false, offline},
            {"mesh_v2/offline_trigger", RyJsonValue(RyString("always")), false, offline},
            {"mesh_v2/offline_multicast_group", RyJsonValue(RyString("239.1.2.3")), false, offline},
            {"mesh_v2/offline_multicast_port", RyJsonValue(45000), false, offline},
            {"mesh_v2/offline_announce_interval_ms", RyJsonValue(2000), false, offline},
            {"vpn/full_mode", RyJsonValue(true), false, none},
            {"perf/stats_refresh_ms", RyJsonValue(100), false, none},
            // Seconds times 1000 would overflow 32 bits; the interval saturates.
            {"ws/ping_interval_s", RyJsonValue(3000000), false, none},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.key);
            // Set before the change, because the reaction consults it while setConfigValue runs.
            rig.hooks->authenticated = c.authenticated;
            // Drops the events of start-up and of the row before, so the comparison is with this
            // row's events alone, extra ones included.
            rig.events->clear();
            rig.agent->setConfigValue(c.key, c.value);
            EXPECT_EQ(rig.events->events(), c.events);
        }
        // The new refresh value of 100 ms reaches the settings, yet the timer that is already
        // running stays at 500000 µs, half a second.
        EXPECT_EQ(rig.agent->settings().perfStatsRefreshMs, 100);
        EXPECT_EQ(rig.agent->TEST_statsTimer().intervalUs(), 500000) << "a running stats timer keeps its interval";
        // The token stored above must not appear in any line of the log; searching for its stem
        // also catches a line that quotes only the first part.
        for (const std::string& line : rig.lineList())
            EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;

        const std::size_t before = rig.lineList().size();
        // The path is emptied before the switch is turned on, since turning it on is what opens
        // the file.
        rig.agent->setConfigValue("log/file_path", RyJsonValue(RyString()));
        rig.agent->setConfigValue("log/to_file", RyJsonValue(true));
        EXPECT_EQ(rig.lineList().size(), before) << "an empty path opens and logs nothing";
    });
}

// Checks the two transport keys in the settings and in the user file, because construction both
// applies and saves them. The value set afterwards has to win, which shows that "udp" is not
// forced again on each change.
TEST(HalvoVpnAgentTest, BothTransportKeysReadUdpAfterConstructionAndALaterValueReplacesIt)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        Rig rig;
        EXPECT_EQ(rig.agent->settings().meshDataTransport, RyString("udp"));
        EXPECT_EQ(rig.agent->settings().meshSupportedTransports, RyString("udp"));
        EXPECT_EQ(userFileValue(*rig.agent, "mesh_v2", "data_transport").toString(), RyString("udp"));
        EXPECT_EQ(userFileValue(*rig.agent, "mesh_v2", "supported_transports").toString(), RyString("udp"));
        rig.agent->setConfigValue("mesh_v2/data_transport", RyJsonValue(RyString("wss")));
        EXPECT_EQ(rig.agent->settings().meshDataTransport, RyString("wss"));
    });
}

// After the root is loaded the client id and the transport must still be there, and the file must
// agree with the agent. userFileValue asks for the path again, so it reads the file the agent
// names after the load.
TEST(HalvoVpnAgentTest, ALoadedConfigurationRootKeepsTheAgentsOwnValues)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        Rig rig;
        rig.agent->loadConfigRoot(RyString(folder.path() + "/root"));
        EXPECT_EQ(rig.agent->settings().meshDataTransport, RyString("udp"));
        EXPECT_FALSE(rig.agent->clientId().isEmpty());
        EXPECT_EQ(userFileValue(*rig.agent, "client", "id").toString(), rig.agent->clientId());
        EXPECT_EQ(userFileValue(*rig.agent, "mesh_v2", "data_transport").toString(), RyString("udp"));
    });
}

TEST(HalvoVpnAgentTest, TheRekeyPacketLimitIsOffAtZeroOrBelowAndAtLeastTheFloorAbove)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        Rig rig;
        // The floor is 1048576, or 2 to the power of 20. A limit of 1000 is raised to it, 2000000
        // passes unchanged, the floor maps to itself, and 0 and -5 both give 0, which means no
        // limit and must not be raised.
        const std::pair<int, int> cases[] = {{1000, 1048576}, {0, 0}, {-5, 0}, {2000000, 2000000}, {1048576, 1048576}};
        for (const auto& [value, effective] : cases) {
            SCOPED_TRACE(value);
            rig.agent->setConfigValue("mesh_v2/rekey_packet_limit", RyJsonValue(value));
            EXPECT_EQ(rig.agent->effectiveRekeyPacketLimit(), effective);
        }
    });
}

TEST(HalvoVpnAgentTest, TheDefaultConfigurationFitsItsSlotAndAnOversizedOneIsNotPublished)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        Rig rig;
        std::size_t size = 0;
        {
            // The configuration lock is held for the serialisation and released before the checks
            // and the later setConfigValue calls.
            std::lock_guard<RyRemoteObject::ConfigLock> hold(rig.agent->configLock());
            size = rig.agent->serializeConfig(0).size();
        }
        EXPECT_LT(size, 3000u) << "the default configuration leaves room below the 4084-byte slot";

        auto published = std::make_shared<RyString>();
        // The reader opens the agent's configuration signal by name, "__config__|" followed by the
        // object name, on the agent's own registry, as another client of the agent would.
        RyRemoteObject::ConfigSignal reader(rig.agent->registry(), RyString("__config__|HalvoVpnAgent"));
        auto subscription = reader.connect([published](std::uint64_t, RyString text) { *published = text; }, true);
        rig.agent->setConfigValue("vpn/allowed_ranges", RyJsonValue(RyString("10.1.0.0/16")));
        // Delivery passes through the loop, so the test spins until the text arrives. This also
        // sets the known good text that the oversized attempt must leave in place.
        ASSERT_TRUE(spinUntil([&] { return published->contains("10.1.0.0/16"); }, "the published ranges"));

        // The capture starts after the publish that fitted, so a warning found in it belongs to
        // the oversized attempt.
        CapturedLogLines warnings("ry.core.remote.ryremoteobject");
        // The value of 3000 characters is shorter than the 4084-byte slot by itself; together with
        // the rest of the configuration the text no longer fits.
        rig.agent->setConfigValue("vpn/allowed_ranges", RyJsonValue(RyString(std::string(3000, '1'))));
        bool warned = false;
        for (const std::string& line : warnings.lines())
            warned = warned || line.find("[RyRemoteObject] Configuration too large to publish: ") != std::string::npos;
        EXPECT_TRUE(warned);
        // One turn gives a wrongly published text the chance to reach the reader before the check.
        ASSERT_TRUE(nextTurn());
        EXPECT_TRUE(published->contains("10.1.0.0/16")) << "readers keep the last configuration that fitted";
        subscription.stop();
    });
}

// Both requests return true, but their effects are counted once: one log line, one quit, one
// socket close, one reset of the relay and one stop of discovery.
TEST(HalvoVpnAgentTest, ASecondShutdownRequestChangesNothingAndLaterTasksAreRefused)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        Rig rig;
        // Without a running timer here, the count of zero after the shutdown would prove nothing.
        EXPECT_GE(rig.agent->TEST_activeTimerCount(), 1);
        EXPECT_TRUE(rig.agent->requestShutdown());
        EXPECT_TRUE(rig.agent->requestShutdown());
        ASSERT_TRUE(nextTurn());
        EXPECT_EQ(rig.lines->count("Shutdown requested by HALVO VPN Console"), 1u);
        EXPECT_EQ(rig.quits->count("quit"), 1u);
        EXPECT_EQ(rig.agent->TEST_activeTimerCount(), 0);
        EXPECT_EQ(rig.agent->TEST_socketCloseCount(), 1);
        EXPECT_EQ(rig.agent->TEST_lastSocketCloseCode(), 1000);
        EXPECT_EQ(rig.events->count("resetMeshRelay"), 1u);
        EXPECT_EQ(rig.events->count("stopOfflineDiscovery"), 1u);

        const std::size_t before = rig.lineList().size();
        auto ran = std::make_shared<std::atomic<bool>>(false);
        // A refusal after shutdown is silent: runAsync answers false, the task does not run, and
        // the log gains no line even after another turn.
        EXPECT_FALSE(rig.agent->runAsync("late", [ran] { ran->store(true); }));
        ASSERT_TRUE(nextTurn());
        EXPECT_FALSE(ran->load());
        EXPECT_EQ(rig.lineList().size(), before);
    });
}

// Destroying the agent takes a sleep block for the length of the teardown even though the adapter
// was closed throughout. If the block cannot be taken, the teardown logs one warning, skips the
// release line and still removes the network changes.
TEST(HalvoVpnAgentTest, TheTeardownHoldsASleepBlockAndReleasesIt)
{
    struct Case {
        const char* name;
        bool failing;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"inhibitor works", false, {"System sleep blocked while local VPN is active", "System sleep block released"}},
        {"no login manager", true, {"WARNING: Failed to block system sleep"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWorkFolder folder;
        proc::ScopedFakeSleepInhibitor inhibitor;
        // Set before the rig exists, so the agent meets the failing inhibitor from its start.
        inhibitor.setFailing(c.failing);
        ry::test::runInLoop([&] {
            Rig rig(true);
            EXPECT_EQ(inhibitor.attempts(), 0) << "nothing to block while the adapter is closed";
            const std::size_t before = rig.lineList().size();
            rig.agent.reset();
            std::vector<std::string> sleepLines;
            const std::vector<std::string> all = rig.lineList();
            // Starts at the line count taken before the reset, so lines from start-up cannot enter
            // the comparison.
            for (std::size_t i = before; i < all.size(); ++i) {
                if (all[i].find("sleep") != std::string::npos)
                    sleepLines.push_back(all[i]);
            }
            EXPECT_EQ(sleepLines, c.lines);
            EXPECT_EQ(inhibitor.held(), 0);
            EXPECT_EQ(rig.events->count("removeAll"), 1u);
        });
    }
}

// A worker sits inside a command when the agent is destroyed. The teardown has to cancel that
// command, let the task run to its end, and only then call removeAll on the configurator.
TEST(HalvoVpnAgentTest, TheTeardownCancelsATaskStuckInAToolAndTearsDownOnlyOnceTheWorkerIsIdle)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    proc::ScopedFakeCommandRunner runner;
    runner.script(proc::FakeCommandRunner::blocksUntilCancelled());
    ry::test::runInLoop([&] {
        // Shared, because the task on the worker, the configurator's idle check and the test
        // itself all use these results.
        auto taskEnded = std::make_shared<std::atomic<bool>>(false);
        auto second = std::make_shared<proc::CommandResult>();
        // The idle check turns true with the task's last statement. It is how the fake
        // configurator tells a removal made while the worker is still busy, logged as
        // "removeAll:busy", from a proper one.
        Rig rig(true, [taskEnded] { return taskEnded->load(); });
        rig.agent->TEST_setTeardownWaitMs(50);
        ASSERT_TRUE(rig.agent->runAsync("open-tun", [taskEnded, second] {
            proc::CommandRunner::current().run("ip", {"link", "set", "up"});
            *second = proc::CommandRunner::current().run("ip", {"addr", "add"});
            taskEnded->store(true);
        }));
        // Makes sure the worker is inside the first command before the teardown begins; without it
        // the reset could come before the task has started.
        ASSERT_TRUE(runner.waitForCalls(1));
        rig.agent.reset();
        EXPECT_TRUE(taskEnded->load());
        // The cancellation outlasts the command it interrupted: the second one in the same task is
        // not started and reports the cancelled error, so a task of many commands ends quickly.
        EXPECT_FALSE(second->started);
        EXPECT_EQ(second->errorNumber, proc::CommandCancel::kCancelledError);
        EXPECT_EQ(rig.events->count("removeAll"), 1u);
        EXPECT_EQ(rig.events->count("removeAll:busy"), 0u);
    });
}

TEST(HalvoVpnAgentTest, TasksRunOneAtATimeInOrderAndAFullPoolRefusesWithAnAnswer)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        Rig rig;
        auto order = std::make_shared<EventLog>();
        ASSERT_TRUE(rig.agent->runAsync("first", [order] { order->add("first"); }));
        ASSERT_TRUE(rig.agent->runAsync("second", [order] { order->add("second"); }));
        // Task lines reach the tap through the loop, so the test waits for the last expected one.
        // By then both tasks have run, and the order can be read.
        ASSERT_TRUE(spinUntil([&] { return rig.lines->count("Async task finished: second") == 1; }, "both tasks"));
        std::vector<std::string> taskLines;
        for (const std::string& line : rig.lineList()) {
            // rfind with position 0 tests for a prefix: it finds the text at the start of the line
            // or not at all.
            if (line.rfind("Async task ", 0) == 0)
                taskLines.push_back(line);
        }
        EXPECT_EQ(taskLines, (std::vector<std::string>{"Async task started: first", "Async task finished: first",
                                                       "Async task started: second", "Async task finished: second"}));
        EXPECT_EQ(order->events(), (std::vector<std::string>{"first", "second"}));

        // A worker held busy, then tasks until the queue limit refuses one.
        // The queue limit counts waiting tasks only, so the fillers start once
        // "hold" has left the queue: taken later, it would free a place after
        // the refusal. Its start shows in a flag, not in its log line: a line
        // the saturated loop refused is posted again by the worker's own
        // timer, which waits while the worker is held.
        auto release = std::make_shared<std::promise<void>>();
        // A shared future can be copied into the task. If an assertion returns early, the promise
        // is destroyed before the rig, and a destroyed promise makes its futures ready, so the
        // held worker still gets free and the teardown does not hang.
        std::shared_future<void> released = release->get_future().share();
        auto holding = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(rig.agent->runAsync("hold", [released, holding] {
            holding->store(true);
            released.wait();
        }));
        ASSERT_TRUE(spinUntil([&] { return holding->load(); }, "the held task's start"));
        auto refusedRan = std::make_shared<std::atomic<bool>>(false);
        bool refused = false;
        // The bound ends the loop if the pool keeps accepting, so a missing limit shows as a
        // failed check and not as an endless run.
        for (int i = 0; i < 200 && !refused; ++i)
            refused = !rig.agent->runAsync("filler", [refusedRan] {});
        EXPECT_TRUE(refused) << "a saturated pool answers false";
        // The worker is still held, so no place has become free since the refusal above. This task
        // carries the flag, which must stay false even after the teardown.
        EXPECT_FALSE(rig.agent->runAsync("refused", [refusedRan] { refusedRan->store(true); }));
        release->set_value();
        ASSERT_TRUE(spinUntil([&] { return rig.lines->count("Async task finished: hold") == 1; }, "the held task"));
        rig.agent.reset();
        EXPECT_FALSE(refusedRan->load());
    });
}

TEST(HalvoVpnAgentTest, LinesFromTheWorkerArriveOnTheAgentThreadInOrderAndNotAfterTheAgent)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        auto threads = std::make_shared<EventLog>();
        const std::thread::id agentThread = std::this_thread::get_id();
        Rig rig;
        HalvoVpnAgent* agent = rig.agent.get();
        // The raw pointer is good for this task because the test waits for its finish line before
        // it resets the agent.
        ASSERT_TRUE(agent->runAsync("talk", [agent] {
            agent->postLogToThread("worker one");
            agent->postLogToThread("worker two");
        }));
        ASSERT_TRUE(spinUntil([&] { return rig.lines->count("Async task finished: talk") == 1; }, "the task's lines"));
        std::vector<std::string> seen;
        for (const std::string& line : rig.lineList()) {
            if (line.find("talk") != std::string::npos || line.rfind("worker", 0) == 0)
                seen.push_back(line);
        }
        // The task's own lines and those it posts share one order, so the posted lines fall
        // between the start and the finish.
        EXPECT_EQ(seen, (std::vector<std::string>{"Async task started: talk", "worker one", "worker two",
                                                  "Async task finished: talk"}));

        // A line posted from another thread while the agent is being torn
        // down lands after it is gone and is dropped.
        auto posted = std::make_shared<std::promise<void>>();
        std::future<void> postedDone = posted->get_future();
        auto go = std::make_shared<std::promise<void>>();
        std::shared_future<void> goNow = go->get_future().share();
        std::thread late([agent, goNow, posted] {
            goNow.wait();
            agent->postLogToThread("too late");
            posted->set_value();
        });
        rig.agent->invokeInObjectThread([threads, agentThread] {
            threads->add(std::this_thread::get_id() == agentThread ? "agent thread" : "other thread");
        });
        // The post and the join are complete before the reset, so the thread uses a living agent.
        // No loop turn happens in between, which leaves the line queued when the agent goes.
        go->set_value();
        postedDone.wait();
        late.join();
        rig.agent.reset();
        // A marker after the teardown: if the turn below still delivered the queued line, that
        // line and not the marker would be last.
        rig.lines->add("-- destroyed --");
        ASSERT_TRUE(nextTurn());
        EXPECT_EQ(rig.lineList().back(), "-- destroyed --");
        EXPECT_EQ(threads->events(), (std::vector<std::string>{"agent thread"}));
    });
}

TEST(HalvoVpnAgentTest, FileLoggingWritesStampedLinesIntoAPrivateFileUntilTurnedOff)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        Rig rig;
        const std::string path = folder.path() + "/agent.log";
        // The path comes first, because turning logging on with an empty path opens nothing.
        rig.agent->setConfigValue("log/file_path", RyJsonValue(RyString(path)));
        rig.agent->setConfigValue("log/to_file", RyJsonValue(true));
        EXPECT_EQ(rig.lineList().back(), "Logging to file: " + path);
        const auto perms = std::filesystem::status(path).permissions();
        // The mask keeps the nine permission bits, and of those just owner read and write may be
        // set.
        EXPECT_EQ(perms & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        rig.agent->setConfigValue("log/file_path", RyJsonValue(RyString(folder.path() + "/other.log")));
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "/other.log")) << "a new path waits for a reopen";
        // With 5000 characters the line exceeds what can be published, yet it has to appear whole
        // in the file.
        const std::string longText(5000, 'x');
        rig.agent->appendLog(RyString(longText));
        // Stopping closes the file before the stop line is logged, so the tap sees that line and
        // the file does not.
        rig.agent->setConfigValue("log/to_file", RyJsonValue(false));
        EXPECT_EQ(rig.lineList().back(), "File logging stopped");

        const std::string text = readFile(path);
        // The file keeps the stamp that the rig's tap cuts off: eight characters of time and two
        // blanks.
        EXPECT_TRUE(std::regex_search(text, std::regex("^\\d\\d:\\d\\d:\\d\\d  Logging to file: [^\\n]*\\n")))
            << text.substr(0, 200);
        EXPECT_NE(text.find("  " + longText + "\n"), std::string::npos) << "a line too long to publish is written";
        EXPECT_EQ(text.find("File logging stopped"), std::string::npos);
    });
}

// The counterpart to the private new file: a file that already exists is appended to, and its
// group-read bit survives.
TEST(HalvoVpnAgentTest, AnExistingLogFileKeepsItsContentAndMode)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    const std::string path = folder.path() + "/kept.log";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // agent opens the file.
    std::ofstream(path) << "earlier\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                                           | std::filesystem::perms::group_read);
    ry::test::runInLoop([&] {
        Rig rig;
        rig.agent->setConfigValue("log/file_path", RyJsonValue(RyString(path)));
        rig.agent->setConfigValue("log/to_file", RyJsonValue(true));
        rig.agent->setConfigValue("log/to_file", RyJsonValue(false));
    });
    const std::string text = readFile(path);
    EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
    EXPECT_NE(text.find("Logging to file: "), std::string::npos);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::group_read,
              std::filesystem::perms::group_read);
}

// Two agents run one after the other on the same domain. The second is given no log setting, so
// its file can only come from the saved configuration. Two opening lines in one file show that it
// opened at start and appended.
TEST(HalvoVpnAgentTest, ASavedFileLoggingSettingOpensTheFileAtTheNextStart)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    const RyString domain(ry::test::uniqueIpcName("agentlog"));
    const std::string path = folder.path() + "/agent.log";
    ry::test::runInLoop([&] {
        Rig first(false, {}, domain);
        first.agent->setConfigValue("log/file_path", RyJsonValue(RyString(path)));
        first.agent->setConfigValue("log/to_file", RyJsonValue(true));
    });
    ry::test::runInLoop([&] {
        Rig second(false, {}, domain);
        EXPECT_TRUE(second.agent->settings().logToFile);
        second.agent->appendLog("second run");
    });
    const std::string text = readFile(path);
    EXPECT_EQ(occurrences(text, "Logging to file: "), 2u) << text;
    EXPECT_NE(text.find("  second run\n"), std::string::npos) << text;
}

TEST(HalvoVpnAgentTest, ClientIdsAreTheSafeMachineNameAndTwelveRandomDigits)
{
    struct Case {
        const char* name;
        const char* computerName;
        std::string host;
    };
    // The machine name is lowered, and each byte other than a letter, digit, underscore or hyphen
    // becomes a hyphen, so the two bytes of é give two. A blank name falls back to "node", and 50
    // bytes are cut to 40.
    const Case cases[] = {
        {"upper case, blank and #", "My PC#1", "my-pc-1"},
        {"bytes outside ASCII", "caf\xC3\xA9", "caf--"},
        {"blank name", "   ", "node"},
        {"50 bytes", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij", "abcdefghijabcdefghijabcdefghijabcdefghij"},
        {"kept characters", "a_b-C9", "a_b-c9"},
    };
    const std::regex digits("[0-9a-f]{12}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedComputerName name(c.computerName);
        const std::string id = ClientIdentity::generate().toStdString();
        const std::string prefix = "node-" + c.host + "-";
        // Has to hold before the substr below, which throws when the id is shorter than the
        // prefix.
        ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
        EXPECT_TRUE(std::regex_match(id.substr(prefix.size()), digits)) << id;
    }
    // Stays in force for both blocks below, so the prefix is "node-host-" and the twelve digits
    // are the one part that depends on the random source.
    ScopedComputerName name("host");
    {
        ry::plat::ScopedRandomSource source(&countingBytes);
        EXPECT_EQ(ClientIdentity::generate(), RyString("node-host-001122334455")) << "the digits come from the generator";
    }
    {
        // A failing generator must not leave the id without digits: twelve hex digits still follow
        // the prefix, though their values are not fixed.
        ry::plat::ScopedRandomSource source(&failingBytes);
        const std::string id = ClientIdentity::generate().toStdString();
        EXPECT_TRUE(std::regex_match(id, std::regex("node-host-[0-9a-f]{12}"))) << id;
    }
    EXPECT_EQ(HalvoVpnAgent::platformName(), RyString("linux"));
}

// The first agent saves an id with blanks around it; the second, on the same domain, must use the
// trimmed form and write it back, so memory and file agree.
TEST(HalvoVpnAgentTest, AStoredClientIdWithBlanksIsTrimmedAndSaved)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    const RyString domain(ry::test::uniqueIpcName("agentid"));
    RyString generated;
    ry::test::runInLoop([&] {
        Rig first(false, {}, domain);
        // Copied out to the enclosing scope, because the agent ends with this loop and the id is
        // checked after both.
        generated = first.agent->clientId();
        EXPECT_EQ(userFileValue(*first.agent, "client", "id").toString(), generated);
        first.agent->setConfigValue("client/id", RyJsonValue(RyString("  node-kept-1  ")));
    });
    ry::test::runInLoop([&] {
        Rig second(false, {}, domain);
        EXPECT_EQ(second.agent->clientId(), RyString("node-kept-1"));
        EXPECT_EQ(userFileValue(*second.agent, "client", "id").toString(), RyString("node-kept-1"));
    });
    // The middle part is left open because the machine name differs from host to host.
    EXPECT_TRUE(std::regex_match(generated.toStdString(), std::regex("node-.+-[0-9a-f]{12}")));
}

TEST(HalvoVpnAgentTest, StatsPublishTheCountersTruncatedAndClearLogZeroesThem)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        Rig rig;
        auto latest = std::make_shared<std::vector<std::int32_t>>();
        // The published values are received bytes, sent bytes and drops, each as a 32-bit integer,
        // although the counters behind them are 64 bits wide.
        ry::ipc::Signal<std::int32_t, std::int32_t, std::int32_t> reader(rig.agent->registry(), "stats");
        auto subscription = reader.connect(
            [latest](std::int32_t rx, std::int32_t tx, std::int32_t drops) { *latest = {rx, tx, drops}; }, true);
        // Publishing keeps the low 32 bits: 2 to the power of 32 plus 5 becomes 5, and three times
        // that power plus 7 becomes 7.
        rig.agent->TEST_setTrafficCounters((std::uint64_t(1) << 32) + 5, (std::uint64_t(3) << 32) + 7);
        rig.agent->publishStats();
        // latest starts empty and so differs from any triple; the wait cannot end before a
        // delivery has come.
        ASSERT_TRUE(spinUntil([&] { return *latest == std::vector<std::int32_t>{5, 7, 0}; }, "truncated stats"));
        EXPECT_TRUE(rig.agent->clearLog());
        EXPECT_EQ(rig.lineList().back(), "Log cleared, counters reset");
        rig.agent->publishStats();
        ASSERT_TRUE(spinUntil([&] { return *latest == std::vector<std::int32_t>{0, 0, 0}; }, "cleared stats"));
        subscription.stop();
    });
}

TEST(HalvoVpnAgentTest, WithTheAdapterOpenTheTeardownRemovesTheRoutesBeforeItClosesTheAdapter)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    proc::ScopedFakeCommandRunner runner;
    ry::plat::tun::ScopedFakeTun tuns;
    ry::test::runInLoop([&] {
        // Here the idle check means that the adapter is still open: a device exists and has not
        // been closed. A removal after the close would thus be logged as busy. tuns lives outside
        // the loop and outlasts the rig, so the reference stays good.
        Rig rig(true, [&tuns] { return tuns.last() && tuns.last()->closes == 0; });
        ASSERT_TRUE(rig.agent->adapter().open("RyVPN", "10.6.7.1", 24));
        // The adapter was opened directly and not through an agent task, so the test itself asks
        // the agent to bring the sleep block into line.
        rig.agent->updateSleepBlock();
        EXPECT_TRUE(rig.agent->TEST_sleepBlockActive());
        EXPECT_TRUE(rig.agent->tunIsOpen());

        // Drops of the adapter's read queue count from the last clearLog.
        auto latest = std::make_shared<std::vector<std::int32_t>>();
        ry::ipc::Signal<std::int32_t, std::int32_t, std::int32_t> reader(rig.agent->registry(), "stats");
        auto subscription = reader.connect(
            [latest](std::int32_t rx, std::int32_t tx, std::int32_t drops) { *latest = {rx, tx, drops}; }, true);
        // With room for one packet, eleven sent packets leave at least ten dropped, since nothing
        // here takes any from the queue.
        rig.agent->adapter().setMaxPacketQueue(1);
        for (int i = 0; i < 11; ++i)
            ASSERT_TRUE(tuns.last()->sendToDevice(std::string(40, char('a' + i))));
        ASSERT_TRUE(spinUntil([&] { return rig.agent->adapter().packetsDropped() >= 10; }, "ten drops"));
        rig.agent->publishStats();
        // The size is tested first because latest is empty until the first delivery, and index 2
        // would then be out of range.
        ASSERT_TRUE(spinUntil([&] { return latest->size() == 3 && (*latest)[2] >= 10; }, "the drops published"));
        rig.agent->clearLog();
        rig.agent->publishStats();
        ASSERT_TRUE(spinUntil([&] { return *latest == std::vector<std::int32_t>{0, 0, 0}; }, "no drops after clearLog"));
        subscription.stop();

        rig.events->clear();
        const std::size_t before = rig.lineList().size();
        rig.agent.reset();
        EXPECT_EQ(rig.events->count("removeAll"), 1u) << "the routes go while the adapter is still open";
        EXPECT_EQ(rig.events->count("removeAll:busy"), 0u);
        EXPECT_GE(tuns.last()->closes, 1);
        std::vector<std::string> sleepLines;
        const std::vector<std::string> all = rig.lineList();
        for (std::size_t i = before; i < all.size(); ++i) {
            if (all[i].find("sleep") != std::string::npos)
                sleepLines.push_back(all[i]);
        }
        // The block was already held, so the teardown logs just its release. With a closed adapter
        // it would first log that sleep is blocked.
        EXPECT_EQ(sleepLines, (std::vector<std::string>{"System sleep block released"}));
        EXPECT_EQ(inhibitor.held(), 0);
    });
}

// Builds the agent without the rig, because the rig either supplies a configurator or asks for
// none. With both left out the agent creates a NetworkConfigurator, which works here against a
// fake host and a fake command runner.
TEST(HalvoVpnAgentTest, WithoutAConfiguratorPartTheAgentOwnsTheHostConfiguratorAndItsLinesReachTheLog)
{
    ScopedWorkFolder folder;
    proc::ScopedFakeSleepInhibitor inhibitor;
    proc::ScopedFakeCommandRunner runner;
    ry::plat::netcfg::ScopedFakeHostNetwork host;
    // The configurator's forwarding record lives in the runtime folder.
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv, which may invalidate the old pointer. After that the pointer serves
    // just to tell whether the variable was set, so an unset one is removed again and not left
    // empty.
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    // The sweep state belongs to the class and not to an agent, so it is reset before the test and
    // again after it, to keep it from leaking between tests.
    NetworkConfigurator::TEST_resetSweep();
    ry::test::runInLoop([&] {
        auto lines = std::make_shared<EventLog>();
        HalvoVpnAgent::Parts parts;
        parts.logTap = [lines](const RyString& line) { lines->add(line.toStdString().substr(10)); };
        auto agent = std::make_unique<HalvoVpnAgent>(RyString(ry::test::uniqueIpcName("agent")), "tunvpn",
                                                     "HalvoVpnAgent", nullptr, std::move(parts));
        ASSERT_NE(dynamic_cast<NetworkConfigurator*>(agent->configurator()), nullptr);
        // No adapter is open, so the configurator refuses and returns false. Its error line
        // reaches the agent's log through the loop, hence the wait below.
        EXPECT_FALSE(agent->configurator()->installFullTunnel("198.18.9.9", 10, "198.18.9.10"));
        const std::string refusal = "ERROR: Cannot install full tunnel without an active TUN interface";
        ASSERT_TRUE(spinUntil([&] { return lines->count(refusal) == 1; }, "the configurator's line in the log"));
        // Its commands went through the runner the test installed.
        ASSERT_FALSE(runner.calls().empty());
        // Compares the end of the program name, so a bare "ip" and a full path to it both pass.
        EXPECT_TRUE(runner.calls().front().program.ends_with("ip")) << runner.calls().front().program;
        agent.reset();
    });
    NetworkConfigurator::TEST_resetSweep();
    if (oldRuntime)
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}
