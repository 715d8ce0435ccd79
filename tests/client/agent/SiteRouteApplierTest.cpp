// The site-route task: when it is queued, what the configurator receives,
// how a burst folds into one task and which remote routes are kept off the
// host's own networks.
#include "client/agent/SiteRouteApplier.h"

#include "core/platform/fake/netcfg/FakeHostNetwork.h"
#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/fake/tun/FakeTunDevice.h"
#include "support/loop/LoopFixture.h"
#include "tests/client/agent/support/PacketPathContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using agenttest::PacketPathContext;

namespace {

// A text that does not parse marks the test as failed but does not stop it, so the returned route
// is usable only for valid input.
SiteRoute route(const char* cidr)
{
    SiteRoute r;
    EXPECT_TRUE(SiteRoute::parseCidr(cidr, r)) << cidr;
    return r;
}

// Keeps the order given, which matters because the recorded calls and warnings are compared in
// order.
std::vector<SiteRoute> routes(std::initializer_list<const char*> cidrs)
{
    std::vector<SiteRoute> out;
    for (const char* cidr : cidrs)
        out.push_back(route(cidr));
    return out;
}

// Counts whole lines that are equal, not lines that merely contain the text.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// No test hands these fakes to the applier: adding a link to host_ is enough to change what it
// sees. They must therefore exist before apply() runs, which the fixture ensures.
class SiteRouteApplierTest : public ::testing::Test {
protected:
    ry::plat::proc::ScopedFakeCommandRunner runner_;
    ry::plat::tun::ScopedFakeTun tuns_;
    ry::plat::netcfg::ScopedFakeHostNetwork host_;
};

}  // namespace

TEST_F(SiteRouteApplierTest, NothingIsQueuedWithoutAConfiguratorOrWithTheAdapterClosed)
{
    ry::test::runInLoop([&] {
        PacketPathContext context;
        SiteRouteApplier applier(context);
        // The adapter is still closed here. The next attempt has it open but lacks the
        // configurator, so each condition is seen to refuse by itself.
        EXPECT_FALSE(applier.apply(routes({"10.20.0.0/16"}), {}));
        ASSERT_TRUE(context.tun.open("RyVPN", "10.6.7.5", 24));
        context.withConfigurator = false;
        EXPECT_FALSE(applier.apply(routes({"10.20.0.0/16"}), {}));
        // A refused call must leave no task and no pending mark, or the later valid call would
        // fold into a task that does not exist.
        EXPECT_TRUE(context.taskNames().empty());
        EXPECT_FALSE(applier.TEST_pending());

        context.withConfigurator = true;
        EXPECT_TRUE(applier.apply(routes({"10.20.0.0/16"}), {}));
        EXPECT_EQ(context.taskNames(), (std::vector<std::string>{"apply-site-routes"}));
        context.runTasks();
        // An empty list is recorded as the step's name and a blank, hence the "gateway " with
        // nothing after it.
        EXPECT_EQ(context.routes.calls, (std::vector<std::string>{"site 10.20.0.0/16", "gateway "}));
    });
}

TEST_F(SiteRouteApplierTest, OnlyValidRoutesReachTheConfiguratorAndBothStepsAlwaysRun)
{
    ry::test::runInLoop([&] {
        PacketPathContext context;
        SiteRouteApplier applier(context);
        ASSERT_TRUE(context.tun.open("RyVPN", "10.6.7.5", 24));
        std::vector<SiteRoute> remote;
        // A /31, a /7 and a /24 with host bits set are refused by the parser. Whatever it left in
        // the route is passed on regardless, so the applier has to drop it.
        for (const char* cidr : {"10.1.2.0/31", "10.0.0.0/7", "10.1.2.3/24"}) {
            SiteRoute refused;
            EXPECT_FALSE(SiteRoute::parseCidr(cidr, refused)) << cidr;
            remote.push_back(refused);
        }
        // Filled in by hand to get past the parser: it has a text, a length and a matching mask,
        // 31 leading one bits, and must still be dropped by the applier's own check.
        SiteRoute handMade;
        handMade.cidr = "10.9.9.0/31";
        handMade.prefixLength = 31;
        handMade.mask = 0xFFFFFFFEu;
        remote.push_back(handMade);
        remote.push_back(route("10.30.0.0/16"));
        // The site step fails first, and the gateway call recorded after it shows that the second
        // step does not depend on the first.
        context.routes.failSiteRoutes = true;
        ASSERT_TRUE(applier.apply(remote, {}));
        context.runTasks();
        // An empty gateway list still reaches the configurator: it removes
        // the forwarding a former gateway configuration set up.
        EXPECT_EQ(context.routes.calls, (std::vector<std::string>{"site 10.30.0.0/16", "gateway "}));
        EXPECT_EQ(countOf(context.lines(), "ERROR: Failed to install remote site routes"), 1u);

        context.routes.failSiteRoutes = false;
        context.routes.failGateway = true;
        ASSERT_TRUE(applier.apply({}, routes({"192.168.50.0/24"})));
        context.runTasks();
        // The calls add up over both applies, so only the last one belongs to this run.
        EXPECT_EQ(context.routes.calls.back(), "gateway 192.168.50.0/24");
        EXPECT_EQ(countOf(context.lines(), "ERROR: Failed to apply gateway forwarding"), 1u);
    });
}

