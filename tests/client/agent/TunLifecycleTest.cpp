// The adapter's open and close flows on the agent, over the fake TUN device
// and a command runner that answers every ip call with success.
#include "client/agent/HalvoVpnAgent.h"

#include "core/io/RyTun.h"
#include "core/types/RyJsonDocument.h"
#include "mesh/wire/SiteRoute.h"
#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/fake/proc/FakeSleepInhibitor.h"
#include "core/platform/fake/tun/FakeTunDevice.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "tests/client/agent/AgentTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

using namespace agenttest;
namespace proc = ry::plat::proc;

namespace {

// Records every "tunState" publication in order, on the agent's thread (the
// shared-memory signal keeps only the latest value).
class RecordingAgent : public HalvoVpnAgent {
public:
    // The log is shared with the rig, which reads it while the agent appends to it. Everything
    // else is handed straight to the agent's own constructor.
    RecordingAgent(const RyString& sys, Parts parts, std::shared_ptr<EventLog> states)
        : HalvoVpnAgent(sys, "tunvpn", "HalvoVpnAgent", nullptr, std::move(parts)), states_(std::move(states))
    {
    }
    void publishTunState(bool open, const RyString& text) override
    {
        // The entry is made before the base publishes and samples the adapter at that moment. "0
        // CLOSING" without the suffix therefore means the adapter was still open when the state
        // went out, and a plain "1 UP ..." means it really was open.
        states_->add((open ? "1 " : "0 ") + text.toStdString() + (adapter().isOpen() ? "" : " (adapter closed)"));
        HalvoVpnAgent::publishTunState(open, text);
    }
    // A network as the control channel assigns it; none unless set.
    AssignedNetwork assignedNetwork() const override { return assigned; }
    // A test fills this in before createTun, because the open takes its address from here when one
    // is assigned and from tun/ip otherwise.
    AssignedNetwork assigned;

private:
    std::shared_ptr<EventLog> states_;
};

// Fails the one step it is told to.
class FailingConfigurator : public FakeConfigurator {
public:
    // The base is initialised before log_, so it gets a copy of the pointer and the member takes
    // the original. Moving it into the base would leave log_ null.
    FailingConfigurator(std::shared_ptr<EventLog> log, std::string failing)
        : FakeConfigurator(log), log_(std::move(log)), failing_(std::move(failing))
    {
    }
    bool configure(const RyString& a, const RyString& b, std::int32_t c, std::int32_t d, const RyString& e,
                   const RyString& f) override
    {
        // The fake runs first so that its call is recorded even when this step is the one to fail.
        // With the operands swapped, the short circuit would skip the call and tests that look for
        // the step in the log would not find it.
        return FakeConfigurator::configure(a, b, c, d, e, f) && failing_ != "configure";
    }
    bool installOverlayRoutes() override
    {
        return FakeConfigurator::installOverlayRoutes() && failing_ != "installOverlayRoutes";
    }
    bool installFullTunnel(const RyString& server, std::int32_t metric, const RyString& relay) override
    {
        log_->add("fullTunnel:" + server.toStdString() + "," + relay.toStdString());
        return FakeConfigurator::installFullTunnel(server, metric, relay) && failing_ != "installFullTunnel";
    }
    // Set on the agent's thread while no task of the worker reads it.
    void failFromNow(std::string step) { failing_ = std::move(step); }

private:
    std::shared_ptr<EventLog> log_;
    std::string failing_;
};

// Fixed addresses give the full-tunnel entry a known text. They apply to the recording planes
// only, since the production planes run without these hooks.
class AddressHooks : public RecordingHooks {
public:
    using RecordingHooks::RecordingHooks;
    RyString controlServerHost() override { return "198.18.9.9"; }
    RyString meshRelayAddress() override { return "198.18.9.10"; }
};

// Builds one agent around three logs: what the hooks and the configurator were asked to do, what
// the agent logged, and which tun states it published. It is created inside runInLoop, and a
// failing step can be named up front.
struct TunRig {
    // The production planes instead of the recording hooks: the control
    // channel's answers reach the agent as they do in the program.
    enum Planes { Recording, Production };
    explicit TunRig(std::string failing = "", Planes planes = Recording)
    {
        HalvoVpnAgent::Parts parts;
        // The logs are declared further down but have default initialisers, so they exist before
        // this body runs and can be shared here.
        if (planes == Recording)
            parts.hooks = std::make_unique<AddressHooks>(events);
        auto owned = std::make_unique<FailingConfigurator>(events, std::move(failing));
        // The plain pointer is taken before ownership moves to the agent's parts. It lets a test
        // change the failing step later, and must not be used once the agent is gone.
        configurator = owned.get();
        parts.configurator = std::move(owned);
        // The first ten characters of each line are cut off, so tests compare against the text
        // behind them. A line shorter than ten characters would make substr throw. The tap holds
        // its own reference to the log.
        parts.logTap = [lines = lines](const RyString& line) { lines->add(line.toStdString().substr(10)); };
        agent = std::make_unique<RecordingAgent>(RyString(ry::test::uniqueIpcName("tun")), std::move(parts), states);
    }
    // The cast holds because the constructor puts nothing but a RecordingAgent into agent.
    RecordingAgent& recording() { return static_cast<RecordingAgent&>(*agent); }
    void set(const char* key, const RyJsonValue& value) { agent->setConfigValue(key, value, false, false); }
    bool waitState(const std::string& state)
    {
        // A state already in the log ends the wait at once. A test that waits for the same state a
        // second time has to clear the log first, or it would be satisfied by the earlier entry.
        return spinUntil([&] { return states->count(state) > 0; }, state.c_str());
    }

    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<EventLog> lines = std::make_shared<EventLog>();
    std::shared_ptr<EventLog> states = std::make_shared<EventLog>();
    FailingConfigurator* configurator = nullptr;  // the agent's
    // Declared last, so it is destroyed first, while the rig's logs are still there to take what
    // the agent writes on its way out.
    std::unique_ptr<HalvoVpnAgent> agent;
};

// Holds the agent's one worker until released. The task shares the gate's
// state, so the gate may go while the worker is still leaving it.
class WorkerGate {
public:
    std::function<void()> task()
    {
        return [state = state_] {
            std::unique_lock<std::mutex> hold(state->mutex);
            state->entered = true;
            state->changed.notify_all();
            // Waiting gives up the mutex, so waitEntered and release can take it meanwhile. The
            // predicate covers a release that comes before the wait, and spurious wakeups as well.
            state->changed.wait(hold, [&] { return state->open; });
        };
    }
    // Blocks the calling thread until the worker is inside the task. From then on the worker is
    // known to be busy, and whatever is queued afterwards stays behind the held task. Blocking the
    // loop is possible here because the task needs nothing from it.
    void waitEntered()
    {
        std::unique_lock<std::mutex> hold(state_->mutex);
        state_->changed.wait(hold, [&] { return state_->entered; });
    }
    // The held task ends only after this call. The open flag is never reset, so one gate serves
    // one hold and a test that holds the worker again makes a second gate.
    void release()
    {
        std::lock_guard<std::mutex> hold(state_->mutex);
        state_->open = true;
        // One condition variable serves both directions, the test waiting for entry and the worker
        // waiting for release, hence notify_all.
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The fakes are members of the fixture, so they are in place before a test body builds its agent
// and go only after that agent is destroyed.
class TunLifecycleTest : public ::testing::Test {
protected:
    ScopedWorkFolder folder_;
    proc::ScopedFakeSleepInhibitor inhibitor_;
    proc::ScopedFakeCommandRunner runner_;
    ry::plat::tun::ScopedFakeTun tuns_;
};

}  // namespace

TEST_F(TunLifecycleTest, DuplicateCreatesAreDroppedAndAMatchingAdapterIsKept)
{
    ry::test::runInLoop([&] {
        TunRig rig;
        EXPECT_TRUE(rig.agent->createTun());
        // The dropped duplicate still returns true: an open is already on its way, so the caller
        // has nothing to retry. No loop turn lies between the two calls, which keeps the first one
        // pending.
        EXPECT_TRUE(rig.agent->createTun());
        EXPECT_EQ(rig.lines->count("TUN creation already queued - skipping duplicate create request"), 1u);
        ASSERT_TRUE(rig.waitState("1 UP  10.6.7.1/24"));
        EXPECT_EQ(rig.states->events().front(), "0 OPENING (adapter closed)");
        EXPECT_EQ(tuns_.last()->opens, 1);
        EXPECT_EQ(rig.lines->count("TUN interface UP  10.6.7.1/24"), 1u);

        // Another MTU alone keeps the adapter, and full mode does not show.
        rig.set("tun/mtu", RyJsonValue(1400));
        rig.set("vpn/full_mode", RyJsonValue(true));
        rig.states->clear();
        // Keeping the adapter publishes its state before createTun returns, which is why the
        // states are compared next without a wait. The open count staying at 1 shows that the
        // device was not touched.
        EXPECT_TRUE(rig.agent->createTun());
        EXPECT_EQ(rig.lines->count("TUN interface already matches requested overlay - keeping existing adapter"), 1u);
        EXPECT_EQ(rig.states->events(), (std::vector<std::string>{"1 UP  10.6.7.1/24"}));
        EXPECT_EQ(tuns_.last()->opens, 1);
        EXPECT_TRUE(rig.agent->tunIsOpen());
    });
}

TEST_F(TunLifecycleTest, OpenParametersTable)
{
    // Each row sets one input off its usual value. A mask of 0 or 33 is outside the usable range
    // and gives /24, while 16 is kept. An MTU of 20000 is logged as requested, but the adapter
    // itself reports 9000.
    struct Row {
        const char* name;
        int mask;
        int mtuGiven;  // through openTunAsync; 0 takes createTun's path
        std::string state;
        std::string logLine;
        int adapterMtu;
    };
    const std::vector<Row> rows = {
        {"mask 0 falls back", 0, 0, "1 UP  10.6.7.1/24", "Creating TUN RyVPN 10.6.7.1/24 MTU=1320", 1320},
        {"mask 33 falls back", 33, 0, "1 UP  10.6.7.1/24", "Creating TUN RyVPN 10.6.7.1/24 MTU=1320", 1320},
        {"no assigned network uses tun/ip", 16, 0, "1 UP  10.6.7.1/16", "Creating TUN RyVPN 10.6.7.1/16 MTU=1320",
         1320},
        {"MTU clamped in the adapter only", 24, 20000, "1 UP  10.6.7.1/24", "Creating TUN RyVPN 10.6.7.1/24 MTU=20000",
         9000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A failed ASSERT returns from this lambda only, so the remaining rows still run, each
        // with an agent of its own.
        ry::test::runInLoop([&] {
            TunRig rig;
            // Only the createTun rows read the mask from the settings. The MTU row hands its
            // prefix of 24 to openTunAsync directly.
            rig.set("tun/mask", RyJsonValue(row.mask));
            if (row.mtuGiven)
                ASSERT_TRUE(rig.agent->openTunAsync("10.6.7.1", 24, row.mtuGiven, false));
            else
                ASSERT_TRUE(rig.agent->createTun());
            ASSERT_TRUE(rig.waitState(row.state));
            EXPECT_EQ(rig.lines->count(row.logLine), 1u);
            EXPECT_EQ(rig.agent->adapter().mtu(), row.adapterMtu);
        });
    }
}

TEST_F(TunLifecycleTest, ACloseRightAfterACreateWinsAndACreateWhileClosingIsDropped)
{
    ry::test::runInLoop([&] {
        TunRig rig;
        // The three calls run back to back without a loop turn, so the close and the second create
        // both meet an open that has not finished. The second create returns true although it is
        // dropped.
        ASSERT_TRUE(rig.agent->createTun());
        ASSERT_TRUE(rig.agent->closeTun());
        ASSERT_TRUE(rig.agent->createTun());
        EXPECT_EQ(rig.lines->count("TUN transition already in progress - skipping duplicate create request"), 1u);
        ASSERT_TRUE(rig.waitState("0 closed (adapter closed)"));
        // Gives steps already posted to the loop a chance to run. A late "1 UP" from the overtaken
        // open would then be in the list compared below instead of going unnoticed.
        ASSERT_TRUE(nextTurn());
        EXPECT_EQ(rig.states->events(), (std::vector<std::string>{"0 OPENING (adapter closed)", "0 CLOSING (adapter closed)", "0 closed (adapter closed)"}));
        EXPECT_FALSE(rig.agent->tunIsOpen());
        EXPECT_FALSE(rig.agent->TEST_sleepBlockActive());
    });
}

TEST_F(TunLifecycleTest, ARefusedSleepBlockIsSaidOncePerStartThoughEachOpenAsksAgain)
{
    // Set before the agent exists, so that the very first open is already refused. A refused block
    // does not stop the adapter from coming up.
    inhibitor_.setFailing(true);
    ry::test::runInLoop([&] {
        TunRig rig;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // Without this the second round would find the first round's "1 UP" and "closed"
            // entries and go on before its own open and close had happened.
            rig.states->clear();
            ASSERT_TRUE(rig.agent->createTun());
            ASSERT_TRUE(rig.waitState("1 UP  10.6.7.1/24"));
            ASSERT_TRUE(rig.agent->closeTun());
            ASSERT_TRUE(rig.waitState("0 closed (adapter closed)"));
        }
        EXPECT_GE(inhibitor_.attempts(), 2) << "the second open did not ask for the block again";
        // Two opens each ask for the block, yet the warning is counted once over the agent's whole
        // run.
        EXPECT_EQ(rig.lines->count("WARNING: Failed to block system sleep"), 1u);
        EXPECT_FALSE(rig.agent->TEST_sleepBlockActive());
    });
}

TEST_F(TunLifecycleTest, RefusedTasksNeverStrandTheAdapter)
{
    ry::test::runInLoop([&] {
        TunRig rig;
        WorkerGate gate;
        ASSERT_TRUE(rig.agent->runAsync("hold", gate.task()));
        // The worker must have taken the hold task out of the queue before the filling starts.
        // Otherwise its place could come free after the queue was full, and the create below might
        // be accepted after all.
        gate.waitEntered();
        int queued = 0;
        // runAsync returns false once the queue has no room. Filling it up to that point makes
        // sure the agent's next task is refused.
        while (rig.agent->runAsync("filler", [] {}))
            ++queued;
        ASSERT_GT(queued, 0);

        // The refusal shows in the published states, not in the return value, which is still true.
        // Both states are out before the call returns, so no wait is needed.
        EXPECT_TRUE(rig.agent->createTun());
        EXPECT_EQ(rig.states->events(), (std::vector<std::string>{"0 OPENING (adapter closed)", "0 FAILED (adapter closed)"}));
        EXPECT_EQ(rig.lines->count("ERROR: Failed to create TUN interface"), 1u);
        // The failed open must not leave the system kept awake for an adapter that never came up.
        EXPECT_FALSE(rig.agent->TEST_sleepBlockActive());

        gate.release();
        // Waiting for all accepted fillers to finish means the queue has room again when the next
        // create comes.
        ASSERT_TRUE(spinUntil([&] { return rig.lines->count("Async task finished: filler") == std::size_t(queued); },
                              "the queue drained"));
        ASSERT_TRUE(rig.agent->createTun());
        ASSERT_TRUE(rig.waitState("1 UP  10.6.7.1/24"));
        // A mark left over from the refused open would have turned the new create into a
        // duplicate, and the adapter could never be opened again.
        EXPECT_EQ(rig.lines->count("TUN creation already queued - skipping duplicate create request"), 0u);

        // A refused close keeps the open adapter and shows it up again.
        WorkerGate second;
        ASSERT_TRUE(rig.agent->runAsync("hold", second.task()));
        second.waitEntered();
        // The fillers are not counted this time because nothing below waits for the queue to
        // drain.
        while (rig.agent->runAsync("filler", [] {})) {
        }
        rig.states->clear();
        EXPECT_TRUE(rig.agent->closeTun());
        // "0 CLOSING" has no suffix here: the adapter was open when the close was announced, and
        // it stays open because the close could not be queued. The state then goes back to up.
        EXPECT_EQ(rig.states->events(), (std::vector<std::string>{"0 CLOSING", "1 UP  10.6.7.1/24"}));
        EXPECT_EQ(rig.lines->count("WARNING: Failed to queue TUN close; adapter left as it is"), 1u);
        EXPECT_TRUE(rig.agent->tunIsOpen());
        EXPECT_TRUE(rig.agent->TEST_sleepBlockActive());
        // Lets the worker leave the held task, so that the agent is not destroyed with its worker
        // still waiting at the gate.
        second.release();
    });
}

TEST_F(TunLifecycleTest, EachFailingOpenStepLogsItsErrorAndFailsWithTheNetworkTornDown)
{
    struct Row {
        const char* failing;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"configure", "ERROR: Failed to apply TUN overlay configuration"},
        {"installOverlayRoutes", "ERROR: Failed to install overlay routes"},
        {"installFullTunnel", "ERROR: Full VPN route setup failed; TUN closed to prevent overlay-only full tunnel"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failing);
        ry::test::runInLoop([&] {
            TunRig rig(row.failing);
            // Set before the create, so installing the full tunnel is part of the open itself and
            // the third row reaches its failing step.
            rig.set("vpn/full_mode", RyJsonValue(true));
            ASSERT_TRUE(rig.agent->createTun());
            ASSERT_TRUE(rig.waitState("0 FAILED (adapter closed)"));
            EXPECT_EQ(rig.lines->count(row.error), 1u);
            EXPECT_EQ(rig.states->count("1 UP  10.6.7.1/24 [FULL VPN]"), 0u);
            // Torn down before the open and again after the failing step.
            const std::vector<std::string> events = rig.events->events();
            // The full-tunnel step is looked up by the entry with the addresses, which
            // FailingConfigurator writes itself. The other two are found under their method names.
            const std::string step = std::string(row.failing) == "installFullTunnel"
                ? "fullTunnel:198.18.9.9,198.18.9.10"
                : row.failing;
            const auto failed = std::find(events.begin(), events.end(), step);
            ASSERT_NE(failed, events.end());
            // The search starts at the failing step, so the teardown made before the open does not
            // count. Only a "removeAll" that comes later passes.
            EXPECT_NE(std::find(failed, events.end(), "removeAll"), events.end());
        });
    }
}

TEST_F(TunLifecycleTest, FullModeOnAnOpenAdapterInstallsTheTunnelAndItsFailureClosesTheAdapter)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "install fails" : "install succeeds");
        ry::test::runInLoop([&] {
            TunRig rig(fails ? "installFullTunnel" : "");
            ASSERT_TRUE(rig.agent->createTun());
            ASSERT_TRUE(rig.waitState("1 UP  10.6.7.1/24"));
            rig.states->clear();
            // Changing the key while the adapter is up is enough: the agent queues the
            // install-full-tunnel task on its own, without another create.
            rig.set("vpn/full_mode", RyJsonValue(true));
            ASSERT_TRUE(spinUntil([&] { return rig.lines->count("Async task finished: install-full-tunnel") == 1; },
                                  "the full-tunnel task"));
            EXPECT_EQ(rig.events->count("fullTunnel:198.18.9.9,198.18.9.10"), 1u);
            if (!fails) {
                // The task may have posted work back to the loop. One more turn lets that run
                // before the test states that nothing was published.
                ASSERT_TRUE(nextTurn());
                EXPECT_TRUE(rig.states->events().empty());
                EXPECT_TRUE(rig.agent->tunIsOpen());
                // Leaves only the lambda, so the loop goes on to the failing pass.
                return;
            }
            ASSERT_TRUE(rig.waitState("0 FAILED (adapter closed)"));
            const std::vector<std::string> states = rig.states->events();
            ASSERT_EQ(states.size(), 2u);
            // Only the first nine characters are compared, because the entry may or may not carry
            // the "(adapter closed)" suffix at this point.
            EXPECT_EQ(states[0].substr(0, 9), "0 CLOSING") << states[0] << " then " << states[1];
            EXPECT_EQ(rig.lines->count(
                          "ERROR: Full VPN route setup failed; closing TUN to prevent overlay-only full tunnel"),
                      1u);
            EXPECT_FALSE(rig.agent->TEST_sleepBlockActive());
            // The marks are clear: a new create opens again.
            rig.set("vpn/full_mode", RyJsonValue(false));
            // Full mode had to be off first. The configurator still fails installFullTunnel, so an
            // open in full mode would end in FAILED again.
            ASSERT_TRUE(rig.agent->createTun());
            ASSERT_TRUE(rig.waitState("1 UP  10.6.7.1/24"));
        });
    }
}

