#include "client/console/FilterPusher.h"

#include "client/common/HalvoAgentApi.h"
#include "client/common/HalvoVpnAgentProxy.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/ConsoleUi.h"

#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RySpinBox.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"

#include "../../support/gui/FakeGuiPlatform.h"
#include "../../support/console/StandInAgent.h"
#include "../../support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using KeyValue = std::pair<std::string, std::string>;

// The "Filtering" form, the link's state and a fake agent proxy that
// records every setRemoteConfig call; `onWrite` makes it slow.
struct PusherForm {
    // Both lambdas capture this, so a form has to stay at the address where it was built.
    PusherForm()
    {
        for (const char* item : {"All", "TCP", "UDP", "ICMP"})
            protocol->addItem(RyString(item));
        for (const char* item : {"Bridge", "Log only"})
            forward->addItem(RyString(item));
        for (const char* item : {"Allow All", "Allow Only listed", "Block Only listed"})
            rangeMode->addItem(RyString(item));
        portMin->setRange(0, 65535);
        portMax->setRange(0, 65535);
        portMax->setValue(65535);
        // The fields are filled by position and several neighbours share a type, so swapping, say,
        // sourceIp and destinationIp would still compile and send each value under the wrong key.
        widgets = {active.get(), protocol.get(), forward.get(), sourceIp.get(), destinationIp.get(), portMin.get(),
                   portMax.get(), routeAll.get(), rangeMode.get(), allowRanges.get(), blockRanges.get()};
        // The link is fetched through a callback, so a change made to it during a push can be seen
        // by the pusher. The tests also null fields of widgets after this point and count on the
        // pusher noticing.
        pusher = std::make_unique<FilterPusher>([this] { return link; },
                                                [this](const RyString& key, const RyString& value) {
                                                    // The call is recorded before onWrite runs, so
                                                    // onWrite gets numbers from 1 that include the
                                                    // current write. Clearing calls starts the numbering
                                                    // again.
                                                    calls.emplace_back(key.toStdString(), value.toStdString());
                                                    if (onWrite)
                                                        onWrite(static_cast<int>(calls.size()));
                                                },
                                                widgets);
    }
    void bind()
    {
        // Only the address serves as the binding's identity; the int behind it is not read.
        link.binding = &proxyIdentity;
        // The address is the same after every bind(), so the generation alone tells a second
        // binding from the first.
        link.generation += 1;
        link.backendConnected = true;
    }
    // The form as a user filled it, filtering on.
    void fill()
    {
        active->setChecked(true);
        protocol->setCurrentIndex(2);
        forward->setCurrentIndex(1);
        sourceIp->setText(RyString(" 10.0.0.1 "));
        portMin->setValue(10);
        portMax->setValue(1000);
        routeAll->setChecked(true);
        rangeMode->setCurrentIndex(1);
        allowRanges->setText(RyString("10.0.0.0/8, bad"));
    }
    std::string valueOf(const std::string& key, int push = 0) const
    {
        int seen = 0;
        for (const KeyValue& call : calls) {
            if (call.first == key && seen++ == push)
                return call.second;
        }
        return "<none>";
    }
    // Whether the calls are whole pushes, each the ten keys in order.
    bool wholePushes() const
    {
        // No calls at all also pass as whole pushes, so a test that needs traffic has to check the
        // count or a value as well.
        if (calls.size() % FilterPusher::kKeyCount != 0)
            return false;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // The position wraps after each push: with ten keys, call index 12 must carry key 2.
            if (calls[i].first != FilterPusher::keyAt(static_cast<int>(i % FilterPusher::kKeyCount)))
                return false;
        }
        return true;
    }

    // Declared first, so the platform exists before the widgets are created and outlives them.
    FakeGuiPlatform platform;
    std::unique_ptr<RyCheckBox> active = std::make_unique<RyCheckBox>();
    std::unique_ptr<RyComboBox> protocol = std::make_unique<RyComboBox>();
    std::unique_ptr<RyComboBox> forward = std::make_unique<RyComboBox>();
    std::unique_ptr<RyLineEdit> sourceIp = std::make_unique<RyLineEdit>();
    std::unique_ptr<RyLineEdit> destinationIp = std::make_unique<RyLineEdit>();
    std::unique_ptr<RySpinBox> portMin = std::make_unique<RySpinBox>();
    std::unique_ptr<RySpinBox> portMax = std::make_unique<RySpinBox>();
    std::unique_ptr<RyCheckBox> routeAll = std::make_unique<RyCheckBox>();
    std::unique_ptr<RyComboBox> rangeMode = std::make_unique<RyComboBox>();
    std::unique_ptr<RyLineEdit> allowRanges = std::make_unique<RyLineEdit>();
    std::unique_ptr<RyLineEdit> blockRanges = std::make_unique<RyLineEdit>();
    FilterFormWidgets widgets;
    int proxyIdentity = 0;
    FilterPusher::LinkState link;
    std::vector<KeyValue> calls;
    std::function<void(int callNumber)> onWrite;
    // Declared last, so the pusher is destroyed before the link, widgets and calls that its
    // callbacks reach through this.
    std::unique_ptr<FilterPusher> pusher;
};