TEST_F(SiteRouteApplierTest, ABurstWhileTheWorkerIsBusyLeavesOneTaskWithTheLastSnapshot)
{
    ry::test::runInLoop([&] {
        PacketPathContext context;
        SiteRouteApplier applier(context);
        ASSERT_TRUE(context.tun.open("RyVPN", "10.6.7.5", 24));
        // No task runs during the loop. The first call queues one and the other 19 only replace
        // its routes, so the single run installs the network of i = 20, whose second number is 100
        // + 20 = 120.
        for (int i = 1; i <= 20; ++i) {
            const std::string cidr = "10." + std::to_string(100 + i) + ".0.0/16";
            // True here means that the routes will be applied, whether by a new task or by the one
            // already waiting.
            EXPECT_TRUE(applier.apply(routes({cidr.c_str()}), routes({"192.168.50.0/24"})));
        }
        EXPECT_EQ(context.taskNames().size(), 1u);
        EXPECT_TRUE(applier.TEST_pending());
        context.runTasks();
        EXPECT_EQ(context.routes.calls, (std::vector<std::string>{"site 10.120.0.0/16", "gateway 192.168.50.0/24"}));
        EXPECT_FALSE(applier.TEST_pending());

        // Once the task started, the next call queues a new one.
        EXPECT_TRUE(applier.apply({}, {}));
        // One task again: the pending mark went away with the run above, so this call could not
        // fold into the finished task.
        EXPECT_EQ(context.taskNames().size(), 1u);

        // A refused task leaves nothing pending, so a later call queues.
        context.runTasks();
        context.refuse = true;
        EXPECT_FALSE(applier.apply(routes({"10.40.0.0/16"}), {}));
        // Were the mark left set, the next call would wait for a task that was never accepted and
        // its routes would never be installed.
        EXPECT_FALSE(applier.TEST_pending());
        context.refuse = false;
        EXPECT_TRUE(applier.apply(routes({"10.41.0.0/16"}), {}));
        context.runTasks();
        EXPECT_EQ(context.routes.calls.back(), "gateway ");
        // Each run records the site step and then the gateway step, so the site call is the last
        // but one.
        EXPECT_EQ(context.routes.calls[context.routes.calls.size() - 2], "site 10.41.0.0/16");
    });
}

TEST_F(SiteRouteApplierTest, RoutesOverTheHostsOwnNetworksAreSkippedWithOneWarningEach)
{
    host_.addLink("lo", "", "127.0.0.1", 8);
    host_.addLink("eth0", "", "192.168.1.10", 24);
    const int otherTunnel = host_.addLink("tun7", "", "172.16.5.1", 24);
    // addLink returns a number counted from one, while the rows are indexed from zero.
    host_.linkRows[static_cast<std::size_t>(otherTunnel - 1)].type = 65534;
    ry::test::runInLoop([&] {
        PacketPathContext context;
        // The server and relay addresses come from the packet hooks. A remote route covering
        // either would draw the client's own traffic to them into the tunnel.
        context.packetHooks.server = "203.0.113.7";
        context.packetHooks.relay = "198.51.100.9";
        SiteRouteApplier applier(context);
        ASSERT_TRUE(context.tun.open("RyVPN", "10.6.7.5", 24));
        // Equal or narrower routes are skipped, wider ones kept: the /25 lies inside eth0's /24
        // and goes, the /16 around that /24 stays. For the server and the relay it is enough that
        // the route contains the address. Six of the nine are skipped, three installed.
        const std::vector<SiteRoute> remote =
            routes({"192.168.1.0/24", "192.168.1.128/25", "10.6.7.0/24", "10.6.7.64/26", "203.0.113.0/24",
                    "198.51.100.0/24", "192.168.0.0/16", "172.16.5.0/24", "10.6.0.0/16"});
        const std::vector<std::string> warnings = {
            "WARNING: Skipping remote site route 192.168.1.0/24: inside local network 192.168.1.0/24",
            "WARNING: Skipping remote site route 192.168.1.128/25: inside local network 192.168.1.0/24",
            "WARNING: Skipping remote site route 10.6.7.0/24: inside the overlay subnet",
            "WARNING: Skipping remote site route 10.6.7.64/26: inside the overlay subnet",
            "WARNING: Skipping remote site route 203.0.113.0/24: contains the control server address",
            "WARNING: Skipping remote site route 198.51.100.0/24: contains the UDP relay address",
        };
        // The second round skips the same six routes; without a memory of former warnings the log
        // would hold twelve lines.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(applier.apply(remote, {}));
            context.runTasks();
        }
        // Compares the entire log, so an extra line of any kind fails as well.
        EXPECT_EQ(context.lines(), warnings) << "each warning once over two applies";
        // Wider networks and another tunnel's network are installed: the
        // host's more specific routes still win.
        EXPECT_EQ(context.routes.calls.back(), "gateway ");
        EXPECT_EQ(context.routes.calls[context.routes.calls.size() - 2],
                  "site 192.168.0.0/16,172.16.5.0/24,10.6.0.0/16");

        // A route skipped again after an apply that did not skip it warns again.
        ASSERT_TRUE(applier.apply(routes({"10.50.0.0/16"}), {}));
        // This task has to run before the next apply, which would otherwise fold into it and
        // replace its routes, and the apply that skips nothing would never take place.
        context.runTasks();
        ASSERT_TRUE(applier.apply(routes({"192.168.1.0/24"}), {}));
        context.runTasks();
        // One warning from the two rounds and one from the last apply.
        EXPECT_EQ(countOf(context.lines(), warnings[0]), 2u);
    });
}

