/*
 * Sends a gateway device's interfaces report and configuration fetch through the control plane
 * context and folds the replies back into the agent. Both senders take the same steps: resolve the
 * path, check the in-flight mark and the cadence, take a request id, record it in the request
 * layer, then send with a callback that carries the id. A configuration reply replaces the stored
 * routes, has the context apply them and asks for a new interfaces report, because that report is
 * built from those routes. A 401 on either call is handed to the context as an expired session.
 */
#include "client/agent/GatewayReporter.h"

#include "client/agent/AgentSettings.h"
#include "client/agent/ApiRequestLayer.h"
#include "client/agent/ClientIdentity.h"
#include "client/agent/GatewayInventory.h"
#include "core/io/http/RyHttpClient.h"
#include "core/platform/netcfg/HostNetwork.h"

namespace {

constexpr int kMethodGet = 0;
constexpr int kMethodPut = 3;
constexpr const char* kSessionExpiredText = "Session expired";

}  // namespace

GatewayReporter::GatewayReporter(ControlPlaneContext& context, ApiRequestLayer& layer)
    : context_(context), layer_(layer)
{
}

bool GatewayReporter::reportGatewayInterfaces(bool force)
{
    const RyString path = gatewayPath_();
    if (path.isEmpty())
        return false;
    const std::int64_t now = nowSeconds_();
    // Too early or already in flight still answers true; false is kept for a missing path. Forcing
    // skips the cadence but not the mark.
    if (gatewayInterfacesInFlight || !due_(force, lastGatewayInterfacesReport, now, kReportIntervalSeconds))
        return true;
    const std::uint64_t requestId = context_.nextRequestId();
    // Stored before the send: a refused request completes inside it.
    layer_.gatewayInterfacesRequestId = requestId;
    gatewayInterfacesInFlight = true;
    lastGatewayInterfacesReport = now;
    const RyByteArray body = apitext::toJsonBody(buildGatewayInventory());
    context_.sendApiRequest(kMethodPut, path + "interfaces", body, "application/json",
                            [this, requestId](const UserHttpResult_& result) {
                                onGatewayInterfacesReply(requestId, result);
                            });
    return true;
}

bool GatewayReporter::fetchGatewayConfig(bool force)
{
    const RyString path = gatewayPath_();
    if (path.isEmpty())
        return false;
    const std::int64_t now = nowSeconds_();
    if (gatewayConfigInFlight || !due_(force, lastGatewayConfigFetch, now, kFetchIntervalSeconds))
        return true;
    const std::uint64_t requestId = context_.nextRequestId();
    layer_.gatewayConfigRequestId = requestId;
    gatewayConfigInFlight = true;
    // Stamped at the send, not at the reply, so a fetch that fails also waits out the interval.
    lastGatewayConfigFetch = now;
    context_.sendApiRequest(kMethodGet, path + "config", RyByteArray(), RyString(),
                            [this, requestId](const UserHttpResult_& result) {
                                onGatewayConfigReply(requestId, result);
                            });
    return true;
}

void GatewayReporter::onGatewayInterfacesReply(std::uint64_t requestId, const UserHttpResult_& result)
{
    // Zero is what resetGatewayState leaves in the layer, so it must not pass as a matching id.
    if (requestId == 0 || requestId != layer_.gatewayInterfacesRequestId)
        return;
    gatewayInterfacesInFlight = false;
    // Any other failure is retried when the report is next due.
    if (result.statusCode == 401)
        context_.handleAuthenticationRequired(kSessionExpiredText);
}

