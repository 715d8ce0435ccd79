// The network configurator's text rules: IPv4 texts, interface names that
// may reach a command, the signatures that tell whether a route list
// changed, and the firewall rule names. Pure functions, any thread.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <vector>

struct SiteRoute;

// Trimmed (" \t\n\r"), exactly four decimal numbers 0..255 joined by single
// dots, nothing after the fourth. Leading zeros are accepted ("010.0.0.1"),
// so an address reaching a command is always formatIPv4 of its value.
bool isValidIPv4(const RyString& text);
// The same rule on the text as it is (untrimmed); the address in host order,
// 0 when the text is not valid.
std::uint32_t parseIPv4(const RyString& text);
// The four numbers of a valid text (untrimmed rule); false otherwise.
bool splitIPv4(const RyString& text, unsigned& a, unsigned& b, unsigned& c, unsigned& d);
// Four decimal numbers, top byte first, no leading zeros.
RyString formatIPv4(std::uint32_t address);
// The canonical dotted form of a valid trimmed text; empty when not valid.
RyString canonicalIPv4(const RyString& text);
// Refuses a prefix outside 1..32 or an address that does not parse
// ("0.0.0.0" itself is accepted); network = address AND mask, both dotted.
bool ipv4NetworkAndMask(const RyString& address, std::int32_t prefixLength, RyString& network, RyString& mask);

// 1..128 bytes, none below 0x20 and none of " % & < > ^ |; bytes from 0x80
// on are allowed.
bool isSafeInterfaceName(const RyString& name);

// The trimmed CIDRs of the valid routes with a non-blank CIDR, joined by
// "|"; with detail each also carries "@", the trimmed interface name,
// ":nat" or ":routed" and ":fw" or ":nofw". Empty: no usable route.
RyString siteRoutesSignature(const std::vector<SiteRoute>& routes, bool withDetail);

// "Halvo Mesh Gateway " + the route's network and prefix ("a.b.c.d/p") + " "
// + suffix. Built only from that prefix, the parsed numbers and a fixed
// suffix, so it never holds a quote.
RyString gatewayFirewallRuleName(const SiteRoute& route, const RyString& suffix);

// "a.b.c.d/p" from a route's parsed network and prefix length.
RyString siteRouteCidr(const SiteRoute& route);
