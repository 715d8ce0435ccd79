// "setRemoteConfig" of the mesh transport answers with "meshTransportState"
// every time: the agent keeps "udp" whatever it is given, so without this a
// console that asked for "wss" or "auto" would never hear the mode in force.
#include "client/agent/HalvoVpnAgent.h"

#include "core/platform/fake/proc/FakeSleepInhibitor.h"
#include "core/remote/Signal.h"
#include "support/fs/FsTestSupport.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "tests/client/agent/AgentTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace agenttest;

TEST(HalvoVpnAgentTransportStateTest, EveryTransportRequestRepublishesTheStoredModeAndOtherKeysDoNot)
{
    ScopedWorkFolder folder;
    ry::plat::proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        HalvoVpnAgent::Parts parts;
        parts.withoutConfigurator = true;
        auto agent = std::make_unique<HalvoVpnAgent>(RyString(ry::test::uniqueIpcName("agentmesh")), "tunvpn",
                                                     "HalvoVpnAgent", nullptr, std::move(parts));
        auto seen = std::make_shared<std::vector<std::string>>();
        ry::ipc::Signal<RyString, bool> reader(agent->registry(), "meshTransportState");
        auto subscription = reader.connect(
            [seen](const RyString& mode, bool ready) { seen->push_back(mode.toStdString() + (ready ? " 1" : " 0")); },
            true);
        ASSERT_TRUE(spinUntil([&] { return seen->size() == 1; }, "the current mode"));
        EXPECT_EQ(seen->back(), "udp 0");

        for (const char* asked : {"wss", "auto", "udp"}) {
            SCOPED_TRACE(asked);
            const std::size_t before = seen->size();
            EXPECT_TRUE(agent->setRemoteConfig("mesh_v2/data_transport", asked));
            ASSERT_TRUE(spinUntil([&] { return seen->size() > before; }, "a republished mode"));
            EXPECT_EQ(seen->back(), "udp 0");
            EXPECT_EQ(agent->settings().meshDataTransport, RyString("udp"));
        }

        // Another key publishes nothing here; the next transport request
        // still does, so nothing was waiting unseen.
        const std::size_t before = seen->size();
        EXPECT_TRUE(agent->setRemoteConfig("log/verbosity", "2"));
        EXPECT_TRUE(agent->setRemoteConfig("mesh_v2/data_transport", "wss"));
        ASSERT_TRUE(spinUntil([&] { return seen->size() > before; }, "the mode after another key"));
        EXPECT_EQ(seen->size(), before + 1);
        subscription.stop();
    });
}
