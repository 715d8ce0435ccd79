// The console's signal binding against the agent's stand-in in a second
// process: current values on binding (no old log line), one subscription per
// signal after a rebinding, the "gui" object in the registry, and an agent of
// another build refused with the layer's text.
#include "client/console/AgentSignalSubscriptions.h"
#include "client/console/HalvoVpnConsoleClient.h"

#include "client/common/HalvoAgentApi.h"
#include "core/remote/RegistryListing.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "support/console/StandInAgent.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace api = halvo::api;
using ry::test::StandInAgent;
using ry::test::waitInLoop;

// Every delivery as "signal:values", in arrival order.
struct Deliveries {
    std::vector<std::string> seen;
    // Keyed by the signal name with its tag. Reading a missing name with [] inserts it with 0,
    // which also changes size().
    std::map<std::string, int> count;
    void add(const std::string& signal, const std::string& values)
    {
        seen.push_back(signal + ":" + values);
        ++count[signal];
    }
};

std::string flag(bool value) { return value ? "1" : "0"; }

// The tag is put in front of the signal name, so two bindings can record into one Deliveries and
// still be told apart. The client id is wrapped in brackets to make its outer spaces visible.
AgentSignalHandlers recordingHandlers(Deliveries& into, const std::string& tag = "")
{
    AgentSignalHandlers h;
    h.onLogLine = [&into, tag](const RyString& line) { into.add(tag + "logLine", line.toStdString()); };
    h.onStats = [&into, tag](int rx, int tx, int drop) {
        into.add(tag + "stats", std::to_string(rx) + " " + std::to_string(tx) + " " + std::to_string(drop));
    };
    h.onTunState = [&into, tag](bool open, const RyString& text) {
        into.add(tag + "tunState", flag(open) + " " + text.toStdString());
    };
    h.onWsState = [&into, tag](int code, const RyString& text) {
        into.add(tag + "wsState", std::to_string(code) + " " + text.toStdString());
    };
    h.onClientConfigState = [&into, tag](const RyString& id, bool server) {
        into.add(tag + "clientConfigState", "[" + id.toStdString() + "] " + flag(server));
    };
    h.onMeshTransportState = [&into, tag](const RyString& mode, bool ready) {
        into.add(tag + "meshTransportState", mode.toStdString() + " " + flag(ready));
    };
    h.onAssignedNetworkState = [&into, tag](const RyString& a, const RyString& s, const RyString& g) {
        into.add(tag + "assignedNetworkState", a.toStdString() + " " + s.toStdString() + " " + g.toStdString());
    };
    h.onAuthState = [&into, tag](const RyString& p) { into.add(tag + "authState", p.toStdString()); };
    h.onVpnCatalogState = [&into, tag](const RyString& p) { into.add(tag + "vpnCatalogState", p.toStdString()); };
    h.onVpnEndpointsState = [&into, tag](const RyString& p) { into.add(tag + "vpnEndpointsState", p.toStdString()); };
    return h;
}

// Gives the agent a value for each of the ten signals before anything is bound. The emitline form
// carries text with spaces: of the three before id-1 one is the separator, so the handler records
// "[  id-1 ] 0". A failed assertion leaves only this helper, not the calling test.
void publishEveryState(StandInAgent& agent)
{
    for (const char* line : {"emit stats 1 2 3", "emit tunState 1 up", "emit wsState 1 CONTROL",
                             "emitline clientConfigState   id-1 ", "emit meshTransportState udp 0",
                             "emit assignedNetworkState 10.6.7.2 10.6.7.0/24 10.6.7.1",
                             R"(emitline authState {"status": "ready"})", R"(emitline vpnCatalogState {"status": "idle"})",
                             R"(emitline vpnEndpointsState {"status": "idle"})", "emitline logLine an old line"})
        ASSERT_TRUE(agent.command(line)) << line;
}

const RyString kDomain(api::kDomain);
const RyString kAgentPath(api::kAgentObjectPath);

}  // namespace

