/*
 * Takes route snapshots on the agent's thread and applies them on the worker, with a mutex-guarded
 * slot between the two. apply() reduces the wanted state to a text key, compares it with the last
 * one applied, fills the slot and queues run_() unless a task is already waiting. run_() empties
 * the slot, filters the remote routes against this host's networks, calls the configurator for
 * both route sets and records the key if both steps succeeded. The mutex is not held during the
 * configurator calls, so apply() need not wait for them.
 */
#include "client/agent/SiteRouteApplier.h"

#include "client/agent/AgentContext.h"
#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/INetworkConfigurator.h"
#include "client/agent/NetworkConfiguratorFunctions.h"
#include "core/io/RyTun.h"
#include "core/platform/netcfg/HostNetwork.h"
#include "mesh/wire/Ipv4Text.h"

#include <map>
#include <utility>

namespace {

namespace netcfg = ry::plat::netcfg;

// ARPHRD_NONE, the link type of a TUN interface.
constexpr std::uint16_t kTunLinkType = 65534;

struct Network {
    std::uint32_t network = 0;
    int prefix = 0;
};

bool inside(const SiteRoute& route, const Network& outer)
{
    const std::uint32_t mask = prefixToMask(outer.prefix);
    return route.prefixLength >= outer.prefix && (route.network & mask) == (outer.network & mask);
}

// The connected IPv4 networks of the links that are not TUNs; the agent's
// own adapter counts as the overlay, other tunnels are not this host's LAN.
std::vector<Network> localNetworks()
{
    netcfg::HostNetwork& host = netcfg::HostNetwork::current();
    std::vector<netcfg::LinkRow> links;
    std::vector<netcfg::AddressRow> addresses;
    // If either query fails the list is empty, and no route is then skipped for lying in a local
    // network.
    if (!host.links(links).ok() || !host.ipv4Addresses(addresses).ok())
        return {};
    std::map<int, bool> tunnel;
    for (const netcfg::LinkRow& link : links)
        tunnel[link.index] = link.type == kTunLinkType || link.kind == "tun";
    std::vector<Network> out;
    for (const netcfg::AddressRow& row : addresses) {
        // An address whose link was not listed reads as false in the map and so counts as local.
        // The prefix range is checked before it is turned into a mask.
        if (tunnel[row.index] || row.prefixLength < 0 || row.prefixLength > 32)
            continue;
        out.push_back({row.local & prefixToMask(row.prefixLength), row.prefixLength});
    }
    return out;
}

// False for text that is not a dotted address; the caller then leaves out the check that needs it.
bool addressOf(const RyString& text, std::uint32_t& address)
{
    return halvo::parseIpv4(text.trimmed(), address);
}

}  // namespace

SiteRouteApplier::SiteRouteApplier(AgentContext& context) : context_(context) {}

bool SiteRouteApplier::apply(std::vector<SiteRoute> remoteRoutes, std::vector<SiteRoute> gatewayRoutes,
                             std::uint64_t adapterGeneration)
{
    RyTun& tun = context_.adapter();
    if (context_.configurator() == nullptr || !tun.isOpen())
        return false;
    std::uint32_t overlay = 0;
    const bool overlayKnown =
        halvo::parseIpv4(tun.address().trimmed(), overlay) && tun.prefixLength() >= 1 && tun.prefixLength() <= 32;
    // The configurator compares remote routes by network and gateway routes
    // with their interface and rule flags; the key does the same.
    std::string key = std::to_string(adapterGeneration) + "#" + tun.adapterName().toStdString() + "#" +
                      tun.address().toStdString() + "/" + std::to_string(tun.prefixLength()) + "#" +
                      siteRoutesSignature(remoteRoutes, false).toStdString() + "#" +
                      siteRoutesSignature(gatewayRoutes, true).toStdString();
    {
        std::lock_guard<std::mutex> hold(slot_.mutex);
        // The applied key counts only with no task waiting. With A applied and B waiting, a call
        // for A must replace B in the slot; returning early would let the task install B.
        if (!slot_.pending && key == slot_.appliedKey)
            return true;
        slot_.pendingKey = std::move(key);
        slot_.remote = std::move(remoteRoutes);
        slot_.gateway = std::move(gatewayRoutes);
        slot_.overlayNetwork = overlayKnown ? overlay & prefixToMask(tun.prefixLength()) : 0;
        slot_.overlayPrefix = overlayKnown ? tun.prefixLength() : 0;
        if (slot_.pending)
            return true;
        // Set before the task is queued, because run_() may start at once and clear it; setting it
        // afterwards could leave it true with no task waiting, and later calls would queue
        // nothing.
        slot_.pending = true;
    }
    // Called with the mutex released, as run_() locks it too.
    if (context_.runAsync("apply-site-routes", [this] { run_(); }))
        return true;
    std::lock_guard<std::mutex> hold(slot_.mutex);
    // The worker took no task, so the slot is emptied and the next call queues again instead of
    // relying on one that will never run.
    slot_.pending = false;
    slot_.remote.clear();
    slot_.gateway.clear();
    slot_.pendingKey.clear();
    return false;
}