// Waits like a remote call does: a nested loop until the agent's answer,
// here a posted quit, comes back; `during` runs inside the wait first.
void waitLikeAgent(const std::function<void()>& during)
{
    RyEventLoop wait;
    RyCoreApplication* application = RyCoreApplication::instance();
    // An empty function is skipped, because calling one would throw.
    if (during)
        application->postEvent(during);
    // Posted after `during`, so the wait does not end before those edits have run. Capturing wait
    // by reference works because exec() returns only once this quit has been handled.
    application->postEvent([&wait] { wait.quit(); });
    wait.exec();
}

// Values go out as the form holds them: the combo boxes as indexes, the address with its
// surrounding spaces, and the range list with its malformed "bad" entry. The destination and the
// blocked ranges were not filled, and are sent as empty strings instead of being left out.
TEST(FilterPusherTest, RightAfterBindingAllTenKeysInOrder)
{
    PusherForm f;
    f.fill();
    f.bind();
    f.pusher->pushFilterSettings();
    const std::vector<KeyValue> expected = {
        {"filter/protocol", "2"},          {"filter/forward_mode", "1"}, {"filter/src_ip", " 10.0.0.1 "},
        {"filter/dst_ip", ""},             {"filter/port_min", "10"},    {"filter/port_max", "1000"},
        {"vpn/full_mode", "true"},         {"vpn/range_mode", "1"},      {"vpn/allowed_ranges", "10.0.0.0/8, bad"},
        {"vpn/blocked_ranges", ""},
    };
    EXPECT_EQ(f.calls, expected);
    // Without clearing, valueOf would return the "true" of the first push.
    f.calls.clear();
    f.routeAll->setChecked(false);
    f.pusher->pushFilterSettings();
    EXPECT_EQ(f.valueOf("vpn/full_mode"), "false");
    EXPECT_TRUE(f.wholePushes());
}

// The form is filled before the box is unchecked, so a form value that leaked into the neutral
// policy would show, such as protocol 2 instead of 0.
TEST(FilterPusherTest, UncheckedSendsTheNeutralPolicy)
{
    PusherForm f;
    f.fill();
    f.active->setChecked(false);
    // Shows that the 65535 expected below cannot come from the form, which holds 1000.
    ASSERT_EQ(f.portMax->value(), 1000);
    f.bind();
    f.pusher->pushFilterSettings();
    const std::vector<KeyValue> expected = {
        {"filter/protocol", "0"},  {"filter/forward_mode", "0"}, {"filter/src_ip", ""},     {"filter/dst_ip", ""},
        {"filter/port_min", "0"},  {"filter/port_max", "65535"}, {"vpn/full_mode", "false"}, {"vpn/range_mode", "0"},
        {"vpn/allowed_ranges", ""}, {"vpn/blocked_ranges", ""},
    };
    EXPECT_EQ(f.calls, expected);
}

TEST(FilterPusherTest, NothingSentUnlessReady)
{
    struct NotReadyCase {
        const char* name;
        std::function<void(PusherForm&)> arrange;
    };
    const NotReadyCase cases[] = {
        {"unbound", [](PusherForm& f) { f.link.binding = nullptr; }},
        {"bound but not connected", [](PusherForm& f) { f.link.backendConnected = false; }},
        {"during the form reset", [](PusherForm& f) { f.link.filterResetInProgress = true; }},
        {"no filtering check box", [](PusherForm& f) { f.widgets.filteringActiveCheck = nullptr; }},
    };
    for (const NotReadyCase& c : cases) {
        SCOPED_TRACE(c.name);
        PusherForm f;
        f.fill();
        f.bind();
        // Must follow bind(), which would set the binding and the connected flag again. Starting
        // from a filled, bound form means each case breaks just one condition.
        c.arrange(f);
        f.pusher->pushFilterSettings();
        EXPECT_TRUE(f.calls.empty());
        // A refused push must not leave the pusher marked as busy.
        EXPECT_FALSE(f.pusher->isPushing());
    }
}