void GatewayReporter::onGatewayConfigReply(std::uint64_t requestId, const UserHttpResult_& result)
{
    if (requestId == 0 || requestId != layer_.gatewayConfigRequestId)
        return;
    gatewayConfigInFlight = false;
    if (result.statusCode == 401) {
        context_.handleAuthenticationRequired(kSessionExpiredText);
        return;
    }
    // A failed fetch leaves the last configuration and its routes in force.
    if (!result.completed || result.statusCode < 200 || result.statusCode > 299)
        return;
    const RyJsonValue reply = apitext::parseReplyJson(result.body);
    if (!reply.isObject())
        return;
    gatewayConfig = reply.toObject();
    gatewaySiteRouteValues = gatewayConfig.contains("siteRoutes") && gatewayConfig.at("siteRoutes").isArray()
                                 ? gatewayConfig.at("siteRoutes").toArray()
                                 : RyJsonArray();
    gatewaySiteRoutes.clear();
    // A missing flag counts as disabled: the raw elements are kept, but no route is taken from
    // them.
    const bool enabled = gatewayConfig.contains("gatewayEnabled") && gatewayConfig.at("gatewayEnabled").toBool();
    if (enabled) {
        for (const RyJsonValue& value : gatewaySiteRouteValues) {
            if (!value.isObject())
                continue;
            SiteRoute route = SiteRoute::fromJson(value.toObject());
            if (route.isValid())
                gatewaySiteRoutes.push_back(std::move(route));
        }
    }
    // An empty list is handed over too, so a configuration that disables the gateway withdraws the
    // earlier routes.
    context_.setGatewaySiteRoutes(gatewaySiteRoutes);
    context_.applySiteRoutes();
    // The LAN nodes depend on the routes: report them now.
    lastGatewayInterfacesReport = 0;
    // The zero above makes this due without forcing. If a report is in flight, the zero stays and
    // the next call after its reply sends.
    reportGatewayInterfaces(false);
}

RyJsonObject GatewayReporter::buildGatewayInventory() const
{
    GatewayInventory inventory(ry::plat::netcfg::HostNetwork::current());
    return inventory.build(gatewaySiteRoutes, ClientIdentity::platformName(), context_.agentVersionText(),
                           nowSeconds_());
}

void GatewayReporter::dropInFlight()
{
    // Only the marks fall. The ids stay in the layer, so a late reply to the latest request is
    // still accepted.
    gatewayInterfacesInFlight = false;
    gatewayConfigInFlight = false;
}

void GatewayReporter::resetGatewayState()
{
    // Read before the list is cleared below; afterwards the answer would be lost.
    const bool hadRoutes = !gatewaySiteRoutes.empty();
    dropInFlight();
    lastGatewayInterfacesReport = 0;
    lastGatewayConfigFetch = 0;
    layer_.gatewayInterfacesRequestId = 0;
    layer_.gatewayConfigRequestId = 0;
    gatewayConfig = RyJsonObject();
    gatewaySiteRouteValues = RyJsonArray();
    gatewaySiteRoutes.clear();
    context_.setGatewaySiteRoutes(gatewaySiteRoutes);
    // Forwarding and allow rules of the session that ended go at once, not
    // at the next configuration reply.
    if (hadRoutes)
        context_.applySiteRoutes();
}

RyString GatewayReporter::gatewayPath_()
{
    if (context_.sessionAccessToken().trimmed().isEmpty())
        return RyString();
    const RyString workspace = context_.selectedWorkspaceId().trimmed();
    if (workspace.isEmpty())
        return RyString();
    context_.ensureClientId();
    const RyString device = context_.settings().clientId.trimmed();
    if (device.isEmpty())
        return RyString();
    return "/api/workspaces/" + apitext::encodePathSegment(workspace) + "/devices/" +
           apitext::encodePathSegment(device) + "/gateway/";
}

std::int64_t GatewayReporter::nowSeconds_() const
{
    return context_.wallClockMs() / 1000;
}

bool GatewayReporter::due_(bool force, std::int64_t last, std::int64_t now, std::int64_t interval)
{
    if (force || last <= 0)
        return true;
    // With an interval of 60 and a last send at 1000, 1059 is too early, 1060 is due, and 940
    // gives an age of -60 and is due.
    const std::int64_t age = now - last;
    return age < 0 || age >= interval;
}
