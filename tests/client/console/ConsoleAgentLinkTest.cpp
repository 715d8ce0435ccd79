// The agent link against the agent's stand-in in a second process, both in
// the console's domain under the test program's private RY_IPC_DIR: probes
// without an agent, a binding within one probe period with the filter push
// in order, a killed agent lost at the next probe, a loss while a push
// waits, a registry held by another process, an agent of another build, late
// values after a loss, the transport choice and the shutdown request.
#include "client/console/ConsoleAgentLink.h"

#include "client/common/HalvoVpnAgentProxy.h"
#include "client/console/ConsoleTexts.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/base/RyWidget.h"
#include "core/remote/IpcNames.h"
#include "core/remote/RegistryListing.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "support/console/ConsoleRig.h"
#include "support/console/RealAgent.h"
#include "support/console/StandInAgent.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/ipc/IpcPeer.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace api = halvo::api;
using ry::test::StandInAgent;
using ry::test::waitInLoop;

// The filter form's keys in push order, with their neutral values.
const std::vector<std::pair<const char*, const char*>> kFilterKeys = {
    {"filter/protocol", "0"},     {"filter/forward_mode", "0"}, {"filter/src_ip", ""},
    {"filter/dst_ip", ""},        {"filter/port_min", "0"},     {"filter/port_max", "65535"},
    {"vpn/full_mode", "false"},   {"vpn/range_mode", "0"},      {"vpn/allowed_ranges", ""},
    {"vpn/blocked_ranges", ""},
};

// A console's link with its widgets built headless and the other flows
// reduced to what the link's tests look at.
struct LinkRig {
    // Declared first, so it is constructed before the widgets below and destroyed after them.
    FakeGuiPlatform platform;
    std::unique_ptr<RyWidget> central = std::make_unique<RyWidget>();
    RyCheckBox* filteringActive = new RyCheckBox(central.get());
    RyComboBox* meshCombo = new RyComboBox(central.get());
    RyLabel* relayLabel = new RyLabel(RyString("UDP relay state: unknown"), central.get());
    // Second copy of the pointers handed to the link, kept so that anyFilterWidgetEnabled can look
    // at them later. The widgets themselves are created under central.
    std::vector<RyWidget*> filterWidgets;
    // The link writes its binding into this object and the tests read it here, so it is declared
    // before link and outlives it.
    ConsoleSessionState state;
    AgentSignalSubscriptions subscriptions;
    // Takes both the link's own messages (appendLogLine) and the agent's log lines (onLogLine), in
    // order of arrival. A test that compares the whole vector therefore also proves that nothing
    // else was logged.
    std::vector<std::string> log;
    // Counts pushes begun, including those that give up before the last key.
    int pushesStarted = 0;
    int quits = 0;
    std::unique_ptr<ConsoleAgentLink> link;

    LinkRig()
    {
        // The order matters: the tests select by index, 0 for auto, 1 for UDP and 2 for WSS. The
        // items go in before the combo's signal is connected below, so no index change made while
        // filling can reach link, which is still null here.
        for (const char* item : {"Auto (UDP preferred)", "UDP only", "WSS only"})
            meshCombo->addItem(RyString(item));
        ConsoleAgentLink::Widgets widgets;
        widgets.clientParent = central.get();
        widgets.filteringActiveCheck = filteringActive;
        // The reference to the pointer is what stores each new widget in the link's own table. A
        // plain pointer copy would leave the slots unset.
        for (RyWidget*& slot : widgets.filterWidgets) {
            slot = new RyWidget(central.get());
            filterWidgets.push_back(slot);
        }
        widgets.meshTransportCombo = meshCombo;
        widgets.relayStateLabel = relayLabel;
        ConsoleAgentLink::Hooks hooks;
        // The hooks capture this, so a rig has to stay where it was built for as long as its link
        // lives.
        hooks.appendLogLine = [this](const RyString& line) { log.push_back(line.toStdString()); };
        hooks.pushFilterSettings = [this] { pushFilters(); };
        hooks.makeHandlers = [this] { return handlers(); };
        hooks.quit = [this] { ++quits; };
        link = std::make_unique<ConsoleAgentLink>(state, subscriptions, widgets, hooks);
        // Connected only once link exists, because the lambda dereferences it. It fires for
        // changes made by code as well as by a user, which is how the tests make a choice with
        // setCurrentIndex.
        RyObject::connectLambda(meshCombo, &RyComboBox::currentIndexChanged, [this](int) {
            link->onMeshTransportChanged();
        });
    }
    // The handlers write to log, which is declared after subscriptions and so would be destroyed
    // before it. Clearing the subscriptions here, while all members still exist, keeps a handler
    // from outliving what it writes to.
    ~LinkRig()
    {
        link.reset();
        subscriptions.clear();
    }