// The missing widgets had been filled with other values (1000, checked, a range list), so the
// expected results can only be the fallbacks. The protocol still reads 2: one absent widget does
// not neutralise the rest of the form.
TEST(FilterPusherTest, AbsentWidgetsGiveTheDisabledValues)
{
    PusherForm f;
    f.fill();
    f.bind();
    f.widgets.portMaxSpin = nullptr;
    f.widgets.routeAllCheck = nullptr;
    f.widgets.allowRangesEdit = nullptr;
    f.pusher->pushFilterSettings();
    EXPECT_EQ(f.valueOf("filter/port_max"), "65535");
    EXPECT_EQ(f.valueOf("vpn/full_mode"), "false");
    EXPECT_EQ(f.valueOf("vpn/allowed_ranges"), "");
    EXPECT_EQ(f.valueOf("filter/protocol"), "2");
}

TEST(FilterPusherTest, EditsDuringASlowPushGiveOneMorePushWithTheLastValues)
{
    ry::test::runInLoop([] {
        PusherForm f;
        f.fill();
        f.bind();
        f.onWrite = [&f](int call) {
            std::function<void()> during;
            if (call == 1) {
                // Three keystrokes while the agent has not answered yet.
                during = [&f] {
                    for (int port = 1; port <= 3; ++port) {
                        f.portMin->setValue(port);
                        f.sourceIp->setText(RyString("10.0.0.") + RyString::number(port));
                        // The outer push is still waiting in its first write here. A nested call
                        // only asks for another push, and the three requests collapse into one.
                        f.pusher->pushFilterSettings();
                        EXPECT_TRUE(f.pusher->isPushing());
                    }
                };
            }
            waitLikeAgent(during);
        };
        f.pusher->pushFilterSettings();
        // The follow-up push runs inside the same outer call, so everything is finished once that
        // call returns.
        EXPECT_FALSE(f.pusher->isPushing());
        EXPECT_TRUE(f.wholePushes()) << "pushes never interleave";
        // Two pushes of ten keys; running every request separately would give forty calls.
        EXPECT_EQ(f.calls.size(), std::size_t(2 * FilterPusher::kKeyCount));
        // The first push reads each value when it writes it.
        EXPECT_EQ(f.valueOf("filter/protocol", 0), "2");
        // The edits arrive during the first key and port_min is the fifth, so even the first push
        // sends 3 and not the 10 from fill().
        EXPECT_EQ(f.valueOf("filter/port_min", 0), "3");
        EXPECT_EQ(f.valueOf("filter/src_ip", 1), "10.0.0.3");
        EXPECT_EQ(f.valueOf("filter/port_min", 1), "3");
        EXPECT_EQ(f.calls.back(), KeyValue("vpn/blocked_ranges", ""));
    });
}

// bind() keeps the same address and raises the generation from 1 to 2, so a push that compared
// only the binding pointer would carry on with the remaining seven keys.
TEST(FilterPusherTest, ANewBindingStopsTheRunningPush)
{
    ry::test::runInLoop([] {
        PusherForm f;
        f.fill();
        f.bind();
        f.onWrite = [&f](int call) {
            std::function<void()> during;
            if (call == 3)
                during = [&f] { f.bind(); };  // the agent was lost and found again
            waitLikeAgent(during);
        };
        f.pusher->pushFilterSettings();
        // The third write was recorded before its wait began, so it counts. The pusher does not
        // start over by itself; the next push has to be asked for.
        EXPECT_EQ(f.calls.size(), 3u);
        EXPECT_FALSE(f.pusher->isPushing());
        // The new binding pushes again, in full.
        f.calls.clear();
        // The call numbers restart after the clear, so the old hook would bind again at the third
        // call and stop this push too.
        f.onWrite = nullptr;
        f.pusher->pushFilterSettings();
        EXPECT_EQ(f.calls.size(), std::size_t(FilterPusher::kKeyCount));
    });
}

