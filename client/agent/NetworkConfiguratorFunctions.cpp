/*
 * Parses, checks and formats the IPv4 texts, interface names and route keys used for network
 * changes, without keeping any state. An address goes from text to a 32-bit number through
 * halvo::parseIpv4, and formatIPv4 builds new text from that number, so different spellings of one
 * address end up equal. Failures come back as false, 0 or an empty string.
 */
#include "client/agent/NetworkConfiguratorFunctions.h"

#include "mesh/wire/Ipv4Text.h"
#include "mesh/wire/SiteRoute.h"

namespace {

RyString trimBlanks(const RyString& text)
{
    const std::string& bytes = text.toStdString();
    const std::size_t first = bytes.find_first_not_of(" \t\n\r");
    if (first == std::string::npos)
        return RyString();
    const std::size_t last = bytes.find_last_not_of(" \t\n\r");
    return RyString(bytes.substr(first, last - first + 1));
}

}  // namespace

bool splitIPv4(const RyString& text, unsigned& a, unsigned& b, unsigned& c, unsigned& d)
{
    std::uint32_t address = 0;
    if (!halvo::parseIpv4(text, address))
        return false;
    a = (address >> 24) & 0xFFu;
    b = (address >> 16) & 0xFFu;
    c = (address >> 8) & 0xFFu;
    d = address & 0xFFu;
    return true;
}

bool isValidIPv4(const RyString& text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return splitIPv4(trimBlanks(text), a, b, c, d);
}

std::uint32_t parseIPv4(const RyString& text)
{
    std::uint32_t address = 0;
    return halvo::parseIpv4(text, address) ? address : 0;
}

RyString formatIPv4(std::uint32_t address)
{
    return RyString::number((address >> 24) & 0xFFu) + "." + RyString::number((address >> 16) & 0xFFu) + "."
        + RyString::number((address >> 8) & 0xFFu) + "." + RyString::number(address & 0xFFu);
}

RyString canonicalIPv4(const RyString& text)
{
    const RyString trimmed = trimBlanks(text);
    if (!isValidIPv4(trimmed))
        return RyString();
    return formatIPv4(parseIPv4(trimmed));
}

bool ipv4NetworkAndMask(const RyString& address, std::int32_t prefixLength, RyString& network, RyString& mask)
{
    if (prefixLength < 1 || prefixLength > 32)
        return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!splitIPv4(address, a, b, c, d))
        return false;
    const std::uint32_t value = (a << 24) | (b << 16) | (c << 8) | d;
    const std::uint32_t bits = prefixToMask(prefixLength);
    network = formatIPv4(value & bits);
    mask = formatIPv4(bits);
    return true;
}

bool isSafeInterfaceName(const RyString& name)
{
    if (name.isEmpty() || name.size() > 128)
        return false;
    for (const char ch : name) {
        // Where char is signed, bytes from 0x80 on are negative and would fail the control
        // character test without this cast.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20)
            return false;
        switch (ch) {
        case '"':
        case '%':
        case '&':
        case '<':
        case '>':
        case '^':
        case '|':
            return false;
        default:
            break;
        }
    }
    return true;
}

RyString siteRoutesSignature(const std::vector<SiteRoute>& routes, bool withDetail)
{
    RyString signature;
    for (const SiteRoute& route : routes) {
        const RyString cidr = route.cidr.trimmed();
        if (!route.isValid() || cidr.isEmpty())
            continue;
        if (!signature.isEmpty())
            signature += "|";
        signature += cidr;
        if (withDetail) {
            signature += "@";
            signature += route.interfaceName.trimmed();
            signature += route.natEnabled ? ":nat" : ":routed";
            signature += route.firewallManaged ? ":fw" : ":nofw";
        }
    }
    return signature;
}

RyString siteRouteCidr(const SiteRoute& route)
{
    return formatIPv4(route.network) + "/" + RyString::number(route.prefixLength);
}

RyString gatewayFirewallRuleName(const SiteRoute& route, const RyString& suffix)
{
    return "Halvo Mesh Gateway " + siteRouteCidr(route) + " " + suffix;
}
