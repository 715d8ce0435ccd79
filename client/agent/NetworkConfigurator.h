// NetworkConfigurator: the agent's one writer of host network state outside
// the virtual adapter: the adapter's DNS server, the overlay, full-tunnel and
// site routes, per-interface forwarding and the gateway's firewall allow
// rules. Every change is remembered so that its removal undoes exactly that
// change; interfaces that forwarded before are left forwarding.
//
// Changes go through the command runner (ip with this system's route tag,
// nft in the table "ip halvo", resolvectl) and HostNetwork (links,
// addresses, the default route, forwarding); both are taken as current() at
// each call, so tests install fakes. Every command is an argument vector
// (NetCommands) of canonical addresses, kernel interface names and decimal
// numbers.
//
// Before the first operation in a process, routes, the firewall table and
// LAN forwarding left by an earlier run that was killed are removed
// (sweepLeftovers). One agent per network namespace is assumed: the sweep
// would remove a second agent's routes.
//
// Threads: no lock; the agent runs every operation on its single worker
// thread, or on its own thread during teardown once the worker is idle. The
// log sink is called on the calling thread. Failures come as false results
// and log lines; nothing throws. Destruction changes nothing on the host.
#pragma once

#include "client/agent/INetworkConfigurator.h"
#include "core/types/RyString.h"
#include "mesh/wire/SiteRoute.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct NetCommand;

class NetworkConfigurator final : public INetworkConfigurator {
public:
    using LogSink = std::function<void(const RyString&)>;

    struct ForwardingChange {
        std::uint32_t ifIndex = 0;
        bool previouslyEnabled = false;
        RyString ifName;  // the kernel's name when the change was made
    };

    // An empty sink drops every message.
    explicit NetworkConfigurator(LogSink logSink);
    ~NetworkConfigurator() override;
    NetworkConfigurator(const NetworkConfigurator&) = delete;
    NetworkConfigurator& operator=(const NetworkConfigurator&) = delete;

    bool configure(const RyString& adapterName, const RyString& address, std::int32_t prefixLength, std::int32_t mtu,
                   const RyString& gateway, const RyString& dnsAddress) override;
    bool installOverlayRoutes() override;
    void removeOverlayRoutes() override;
    // Without a relay address.
    bool installFullTunnel(const RyString& controlServerAddress, std::int32_t routeMetric);
    // A valid relay address other than the server's gets an exclusion host
    // route of its own beside the server's, so relay datagrams do not loop
    // into the adapter; it is undone and removed with the others.
    bool installFullTunnel(const RyString& controlServerAddress, std::int32_t routeMetric,
                           const RyString& relayAddress) override;
    void removeFullTunnel() override;
    bool installSiteRoutes(const std::vector<SiteRoute>& routes) override;
    void removeSiteRoutes() override;
    bool applyGatewayForwarding(const std::vector<SiteRoute>& gatewayRoutes) override;
    void removeGatewayForwarding() override;
    void removeAll() override;

    // Once per process (later calls do nothing): flushes every route with
    // this system's tag, deletes the table "ip halvo" when it exists, and
    // turns forwarding off again on the interfaces that the forwarding state
    // file says an earlier run turned on, when they still have that index and
    // name. Every public operation runs it first.
    void sweepLeftovers();
    // Lets the next operation sweep again.
    static void TEST_resetSweep();

    // The file that records forwardingChanges for the sweep:
    // userRuntimeFolder("halvo-netcfg") + "/forwarding.json".
    static std::string forwardingStatePath();

    bool fullTunnelInstalled() const noexcept { return fullTunnelInstalled_; }
    bool overlayRoutesInstalled() const noexcept { return overlayRoutesInstalled_; }
    bool siteRoutesInstalled() const noexcept { return siteRoutesInstalled_; }
    bool gatewayForwardingApplied() const noexcept { return gatewayForwardingApplied_; }
    const std::vector<ForwardingChange>& forwardingChanges() const noexcept { return forwardingChanges_; }

private:
    // Selectors of an installed route, repeated by its delete.
    struct RouteSelectors {
        RyString via;
        RyString device;
    };

    void log_(const RyString& text) const;
    bool runCommand_(const NetCommand& command, const RyString& description);
    void runCommandBestEffort_(const NetCommand& command, const RyString& description);
    bool run_(const NetCommand& command, const RyString& description, bool strict);
    void reportFailure_(const RyString& description, int rc, const std::string& output, bool strict) const;

    bool setInterfaceForwarding_(std::uint32_t index, bool wanted, bool& previous);
    bool enableForwarding_(std::uint32_t index);
    void restoreForwarding_();
    void saveForwardingState_();
    void restoreLeftoverForwarding_();

    std::uint32_t tunInterfaceIndex_();
    std::uint32_t findInterfaceIndex_(const RyString& name);
    RyString detectDefaultGateway_(std::uint32_t tunIndex);
    RyString kernelName_(std::uint32_t index);

    bool ensureFirewallTable_();
    bool deleteRuleByName_(const RyString& name, const RyString& description, bool strict);
    void dropEmptyFirewallTable_();
    void warnAboutBlockingChains_();
    void removeRulesOf_(const SiteRoute& route, bool stale);

    LogSink logSink_;
    bool fullTunnelInstalled_ = false;
    bool overlayRoutesInstalled_ = false;
    bool siteRoutesInstalled_ = false;
    bool gatewayForwardingApplied_ = false;
    RyString adapterName_;
    RyString assignedAddress_;  // canonical
    RyString gateway_;          // canonical, empty without a gateway
    std::int32_t prefixLength_ = 0;
    std::int32_t mtu_ = 0;
    RyString defaultGateway_;
    RyString defaultDevice_;
    RyString serverExclusionAddress_;
    RyString relayExclusionAddress_;
    std::int32_t tunnelMetric_ = 0;
    RouteSelectors overlaySelectors_;
    RouteSelectors tunnelSelectors_;
    RouteSelectors siteSelectors_;
    RyString siteRoutesKey_;
    RyString gatewayKey_;
    std::vector<SiteRoute> installedSiteRoutes_;
    std::vector<SiteRoute> gatewayRoutes_;
    std::vector<ForwardingChange> forwardingChanges_;
};
