// The VPN catalogue and users flows: "nodes" in place of an empty
// "hotspots", an absent active VPN kept, the selection dropped only by a
// ready catalogue, a current list not asked for again, a users list moving
// the selection, and a switch the agent did not take undone.
#include "client/console/ConsoleCatalogFlow.h"

#include "support/console/ConsoleRig.h"
#include "support/console/StandInAgent.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ry::test::ConsoleRig;
using ry::test::StandInAgent;

// The list views as the flow sees them: the rows it filled, the spinner.
struct FakeLists {
    // Holds the keys of the latest fill only, in display order.
    std::vector<std::string> hotspotKeys;
    // The id of the VPN whose spinner runs; empty when none does.
    std::string pending;
    int endpointFills = 0;
    // The callbacks write into this object, so a FakeLists must outlive the rig that uses it. The
    // tests declare it first for that reason.
    ConsoleCatalogFlow::Views views()
    {
        ConsoleCatalogFlow::Views v;
        v.fillHotspots = [this](const RyJsonArray& items, const RyString&, const RyString&) {
            hotspotKeys.clear();
            // An entry that is not an object gets a placeholder instead of being skipped, so the
            // test sees that the flow passed it on and at which position.
            for (const RyJsonValue& item : items)
                hotspotKeys.push_back(item.isObject() ? ConsoleCatalogFlow::recordKey(item.toObject()).toStdString()
                                                      : std::string("(not an object)"));
        };
        v.fillEndpoints = [this](const RyJsonArray&) { ++endpointFills; };
        v.setPendingHotspot = [this](const RyString& id) { pending = id.toStdString(); };
        // Reads the same field the setter writes, so the flow gets back what it last set.
        v.pendingHotspot = [this] { return RyString(pending); };
        return v;
    }
};

// A failed ASSERT inside the body leaves only the body; checks that follow the call to inLoop
// still run.
void inLoop(const std::function<void()>& body)
{
    ry::test::runInLoop(body, std::chrono::seconds(60), RyFiberPool::Config{});
}

}  // namespace

TEST(ConsoleCatalogFlowTest, NodesStandInForAnEmptyHotspotListAndAnAbsentActiveVpnIsKept)
{
    inLoop([] {
        FakeLists lists;
        ConsoleRig rig({}, lists.views());
        // Set by hand, since the reply below names no active VPN. An absent field must mean "no
        // news" and not "none active".
        rig.state().activeHotspotId = "hs-old";
        rig.flows->catalog.applyCatalogReply(
            R"({"status": "ready", "hotspots": [], "nodes": [{"id": "n-1", "name": "One"}, 7, {"name": "Two"}]})");
        // The key is the id, or the name where a record has no id: "n-1" for the first entry,
        // "Two" for the last.
        EXPECT_EQ(lists.hotspotKeys, (std::vector<std::string>{"n-1", "(not an object)", "Two"}));
        EXPECT_EQ(rig.state().activeHotspotId.toStdString(), "hs-old");
        EXPECT_EQ(rig.ui().catalogStatusLabel->getText().toStdString(), "VPN catalog ready");
        // Titles are looked up by key and give the name, so "n-1" becomes "One". An unknown key
        // comes back unchanged, and the number in the list must not upset the search.
        EXPECT_EQ(rig.flows->catalog.hotspotTitle("Two").toStdString(), "Two");
        EXPECT_EQ(rig.flows->catalog.hotspotTitle("n-1").toStdString(), "One");
        EXPECT_EQ(rig.flows->catalog.hotspotTitle("zz").toStdString(), "zz");

        // Here "nodeId" does the work of "hotspotId": the selection moves to n-1, while the active
        // VPN, again not mentioned, stays.
        rig.flows->catalog.applyEndpointsReply(R"({"status": "ready", "nodeId": "n-1", "devices": []})");
        EXPECT_EQ(rig.state().activeHotspotId.toStdString(), "hs-old");
        EXPECT_EQ(rig.state().selectedHotspotId.toStdString(), "n-1");
    });
}

