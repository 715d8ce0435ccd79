// HostNetwork: what the network configurator and the host inventory read
// from the kernel (links, IPv4 addresses, the default route, IPv4
// neighbours), and the two things they change directly: per-interface IPv4
// forwarding and nothing else. Routes, firewall rules and DNS are changed
// through the command runner, not here.
//
// Every read is a fresh snapshot of the calling thread's network namespace
// (one rtnetlink socket per call); nothing is cached. Each operation answers
// a status whose errorNumber is 0 on success and otherwise the framework's
// number (EACCES/EPERM 5, ENOENT 2, others through the platform table); on
// failure the rows it filled are cleared, and the status tells a request
// that never went out from a reply that failed. A reply the kernel sends malformed
// (an attribute past its message, a truncated header) fails the read with
// 71, a dump interrupted by changes four times in a row with 170.
//
// The class is a forwarding base as CommandRunner is: host() is the real one,
// current() what callers use (the host's unless a test installed another),
// and every operation is virtual, so a test overrides one and keeps the rest
// real. Threads: any; installing is not synchronised with use (tests install
// first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ry::plat::netcfg {

enum class TunMode : std::uint8_t { None, Tun, Tap };

struct LinkRow {
    int index = 0;
    std::string name;                // IFLA_IFNAME
    std::string alias;               // IFLA_IFALIAS, empty when none
    std::uint16_t type = 0;          // ARPHRD_* (772 loopback, 1 Ethernet, 65534 TUN)
    std::uint32_t flags = 0;         // IFF_*
    std::uint8_t operState = 0;      // IF_OPER_* (6 up, 0 unknown)
    std::vector<std::uint8_t> mac;   // IFLA_ADDRESS, empty when the link has none
    std::string kind;                // IFLA_INFO_KIND ("veth", "tun", ...), empty for none
    TunMode tunMode = TunMode::None; // for kind "tun": the device's mode
};

struct AddressRow {
    int index = 0;
    std::uint32_t local = 0;  // IFA_LOCAL, host byte order (IFA_ADDRESS is the peer on point-to-point links)
    std::string localText;    // the same in dotted form
    int prefixLength = 0;
};

struct DefaultRoute {
    bool found = false;
    std::string gateway;  // dotted IPv4 next hop; empty for an on-link route or an IPv6 next hop
    int index = 0;        // output interface
    std::string name;     // its name; empty when it went meanwhile
};

struct NeighbourRow {
    int index = 0;
    std::uint32_t address = 0;  // host byte order
    std::string addressText;
    std::vector<std::uint8_t> mac;  // empty while unresolved
    std::uint16_t state = 0;        // NUD_* bits (0x80 permanent, 0x04 stale, ...)
};

struct [[nodiscard]] HostNetworkStatus {
    int errorNumber = 0;
    // A failed read: true when it failed before any reply (making, binding
    // or sending on the socket), false when the reply failed (receive, an
    // error message, a reply that does not parse).
    bool atRequest = false;
    bool ok() const noexcept { return errorNumber == 0; }
};

class HostNetwork {
public:
    virtual ~HostNetwork() = default;

    static HostNetwork& host();
    static HostNetwork& current();
    // Makes `network` current (null: the host's) and answers the previous one
    // (null when that was the host's); the caller keeps ownership.
    static HostNetwork* TEST_install(HostNetwork* network);

    // Every link of the namespace, in the kernel's order.
    virtual HostNetworkStatus links(std::vector<LinkRow>& rows);
    // Every IPv4 address.
    virtual HostNetworkStatus ipv4Addresses(std::vector<AddressRow>& rows);
    // The main table's IPv4 default route (unicast, prefix 0) with the lowest
    // priority whose output interface is not `excludedIndex` (0 excludes
    // nothing); its gateway is RTA_GATEWAY or the first multipath hop's.
    // found stays false, with success, when there is none.
    virtual HostNetworkStatus defaultRoute(int excludedIndex, DefaultRoute& route);
    // Every IPv4 neighbour entry.
    virtual HostNetworkStatus ipv4Neighbours(std::vector<NeighbourRow>& rows);

    // The kernel's name of the interface, empty when there is none.
    virtual std::string interfaceName(int index);

    // /proc/sys/net/ipv4/conf/<interfaceName(index)>/forwarding. A missing
    // interface fails with 2; a value other than "0" or "1" with 13.
    virtual HostNetworkStatus readForwarding(int index, bool& enabled);
    // Writes "1\n" or "0\n" there. Never the namespace-wide switches, which
    // would change every interface.
    virtual HostNetworkStatus writeForwarding(int index, bool enabled);

    // True only when this namespace has the local resolver's stub listener
    // (127.0.0.53:53 in /proc/net/udp) and its service has an owner on the
    // system bus (asked with a 2 s limit). Tools that hand an interface name
    // to that service reach it from any namespace, so without both the DNS
    // step would change some other namespace's link.
    virtual bool resolverAvailable();

    // True when /sys/class/net/<name> is the link `index` of this namespace
    // (its ifindex file matches; sysfs may show another namespace) and has a
    // phy80211 or wireless entry.
    virtual bool isWireless(int index, const std::string& name);
};

// The dotted form of a host-order IPv4 address.
std::string ipv4Text(std::uint32_t address);

}  // namespace ry::plat::netcfg
