/*
 * Builds the JSON inventory of a gateway host: its network interfaces, and the neighbours that lie
 * behind the given site routes. The links and addresses come first, and each link turned into an
 * entry also enters its names in a map from name to interface index. The neighbour pass needs that
 * map to tie a route, which knows its interface by name, to a neighbour row, which knows it by
 * index, so the two passes cannot change places. Failed queries add a text to "errors", and the
 * body still has all its members.
 */
#include "client/agent/GatewayInventory.h"

#include "core/types/RyJsonValue.h"
#include "core/types/RyStringFunctions.h"

#include <array>
#include <set>
#include <string_view>

using ry::plat::netcfg::AddressRow;
using ry::plat::netcfg::HostNetworkStatus;
using ry::plat::netcfg::LinkRow;
using ry::plat::netcfg::NeighbourRow;

namespace {

// The kernel's numbers (linux/if_arp.h, linux/if.h, linux/neighbour.h),
// spelled out here because only the platform layer includes system headers.
constexpr std::uint16_t kArphrdEther = 1;
constexpr std::uint16_t kArphrdPpp = 512;
constexpr std::uint16_t kArphrdLoopback = 772;
constexpr std::uint16_t kArphrdNone = 65534;
constexpr std::uint32_t kIffUp = 0x1;
constexpr std::uint32_t kIffPointToPoint = 0x10;
constexpr std::uint32_t kIffRunning = 0x40;
constexpr std::uint8_t kOperUnknown = 0;
constexpr std::uint8_t kOperUp = 6;
// These are single bits of a mask, so neighborState tests them with "&" and not for equality.
constexpr std::uint16_t kNudIncomplete = 0x01;
constexpr std::uint16_t kNudReachable = 0x02;
constexpr std::uint16_t kNudStale = 0x04;
constexpr std::uint16_t kNudDelay = 0x08;
constexpr std::uint16_t kNudProbe = 0x10;
constexpr std::uint16_t kNudFailed = 0x20;
constexpr std::uint16_t kNudNoArp = 0x40;
constexpr std::uint16_t kNudPermanent = 0x80;

// Searched for anywhere in lower-cased text, so entries must be lower case. The array size must
// match their number: a spare element would be an empty text, which is found in every name.
constexpr std::array<std::string_view, 8> kVirtualTokens = {"virtual", "vmware", "vbox", "hyper-v",
                                                            "wintun",  "tap-windows", "ryvpn", "halvo"};

// Link kinds that never carry a physical LAN: pairs, software devices and
// every tunnel kind the kernel offers.
constexpr std::array<std::string_view, 30> kVirtualKinds = {
    "veth",   "tun",     "dummy",   "macvlan",  "macvtap",   "ipvlan", "ipvtap", "vrf",
    "vxlan",  "geneve",  "gre",     "gretap",   "ip6gre",    "ip6gretap", "erspan", "ip6erspan",
    "ipip",   "sit",     "ip6tnl",  "vti",      "vti6",      "xfrm",   "wireguard", "bareudp",
    "gtp",    "ifb",     "nlmon",   "netkit",   "amt",       "vcan"};

// Compared with the start of the link name, case included: "br-1a2b" matches, "br0" does not, and
// a bridge of that name can still count as a LAN port. Here too a spare empty element would match
// every link.
constexpr std::array<std::string_view, 4> kVirtualPrefixes = {"docker", "virbr", "veth", "br-"};

// An absent flag reads as false.
bool jsonFlag(const RyJsonObject& entry, const char* key)
{
    if (!entry.contains(key))
        return false;
    return entry.at(key).toBool();
}

}  // namespace

bool isVirtualAdapterName(const RyString& name, const RyString& displayName)
{
    // Both names are searched as one text, so a token in either is enough: "eth5" with the display
    // name "VMware Adapter" matches "vmware".
    const std::string text = toLowerCopy(name.toStdString() + " " + displayName.toStdString());
    for (std::string_view token : kVirtualTokens) {
        if (text.find(token) != std::string::npos)
            return true;
    }
    return false;
}

