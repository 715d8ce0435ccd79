/*
 * Turns "address/prefix" texts into network and mask numbers and tests IPv4 addresses against
 * them. fromJson relies on parseCidr for the numbers and adds the descriptive fields only once
 * that has succeeded.
 */
#include "mesh/wire/SiteRoute.h"

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/Ipv4Text.h"
#include "mesh/wire/MeshJsonText.h"

#include <string>

SiteRoute SiteRoute::fromJson(const RyJsonObject& object)
{
    SiteRoute route;
    if (!parseCidr(jsonTrimmedText(object, "cidr"), route))
        return SiteRoute();
    // Set after parseCidr, which resets the whole route and would wipe them.
    route.id = jsonTrimmedText(object, "id");
    route.mode = object.contains("mode") ? jsonTrimmedText(object, "mode") : RyString("routed");
    route.interfaceName = jsonTrimmedText(object, "interfaceName");
    route.natEnabled = jsonFlag(object.at("natEnabled"));
    route.firewallManaged = object.contains("firewallManaged") ? jsonFlag(object.at("firewallManaged")) : true;
    return route;
}

bool SiteRoute::parseCidr(const RyString& text, SiteRoute& route)
{
    route = SiteRoute();
    const RyString trimmedText = text.trimmed();
    if (trimmedText.isEmpty())
        return false;
    const std::string& bytes = trimmedText.toStdString();
    const std::size_t slash = bytes.find('/');
    if (slash == std::string::npos)
        return false;

    const int prefixLength = RyString(bytes.substr(slash + 1)).toInt();
    const RyString addressText = RyString(bytes.substr(0, slash)).trimmed();
    if (prefixLength < 8 || prefixLength > 30)
        return false;

    std::uint32_t address = 0;
    if (!halvo::parseIpv4(addressText, address))
        return false;
    const std::uint32_t mask = prefixToMask(prefixLength);
    const std::uint32_t network = address & mask;
    if (network != address)
        return false;

    // Filled only after the last check, so a refusal leaves the default route behind.
    route.cidr = addressText + "/" + RyString::number(prefixLength);
    route.network = network;
    route.mask = mask;
    route.prefixLength = prefixLength;
    return true;
}

bool SiteRoute::isValid() const
{
    return !cidr.trimmed().isEmpty() && prefixLength >= 8 && prefixLength <= 30 && mask != 0;
}

bool SiteRoute::contains(std::uint32_t address) const
{
    // isValid has to come first: a default route has mask 0 and network 0, and the comparison
    // alone would match every address.
    return isValid() && (address & mask) == network;
}

bool anySiteRouteContains(const RyList<SiteRoute>& routes, std::uint32_t address)
{
    for (const SiteRoute& route : routes) {
        if (route.contains(address))
            return true;
    }
    return false;
}

std::uint32_t prefixToMask(std::int32_t prefixLength)
{
    if (prefixLength <= 0)
        return 0;
    if (prefixLength >= 32)
        return 0xFFFFFFFFu;
    // Shifting a 32-bit value by 32 is undefined, which is why 0 and 32 are answered above. A
    // length of 24 shifts by 8 and gives 0xFFFFFF00.
    return 0xFFFFFFFFu << (32 - prefixLength);
}
