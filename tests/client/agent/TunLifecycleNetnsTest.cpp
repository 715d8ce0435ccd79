// The agent program brings a real TUN up and down inside the network
// namespace ry_netns_run made for this suite: the adapter, its address and
// the tagged overlay routes are there while it is up and gone afterwards.
// The agent runs as its own process in a mkdtemp home, driven through its
// request queues like the console drives it.
#include "core/platform/proc/ChildSpawn.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/remote/Registry.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/Signal.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "support/netns/NetnsTestGuard.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/client/agent/support/AgentProcess.h"
#include "tests/core/remote/RemoteReplySupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace proc = ry::plat::proc;

namespace {

// Only a hang guard: each case starts a program and three peer processes,
// which under the sanitizers takes several seconds.
constexpr std::chrono::milliseconds kProgramLimit{120000};

using NetnsAgentProcess = agenttest::AgentProcess;

// Calls one of the agent's methods from a separate peer process and returns the line it prints. A
// peer that did not start yields a text unlike any reply, so the caller's comparison fails and
// shows why. The id comes back in the reply and ties it to this call.
std::string callAgentMethod(const RyString& domain, const char* method, std::uint64_t id)
{
    ry::test::IpcPeer peer({"call", domain.toStdString(), "tunvpn/HalvoVpnAgent", method, std::to_string(id)});
    if (!peer.started())
        return "not started";
    const std::string line = peer.readLine();
    peer.finish();
    return line;
}

// The address is set here and the server-assigned network turned off, so the adapter comes up
// without a control server. Only the full-mode flag differs between the tests.
std::string configFor(bool fullMode)
{
    return std::string(R"({"tun/use_server_assigned_network":false,"tun/ip":"198.18.0.1","tun/dns":"",)")
        + R"("log/to_file":true,"log/file_path":"@HOME@/agent.log","vpn/full_mode":)" + (fullMode ? "true" : "false")
        + "}";
}

// Asks the system's own ip tool, so the checks do not rely on what the agent says about itself. A
// failed command is reported but does not end the test; the output is then parsed all the same.
RyJsonArray ipJson(const std::vector<std::string>& arguments)
{
    const proc::CommandResult result = proc::CommandRunner::host().run("/usr/sbin/ip", arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return RyJsonDocument::fromJson(RyString(result.output)).array();
}

// The links aliased "RyVPN" and the IPv4 addresses on them.
std::vector<std::string> aliasedAddresses()
{
    std::vector<std::string> out;
    for (const RyJsonValue& link : ipJson({"-j", "link", "show"})) {
        const RyJsonObject l = link.toObject();
        // The link is found by its alias, and the interface name needed for the address query is
        // read from the same entry.
        if (l.at("ifalias").toString() != RyString("RyVPN"))
            continue;
        // The marker comes before the addresses, so a leftover link without an address is not
        // mistaken for no link at all.
        out.push_back("link");
        const std::string name = l.at("ifname").toString().toStdString();
        for (const RyJsonValue& entry : ipJson({"-j", "-4", "addr", "show", "dev", name})) {
            for (const RyJsonValue& info : entry.toObject().at("addr_info").toArray()) {
                const RyJsonObject a = info.toObject();
                out.push_back(a.at("local").toString().toStdString() + "/"
                              + std::to_string(a.at("prefixlen").toInt()));
            }
        }
    }
    return out;
}

// Looks through all tables, not just the main one, and counts only IPv4 routes that carry the
// agent's protocol number, so the system's own routes do not disturb the count.
std::size_t taggedRoutes()
{
    return ipJson({"-j", "-4", "route", "show", "table", "all", "proto", "250"}).size();
}

// Follows "tunState" from this process (the signal keeps its latest value).
class TunStateWatch {
public:
    // The signal is built on the registry, so registry_ has to be declared first; members are
    // initialised in the order of their declaration, not of this list.
    explicit TunStateWatch(const RyString& domain)
        : registry_(domain, RyString("tunvpn/HalvoVpnAgent")), signal_(registry_, RyString("tunState"))
    {
        // The callback holds its own share of the string and no pointer to this object, so a late
        // update still writes to live memory.
        subscription_ = signal_.connect([state = state_](bool, RyString text) { *state = text.toStdString(); }, true);
    }
    ::testing::AssertionResult reaches(const std::string& text)
    {
        // The text must match exactly, including the two blanks in "UP  ", and a state that was
        // already replaced by a later one is not seen.
        return agenttest::spinUntil([&] { return *state_ == text; }, text.c_str());
    }
    const std::string& state() const { return *state_; }

private:
    ry::ipc::Registry registry_;
    ry::ipc::Signal<bool, RyString> signal_;
    std::shared_ptr<std::string> state_ = std::make_shared<std::string>();
    // Declared last and therefore destroyed first, which ends the subscription while the signal
    // and the registry still exist.
    ry::ipc::Signal<bool, RyString>::Subscription subscription_;
};

// Tells whether the agent has entered its requestShutdown method in the registry. The tests wait
// for this because a call made while the program is still starting would find nobody to answer it.
bool agentListening(const RyString& domain)
{
    for (const RyJsonValue& row : ry::ipc::listRegistryEntries(domain)) {
        if (row.toObject().at("signal").toString() == RyString("__rpc__|100|requestShutdown"))
            return true;
    }
    return false;
}

}  // namespace

TEST(TunLifecycleNetnsTest, CreateAndCloseBringTheAdapterAndItsTaggedRoutesUpAndDown)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    // A name of its own keeps this agent's queues apart from those of any other agent on the
    // machine.
    const RyString domain(ry::test::uniqueIpcName("agenttun"));
    NetnsAgentProcess agent(domain, configFor(false));
    ry::test::runInLoop([&] {
        ASSERT_TRUE(agenttest::spinUntil([&] { return agentListening(domain); }, "the agent's remote methods"));
        TunStateWatch state(domain);
        // The reply only says that the request was taken; the adapter comes up later. That is why
        // the state is awaited before the links and routes are looked at.
        EXPECT_EQ(callAgentMethod(domain, "createTun", 1), "REPLY " + ry::test::expectedReply(1, true));
        ASSERT_TRUE(state.reaches("UP  198.18.0.1/24")) << state.state();
        // Exactly one link with exactly one address: a second adapter or a stray address would
        // lengthen the list.
        EXPECT_EQ(aliasedAddresses(), (std::vector<std::string>{"link", "198.18.0.1/24"}));
        EXPECT_EQ(taggedRoutes(), 3u) << "the overlay's subnet, multicast and limited broadcast routes";

        EXPECT_EQ(callAgentMethod(domain, "closeTun", 2), "REPLY " + ry::test::expectedReply(2, true));
        // Waiting for "closed" keeps the next two checks from looking while the adapter is still
        // being taken down.
        ASSERT_TRUE(state.reaches("closed")) << state.state();
        EXPECT_TRUE(aliasedAddresses().empty());
        EXPECT_EQ(taggedRoutes(), 0u);
        EXPECT_EQ(callAgentMethod(domain, "requestShutdown", 3), "REPLY " + ry::test::expectedReply(3, true));
    }, kProgramLimit);
    // Outside the loop, after the shutdown was asked for. The log is read once the process has
    // ended, so its last lines are there.
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_NE(agent.logText().find("TUN interface closed"), std::string::npos);
}