TEST_F(TunLifecycleTest, TheFullTunnelNeedsAConfiguratorAndAnOpenAdapter)
{
    ry::test::runInLoop([&] {
        TunRig rig;
        // The configurator is there but the adapter was never opened, so the call fails before any
        // route is touched.
        EXPECT_FALSE(rig.agent->installFullTunnel());
        EXPECT_EQ(rig.events->count("installFullTunnel"), 0u);
    });
    ry::test::runInLoop([&] {
        // The agent is built by hand because TunRig always supplies a configurator.
        HalvoVpnAgent::Parts parts;
        parts.withoutConfigurator = true;
        auto lines = std::make_shared<EventLog>();
        parts.logTap = [lines](const RyString& line) { lines->add(line.toStdString().substr(10)); };
        HalvoVpnAgent agent(RyString(ry::test::uniqueIpcName("tun")), "tunvpn", "HalvoVpnAgent", nullptr,
                            std::move(parts));
        EXPECT_FALSE(agent.installFullTunnel());
        // The adapter is closed here as well, yet the error names the configurator: a missing one
        // is reported even when there is no adapter to work on.
        EXPECT_EQ(lines->count("ERROR: Network configurator unavailable"), 1u);
    });
}

TEST_F(TunLifecycleTest, AServerAssignedNetworkOpensWithItsOwnAddressPrefixAndMtu)
{
    ry::test::runInLoop([&] {
        TunRig rig;
        rig.recording().assigned = {"10.77.0.5", "10.77.0.1", 20, 1400};
        ASSERT_TRUE(rig.agent->createTun());
        ASSERT_TRUE(rig.waitState("1 UP  10.77.0.5/20 [SERVER]"));
        EXPECT_EQ(rig.lines->count("Creating TUN RyVPN 10.77.0.5/20 MTU=1400 [server-assigned]"), 1u);
        EXPECT_EQ(rig.lines->count("TUN interface UP  10.77.0.5/20 [SERVER]"), 1u);
        EXPECT_EQ(rig.agent->adapter().mtu(), 1400);
    });
}

