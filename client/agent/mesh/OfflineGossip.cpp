/*
 * Turns an offline gossip into its JSON object and back, and checks a finished one. Reading is
 * lenient: a source bundle or peer list of the wrong JSON kind leaves that field at its default,
 * and neither the type nor the protocol version is looked at.
 */
#include "client/agent/mesh/OfflineGossip.h"

#include "client/agent/mesh/OfflineDatagram.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

namespace {

constexpr std::int32_t kMaximumHopLimit = 4;

}  // namespace

OfflineGossip OfflineGossip::fromJson(const RyJsonObject& object)
{
    OfflineGossip gossip;
    gossip.groupHash = offlineTextMember(object, "groupHash");
    const RyJsonValue& bundle = object.at("sourceBundle");
    if (bundle.isObject())
        gossip.sourceBundle = MeshOfflineBundle::fromJson(bundle.toObject());
    const RyJsonValue& peers = object.at("peers");
    if (peers.isArray())
        gossip.peers = peers.toArray();
    gossip.hopLimit = offlineIntMember(object, "hopLimit", 1);
    return gossip;
}

RyJsonObject OfflineGossip::toJson() const
{
    RyJsonObject object;
    object.insert("type", RyJsonValue(kOfflineGossipType));
    object.insert("protocolVersion", RyJsonValue(kOfflineProtocolVersion));
    object.insert("groupHash", RyJsonValue(groupHash));
    object.insert("sourceBundle", RyJsonValue(sourceBundle.toSignedJson()));
    object.insert("peers", RyJsonValue(peers));
    object.insert("hopLimit", RyJsonValue(static_cast<int>(hopLimit)));
    return object;
}

bool OfflineGossip::isValid() const
{
    // Trimming serves the blank test alone; the comparison takes the raw text, so "ab " does not
    // match a bundle holding "ab".
    return !groupHash.trimmed().isEmpty() && sourceBundle.isValid() && sourceBundle.groupHash == groupHash
        && hopLimit >= 0 && hopLimit <= kMaximumHopLimit;
}
