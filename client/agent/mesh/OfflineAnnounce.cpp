#include "client/agent/mesh/OfflineAnnounce.h"

#include "client/agent/mesh/OfflineDatagram.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

namespace {

// A full group hash has 64 digits; half of that is the least a sender of a
// real bundle can show.
constexpr std::size_t kMinimumGroupHashBytes = 32;

}  // namespace

OfflineAnnounce OfflineAnnounce::fromJson(const RyJsonObject& object)
{
    OfflineAnnounce announce;
    announce.groupHash = offlineTextMember(object, "groupHash");
    announce.nonce = offlineTextMember(object, "nonce");
    return announce;
}

RyJsonObject OfflineAnnounce::toJson() const
{
    RyJsonObject object;
    object.insert("type", RyJsonValue(kOfflineAnnounceType));
    object.insert("protocolVersion", RyJsonValue(kOfflineProtocolVersion));
    object.insert("groupHash", RyJsonValue(groupHash));
    object.insert("nonce", RyJsonValue(nonce));
    return object;
}

bool OfflineAnnounce::isValid() const
{
    return !groupHash.trimmed().isEmpty() && groupHash.size() >= kMinimumGroupHashBytes
        && !nonce.trimmed().isEmpty();
}
