/*
 * Builds a table of peers from a JSON device array and finds them by client id or IPv4 address. A
 * rebuild replaces everything: the entries by id, an index from reserved address to id, and a flat
 * list of site routes with their owners. The index and the routes store ids, so an address lookup
 * ends in a lookup by id. Returned entry pointers refer into the table and do not survive a
 * rebuild or clear.
 */
#include "client/agent/mesh/MeshPeerDirectory.h"

#include "core/types/RyJsonValue.h"
#include "mesh/wire/Ipv4Text.h"

namespace {

RyString readText(const RyJsonObject& object, const char* key)
{
    // A missing key reads like a blank value, so callers only test for empty.
    return object.contains(key) ? object.at(key).toString().trimmed() : RyString();
}

// Only a real boolean or a number counts: the text "true" is not a flag.
bool readFlag(const RyJsonObject& object, const char* key)
{
    if (!object.contains(key))
        return false;
    const RyJsonValue& value = object.at(key);
    return (value.isBool() || value.isNumber()) && value.toBool(false);
}

}  // namespace

bool MeshPeerEntry::isUsable(bool requireVerified) const
{
    if (!hasAddress() || !meshV2.isUsable())
        return false;
    // Any text that is not blank counts as verified; it is not parsed as a time.
    return !requireVerified || !meshV2.verifiedAt.trimmed().isEmpty();
}

bool MeshPeerEntry::hasAddress() const
{
    return !clientId.trimmed().isEmpty() && !reservedIp.trimmed().isEmpty();
}

// Asks for no client id or reserved address, so a peer can be verified here and still fail
// isUsable.
bool MeshPeerEntry::isVerified() const
{
    return meshV2.isUsable() && !meshV2.verifiedAt.trimmed().isEmpty();
}

bool MeshPeerEntry::isWebRuntime() const
{
    return sessionKind.trimmed() == RyString("web-runtime");
}

// A blank "id" counts as missing: with "id" " " and "clientId" "pc7" the result is "pc7".
RyString peerClientId(const RyJsonObject& device)
{
    const RyString id = readText(device, "id");
    if (!id.isEmpty())
        return id;
    return readText(device, "clientId");
}

void MeshPeerDirectory::rebuild(const RyJsonArray& devices, const RyString& localClientId)
{
    // Runs before the data changes. One rebuild calls it three times, here and through clear and
    // clearRoutes, so it must tolerate repeats.
    notifyChange_();
    clear();
    for (const RyJsonValue& element : devices) {
        if (!element.isObject())
            continue;
        const RyJsonObject device = element.toObject();
        MeshPeerEntry entry;
        entry.clientId = peerClientId(device);
        // Leaving out the local device keeps address lookups from naming it as a peer. With an
        // empty `localClientId` no device is left out.
        if (entry.clientId.isEmpty() || (!localClientId.isEmpty() && entry.clientId == localClientId))
            continue;
        entry.currentIp = readText(device, "currentIp");
        entry.reservedIp = readText(device, "reservedIp");
        entry.machineName = readText(device, "machineName");
        entry.username = readText(device, "username");
        entry.sessionKind = readText(device, "sessionKind");
        entry.gatewayEnabled = readFlag(device, "gatewayEnabled");
        entry.meshV2 = readDeviceMetadata(device);
        entry.raw = device;
        if (device.contains("siteRoutes") && device.at("siteRoutes").isArray()) {
            for (const RyJsonValue& routeValue : device.at("siteRoutes").toArray()) {
                if (!routeValue.isObject())
                    continue;
                SiteRoute route = SiteRoute::fromJson(routeValue.toObject());
                // An invalid route is dropped alone; the peer and its other routes stay.
                if (route.isValid())
                    entry.siteRoutes.append(std::move(route));
            }
        }

        // Copied because `entry` is moved into the table last, after its address and routes have
        // been read for the two lookups.
        const RyString clientId = entry.clientId;
        if (!entry.reservedIp.isEmpty())
            addressIndex_[entry.reservedIp] = clientId;
        for (const SiteRoute& route : entry.siteRoutes)
            routeList_.append(MeshPeerRoute{clientId, route});
        entries_[clientId] = std::move(entry);
    }
}

void MeshPeerDirectory::clear()
{
    notifyChange_();
    entries_.clear();
    clearRoutes();
}

// The entries stay, so find still answers by id while findForAddress finds nothing.
void MeshPeerDirectory::clearRoutes()
{
    notifyChange_();
    addressIndex_.clear();
    routeList_ = RyList<MeshPeerRoute>();
}

const MeshPeerEntry* MeshPeerDirectory::find(const RyString& clientId) const
{
    const auto found = entries_.find(clientId.trimmed());
    return found == entries_.end() ? nullptr : &found->second;
}

const MeshPeerEntry* MeshPeerDirectory::findForAddress(const RyString& address) const
{
    const RyString text = address.trimmed();
    const auto exact = addressIndex_.find(text);
    if (exact != addressIndex_.end()) {
        // An indexed id without an entry is no final answer; the routes are tried next.
        if (const MeshPeerEntry* entry = find(exact->second))
            return entry;
    }

    std::uint32_t number = 0;
    if (!halvo::parseIpv4(text, number))
        return nullptr;
    const MeshPeerRoute* best = nullptr;
    bool ambiguous = false;
    for (const MeshPeerRoute& candidate : routeList_) {
        if (!candidate.route.contains(number))
            continue;
        if (best == nullptr || candidate.route.prefixLength > best->route.prefixLength) {
            best = &candidate;
            ambiguous = false;
        } else if (candidate.route.prefixLength == best->route.prefixLength && candidate.clientId != best->clientId) {
            ambiguous = true;
        }
    }
    if (best == nullptr || ambiguous)
        return nullptr;
    return find(best->clientId);
}

RyList<SiteRoute> MeshPeerDirectory::siteRoutes() const
{
    RyList<SiteRoute> routes;
    // Owners are dropped and duplicates kept, so a network announced by two peers appears twice.
    for (const MeshPeerRoute& item : routeList_)
        routes.append(item.route);
    return routes;
}

MeshV2DataTransport MeshPeerDirectory::chooseDataTransport(const RyString& clientId, const RyString& localPreference,
                                                           const RyString& localSupported) const
{
    const MeshPeerEntry* entry = find(clientId);
    if (entry == nullptr || !entry->meshV2.isUsable())
        return MeshV2DataTransport::None;
    bool localWss = false;
    bool localUdp = false;
    bool peerWss = false;
    bool peerUdp = false;
    transportSupportFlags(localSupported, localWss, localUdp);
    transportSupportFlags(entry->meshV2.supportedTransports, peerWss, peerUdp);
    MeshV2DataTransport preference = parseDataTransport(normalizeDataTransport(localPreference));
    // A local preference that parses to None is replaced by Auto, so it does not by itself rule
    // out a transport; the support flags of both sides still go into the choice.
    if (preference == MeshV2DataTransport::None)
        preference = MeshV2DataTransport::Auto;
    return selectDataTransport(preference, localWss, localUdp, peerWss, peerUdp);
}
