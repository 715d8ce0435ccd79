// INetworkConfigurator: the agent's one writer of host network state outside
// the virtual adapter (adapter DNS, overlay and full-tunnel routes, site
// routes, gateway forwarding and its firewall rules).
//
// The agent holds at most one, for its whole life, and may hold none: every
// caller checks for a null configurator and then changes nothing. The agent
// drives it from one thread at a time (its background worker while a task
// runs, its own thread during teardown once the worker is idle); an
// implementation needs no lock of its own but must not be shared further.
//
// Each install remembers what it changed, so the matching removal undoes
// exactly that and nothing else; a removal with nothing installed changes
// nothing. Failures are reported through the implementation's log sink and
// the boolean results; nothing throws.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <vector>

struct SiteRoute;

class INetworkConfigurator {
public:
    virtual ~INetworkConfigurator() = default;

    // Gives the adapter its address, prefix, MTU, gateway (may be empty for a
    // VPN without one) and DNS server (may be empty). False when a value is
    // invalid or a command failed; the caller then closes the adapter.
    virtual bool configure(const RyString& adapterName, const RyString& address, std::int32_t prefixLength,
                           std::int32_t mtu, const RyString& gateway, const RyString& dnsAddress) = 0;

    // Routes the overlay's multicast, limited-broadcast and subnet traffic
    // into the adapter. Call after a successful configure.
    virtual bool installOverlayRoutes() = 0;
    virtual void removeOverlayRoutes() = 0;

    // Two half-default routes through the VPN gateway, plus host routes that
    // keep the control server and the UDP relay (IPv4 texts, either may be
    // empty) on the physical default gateway, so their traffic never loops
    // into the adapter.
    virtual bool installFullTunnel(const RyString& controlServerAddress, std::int32_t routeMetric,
                                   const RyString& relayAddress) = 0;
    virtual void removeFullTunnel() = 0;

    // Routes to remote sites behind other members; replaces the set installed
    // before when it differs.
    virtual bool installSiteRoutes(const std::vector<SiteRoute>& routes) = 0;
    virtual void removeSiteRoutes() = 0;

    // On a device that is itself a site gateway: IPv4 forwarding plus allow
    // rules between the overlay subnet and each of its own site networks.
    virtual bool applyGatewayForwarding(const std::vector<SiteRoute>& gatewayRoutes) = 0;
    virtual void removeGatewayForwarding() = 0;

    // Undoes everything above that is in place; used before every adapter
    // open, at adapter close and at agent teardown.
    virtual void removeAll() = 0;
};