// Leaves a waiting snapshot alone; that task runs anyway.
void SiteRouteApplier::forgetApplied()
{
    std::lock_guard<std::mutex> hold(slot_.mutex);
    slot_.appliedKey.clear();
}

bool SiteRouteApplier::TEST_pending() const
{
    std::lock_guard<std::mutex> hold(slot_.mutex);
    return slot_.pending;
}

void SiteRouteApplier::run_()
{
    std::vector<SiteRoute> remote;
    std::vector<SiteRoute> gateway;
    std::uint32_t overlayNetwork = 0;
    int overlayPrefix = 0;
    std::string key;
    {
        std::lock_guard<std::mutex> hold(slot_.mutex);
        // Cleared at the start, not the end: routes that arrive while this run is working get a
        // task of their own.
        slot_.pending = false;
        remote.swap(slot_.remote);
        gateway.swap(slot_.gateway);
        overlayNetwork = slot_.overlayNetwork;
        overlayPrefix = slot_.overlayPrefix;
        key.swap(slot_.pendingKey);
        // Until this task has succeeded nothing is known to be in place.
        slot_.appliedKey.clear();
    }
    INetworkConfigurator* configurator = context_.configurator();
    if (configurator == nullptr)
        return;
    // Only remote routes are filtered; the gateway routes go to the configurator as given. A list
    // that ends up empty is still handed over.
    remote = withoutLocalNetworks_(remote, overlayNetwork, overlayPrefix);
    bool ok = true;
    if (!configurator->installSiteRoutes(remote)) {
        ok = false;
        context_.postLogToThread("ERROR: Failed to install remote site routes");
    }
    if (!configurator->applyGatewayForwarding(gateway)) {
        ok = false;
        context_.postLogToThread("ERROR: Failed to apply gateway forwarding");
    }
    std::lock_guard<std::mutex> hold(slot_.mutex);
    // A newer snapshot queued meanwhile decides for itself.
    if (ok && !slot_.pending)
        slot_.appliedKey = std::move(key);
}

std::vector<SiteRoute> SiteRouteApplier::withoutLocalNetworks_(const std::vector<SiteRoute>& routes,
                                                               std::uint32_t overlayNetwork, int overlayPrefix)
{
    std::vector<SiteRoute> kept;
    std::set<std::string> skipped;
    if (routes.empty()) {
        // Forgetting the skipped set means a route that comes back later is logged again. The
        // host's links are not queried for an empty list.
        lastSkipped_.clear();
        return kept;
    }
    // Looked up here, on the worker: the control server's may be a name.
    const std::vector<Network> local = localNetworks();
    std::uint32_t server = 0;
    std::uint32_t relay = 0;
    const bool serverKnown = addressOf(context_.hooks().controlServerHost(), server);
    const bool relayKnown = addressOf(context_.hooks().meshRelayAddress(), relay);

    for (const SiteRoute& route : routes) {
        if (!route.isValid())
            continue;
        RyString reason;
        for (const Network& network : local) {
            if (inside(route, network)) {
                reason = RyString("inside local network ") + netcfg::ipv4Text(network.network) + "/"
                    + RyString::number(network.prefix);
                break;
            }
        }
        if (reason.isEmpty() && overlayPrefix > 0 && inside(route, {overlayNetwork, overlayPrefix}))
            reason = "inside the overlay subnet";
        else if (reason.isEmpty() && serverKnown && route.contains(server))
            reason = "contains the control server address";
        else if (reason.isEmpty() && relayKnown && route.contains(relay))
            reason = "contains the UDP relay address";
        if (reason.isEmpty()) {
            kept.push_back(route);
            continue;
        }
        // The reason is part of the key, so a route skipped for a new reason is logged once more.
        const std::string key = route.cidr.toStdString() + ": " + reason.toStdString();
        if (lastSkipped_.count(key) == 0)
            context_.postLogToThread("WARNING: Skipping remote site route " + RyString(key));
        skipped.insert(key);
    }
    // Replaced, not merged: a route that was kept in this run and is skipped again later gets a
    // fresh warning.
    lastSkipped_ = std::move(skipped);
    return kept;
}
