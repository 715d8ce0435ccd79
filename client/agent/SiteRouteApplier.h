// SiteRouteApplier: brings the host's site routes in line with the open
// adapter. It hands the remote site routes (networks behind other members,
// routed into the adapter) and the device's own gateway routes (forwarding
// and firewall rules) to the network configurator in the worker task
// "apply-site-routes".
//
// At most one task is pending: a newer apply replaces the snapshots the
// pending task will take when it starts, so a burst of peer and gateway
// updates behind a slow tool costs one task, not one each, and never fills
// the worker's queue. The configurator ends where the burst's last snapshot
// leads.
//
// Only a change is applied: the peer directory and the gateway
// configuration are refreshed every few seconds with the same routes, and a
// task per refresh would fill the log with its start and end lines. A call
// whose routes, overlay subnet and adapter generation equal those of the
// last task that succeeded queues nothing; a failed step, a new adapter (an
// open or close moves the generation on) or changed routes apply again.
//
// Before installing, the task skips every remote route that would take this
// host's own traffic: one equal to or inside a connected IPv4 network of a
// link that is not a TUN, or the overlay subnet, and one that contains the
// control server's or the UDP relay's address. Each logs, the first time it
// is skipped for that reason (the previous task's set is remembered):
//   "WARNING: Skipping remote site route <cidr>: inside local network <net>/<p>"
//   "... : inside the overlay subnet", "... : contains the control server address",
//   "... : contains the UDP relay address".
// Wider routes stay: the host's more specific routes still win.
// Failures: "ERROR: Failed to install remote site routes",
// "ERROR: Failed to apply gateway forwarding" (the second step runs either way).
//
// Threads: apply() on the agent's thread; the task on the agent's worker.
// The slot is the one state both touch, under its own mutex; the skipped
// set belongs to the worker (tasks run one at a time).
#pragma once

#include "mesh/wire/SiteRoute.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class AgentContext;

class SiteRouteApplier {
public:
    explicit SiteRouteApplier(AgentContext& context);
    SiteRouteApplier(const SiteRouteApplier&) = delete;
    SiteRouteApplier& operator=(const SiteRouteApplier&) = delete;

    // False, queueing nothing, without a configurator, with the adapter
    // closed, or when the worker refused the task (the next call queues
    // again). True when a task is queued, a pending one takes the new
    // snapshots, or the last task already applied these routes to this
    // adapter generation.
    bool apply(std::vector<SiteRoute> remoteRoutes, std::vector<SiteRoute> gatewayRoutes,
               std::uint64_t adapterGeneration = 0);

    // The next apply queues a task even for the routes last applied.
    void forgetApplied();

    // Whether a task is queued and has not started (tests).
    bool TEST_pending() const;

private:
    struct Slot {
        mutable std::mutex mutex;
        bool pending = false;
        std::vector<SiteRoute> remote;
        std::vector<SiteRoute> gateway;
        std::uint32_t overlayNetwork = 0;
        int overlayPrefix = 0;  // 0: no overlay subnet known
        // What the pending task takes, and what the last task that
        // succeeded applied (empty: nothing known to be in place).
        std::string pendingKey;
        std::string appliedKey;
    };

    void run_();
    std::vector<SiteRoute> withoutLocalNetworks_(const std::vector<SiteRoute>& routes, std::uint32_t overlayNetwork,
                                                 int overlayPrefix);

    // The agent waits for its worker before it goes, so a task never
    // outlives the applier it points to.
    AgentContext& context_;
    Slot slot_;
    // "cidr: reason" of the routes the last task skipped. Worker.
    std::set<std::string> lastSkipped_;
};