RyJsonObject GatewayInventory::build(const std::vector<SiteRoute>& gatewayRoutes, const RyString& platform,
                                     const RyString& agentVersion, std::int64_t nowSeconds)
{
    RyJsonObject body;
    body["gatewayCapable"] = true;
    body["platform"] = platform;
    body["agentVersion"] = agentVersion;
    body["collectedAt"] = static_cast<long long>(nowSeconds);

    RyJsonArray interfaces;
    RyJsonArray lanNodes;
    RyJsonArray errors;
    NameToIndex names;

    std::vector<LinkRow> links;
    std::vector<AddressRow> addresses;
    HostNetworkStatus status = network_.links(links);
    // Addresses are read only after the links succeeded, so status holds the first failure and at
    // most one text is added for the two queries.
    if (status.ok())
        status = network_.ipv4Addresses(addresses);
    if (!status.ok()) {
        errors.append(RyString(status.atRequest ? kSizeErrorText : kCollectErrorText));
        // Links without their addresses would give a misleading list, so none is reported. The
        // name map then stays empty too, and no neighbour can match a route.
        links.clear();
    }
    for (const LinkRow& link : links) {
        RyJsonObject entry;
        if (interfaceEntry(link, addresses, names, entry))
            interfaces.append(std::move(entry));
    }
    collectLanNodes(gatewayRoutes, names, nowSeconds, lanNodes, errors);

    body["interfaces"] = std::move(interfaces);
    body["lanNodes"] = std::move(lanNodes);
    body["errors"] = std::move(errors);
    return body;
}

// Fills one interface entry and, as a side effect, the name map. False, for a link with neither a
// name nor an alias, leaves both the map and the list without it.
bool GatewayInventory::interfaceEntry(const LinkRow& link, const std::vector<AddressRow>& addresses,
                                      NameToIndex& names, RyJsonObject& entry)
{
    // An alias is arbitrary bytes: the round trip through UTF-16 turns every
    // invalid sequence into U+FFFD, so the body stays valid JSON.
    const std::string& rawDisplay = link.alias.empty() ? link.name : link.alias;
    const RyString displayName = RyString::fromWide(RyString(rawDisplay).toStdWString());
    RyString name = RyString::fromWide(RyString(link.name).toStdWString());
    if (name.trimmed().isEmpty())
        name = displayName;
    if (name.trimmed().isEmpty())
        return false;
    // A route may call the interface by either name: link 2, "eth0" with the alias "Office", is
    // entered as "eth0" and as "Office", both giving 2. If two links share a text, the later one
    // takes it over.
    names[name.trimmed().toStdString()] = link.index;
    if (!displayName.trimmed().isEmpty())
        names[displayName.trimmed().toStdString()] = link.index;

    const bool tunDevice = link.type == kArphrdNone;
    // The wireless query is made only for Ethernet links that are no tun device, the only ones for
    // which interfaceType looks at the answer.
    const int type = interfaceType(link, link.type == kArphrdEther && link.kind != "tun"
                                             && network_.isWireless(link.index, link.name));
    entry["name"] = name;
    entry["displayName"] = displayName;
    entry["type"] = interfaceTypeName(type);
    entry["state"] = RyString(isUp(link) ? "up" : "down");
    // A TUN has no address, and the six zero bytes Linux gives a loopback
    // are no physical address either.
    entry["mac"] = (tunDevice || type == kTypeLoopback) ? RyString() : formatMacAddress(link.mac);
    entry["loopback"] = type == kTypeLoopback;
    entry["pointToPoint"] = type == kTypeTap;
    // Any one sign is enough: a token in the names, the TUN type, or the kernel's link kind and
    // name prefix.
    entry["virtual"] = isVirtualAdapterName(name, displayName) || type == kTypeTun || isVirtualLink(link);
    entry["bridge"] = false;
    entry["wifi"] = type == kTypeWifi;
    entry["ethernet"] = type == kTypeEthernet;
    RyJsonArray list;
    for (const AddressRow& row : addresses) {
        if (row.index != link.index)
            continue;
        addInterfaceAddress(list, ipv4AddressText(row.local), row.prefixLength, ipv4CidrText(row.local, row.prefixLength));
    }
    entry["addresses"] = std::move(list);
    // Must come last, as the decision is read back from the state, flags, type and addresses
    // written above.
    markGatewayCandidate(entry);
    return true;
}