TEST(ConsoleCatalogFlowTest, OnlyAReadyCatalogueWithoutTheSelectedVpnDropsTheSelection)
{
    inLoop([] {
        ConsoleRig rig;
        auto& catalog = rig.flows->catalog;
        catalog.applyCatalogReply(R"({"status": "ready", "hotspots": [{"id": "hs-1", "subnet": "10.1.0.0/24",
            "ownerLabel": "ada"}]})");
        // There is no click in this test; the users list itself selects hs-1.
        catalog.applyEndpointsReply(R"({"status": "ready", "hotspotId": "hs-1", "devices": [{"id": "d-1"}]})");
        // The record has no name, so its id serves as the title.
        EXPECT_EQ(rig.ui().selectedVpnTitleLabel->getText().toStdString(), "hs-1");
        EXPECT_EQ(rig.ui().selectedVpnDetailLabel->getText().toStdString(), "10.1.0.0/24  |  User ada");

        // hs-1 is missing here just as in the ready reply further down. Only the status differs,
        // and a list still loading is no proof that the VPN is gone.
        catalog.applyCatalogReply(R"({"status": "loading", "hotspots": []})");
        EXPECT_EQ(rig.state().selectedHotspotId.toStdString(), "hs-1");
        EXPECT_EQ(rig.state().endpointDevices.size(), 1u);

        catalog.applyCatalogReply(R"({"status": "ready", "hotspots": [{"id": "hs-2"}]})");
        EXPECT_TRUE(rig.state().selectedHotspotId.isEmpty());
        // The users belong to the dropped VPN, so they go with the selection and the state returns
        // to "idle".
        EXPECT_TRUE(rig.state().endpointDevices.isEmpty());
        EXPECT_EQ(rig.state().endpointState.toStdString(), "idle");
        EXPECT_EQ(rig.ui().selectedVpnTitleLabel->getText().toStdString(), "Select a VPN");
        EXPECT_EQ(rig.ui().vpnUsersStatusLabel->getText().toStdString(), "Select a VPN to inspect its users");
    });
}

TEST(ConsoleCatalogFlowTest, ACurrentListIsNotAskedForAgainAndAUsersListMovesTheSelection)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    inLoop([&] {
        ConsoleRig rig;
        rig.flows->link->probeBackend();
        ASSERT_TRUE(rig.state().backendConnected);
        auto& catalog = rig.flows->catalog;
        catalog.inspectHotspot("hs-1");
        EXPECT_EQ(rig.ui().vpnUsersStatusLabel->getText().toStdString(), "Loading VPN users...");
        catalog.inspectHotspot("hs-1");  // still loading, empty: asked again
        catalog.applyEndpointsReply(R"({"status": "ready", "hotspotId": "hs-1", "devices": [{"id": "d-1"}]})");
        catalog.inspectHotspot("hs-1");  // ready and listed: nothing sent
        // Three inspections, two calls: only the last found a ready list with a device in it.
        EXPECT_EQ(agent.callsOf("setInspectedHotspot"),
                  (std::vector<std::string>{"CALL setInspectedHotspot hs-1", "CALL setInspectedHotspot hs-1"}));

        // The list is for another VPN than the one selected, and the selection follows the reply.
        // This time the active VPN is named, so it changes too.
        catalog.applyEndpointsReply(R"({"status": "ready", "hotspotId": "hs-9", "activeHotspotId": "hs-9"})");
        EXPECT_EQ(rig.state().selectedHotspotId.toStdString(), "hs-9");
        EXPECT_EQ(rig.state().activeHotspotId.toStdString(), "hs-9");
    });
}

TEST(ConsoleCatalogFlowTest, ASwitchTheAgentDidNotTakeStopsTheSpinnerAndRestoresTheUsersLine)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    ASSERT_TRUE(agent.command("answer setEndpointVpnState 0"));
    inLoop([&] {
        FakeLists lists;
        ConsoleRig rig({}, lists.views());
        rig.flows->link->probeBackend();
        ASSERT_TRUE(rig.state().backendConnected);
        // A local switch names this device to the agent; the id turns up as "dev-local" in the
        // first call expected below.
        rig.state().localDeviceId = "dev-local";
        auto& catalog = rig.flows->catalog;
        catalog.applyCatalogReply(R"({"status": "ready", "hotspots": [{"id": "hs-1"}]})");
        // Also selects hs-1, which setEndpointVpnEnabled needs: it is given only the device and
        // takes the VPN from the selection.
        catalog.applyEndpointsReply(R"({"status": "ready", "hotspotId": "hs-1", "devices": [{"id": "d-2"}]})");

        catalog.setLocalVpnEnabled("hs-1", true);
        EXPECT_EQ(lists.pending, "");

        catalog.setEndpointVpnEnabled("d-2", true);
        // The refused switch must not leave the list in a passing state, so both the state and its
        // line are back to what the users list had set.
        EXPECT_EQ(rig.state().endpointState.toStdString(), "ready");
        EXPECT_EQ(rig.ui().vpnUsersStatusLabel->getText().toStdString(), "VPN users ready");
    });
    // Both calls did reach the agent, so the checks above concern a refusal and not a switch the
    // console never sent.
    EXPECT_EQ(agent.callsOf("setEndpointVpnState"),
              (std::vector<std::string>{"CALL setEndpointVpnState hs-1 dev-local 1", "CALL setEndpointVpnState hs-1 d-2 1"}));
}