TEST(TunLifecycleNetnsTest, FullModeWithoutAVpnGatewayFailsAndLeavesNoLink)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    const RyString domain(ry::test::uniqueIpcName("agentfull"));
    NetnsAgentProcess agent(domain, configFor(true));
    ry::test::runInLoop([&] {
        ASSERT_TRUE(agenttest::spinUntil([&] { return agentListening(domain); }, "the agent's remote methods"));
        TunStateWatch state(domain);
        // The reply is true here as well, although the start will fail; the failure shows only in
        // the state.
        EXPECT_EQ(callAgentMethod(domain, "createTun", 1), "REPLY " + ry::test::expectedReply(1, true));
        ASSERT_TRUE(state.reaches("FAILED")) << state.state();
        // The failed start must clean up after itself: an adapter left with only its overlay
        // routes would look like a full tunnel while other traffic went around it.
        EXPECT_TRUE(aliasedAddresses().empty());
        EXPECT_EQ(taggedRoutes(), 0u);
        EXPECT_EQ(callAgentMethod(domain, "requestShutdown", 2), "REPLY " + ry::test::expectedReply(2, true));
    }, kProgramLimit);
    EXPECT_EQ(agent.wait(), 0);
    const std::string log = agent.logText();
    // Both lines are needed: the warning gives the reason, the error below tells that the adapter
    // was closed because of it.
    EXPECT_NE(log.find("WARNING: Full tunnel is not available in this Mesh V2-only runtime"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: Full VPN route setup failed; TUN closed to prevent overlay-only full tunnel"),
              std::string::npos);
}