TEST_F(TunLifecycleTest, TheSiteRoutesFollowTheAdapterUp)
{
    ry::test::runInLoop([&] {
        TunRig rig;
        SiteRoute own;
        ASSERT_TRUE(SiteRoute::parseCidr("192.168.50.0/24", own));
        // The list is changed in place through the returned reference. Nothing is applied by that
        // alone; the routes go in once the adapter is up.
        rig.agent->gatewaySiteRoutes() = {own};
        EXPECT_FALSE(rig.agent->applySiteRoutes()) << "nothing is queued while the adapter is closed";
        ASSERT_TRUE(rig.agent->createTun());
        ASSERT_TRUE(rig.waitState("1 UP  10.6.7.1/24"));
        // The test never asks for this task after the open. The agent queues it itself, so the
        // wait is for its finish line.
        ASSERT_TRUE(spinUntil([&] { return rig.lines->count("Async task finished: apply-site-routes") == 1; },
                              "the site routes after the open"));
        EXPECT_EQ(rig.events->count("installSiteRoutes"), 1u);
        EXPECT_EQ(rig.events->count("applyGatewayForwarding"), 1u);
        // Keeping the adapter applies them again.
        ASSERT_TRUE(rig.agent->createTun());
        // The log was not cleared, so 2 is one application from the open and one from the keep.
        ASSERT_TRUE(spinUntil([&] { return rig.events->count("applyGatewayForwarding") == 2; },
                              "the site routes after the keep"));
    });
}