void GatewayInventory::collectLanNodes(const std::vector<SiteRoute>& routes, const NameToIndex& names,
                                       std::int64_t nowSeconds, RyJsonArray& lanNodes, RyJsonArray& errors)
{
    // Without routes no neighbour could be listed, so the table is not queried and no error can
    // arise from it.
    if (routes.empty())
        return;
    std::vector<NeighbourRow> rows;
    if (!network_.ipv4Neighbours(rows).ok()) {
        errors.append(RyString(kNeighborErrorText));
        return;
    }
    std::set<std::string> seen;
    for (const NeighbourRow& row : rows) {
        if (lanNodes.size() >= kMaxLanNodes)
            break;
        // Neighbours outside the routes are left out, so the inventory covers only the networks
        // this gateway serves.
        const SiteRoute* route = findGatewayRouteForNeighbor(routes, row.address, row.index, names);
        if (route == nullptr)
            continue;
        const RyString address = ipv4AddressText(row.address);
        // The first row of an address wins and later ones are skipped. Rows in a failed state are
        // not filtered out; they are listed as "unreachable".
        if (address.isEmpty() || !seen.insert(address.toStdString()).second)
            continue;
        addLanNode(lanNodes, *route, address, formatMacAddress(row.mac), neighborStateName(neighborState(row.state)),
                   "neighbor", nowSeconds);
    }
}

int GatewayInventory::interfaceType(const LinkRow& link, bool wireless)
{
    // Order matters: a TUN also carries IFF_POINTOPOINT.
    if (link.type == kArphrdLoopback)
        return kTypeLoopback;
    if (link.type == kArphrdNone)
        return kTypeTun;
    // A PPP or other point-to-point link shares the type of a TAP device: it is reported as "tap"
    // with "pointToPoint" set, which rules it out as a gateway candidate.
    if ((link.kind == "tun" && link.type == kArphrdEther) || link.type == kArphrdPpp
        || (link.flags & kIffPointToPoint) != 0)
        return kTypeTap;
    if (link.type == kArphrdEther)
        return wireless ? kTypeWifi : kTypeEthernet;
    return kTypeUnknown;
}

RyString GatewayInventory::interfaceTypeName(int type)
{
    switch (type) {
    case kTypeEthernet: return "ethernet";
    case kTypeTap: return "tap";
    case kTypeLoopback: return "loopback";
    case kTypeWifi: return "wifi";
    case kTypeTun: return "tun";
    default: return "unknown";
    }
}

bool GatewayInventory::isUp(const LinkRow& link)
{
    // lo and a TUN report UNKNOWN while they work.
    if (link.operState == kOperUp)
        return true;
    // With an unknown state both flags are needed: 0x41 (up and running) counts as up, 0x1 alone
    // as down.
    return link.operState == kOperUnknown && (link.flags & kIffUp) != 0 && (link.flags & kIffRunning) != 0;
}