    // Key by key, each after looking at the binding again.
    void pushFilters()
    {
        ++pushesStarted;
        // The connected flag alone is not enough: if the agent is lost and bound again while a
        // call waits, the flag is true again but the generation has moved on. The older push then
        // stops instead of mixing its remaining keys with those of the new binding's push.
        const std::uint64_t generation = state.bindingGeneration;
        for (const auto& [key, value] : kFilterKeys) {
            if (!state.backendConnected || state.bindingGeneration != generation)
                return;
            // A loss during the wait clears state.agentProxy. This local shared pointer keeps the
            // proxy alive until its own call has returned.
            const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state.agentProxy;
            if (!proxy)
                return;
            (void)proxy->setRemoteConfig(RyString(key), RyString(value), api::kAgentCallTimeoutMs);
        }
    }

    // None of these handlers looks at the binding. That values arriving after a loss leave the
    // state alone has to come from the side that calls them, which is what the late values test
    // checks.
    AgentSignalHandlers handlers()
    {
        AgentSignalHandlers h;
        h.onLogLine = [this](const RyString& line) { log.push_back(line.toStdString()); };
        h.onTunState = [this](bool open, const RyString&) { state.tunOpen = open; };
        h.onStats = [this](int rx, int tx, int drop) {
            state.rxCount = rx;
            state.txCount = tx;
            state.dropCount = drop;
        };
        h.onClientConfigState = [this](const RyString& id, bool) { state.localDeviceId = id.trimmed(); };
        // Goes back into the link, which moves the combo and rewrites the relay label, so link
        // must be set whenever this runs.
        h.onMeshTransportState = [this](const RyString& mode, bool ready) { link->onMeshTransportState(mode, ready); };
        return h;
    }

    // Compares whole lines, so a message with any extra text does not count as logged.
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    int loggedCount(const std::string& line) const
    {
        return static_cast<int>(std::count(log.begin(), log.end(), line));
    }
    // A false result proves that every filter widget is disabled. A true result proves only that
    // at least one is enabled.
    bool anyFilterWidgetEnabled() const
    {
        return std::any_of(filterWidgets.begin(), filterWidgets.end(), [](RyWidget* w) { return w->isEnabled(); });
    }
    // One probe without a retry: binding and filter push run inside probeBackend, so the flag is
    // settled when it returns. The agent must already be ready, otherwise the result is false.
    bool bindAndWait()
    {
        link->probeBackend();
        return state.backendConnected;
    }
};

const std::string kConnected = "Backend auto-connected: tunvpn/HalvoVpnAgent";

// Returns every setRemoteConfig line, the filter push and the transport choice alike. Tests about
// the transport therefore compare with a count taken after the binding.
std::vector<std::string> setCalls(StandInAgent& agent) { return agent.callsOf("setRemoteConfig"); }

// Counts only the registry rows that carry this process's pid. Rows of an agent in its own process
// do not disturb the comparison.
std::size_t rowsOfThisProcess()
{
    std::size_t rows = 0;
    for (const RyJsonValue& row : ry::ipc::listRegistryEntries(RyString(api::kDomain)))
        if (row.toObject().at(RyString("pid")).toInt() == static_cast<int>(::getpid()))
            ++rows;
    return rows;
}

}  // namespace