// The source edit is deleted during the second write, just before its key is due, and the push
// goes on with an empty value. Deleting the filtering check box during the fourth write ends the
// push, although the link is still good.
TEST(FilterPusherTest, ALossOrWidgetGoneDuringTheWaitStopsCleanly)
{
    ry::test::runInLoop([] {
        PusherForm f;
        f.fill();
        f.bind();
        f.onWrite = [&f](int call) {
            std::function<void()> during;
            if (call == 2)
                during = [&f] { f.sourceIp.reset(); };
            if (call == 4)
                during = [&f] { f.active.reset(); };
            waitLikeAgent(during);
        };
        f.pusher->pushFilterSettings();
        ASSERT_EQ(f.calls.size(), 4u);
        EXPECT_EQ(f.valueOf("filter/src_ip"), "") << "a deleted edit reads as absent";
    });
    ry::test::runInLoop([] {
        PusherForm f;
        f.fill();
        f.bind();
        f.onWrite = [&f](int call) {
            std::function<void()> during;
            if (call == 5)
                during = [&f] {
                    // Leaves a follow-up push pending when the pusher is destroyed, while its own
                    // pushFilterSettings is still on the stack. Neither the remaining five keys
                    // nor the follow-up may then be sent.
                    f.pusher->pushFilterSettings();  // asks for another push
                    f.pusher.reset();                // and the console goes away
                };
            waitLikeAgent(during);
        };
        f.pusher->pushFilterSettings();
        EXPECT_EQ(f.calls.size(), 5u);
        EXPECT_EQ(f.pusher, nullptr);
    });
}

// The console's own pusher: the state's agent proxy against the agent's
// stand-in, the form from the widget record.
TEST(FilterPusherTest, TheConsolesPusherWritesThroughTheAgentProxy)
{
    ry::test::runInLoop(
        [] {
            ry::test::StandInAgent agent;
            ASSERT_TRUE(agent.ready());
            PusherForm f;
            f.fill();
            ConsoleUi ui;
            ui.filteringActiveCheck = f.active.get();
            ui.protocolCombo = f.protocol.get();
            ui.forwardModeCombo = f.forward.get();
            ui.sourceIpEdit = f.sourceIp.get();
            ui.destinationIpEdit = f.destinationIp.get();
            ui.portMinSpin = f.portMin.get();
            ui.portMaxSpin = f.portMax.get();
            ui.routeAllCheck = f.routeAll.get();
            ui.rangeModeCombo = f.rangeMode.get();
            ui.allowRangesEdit = f.allowRanges.get();
            ui.blockRangesEdit = f.blockRanges.get();
            ConsoleSessionState state;
            // This pusher is the one under test; the form's own stays idle. It is built while the
            // state is still unbound and has to notice the later changes to that state, so the
            // state and the widget record are declared before it.
            FilterPusher pusher(state, ui);
            pusher.pushFilterSettings();
            EXPECT_TRUE(agent.callsOf("setRemoteConfig").empty()) << "unbound";

            state.agentProxy = std::make_shared<halvo::HalvoVpnAgentProxy>(
                RyString(halvo::api::kDomain), RyString(halvo::api::kAgentObjectPath), RyString("HalvoVpnConsole"));
            state.bindingGeneration = 1;
            pusher.pushFilterSettings();
            EXPECT_TRUE(agent.callsOf("setRemoteConfig").empty()) << "bound but not connected";

            state.backendConnected = true;
            pusher.pushFilterSettings();
            // A space separates key and value, so the source address shows two spaces, the second
            // being its own, and an empty value leaves a trailing space.
            const std::vector<std::string> expected = {
                "CALL setRemoteConfig filter/protocol 2",
                "CALL setRemoteConfig filter/forward_mode 1",
                "CALL setRemoteConfig filter/src_ip  10.0.0.1 ",
                "CALL setRemoteConfig filter/dst_ip ",
                "CALL setRemoteConfig filter/port_min 10",
                "CALL setRemoteConfig filter/port_max 1000",
                "CALL setRemoteConfig vpn/full_mode true",
                "CALL setRemoteConfig vpn/range_mode 1",
                "CALL setRemoteConfig vpn/allowed_ranges 10.0.0.0/8, bad",
                "CALL setRemoteConfig vpn/blocked_ranges ",
            };
            EXPECT_EQ(agent.callsOf("setRemoteConfig"), expected);
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

}  // namespace
