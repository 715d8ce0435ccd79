// SiteRoute: one IPv4 network that a device routes behind itself (a "site
// route"), as the coordination service lists it in a device's "siteRoutes"
// and as the agent's network configurator installs it.
//
// A plain value, copied field by field; no locking. Numbers are host byte
// order (first octet in the top byte). Only valid routes are ever kept by
// the directory or installed: prefixes 8 to 30 (a /31 or /32 is a single
// host or a point-to-point link, anything below /8 too wide to hand a peer).
//
// Reading never fails loudly: a route text that does not parse gives a
// default route, which isValid refuses.
#pragma once

#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>

class RyJsonObject;

struct SiteRoute {
    RyString id;
    // Address as written, "/", decimal prefix length.
    RyString cidr;
    // "routed" when read from JSON without the key.
    RyString mode;
    RyString interfaceName;
    bool natEnabled = false;
    bool firewallManaged = true;
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    std::int32_t prefixLength = 0;

    // Keys "cidr", "id", "mode" (default "routed"), "interfaceName" as trimmed
    // texts (a number gives its digits, null "null"); "natEnabled" (default
    // false) and "firewallManaged" (default true when absent) are true only
    // for the boolean true or a non-zero number. A "cidr" that parseCidr
    // refuses gives a default route, whatever the other keys hold.
    static SiteRoute fromJson(const RyJsonObject& object);

    // Resets `route` to a default route, then reads "address/prefix": the
    // text trimmed, cut at its first '/', the prefix read by RyString::toInt
    // (so "0x18" is 24 and a non-number 0), the address trimmed and read by
    // halvo::parseIpv4. Refuses a prefix outside 8..30 and an address with
    // host bits set. On success fills cidr (trimmed address text as written, "/", the
    // prefix in decimal), network, mask and prefixLength.
    static bool parseCidr(const RyString& text, SiteRoute& route);

    // cidr not blank, prefixLength within 8..30, mask not 0.
    bool isValid() const;
    // Valid, and address AND mask equals network.
    bool contains(std::uint32_t address) const;
};

// True when at least one route of the list contains the address.
bool anySiteRouteContains(const RyList<SiteRoute>& routes, std::uint32_t address);

// 0 for a length of 0 or less, all ones for 32 or more, else the top n bits.
std::uint32_t prefixToMask(std::int32_t prefixLength);
