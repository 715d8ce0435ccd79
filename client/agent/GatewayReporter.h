// GatewayReporter: a gateway device's two calls to the coordination service,
// the interfaces report (PUT, at most once a minute) and the configuration
// fetch (GET, at most every 30 seconds), and what a configuration reply
// changes: the device's own gateway site routes, which the agent then
// applies through its network configurator.
//
// Each call kind has at most one request in flight; a reply whose id is no
// longer the latest of its kind is ignored. The cadences read the calendar
// clock: a send time in the future (the clock was stepped back) counts as
// due, or both calls would stall until the clock caught up again.
//
// Reset (sign-in, sign-out) also forgets the two latest request ids, so a
// reply to a call made before it cannot bring back routes of the session
// that ended.
//
// Agent thread only.
#pragma once

#include "client/agent/ApiText.h"
#include "client/agent/ControlPlaneContext.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "mesh/wire/SiteRoute.h"

#include <cstdint>
#include <vector>

class ApiRequestLayer;

class GatewayReporter {
public:
    static constexpr std::int64_t kReportIntervalSeconds = 60;
    static constexpr std::int64_t kFetchIntervalSeconds = 30;

    GatewayReporter(ControlPlaneContext& context, ApiRequestLayer& layer);

    bool gatewayInterfacesInFlight = false;
    // Seconds since 1970 of the last report sent; 0 or less: due now.
    std::int64_t lastGatewayInterfacesReport = 0;
    bool gatewayConfigInFlight = false;
    std::int64_t lastGatewayConfigFetch = 0;
    // The last configuration received, its "siteRoutes" elements and the
    // valid routes read from them while it enables gateway mode.
    RyJsonObject gatewayConfig;
    RyJsonArray gatewaySiteRouteValues;
    std::vector<SiteRoute> gatewaySiteRoutes;

    // Send when due (or forced, unless one is in flight); true when the agent
    // is signed in with a workspace and has a device id, sent or not.
    bool reportGatewayInterfaces(bool force);
    bool fetchGatewayConfig(bool force);
    void onGatewayInterfacesReply(std::uint64_t requestId, const UserHttpResult_& result);
    void onGatewayConfigReply(std::uint64_t requestId, const UserHttpResult_& result);
    // The report body from the host's current network.
    RyJsonObject buildGatewayInventory() const;

    // The periodic refresh stopped: no mark stays in flight.
    void dropInFlight();
    // Back to nothing sent, nothing received, no routes; the agent's copy is
    // emptied too, and applied when it held routes.
    void resetGatewayState();

private:
    // The trimmed, encoded "/api/workspaces/<w>/devices/<d>/gateway/" prefix;
    // empty when the session, the workspace or the device id is missing.
    RyString gatewayPath_();
    std::int64_t nowSeconds_() const;
    static bool due_(bool force, std::int64_t last, std::int64_t now, std::int64_t interval);

    ControlPlaneContext& context_;
    ApiRequestLayer& layer_;
};