TEST_F(TunLifecycleTest, AFailingFullTunnelLeavesTheStateToACloseIssuedAfterIt)
{
    ry::test::runInLoop([&] {
        TunRig rig("installFullTunnel");
        ASSERT_TRUE(rig.agent->createTun());
        ASSERT_TRUE(rig.waitState("1 UP  10.6.7.1/24"));
        WorkerGate gate;
        // With the one worker held, the order of the queue is fixed: first the full-tunnel task
        // from the key change, then the close. Both wait until the gate opens.
        ASSERT_TRUE(rig.agent->runAsync("hold", gate.task()));
        gate.waitEntered();
        rig.set("vpn/full_mode", RyJsonValue(true));
        ASSERT_TRUE(rig.agent->closeTun());
        // closeTun has already published its "CLOSING" by now. Clearing it leaves only what the
        // two tasks cause once they run.
        rig.states->clear();
        gate.release();
        ASSERT_TRUE(rig.waitState("0 closed (adapter closed)"));
        ASSERT_TRUE(nextTurn());
        // Shows that the full-tunnel task did run and hit its failure. The missing FAILED state
        // below is therefore due to the later close, not to a skipped task.
        EXPECT_EQ(rig.events->count("fullTunnel:198.18.9.9,198.18.9.10"), 1u);
        EXPECT_EQ(rig.states->events(), (std::vector<std::string>{"0 closed (adapter closed)"}));
        EXPECT_EQ(rig.lines->count("ERROR: Full VPN route setup failed; closing TUN to prevent overlay-only full tunnel"),
                  0u);
        EXPECT_FALSE(rig.agent->tunIsOpen());
        EXPECT_FALSE(rig.agent->TEST_sleepBlockActive());
    });
}