TEST(ConsoleAgentLinkTest, WithoutAnAgentProbesLogNothingAndLeaveNoRows)
{
    ry::test::runInLoop(
        [] {
            LinkRig rig;
            // Taken after the rig is built, so rows the rig itself may add are part of the
            // baseline and only rows left by the probes can make a difference.
            const std::size_t before = rowsOfThisProcess();
            // Repeated because a row left behind by each probe would add up, and because a missing
            // agent must stay silent every time, not just at the first probe.
            for (int i = 0; i < 3; ++i)
                rig.link->probeBackend();
            EXPECT_TRUE(rig.log.empty());
            EXPECT_FALSE(rig.state.backendConnected);
            EXPECT_EQ(rig.state.agentProxy, nullptr);
            EXPECT_EQ(rowsOfThisProcess(), before);
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleAgentLinkTest, AnAgentStartedLaterIsBoundWithinOneProbePeriodAndGetsTheFilterFormInOrder)
{
    // Lives outside the loop's body, so the agent's process is still there while the rig inside is
    // torn down.
    std::unique_ptr<StandInAgent> agent;
    ry::test::runInLoop(
        [&] {
            LinkRig rig;
            // Declared after rig and therefore destroyed before it, since its callback holds a
            // reference to the rig.
            RyTimer probe;
            RyObject::connectLambda(&probe, &RyTimer::timeout, [&rig] { rig.link->probeBackend(); });
            probe.start(3000);
            // Started only after the console has begun probing, so the binding has to come from a
            // timer tick and not from a direct call.
            agent = std::make_unique<StandInAgent>();
            ASSERT_TRUE(agent->ready());
            ASSERT_TRUE(waitInLoop([&] { return rig.logged(kConnected); }, "the binding's log line"));
            probe.stop();
            EXPECT_TRUE(rig.state.backendConnected);
            EXPECT_NE(rig.state.agentClient.data(), nullptr);
            EXPECT_EQ(rig.loggedCount(kConnected), 1);
            EXPECT_TRUE(rig.meshCombo->isEnabled());
            EXPECT_FALSE(rig.anyFilterWidgetEnabled());  // "Filtering active" is unchecked
            EXPECT_EQ(rig.relayLabel->getText().toStdString(), "Auto, UDP preferred  |  UDP relay not ready");
            std::vector<std::string> expected;
            // An empty value still leaves the separating space: the line expected for
            // filter/src_ip ends in a blank. The vectors are compared as a whole, so a missing,
            // repeated or reordered key fails the test.
            for (const auto& [key, value] : kFilterKeys)
                expected.push_back(std::string("CALL setRemoteConfig ") + key + " " + value);
            EXPECT_EQ(setCalls(*agent), expected);
        },
        std::chrono::seconds(90), RyFiberPool::Config{});
}

TEST(ConsoleAgentLinkTest, AKilledAgentIsLostAtTheNextProbeAndTheStateIsReset)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    // Emitted before anyone is bound. The wait below shows that a new binding is given the values
    // the agent already holds.
    ASSERT_TRUE(agent.command("emit stats 5 6 7"));
    ASSERT_TRUE(agent.command("emit tunState 1 up"));
    ry::test::runInLoop(
        [&] {
            LinkRig rig;
            // Without this check mark the filter widgets stay disabled even when bound, and their
            // being disabled after the loss would prove nothing.
            rig.filteringActive->setChecked(true);
            ASSERT_TRUE(rig.bindAndWait());
            // The stats arrive in one handler call, so once rxCount is 5 the other two counters
            // are already 6 and 7.
            ASSERT_TRUE(waitInLoop([&] { return rig.state.tunOpen && rig.state.rxCount == 5; }, "the agent's values"));
            EXPECT_TRUE(rig.anyFilterWidgetEnabled());
            // Set by hand because the rig's handlers never touch these fields. The values differ
            // from the expected reset state (1 against 2, true against false), so a reset that
            // skips one of them is noticed.
            rig.state.wsStateCode = 1;
            rig.state.wsStateText = "CONTROL up";
            rig.state.meshRelayReady = true;
            agent.kill();
            rig.link->probeBackend();
            EXPECT_TRUE(rig.logged("Backend lost"));
            EXPECT_FALSE(rig.state.backendConnected);
            EXPECT_EQ(rig.state.agentProxy, nullptr);
            EXPECT_EQ(rig.state.agentClient.data(), nullptr);
            EXPECT_EQ(rig.state.wsStateCode, 2);
            EXPECT_EQ(rig.state.wsStateText.toStdString(), "Disconnected");
            EXPECT_FALSE(rig.state.tunOpen);
            // The sum was 5 + 6 + 7 = 18 before the loss.
            EXPECT_EQ(rig.state.rxCount + rig.state.txCount + rig.state.dropCount, 0);
            EXPECT_FALSE(rig.state.meshRelayReady);
            EXPECT_FALSE(rig.anyFilterWidgetEnabled());
            EXPECT_FALSE(rig.meshCombo->isEnabled());
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleAgentLinkTest, ALossWhileAPushWaitsEndsThePushAtTheNextKey)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    ASSERT_TRUE(agent.command("delay setRemoteConfig 600000"));  // never, as far as the push can tell
    ry::test::runInLoop(
        [&] {
            LinkRig rig;
            // Runs as soon as the push's first call parks.
            RyCoreApplication::instance()->postEvent([&rig] { rig.link->onBackendLost(); });
            // The event posted above cannot run until this fibre waits. That happens in the push's
            // first call, so the loss falls between the first key and the second.
            rig.link->probeBackend();
            EXPECT_EQ(rig.pushesStarted, 1);
            EXPECT_TRUE(rig.logged("Backend lost"));
            EXPECT_FALSE(rig.state.backendConnected);
            EXPECT_EQ(rig.state.agentProxy, nullptr);
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
    // The second key is never sent: when the first call returns, pushFilters finds the binding
    // gone at the top of its loop. Only the first of the ten lines has reached the agent.
    EXPECT_EQ(setCalls(agent), (std::vector<std::string>{"CALL setRemoteConfig filter/protocol 0"}));
}

TEST(ConsoleAgentLinkTest, ARegistryHeldByAnotherProcessLosesNothing)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    ry::test::runInLoop(
        [&] {
            LinkRig rig;
            ASSERT_TRUE(rig.bindAndWait());
            // Has to be spelled exactly as the registry names its lock. With another name the peer
            // would hold an unrelated mutex and the probe would meet no contention at all.
            const std::string mutexName =
                "ry_ipc_registry_" + ry::ipc::detail::sanitizeDomain(RyString(api::kDomain)).toStdString() + "_mtx";
            ry::test::IpcPeer holder({"lock-mutex", mutexName});
            // The probe may start only after this answer, otherwise it could list the registry
            // before the lock is taken.
            ASSERT_EQ(holder.readLine(), "LOCKED");
            rig.link->probeBackend();  // the listing gives up on the lock
            // A listing that could not be read says nothing about the agent, so it must not be
            // treated as one in which the agent is missing.
            EXPECT_FALSE(rig.logged("Backend lost"));
            EXPECT_TRUE(rig.state.backendConnected);
            // Killed holding it (its mapping still in place), so the next
            // listing takes the lock over.
            holder.send("DIE");
            (void)holder.wait();
            // The wait above ensures the holder is really gone, so this probe meets an abandoned
            // lock and not one still held by a living process.
            rig.link->probeBackend();
            EXPECT_TRUE(rig.state.backendConnected);
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleAgentLinkTest, AnAgentOfAnotherBuildIsLoggedOnceAndRetriedAtTheNextProbe)
{
    auto agent = std::make_unique<StandInAgent>(std::vector<std::string>{"--stats64"});
    ASSERT_TRUE(agent->ready());
    ry::test::runInLoop(
        [&] {
            LinkRig rig;
            const std::string warning =
                "WARNING: Backend binding failed: SHM type mismatch (subscriber/publisher types differ)";
            rig.link->probeBackend();
            rig.link->probeBackend();
            // Two probes failed in the same way, yet the log holds a single line. The comparison
            // also rules out a "Backend lost" line, since nothing was bound that could be lost.
            EXPECT_EQ(rig.log, std::vector<std::string>{warning});
            EXPECT_FALSE(rig.state.backendConnected);
            EXPECT_EQ(rig.state.agentProxy, nullptr);
            EXPECT_EQ(rig.state.agentClient.data(), nullptr);
            // The check box, the combo and the label make three children of central, and the
            // filter slots add ten.
            EXPECT_EQ(rig.central->children().size(), 13u);  // no "gui" object left behind
            agent.reset();
            agent = std::make_unique<StandInAgent>();
            ASSERT_TRUE(agent->ready());
            rig.link->probeBackend();
            EXPECT_TRUE(rig.logged(kConnected));
            EXPECT_TRUE(rig.state.backendConnected);
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleAgentLinkTest, ValuesAfterALossLeaveTheResetStateButLogLinesAreAppended)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    ry::test::runInLoop(
        [&] {
            LinkRig rig;
            ASSERT_TRUE(rig.bindAndWait());
            // The loss is only declared on the console's side. The agent keeps running and
            // emitting, so late values really are sent.
            rig.link->onBackendLost();
            ASSERT_TRUE(agent.command("emit tunState 1 up"));
            ASSERT_TRUE(agent.command("emitline clientConfigState   id-1 "));
            ASSERT_TRUE(agent.command("emitline logLine late one"));
            // A value that must not arrive cannot be waited for. The log lines, emitted after the
            // two values, show that deliveries went on after the loss, and only then is the state
            // checked.
            ASSERT_TRUE(waitInLoop([&] { return rig.logged("late one"); }, "the first late line"));
            ASSERT_TRUE(agent.command("emitline logLine late two"));
            ASSERT_TRUE(waitInLoop([&] { return rig.logged("late two"); }, "the second late line"));
            EXPECT_FALSE(rig.state.tunOpen);
            EXPECT_TRUE(rig.state.localDeviceId.isEmpty());

            // Bound again, the same values count; the client id is trimmed.
            ASSERT_TRUE(rig.bindAndWait());
            // Nothing is emitted again after the second binding, so these are the values sent
            // earlier, now applied because the console is bound.
            ASSERT_TRUE(waitInLoop([&] { return rig.state.tunOpen && rig.state.localDeviceId == "id-1"; },
                                   "the current values of the new binding"));
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleAgentLinkTest, TheTransportChoiceIsSentOnlyWhileBoundAndTheAgentsReportSendsNothing)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    ry::test::runInLoop(
        [&] {
            LinkRig rig;
            rig.meshCombo->setCurrentIndex(1);  // unbound: nothing sent, the label kept
            EXPECT_EQ(rig.relayLabel->getText().toStdString(), "UDP relay state: unknown");
            // Back to index 0, so that the selection of index 1 after the binding is a real change
            // and raises the signal.
            rig.meshCombo->setCurrentIndex(0);
            ASSERT_TRUE(rig.bindAndWait());
            // The baseline is the filter push alone; the binding itself does not send the
            // transport choice.
            const std::size_t pushed = setCalls(agent).size();

            rig.meshCombo->setCurrentIndex(1);  // "UDP only"
            EXPECT_EQ(rig.relayLabel->getText().toStdString(), "UDP only  |  UDP relay not ready");
            std::vector<std::string> calls = setCalls(agent);
            ASSERT_EQ(calls.size(), pushed + 1);
            EXPECT_EQ(calls.back(), "CALL setRemoteConfig mesh_v2/data_transport udp");

            // The leading tab and the capitals are deliberate: the mode has to be recognised as
            // "wss", index 2, all the same.
            ASSERT_TRUE(agent.command("emit meshTransportState \tWSS 1"));
            ASSERT_TRUE(waitInLoop([&] { return rig.meshCombo->currentIndex() == 2; }, "the agent's mode"));
            EXPECT_EQ(rig.relayLabel->getText().toStdString(), "WSS only  |  UDP relay ready");
            // A mode the console does not know falls back to index 0, the automatic choice.
            ASSERT_TRUE(agent.command("emit meshTransportState x 0"));
            ASSERT_TRUE(waitInLoop([&] { return rig.meshCombo->currentIndex() == 0; }, "the unknown mode"));
            // The agent's reports moved the combo twice, and the count is still only one above the
            // baseline. If such a move were sent back, the agent would receive its own report as a
            // user's choice.
            EXPECT_EQ(setCalls(agent).size(), pushed + 1);
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleAgentLinkTest, QuitWithASilentAgentLogsTheTimeOutEndsTheLoopOnceAndMarksQuitting)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    ASSERT_TRUE(agent.command("delay requestShutdown 600000"));
    ry::test::runInLoop(
        [&] {
            LinkRig rig;
            ASSERT_TRUE(rig.bindAndWait());
            // Drops the binding's lines so that the log can be compared as a whole below.
            rig.log.clear();
            // A second "Quit" while the first waits.
            RyCoreApplication::instance()->postEvent([&rig] { rig.link->requestBackendShutdown(); });
            rig.link->requestBackendShutdown();
            EXPECT_TRUE(consoleQuitting());
            // The second request ran while the first was waiting and added no line of its own. A
            // time-out is logged as a warning and does not keep the console from quitting.
            EXPECT_EQ(rig.log, (std::vector<std::string>{"Requesting backend shutdown...",
                                                         "WARNING: Backend shutdown request failed: rpc: timeout"}));
            EXPECT_EQ(rig.quits, 1);
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
    // Checked on the agent's side as well: the second "Quit" was dropped before it became a call.
    EXPECT_EQ(agent.callsOf("requestShutdown").size(), 1u);
}

TEST(ConsoleAgentLinkTest, ACallWhileTheAgentIsGoneTimesOut)
{
    ry::test::runInLoop(
        [] {
            halvo::HalvoVpnAgentProxy proxy{RyString(api::kDomain), RyString(api::kAgentObjectPath),
                                            RyString(api::kConsoleClient)};
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(proxy.clearLog(100));
            // The lower bound tells a real wait from a call that fails at once. There is no upper
            // bound, so a slow machine does not fail the test.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
            EXPECT_EQ(proxy.lastError().toStdString(), "rpc: timeout");
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleAgentLinkTest, WithTheRealAgentWssOnlyComesBackAsUdpOnly)
{
    // Comes before the agent is constructed, so a skipped run starts no process.
    RY_SKIP_UNLESS_REAL_AGENT();
    ry::test::RealAgent agent;
    ASSERT_TRUE(agent.started());
    ry::test::runInLoop(
        [&] {
            ry::test::ConsoleRig rig;
            RyComboBox* combo = rig.ui().meshTransportCombo;
            RyObject::connectLambda(combo, &RyComboBox::currentIndexChanged,
                                    [&rig](int) { rig.flows->link->onMeshTransportChanged(); });
            // The condition probes by itself each time it is evaluated, so the test does not
            // depend on the real agent being ready for the first probe.
            ASSERT_TRUE(waitInLoop(
                [&] {
                    rig.flows->link->probeBackend();
                    return rig.state().backendConnected;
                },
                "the agent's binding"));
            // Waiting for the agent's first report matters: without it, the wait for index 1
            // further down could be met by that report and not by the answer to the choice.
            ASSERT_TRUE(waitInLoop([&] { return combo->currentIndex() == 1; }, "the agent's mode \"udp\""));
            combo->setCurrentIndex(2);  // "WSS only"
            ASSERT_TRUE(waitInLoop([&] { return combo->currentIndex() == 1; }, "the combo back on \"UDP only\""));
            EXPECT_EQ(rig.ui().relayStateLabel->getText().toStdString(), "UDP only  |  UDP relay not ready");
        },
        std::chrono::seconds(120), RyFiberPool::Config{});
}

// Unlike the tests on LinkRig, whose push is written in this file, this one runs the console's own
// push and holds it against the same table. The form is left untouched, so the neutral values are
// expected.
TEST(ConsoleAgentLinkTest, TheConsolesBindingPushesTheFilterFormInTableOrder)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    ry::test::runInLoop(
        [&] {
            ry::test::ConsoleRig rig;
            rig.flows->link->probeBackend();
            ASSERT_TRUE(rig.logged(kConnected));
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
    std::vector<std::string> expected;
    for (const auto& [key, value] : kFilterKeys)
        expected.push_back(std::string("CALL setRemoteConfig ") + key + " " + value);
    EXPECT_EQ(setCalls(agent), expected);
}
