// GatewayInventory: the report body a gateway device sends the coordination
// service: every link of the host with its IPv4 addresses and a
// classification, and the LAN neighbours that fall inside the device's own
// gateway site routes.
//
// Read from the kernel through HostNetwork: one link dump, one IPv4 address
// dump and, only while the device has gateway routes, one neighbour dump.
// A failed dump leaves its part out and adds its text to "errors"; the rest
// is still reported. The error texts and the body's keys are the ones the
// service already reads from other platforms, so they stay as they are.
//
// Virtual links: besides the name tokens of isVirtualAdapterName, a link
// whose kind is a virtual or tunnel kind (veth, tun, dummy, macvlan, vxlan,
// gre, ...) or whose name starts with a container or VM prefix ("docker",
// "virbr", "veth", "br-") is virtual, so a container bridge is never offered
// to the service as a site LAN. Plain bridges stay candidates: a Linux
// router's LAN is often one.
//
// Threads: any; build reads the calling thread's network namespace.
#pragma once

#include "core/platform/netcfg/HostNetwork.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"
#include "mesh/wire/SiteRoute.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// True when the lower-cased text of the name, one blank and the display name
// holds "virtual", "vmware", "vbox", "hyper-v", "wintun", "tap-windows",
// "ryvpn" or "halvo".
bool isVirtualAdapterName(const RyString& name, const RyString& displayName);

class GatewayInventory {
public:
    static constexpr std::size_t kMaxLanNodes = 128;
    static constexpr const char* kSizeErrorText = "Unable to size Windows adapter snapshot";
    static constexpr const char* kCollectErrorText = "Unable to collect Windows adapter snapshot";
    static constexpr const char* kNeighborErrorText = "Unable to collect Windows LAN neighbor table";

    // Interface type numbers as the service knows them.
    static constexpr int kTypeEthernet = 6;
    static constexpr int kTypeTap = 23;
    static constexpr int kTypeLoopback = 24;
    static constexpr int kTypeWifi = 71;
    static constexpr int kTypeTun = 131;
    static constexpr int kTypeUnknown = 0;
    // Neighbour state numbers 0..6 (unreachable .. permanent); -1 unknown.
    static constexpr int kStateUnknown = -1;

    using NameToIndex = std::map<std::string, int>;

    explicit GatewayInventory(ry::plat::netcfg::HostNetwork& network) : network_(network) {}

    // The report body; `nowSeconds` is "collectedAt" and each node's
    // "lastSeenAt".
    RyJsonObject build(const std::vector<SiteRoute>& gatewayRoutes, const RyString& platform,
                       const RyString& agentVersion, std::int64_t nowSeconds);

    // ---- the steps, for the tests ------------------------------------------
    // The entry of one link (false: the link has no name and is skipped),
    // its names recorded in `names`.
    bool interfaceEntry(const ry::plat::netcfg::LinkRow& link, const std::vector<ry::plat::netcfg::AddressRow>& addresses,
                        NameToIndex& names, RyJsonObject& entry);
    // Appends the LAN nodes (and a neighbour error) when routes is not empty.
    void collectLanNodes(const std::vector<SiteRoute>& routes, const NameToIndex& names, std::int64_t nowSeconds,
                         RyJsonArray& lanNodes, RyJsonArray& errors);

    static int interfaceType(const ry::plat::netcfg::LinkRow& link, bool wireless);
    static RyString interfaceTypeName(int type);
    static bool isUp(const ry::plat::netcfg::LinkRow& link);
    // The kind and name-prefix test beside isVirtualAdapterName.
    static bool isVirtualLink(const ry::plat::netcfg::LinkRow& link);
    static int neighborState(std::uint16_t nudState);
    static RyString neighborStateName(int state);
    static RyString formatMacAddress(const std::vector<std::uint8_t>& bytes);
    static RyString ipv4AddressText(std::uint32_t address);
    // Empty for a prefix above 32.
    static RyString ipv4CidrText(std::uint32_t address, int prefix);
    // Ignores a blank address and a prefix above 32.
    static void addInterfaceAddress(RyJsonArray& addresses, const RyString& address, int prefix, const RyString& cidr);
    static bool isGatewayCandidate(const RyJsonObject& entry);
    static void markGatewayCandidate(RyJsonObject& entry);
    // The first valid route holding the address whose trimmed interface
    // name maps to exactly `index`; null when none.
    static const SiteRoute* findGatewayRouteForNeighbor(const std::vector<SiteRoute>& routes, std::uint32_t address,
                                                        int index, const NameToIndex& names);
    // False when the list is full or the address blank.
    static bool addLanNode(RyJsonArray& lanNodes, const SiteRoute& route, const RyString& address, const RyString& mac,
                           const RyString& state, const RyString& source, std::int64_t nowSeconds);

private:
    ry::plat::netcfg::HostNetwork& network_;
};