// An accepted authentication while the adapter is up in full mode puts the
// full-tunnel routes back; when that fails the adapter goes, unless an open
// or close issued after the restore owns the adapter's state by then.
TEST_F(TunLifecycleTest, AReauthenticationRestoresTheFullTunnelAndItsFailureClosesTheAdapter)
{
    const char* const kFailed = "ERROR: Full VPN route setup failed; closing TUN to prevent overlay-only full tunnel";
    for (const bool closedAfter : {false, true}) {
        SCOPED_TRACE(closedAfter ? "a close issued after the restore" : "the restore alone");
        ry::test::runInLoop([&] {
            // The rig starts without a failing step, so the first full-tunnel install succeeds and
            // only the later restore is made to fail.
            TunRig rig("", TunRig::Production);
            ASSERT_TRUE(rig.agent->createTun());
            ASSERT_TRUE(rig.waitState("1 UP  10.6.7.1/24"));
            rig.set("vpn/full_mode", RyJsonValue(true));
            ASSERT_TRUE(spinUntil([&] { return rig.lines->count("Async task finished: install-full-tunnel") == 1; },
                                  "the full tunnel of the key"));
            // The wait above makes this change possible: the install task has finished, so no
            // worker task reads the failing step while it is replaced.
            rig.configurator->failFromNow("installFullTunnel");
            rig.states->clear();
            rig.lines->clear();
            // The first install left the same "fullTunnel:," entry. It has to go so that the count
            // of 1 further down belongs to the restore alone.
            rig.events->clear();
            WorkerGate gate;
            ASSERT_TRUE(rig.agent->runAsync("hold", gate.task()));
            gate.waitEntered();
            // The accepted answer goes straight into the control context, as the control channel
            // would deliver it. The log line checked next is written during this call, while the
            // restore itself waits behind the gate.
            rig.agent->controlContext().handleAuthenticationAccepted(
                RyJsonDocument::fromJson(RyString(R"({"ok": true, "ip": "10.6.7.1", "prefix": 24})")).object());
            EXPECT_EQ(rig.lines->count("Restoring full tunnel routes after WebSocket re-authentication"), 1u);
            if (closedAfter) {
                // Queued behind the restore, so the restore fails first and the close, being the
                // later request, decides the final state.
                ASSERT_TRUE(rig.agent->closeTun());
            }
            gate.release();
            const std::string last = closedAfter ? "0 closed (adapter closed)" : "0 FAILED (adapter closed)";
            ASSERT_TRUE(rig.waitState(last));
            ASSERT_TRUE(nextTurn());
            EXPECT_EQ(rig.events->count("fullTunnel:,"), 1u) << "no control server, no relay";
            EXPECT_FALSE(rig.agent->tunIsOpen());
            // "CLOSING" is the close's own when one was issued, the failed
            // restore's otherwise; the posted steps of a restore overtaken by
            // the close publish nothing.
            const std::vector<std::string> states = rig.states->events();
            ASSERT_EQ(states.size(), 2u);
            EXPECT_EQ(states[0].substr(0, 9), "0 CLOSING") << states[0] << " then " << states[1];
            if (closedAfter) {
                EXPECT_EQ(rig.lines->count(kFailed), 0u);
                return;
            }
            const std::vector<std::string> lines = rig.lines->events();
            const auto restore =
                std::find(lines.begin(), lines.end(), "Restoring full tunnel routes after WebSocket re-authentication");
            // The search begins at the restore's line, so a failure logged before it would not
            // count. If that line were absent, the search would start at the end and the check
            // would fail too.
            EXPECT_NE(std::find(restore, lines.end(), kFailed), lines.end()) << "the failure follows the restore";
        });
    }
}
