// AddressAllocator: the pure rules of VPN address space. It names the next
// free /24 of the address pool for a new hotspot, and the lowest free host
// address of a hotspot's subnet for a new lease. The store calls it inside
// the transaction that writes the result, so two writers never pick the same.
//
// Static functions over values, safe on any thread. Addresses are IPv4 in
// host byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Ipv4Subnet {
    std::uint32_t network = 0;
    int prefix = 32;

    std::uint32_t mask() const noexcept { return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix); }
    std::uint32_t broadcast() const noexcept { return network | ~mask(); }
    bool contains(std::uint32_t address) const noexcept { return (address & mask()) == network; }
    bool overlaps(const Ipv4Subnet& other) const noexcept
    {
        return contains(other.network) || other.contains(network);
    }
    // "10.77.0.0/24".
    std::string text() const;
};

class AddressAllocator {
public:
    static constexpr const char* kNoFreeSubnet = "No free subnet in the address pool";
    static constexpr const char* kNoFreeAddress = "No free address in this VPN";

    // Dotted decimal, four parts of 0-255 without leading zeros or signs.
    static bool parseAddress(std::string_view text, std::uint32_t& out);
    static std::string formatAddress(std::uint32_t address);

    // "a.b.c.d/n" with a prefix from `minPrefix` to `maxPrefix` and no host
    // bits. On failure `error` (when given) holds "Invalid subnet: <text>",
    // "Subnet prefix must be from <min> to <max>: <text>" or "Subnet has host
    // bits set: <text>".
    static bool parseSubnet(std::string_view text, int minPrefix, int maxPrefix, Ipv4Subnet& out,
        std::string* error = nullptr);

    // The lowest /24 inside `pool` that overlaps none of `taken`; none when
    // the pool is full or narrower than a /24.
    static std::optional<Ipv4Subnet> nextFreeSubnet(const Ipv4Subnet& pool, const std::vector<Ipv4Subnet>& taken);

    // The lowest host of `subnet` that is not its network or broadcast
    // address, not the first host (kept for a gateway) and not in
    // `unavailable` (active leases and unexpired quarantines of other
    // devices); none when every host is gone.
    static std::optional<std::uint32_t> lowestFreeHost(const Ipv4Subnet& subnet,
        const std::vector<std::uint32_t>& unavailable);

    // Whether `address` may ever be leased in `subnet`.
    static bool isLeasable(const Ipv4Subnet& subnet, std::uint32_t address) noexcept;
};