bool GatewayInventory::isVirtualLink(const LinkRow& link)
{
    for (std::string_view kind : kVirtualKinds) {
        if (link.kind == kind)
            return true;
    }
    for (std::string_view prefix : kVirtualPrefixes) {
        if (link.name.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Reduces the kernel's bits to one number for neighborStateName; the first test that matches wins.
// An entry that needs no ARP counts as permanent. For example 0x04 gives 4, "stale", and a value
// with none of these bits gives kStateUnknown.
int GatewayInventory::neighborState(std::uint16_t nudState)
{
    if ((nudState & (kNudPermanent | kNudNoArp)) != 0)
        return 6;
    if ((nudState & kNudReachable) != 0)
        return 5;
    if ((nudState & kNudStale) != 0)
        return 4;
    if ((nudState & kNudDelay) != 0)
        return 3;
    if ((nudState & kNudProbe) != 0)
        return 2;
    if ((nudState & kNudIncomplete) != 0)
        return 1;
    if ((nudState & kNudFailed) != 0)
        return 0;
    return kStateUnknown;
}

RyString GatewayInventory::neighborStateName(int state)
{
    switch (state) {
    case 0: return "unreachable";
    case 1: return "incomplete";
    case 2: return "probe";
    case 3: return "delay";
    case 4: return "stale";
    case 5: return "reachable";
    case 6: return "permanent";
    default: return "unknown";
    }
}

// Two lower-case digits per byte, so the bytes 0x0a, 0x1b give "0a:1b". Any length is taken, and
// no bytes give the empty text.
RyString GatewayInventory::formatMacAddress(const std::vector<std::uint8_t>& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text.push_back(':');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return RyString(std::move(text));
}

RyString GatewayInventory::ipv4AddressText(std::uint32_t address)
{
    return RyString(ry::plat::netcfg::ipv4Text(address));
}

RyString GatewayInventory::ipv4CidrText(std::uint32_t address, int prefix)
{
    if (prefix < 0 || prefix > 32)
        return RyString();
    const std::uint32_t network = address & prefixToMask(prefix);
    const RyString text = ipv4AddressText(network);
    if (text.isEmpty())
        return RyString();
    return text + "/" + RyString(std::to_string(prefix));
}

void GatewayInventory::addInterfaceAddress(RyJsonArray& addresses, const RyString& address, int prefix,
                                           const RyString& cidr)
{
    // A rejected row adds nothing, so an interface with only such rows keeps an empty list and is
    // no gateway candidate.
    if (address.trimmed().isEmpty() || prefix > 32)
        return;
    RyJsonObject entry;
    entry["family"] = RyString("ipv4");
    entry["address"] = address;
    entry["prefix"] = prefix;
    entry["cidr"] = cidr;
    addresses.append(std::move(entry));
}

bool GatewayInventory::isGatewayCandidate(const RyJsonObject& entry)
{
    if (!entry.contains("state") || entry.at("state").toString() != "up")
        return false;
    if (jsonFlag(entry, "loopback") || jsonFlag(entry, "pointToPoint") || jsonFlag(entry, "virtual"))
        return false;
    const RyString type = entry.contains("type") ? entry.at("type").toString().trimmed() : RyString();
    if (type == "loopback" || type == "tun" || type == "tap")
        return false;
    return entry.contains("addresses") && entry.at("addresses").isArray() && !entry.at("addresses").toArray().isEmpty();
}

void GatewayInventory::markGatewayCandidate(RyJsonObject& entry)
{
    entry["gatewayCandidate"] = isGatewayCandidate(entry);
}

// The first route in list order wins. The result points into `routes`, so it holds only while that
// vector is unchanged; null means no route fits.
const SiteRoute* GatewayInventory::findGatewayRouteForNeighbor(const std::vector<SiteRoute>& routes,
                                                               std::uint32_t address, int index,
                                                               const NameToIndex& names)
{
    for (const SiteRoute& route : routes) {
        if (!route.isValid() || !route.contains(address))
            continue;
        const auto found = names.find(route.interfaceName.trimmed().toStdString());
        if (found != names.end() && found->second == index)
            return &route;
    }
    return nullptr;
}

bool GatewayInventory::addLanNode(RyJsonArray& lanNodes, const SiteRoute& route, const RyString& address,
                                  const RyString& mac, const RyString& state, const RyString& source,
                                  std::int64_t nowSeconds)
{
    // The limit is checked here as well as in collectLanNodes, so the list stays within it for any
    // caller; false means nothing was added.
    if (lanNodes.size() >= kMaxLanNodes || address.trimmed().isEmpty())
        return false;
    RyString stateWord(toLowerCopy(state.trimmed().toStdString()));
    RyString sourceWord(toLowerCopy(source.trimmed().toStdString()));
    RyJsonObject node;
    node["ip"] = address.trimmed();
    node["mac"] = RyString(toLowerCopy(mac.trimmed().toStdString()));
    node["hostname"] = RyString();
    node["interfaceName"] = route.interfaceName.trimmed();
    node["routeId"] = route.id.trimmed();
    node["cidr"] = route.cidr.trimmed();
    // Words are trimmed and lower-cased, and a blank one gets a default, so neither member is ever
    // empty.
    node["state"] = stateWord.isEmpty() ? RyString("unknown") : stateWord;
    node["source"] = sourceWord.isEmpty() ? RyString("neighbor") : sourceWord;
    node["lastSeenAt"] = static_cast<long long>(nowSeconds);
    lanNodes.append(std::move(node));
    return true;
}