// Nine signals hold a state that a late subscriber must receive, while a log line is an event and
// must not be replayed. The agent is shared by both rounds, so the fresh line of the first round
// is an old one for the second.
TEST(HalvoVpnConsoleClientTest, ABindingDeliversTheCurrentStateOnceAndNoOldLogLine)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    publishEveryState(agent);
    // The small pool: the ten first deliveries of one drain fill it.
    for (const RyFiberPool::Config& pool : {RyFiberPool::Config{}, ry::test::smallLoopPool()}) {
        SCOPED_TRACE(pool.maxFiberCount);
        ry::test::runInLoop(
            [&] {
                AgentSignalSubscriptions slots;
                Deliveries got;
                bindAgentProxySignals(slots, kDomain, kAgentPath, recordingHandlers(got));
                EXPECT_EQ(slots.size(), 10u);
                // Counts distinct signals, not deliveries, so a value that arrived twice is left
                // for the check of the counts below. It has to come before the first
                // got.count["logLine"], which would add a tenth entry.
                ASSERT_TRUE(waitInLoop([&] { return got.count.size() == 9; }, "the nine current values"));
                ASSERT_TRUE(agent.command("emitline logLine a fresh line"));
                ASSERT_TRUE(waitInLoop([&] { return got.count["logLine"] == 1; }, "the fresh log line"));
                // A replayed old log line would show here as a second logLine delivery.
                for (const auto& [signal, times] : got.count)
                    EXPECT_EQ(times, 1) << signal;
                const std::vector<std::string> expected = {
                    "stats:1 2 3", "tunState:1 up", "wsState:1 CONTROL", "clientConfigState:[  id-1 ] 0",
                    "meshTransportState:udp 0", "assignedNetworkState:10.6.7.2 10.6.7.0/24 10.6.7.1",
                    R"(authState:{"status": "ready"})", R"(vpnCatalogState:{"status": "idle"})",
                    R"(vpnEndpointsState:{"status": "idle"})", "logLine:a fresh line"};
                // Each value is searched for on its own, because the order in which different
                // signals arrive is not part of the check.
                for (const std::string& value : expected)
                    EXPECT_NE(std::find(got.seen.begin(), got.seen.end(), value), got.seen.end()) << value;
            },
            std::chrono::seconds(60), pool);
    }
}

// Both bindings use the same slots object, so the second has to replace the first one's
// subscriptions instead of adding to them. Otherwise one emit would be recorded under both tags.
TEST(HalvoVpnConsoleClientTest, ARebindingLeavesOneSubscriptionPerSignalAndSilencesTheFirst)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    ry::test::runInLoop(
        [&] {
            AgentSignalSubscriptions slots;
            Deliveries got;
            bindAgentProxySignals(slots, kDomain, kAgentPath, recordingHandlers(got, "first."));
            bindAgentProxySignals(slots, kDomain, kAgentPath, recordingHandlers(got, "second."));
            ASSERT_TRUE(agent.command("emit tunState 1 up"));
            ASSERT_TRUE(agent.command("emitline logLine after"));
            // Waits for both signals, so the checks below do not depend on which arrives first.
            ASSERT_TRUE(waitInLoop([&] { return got.count["second.logLine"] == 1 && got.count["second.tunState"] == 1; },
                                   "the second binding's values"));
            for (const auto& [signal, times] : got.count) {
                // rfind with position 0 can match only at the start, so this is a prefix test: any
                // name beginning with "first." means the replaced handlers were still called.
                EXPECT_EQ(signal.rfind("first.", 0), std::string::npos) << signal;
                EXPECT_EQ(times, 1) << signal;
            }
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(HalvoVpnConsoleClientTest, TheConsoleObjectIsInTheRegistryWhileItLives)
{
    ry::test::runInLoop([&] {
        auto hasGui = [] {
            for (const RyJsonValue& row : ry::ipc::listRegistryEntries(kDomain)) {
                // The path is spelled out instead of being built from the api constants, so a
                // change to those that alters the registered name fails here.
                if (row.toObject().at(RyString("object")).toString() == "tunvpn/gui")
                    return true;
            }
            return false;
        };
        {
            // The inner block bounds the client's life, and the registry is read while the object
            // still exists.
            HalvoVpnConsoleClient client(kDomain, RyString(api::kConsoleNamespace), RyString(api::kConsoleName),
                                         nullptr);
            EXPECT_EQ(client.className().toStdString(), "HalvoVpnConsoleClient");
            // Guards the at(1) below, which needs at least two entries.
            ASSERT_GE(client.classHierarchy().size(), 2);
            EXPECT_EQ(client.classHierarchy().at(1).toStdString(), "RyRemoteObject");
            EXPECT_TRUE(hasGui());
        }
    });
}

TEST(HalvoVpnConsoleClientTest, AnAgentOfAnotherBuildIsRefusedWithTheLayersTextAndTheOldBindingStays)
{
    StandInAgent agent({"--stats64"});
    ASSERT_TRUE(agent.ready());
    ry::test::runInLoop([&] {
        AgentSignalSubscriptions slots;
        Deliveries got;
        try {
            bindAgentProxySignals(slots, kDomain, kAgentPath, recordingHandlers(got));
            // Reached only if the binding did not throw, which would otherwise let the test pass
            // without checking the text.
            ADD_FAILURE() << "bound to a 64-bit stats signal";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "SHM type mismatch (subscriber/publisher types differ)");
        }
        // The slots were empty before the call and must still be: the signals whose types do match
        // may not stay subscribed after one has been refused.
        EXPECT_EQ(slots.size(), 0u);
    });
}