TEST(ConsoleCatalogFlowTest, AVpnSwitchedOnWhileAnotherIsActiveStopsItsSpinnerAtOnce)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    inLoop([&] {
        FakeLists lists;
        ConsoleRig rig({}, lists.views());
        rig.flows->link->probeBackend();
        ASSERT_TRUE(rig.state().backendConnected);
        rig.state().localDeviceId = "dev-local";
        rig.flows->catalog.setLocalVpnEnabled("hs-1", true);
        EXPECT_EQ(lists.pending, "hs-1");  // nothing active: the spinner runs on
        // Only this field differs between the two switches, which ties the different spinner
        // results to another VPN being active.
        rig.state().activeHotspotId = "hs-0";
        rig.flows->catalog.setLocalVpnEnabled("hs-2", true);
        EXPECT_EQ(lists.pending, "");
    });
}

// The users list of the VPN shown loads without a click: a catalogue that
// names the active VPN (a restored sign-in) asks for its members once, and
// a new binding (the agent started again) asks again.
TEST(ConsoleCatalogFlowTest, TheActiveVpnsUsersLoadWithEachCatalogueThatLacksThem)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    inLoop([&] {
        ConsoleRig rig;
        rig.flows->link->probeBackend();
        ASSERT_TRUE(rig.state().backendConnected);
        auto& catalog = rig.flows->catalog;
        const char* restored =
            R"({"status": "ready", "activeHotspotId": "hs-2", "hotspots": [{"id": "hs-1"}, {"id": "hs-2"}]})";
        // Nothing is selected yet, so the active VPN named in the reply, hs-2, is the one whose
        // users are requested.
        catalog.applyCatalogReply(restored);
        EXPECT_EQ(rig.state().endpointState.toStdString(), "loading");
        EXPECT_EQ(rig.ui().vpnUsersStatusLabel->getText().toStdString(), "Loading VPN users...");
        catalog.applyCatalogReply(restored);  // still loading: not asked twice
        catalog.applyEndpointsReply(R"({"status": "ready", "hotspotId": "hs-2", "devices": [{"id": "d-1"}]})");
        catalog.applyCatalogReply(restored);  // listed: nothing sent
        // Three catalogues have been applied and one request was sent.
        EXPECT_EQ(agent.callsOf("setInspectedHotspot"), (std::vector<std::string>{"CALL setInspectedHotspot hs-2"}));

        // A VPN the user picked wins over the active one.
        catalog.inspectHotspot("hs-1");
        catalog.applyEndpointsReply(R"({"status": "ready", "hotspotId": "hs-1", "devices": [{"id": "d-7"}]})");
        catalog.applyCatalogReply(restored);
        // The two calls are the automatic one for hs-2 and the pick of hs-1. The catalogue after
        // the pick names hs-2 as active but sends nothing, as the users of hs-1 are already
        // listed.
        EXPECT_EQ(agent.callsOf("setInspectedHotspot").size(), 2u);

        rig.flows->link->onBackendLost();
        rig.flows->link->probeBackend();
        ASSERT_TRUE(rig.state().backendConnected);
        catalog.applyCatalogReply(restored);
        // The third call names hs-1 and not the active hs-2: the user's pick outlives the loss,
        // while its users list has to be fetched again for the new binding.
        EXPECT_EQ(agent.callsOf("setInspectedHotspot"),
                  (std::vector<std::string>{"CALL setInspectedHotspot hs-2", "CALL setInspectedHotspot hs-1",
                                            "CALL setInspectedHotspot hs-1"}));
    });
}