// The peer directory and the gateway configuration come again every few
// seconds with the same routes: only a change, a failure or a new adapter
// applies them again.
TEST_F(SiteRouteApplierTest, TheSameRoutesOnTheSameAdapterAreAppliedOnce)
{
    ry::test::runInLoop([&] {
        PacketPathContext context;
        SiteRouteApplier applier(context);
        ASSERT_TRUE(context.tun.open("RyVPN", "10.6.7.5", 24));
        // Returns how many tasks an apply queued, then runs them so that nothing is pending for
        // the next call. The count is needed because apply() returns true as well when the routes
        // are already in place and nothing is queued.
        const auto applyAndCount = [&](const std::vector<SiteRoute>& remote, const std::vector<SiteRoute>& gateway,
                                       std::uint64_t generation) {
            const std::size_t before = context.taskNames().size();
            EXPECT_TRUE(applier.apply(remote, gateway, generation));
            const std::size_t queued = context.taskNames().size() - before;
            context.runTasks();
            return queued;
        };
        std::vector<SiteRoute> gateway = routes({"192.168.50.0/24"});
        EXPECT_EQ(applyAndCount(routes({"10.20.0.0/16"}), gateway, 1), 1u);
        for (int refresh = 0; refresh < 5; ++refresh)
            EXPECT_EQ(applyAndCount(routes({"10.20.0.0/16"}), gateway, 1), 0u) << "refresh " << refresh;
        EXPECT_EQ(context.routes.calls, (std::vector<std::string>{"site 10.20.0.0/16", "gateway 192.168.50.0/24"}));

        struct Case {
            const char* what;
            std::vector<SiteRoute> remote;
            bool gatewayNat;
            std::uint64_t generation;
        };
        // The rows build on each other and their order matters: each differs in one thing from the
        // state before it. The first changes the network, the second only the NAT flag, the third
        // only the generation.
        const Case cases[] = {
            {"another remote network", routes({"10.21.0.0/16"}), false, 1},
            {"the gateway route's rule flags", routes({"10.21.0.0/16"}), true, 1},
            {"a new adapter", routes({"10.21.0.0/16"}), true, 2},
        };
        for (const Case& c : cases) {
            // The gateway's network stays the same, so the comparison has to look at the route's
            // flags and not just its CIDR.
            gateway.front().natEnabled = c.gatewayNat;
            EXPECT_EQ(applyAndCount(c.remote, gateway, c.generation), 1u) << c.what;
            EXPECT_EQ(applyAndCount(c.remote, gateway, c.generation), 0u) << c.what << ", again";
        }

        // A failed step leaves nothing known in place: the next refresh tries again.
        context.routes.failSiteRoutes = true;
        // The failed run still counts as one queued task. The same arguments queue once more after
        // it, and only the run that succeeds makes the third call a repeat.
        EXPECT_EQ(applyAndCount(routes({"10.22.0.0/16"}), gateway, 2), 1u);
        context.routes.failSiteRoutes = false;
        EXPECT_EQ(applyAndCount(routes({"10.22.0.0/16"}), gateway, 2), 1u);
        EXPECT_EQ(applyAndCount(routes({"10.22.0.0/16"}), gateway, 2), 0u);

        // An adapter kept for a new request has its routes checked again.
        applier.forgetApplied();
        // Nothing in the arguments changed since the last run; the single task comes from
        // forgetting alone, and the call after it is a repeat again.
        EXPECT_EQ(applyAndCount(routes({"10.22.0.0/16"}), gateway, 2), 1u);
        EXPECT_EQ(applyAndCount(routes({"10.22.0.0/16"}), gateway, 2), 0u);
    });
}
