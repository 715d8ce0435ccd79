/*
 * Receives and sends the offline datagrams and keeps the peer state they depend on. Both halves
 * load the device's own bundle, whose group and signer are the measure for what other members
 * send. Accepted bundles fill the peer states, the next-hop map and the hotspot's member list in
 * MeshPeerMaps; the sending half reads the same maps to choose between a direct endpoint and a
 * relay hop. Negotiates and relays meant for this device end in the session machine or the data
 * path.
 */
#include "client/agent/mesh/OfflineMeshHandler.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshDataPath.h"
#include "client/agent/mesh/MeshDatagramSocket.h"
#include "client/agent/mesh/MeshLogLimiter.h"
#include "client/agent/mesh/MeshOfflineSettings.h"
#include "client/agent/mesh/MeshPeerDirectory.h"
#include "client/agent/mesh/MeshPeerMaps.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/MeshSessionMachine.h"
#include "client/agent/mesh/MeshSessionTable.h"
#include "client/agent/mesh/MeshSignatureMemo.h"
#include "client/agent/mesh/OfflineAnnounce.h"
#include "client/agent/mesh/OfflineAssignment.h"
#include "client/agent/mesh/OfflineDatagram.h"
#include "client/agent/mesh/OfflineGossip.h"
#include "client/agent/mesh/OfflineNegotiate.h"
#include "client/agent/mesh/OfflineRelay.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshOfflineBundle.h"
#include "mesh/wire/MeshV2SignalMessage.h"

namespace {

RyString compactText(const RyJsonObject& object)
{
    return RyJsonDocument(object).toJson(0);
}

// The index of the first object whose trimmed "clientId" is `clientId`;
// size() when none.
std::size_t memberPosition(const RyJsonArray& list, const RyString& clientId)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Just the list's side is trimmed, so the id passed in must carry no surrounding blanks to
        // match.
        const RyJsonValue& value = list.at(i);
        if (value.isObject() && value.toObject().at("clientId").toString().trimmed() == clientId)
            return i;
    }
    return list.size();
}

// Equality is that of the serialised text, so a difference in any field, the signed bundle
// included, makes the member count as changed.
bool holdsEqualMember(const RyJsonArray& list, const RyString& clientId, const RyString& memberText)
{
    const std::size_t at = memberPosition(list, clientId);
    return at < list.size() && compactText(list.at(at).toObject()) == memberText;
}

}  // namespace

OfflineMeshHandler::OfflineMeshHandler(MeshContext& context, MeshPlane& plane, MeshDatagramSocket& socket)
    : context_(context), plane_(plane), socket_(socket)
{
}

void OfflineMeshHandler::setDriverHooks(std::function<bool()> active, std::function<bool()> ensureSocket)
{
    active_hook_ = std::move(active);
    ensureSocket_hook_ = std::move(ensureSocket);
}

bool OfflineMeshHandler::active_() const
{
    return active_hook_ ? active_hook_() : context_.offlineModeRunning();
}

bool OfflineMeshHandler::ensureSocket_()
{
    // Without a hook this merely reports whether the socket is open and does not try to open it.
    return ensureSocket_hook_ ? ensureSocket_hook_() : socket_.isOpen();
}

bool OfflineMeshHandler::hasKeyedSession_(const RyString& peer) const
{
    // Only a keyed session on the local network has an endpoint to steal;
    // one that ran over the service moves to the local network through the
    // endpoint recorded here, and a wrong one heals with the peer's first
    // frame that opens.
    const MeshSession* session = plane_.sessionTable().find(peer);
    return session != nullptr && session->keysReady && session->offlineTransport;
}

void OfflineMeshHandler::logLimited_(const RyString& reason, const RyString& sender, const RyString& line)
{
    if (plane_.logLimiter().allow(reason, sender, context_.steadySeconds()))
        context_.meshLog(line);
}

bool OfflineMeshHandler::loadLocalOfflineBundle(MeshOfflineBundle& out)
{
    // Clears what an earlier call left. A bundle that is parsed but then fails a check does stay
    // in `out`, so callers must go by the return value and not by the content.
    out = MeshOfflineBundle();
    const RyString hotspot = plane_.peerMaps().currentHotspotId();
    if (hotspot.isEmpty())
        return false;
    const auto& assignments = plane_.peerMaps().cachedAssignments();
    const auto it = assignments.find(hotspot);
    if (it == assignments.end() || it->second.offlineBundle.isEmpty())
        return false;
    out = MeshOfflineBundle::fromJson(it->second.offlineBundle);
    // The plain comparisons come first and the signature last, so a bundle for another client or
    // address costs no signature check. The signer key accepted here is the one
    // verifyOfflinePeerBundle then applies to other members' bundles.
    return out.isValid() && out.clientId == context_.localClientId() && out.reservedIp == it->second.ip
           && !out.isExpired(context_.wallSeconds())
           && verifyOfflineBundleSignature(out, out.signerPublicKey, &plane_.signatureMemo());
}

bool OfflineMeshHandler::verifyOfflinePeerBundle(const MeshOfflineBundle& bundle, RyString* reason)
{
    // A reason left from an earlier call would otherwise survive a successful check.
    if (reason != nullptr)
        reason->clear();
    auto fail = [reason](const RyString& text) {
        if (reason != nullptr)
            *reason = text;
        return false;
    };
    MeshOfflineBundle local;
    // The own bundle is loaded anew on each call, so a change of hotspot or the expiry of the own
    // bundle takes effect with the next peer bundle, even in the middle of a gossip's list.
    if (!loadLocalOfflineBundle(local))
        return fail(kOfflineReasonLocalBundleUnavailable);
    if (!bundle.isValid())
        return fail(kOfflineReasonInvalidBundle);
    if (bundle.groupHash != local.groupHash || bundle.signerPublicKey != local.signerPublicKey
        || bundle.signerKeyId != local.signerKeyId)
        return fail(kOfflineReasonSignerOrGroupMismatch);
    if (bundle.isExpired(context_.wallSeconds()))
        return fail(kOfflineReasonBundleExpired);
    // The peer's bundle is checked with our signer's key only: a key taken
    // from the peer's own bundle would let anyone sign for themselves.
    RyString error;
    if (!verifyOfflineBundleSignature(bundle, local.signerPublicKey, &plane_.signatureMemo(), &error))
        return fail(error);
    return true;
}

bool OfflineMeshHandler::acceptOfflinePeerBundle(const MeshOfflineBundle& bundle, const RyString& viaClientId,
                                                 const RyString& host, std::uint16_t port)
{
    // Verifies again although onOfflineGossip has just done so, which keeps the rule inside this
    // method whoever calls it. The own id is refused, so the device does not become its own peer.
    if (!verifyOfflinePeerBundle(bundle) || bundle.clientId == context_.localClientId())
        return false;
    MeshPeerMaps& maps = plane_.peerMaps();
    const RyString clientId = bundle.clientId;
    const RyJsonObject signedJson = bundle.toSignedJson();
    OfflinePeer& peer = maps.offlineStateOf(clientId);
    peer.clientId = clientId;
    peer.fingerprint = bundle.meshV2.fingerprint;
    peer.groupHash = bundle.groupHash;
    peer.bundleJson = signedJson;
    peer.verified = true;
    // Also set when the bundle came second-hand from another member's list, so this time says when
    // a bundle was accepted, not when the peer itself was heard.
    peer.lastSeenAt = context_.wallSeconds();

    const RyString trimmedHost = host.trimmed();
    const RyString via = viaClientId.trimmed();
    // A usable host and port win over `viaClientId`. When a keyed session blocks the endpoint, the
    // route is left alone too; with neither endpoint nor via, just the state above and the member
    // list change.
    if (!trimmedHost.isEmpty() && port != 0) {
        // A bundle proves membership, not presence: anyone can replay one
        // from their own address, so it must not move a keyed session's peer.
        if (!hasKeyedSession_(clientId)) {
            peer.endpointHost = trimmedHost;
            peer.endpointPort = port;
            peer.direct = true;
            peer.relayed = false;
            peer.relayVia.clear();
            maps.offlineRelayNextHop().erase(clientId);
        }
    } else if (!via.isEmpty()) {
        // `direct` is not cleared here: a peer reached directly may be listed by another member as
        // well. It then has both paths, and offlineDirectEndpoint and onOfflineRelay go on using
        // the direct one.
        peer.relayVia = via;
        peer.relayed = true;
        maps.offlineRelayNextHop()[clientId] = via;
    }

    const RyString hotspot = maps.currentHotspotId();
    if (hotspot.isEmpty())
        return true;
    // This object is compared as text with the stored one further down. A field that differs on
    // each call, such as a time, would make every repeat look new and defeat that comparison.
    RyJsonObject member;
    member.insert("clientId", RyJsonValue(bundle.clientId));
    member.insert("reservedIp", RyJsonValue(bundle.reservedIp));
    member.insert("currentIp", RyJsonValue(bundle.reservedIp));
    member.insert("meshV2", RyJsonValue(bundle.meshV2.toJson()));
    member.insert("offlineBundle", RyJsonValue(signedJson));

    // The same member again (a repeated gossip) would rebuild the directory
    // and rewrite the cache for nothing.
    const RyString memberText = compactText(member);
    const auto online = maps.endpointsCache().find(hotspot);
    const auto cached = maps.cachedPeersByHotspot().find(hotspot);
    if (online != maps.endpointsCache().end() && cached != maps.cachedPeersByHotspot().end()
        && holdsEqualMember(online->second, clientId, memberText)
        && holdsEqualMember(cached->second, clientId, memberText))
        return true;

    // Starts from the endpoint cache and falls back to an empty list, not to the saved peers.
    // Where the two lists differ, the saved one is therefore replaced by this one.
    RyJsonArray list = online != maps.endpointsCache().end() ? online->second : RyJsonArray();
    const std::size_t at = memberPosition(list, clientId);
    // A known member keeps its position and a new one goes to the end. collectPeerBundles takes
    // bundles from the front, so the position decides who is shared first once there are more than
    // the limit.
    if (at < list.size())
        list.at(at) = RyJsonValue(member);
    else
        list.append(RyJsonValue(member));
    maps.endpointsCache()[hotspot] = list;
    maps.cachedPeersByHotspot()[hotspot] = list;
    maps.refreshPeerDirectory();
    maps.storeHotspotPeers(hotspot, list);
    return true;
}

bool OfflineMeshHandler::onOfflineAnnounce(const OfflineAnnounce& announce, const RyString& host, std::uint16_t port)
{
    // False means not running or malformed. A well-formed announce from another group gives true,
    // as does one whose answer could not be sent.
    if (!active_() || !announce.isValid())
        return false;
    MeshOfflineBundle local;
    // The answer carries no peer list: an announce does not prove who sent it, and onOfflineGossip
    // on the other side drops a list until the direct session has keys.
    if (loadLocalOfflineBundle(local) && announce.groupHash == local.groupHash)
        (void)sendOfflineGossip(host, port, false);
    return true;
}

bool OfflineMeshHandler::onOfflineGossip(const OfflineGossip& gossip, const RyString& host, std::uint16_t port)
{
    if (!active_())
        return false;
    MeshOfflineBundle local;
    if (!loadLocalOfflineBundle(local) || gossip.groupHash != local.groupHash)
        return true;
    RyString reason;
    if (!verifyOfflinePeerBundle(gossip.sourceBundle, &reason)) {
        // The reason is part of the limiter key, so a run of one kind of failure from a host does
        // not silence a different one.
        logLimited_("offline-gossip-source:" + reason, host,
                    "Mesh offline ignored gossip source bundle: " + reason);
        return true;
    }
    const RyString sender = gossip.sourceBundle.clientId;
    if (sender == context_.localClientId())
        return true;
    (void)acceptOfflinePeerBundle(gossip.sourceBundle, RyString(), host, port);

    // The sender's own bundle has been taken by now, so a refused list costs just the list. With
    // no list the method goes on and the loop runs zero times.
    const MeshSession* session = plane_.sessionTable().find(sender);
    const bool established = session != nullptr && session->offlineTransport && session->keysReady;
    if (!gossip.peers.isEmpty() && !established) {
        logLimited_("offline-gossip-list", host,
                    "Mesh offline ignored peer gossip list before an established direct session");
        return true;
    }
    // The limit counts positions, not accepted bundles: entries that are no objects or fail
    // verification use it up as well. Of 20 entries, indexes 0 to 15 are looked at.
    const std::size_t positions = std::min<std::size_t>(gossip.peers.size(), kOfflineGossipPeerLimit);
    for (std::size_t i = 0; i < positions; ++i) {
        const RyJsonValue& value = gossip.peers.at(i);
        if (!value.isObject())
            continue;
        const MeshOfflineBundle listed = MeshOfflineBundle::fromJson(value.toObject());
        // The empty host and port 0 lead acceptOfflinePeerBundle into its relay branch, which
        // makes the gossip's sender the next hop to the listed member.
        if (listed.clientId != context_.localClientId() && verifyOfflinePeerBundle(listed))
            (void)acceptOfflinePeerBundle(listed, sender, RyString(), 0);
    }
    return true;
}

bool OfflineMeshHandler::onOfflineNegotiate(const OfflineNegotiate& negotiate, const RyString& host,
                                            std::uint16_t port)
{
    if (!negotiate.isValid())
        return false;
    MeshOfflineBundle local;
    if (!loadLocalOfflineBundle(local))
        return true;
    const MeshV2SignalMessage& control = negotiate.control;
    const RyString self = context_.localClientId();
    const RyString sender = control.sourceClientId.trimmed();
    if (negotiate.groupHash != local.groupHash || sender.isEmpty() || sender == self
        || control.targetClientId != self)
        return true;
    MeshPeerMaps& maps = plane_.peerMaps();
    const MeshPeerEntry* entry = plane_.peerDirectory().find(sender);
    const RyString hotspot = maps.currentHotspotId();
    // A negotiate counts only from a member the directory already holds, with a usable mesh record
    // that is verified and not revoked. Otherwise it is dropped before any peer state is touched,
    // and the answer is still true.
    if (entry == nullptr || maps.endpointsCache().find(hotspot) == maps.endpointsCache().end()
        || !entry->meshV2.isUsable() || entry->meshV2.verifiedAt.trimmed().isEmpty()
        || !entry->meshV2.revokedAt.trimmed().isEmpty())
        return true;

    // Nothing in a negotiate is authenticated before the handshake: its
    // source may set the endpoint only while no keyed session exists, or it
    // could redirect a running session with one datagram.
    const bool keyedBefore = hasKeyedSession_(sender);
    const std::int64_t now = context_.wallSeconds();
    const RyString trimmedHost = host.trimmed();
    OfflinePeer& peer = maps.offlineStateOf(sender);
    peer.clientId = sender;
    peer.fingerprint = entry->meshV2.fingerprint;
    peer.groupHash = local.groupHash;
    peer.verified = true;
    peer.lastSeenAt = now;
    // Unlike acceptOfflinePeerBundle this leaves the next-hop entry in place, so a relay route
    // learned earlier stays available beside the new endpoint.
    if (!keyedBefore) {
        peer.endpointHost = trimmedHost;
        peer.endpointPort = port;
        peer.direct = !trimmedHost.isEmpty() && port != 0;
    }
    const RyJsonValue& raw = entry->raw.at("offlineBundle");
    if (raw.isObject())
        peer.bundleJson = raw.toObject();

    MeshSessionTable& table = plane_.sessionTable();
    // Marks a session that exists already, before the signal is handled. With keys present it
    // passes a blank host and port 0, which switches the session to offline transport but keeps
    // its stored endpoint.
    if (MeshSession* session = table.find(sender))
        markSessionOfflineEndpoint(*session, keyedBefore ? RyString() : host, keyedBefore ? 0 : port, now);

    const bool result = plane_.sessionMachine().handleMeshSignal(control.toJson());

    // Looked up again because handling the signal may have created or replaced the session.
    // `keyedBefore` still holds the state from before, so a session that got its keys just now
    // does receive this endpoint.
    if (MeshSession* session = table.find(sender)) {
        if (session->sessionId == control.sessionId) {
            markSessionOfflineEndpoint(*session, keyedBefore ? RyString() : host, keyedBefore ? 0 : port, now);
        } else if (session->rekey && session->rekey->sessionId == control.sessionId && !session->rekey->keysReady) {
            // A shadow handshake is proven by its finalize before it
            // replaces the session, and brings this endpoint with it.
            markSessionOfflineEndpoint(*session->rekey, host, port, now);
        }
    }
    return result;
}

bool OfflineMeshHandler::onOfflineRelay(const OfflineRelay& relay, const RyString& host, std::uint16_t port)
{
    (void)host;
    (void)port;
    if (!active_() || !relay.isValid())
        return false;
    MeshOfflineBundle local;
    const RyString self = context_.localClientId();
    if (!loadLocalOfflineBundle(local) || relay.groupHash != local.groupHash || relay.sourceClientId == self)
        return true;
    MeshPeerMaps& maps = plane_.peerMaps();
    // Recorded before delivery and before forwarding, so copies arriving through several members
    // are handled once. It comes after the group check, so relays of other groups take no room in
    // the table. An id stays recorded even when no route is found below.
    if (maps.offlineSeenRelayIds().seenOrInsert(relay.relayId, context_.steadySeconds()))
        return true;

    if (relay.targetClientId == self) {
        if (relay.payloadKind == kOfflineRelayControl)
            return plane_.sessionMachine().handleMeshSignal(relay.control.toJson());
        return plane_.dataPath().handleMeshDataFrame(decodeOfflineDataFrame(relay.dataFrameBase64),
                                                     kMeshTransportOffline);
    }
    // The origin sends 4 and each forwarder one less: 4, 3, 2, 1. A member that receives 1 can
    // still be the target above but does not forward, which gives at most four transmissions.
    if (relay.ttl <= 1)
        return true;
    const auto& peers = maps.offlinePeerStates();
    RyString next;
    const auto target = peers.find(relay.targetClientId);
    if (target != peers.end() && target->second.direct) {
        next = relay.targetClientId;
    } else {
        const auto route = maps.offlineRelayNextHop().find(relay.targetClientId);
        if (route == maps.offlineRelayNextHop().end())
            return true;
        next = route->second;
    }
    // Sending it back to where it came from would gain nothing. Longer circles are ended by the
    // relay id table and the falling ttl.
    if (next == relay.previousHopClientId)
        return true;
    const auto hop = peers.find(next);
    // The datagram goes to this hop's own endpoint, so the hop must be reachable directly; a next
    // hop that itself needs a relay is not followed further.
    if (hop == peers.end() || !hop->second.direct)
        return true;
    // The relay id and the source stay as received: other members recognise duplicates by that id,
    // and a new one here would let a relay circle until its ttl ran out.
    OfflineRelay copy = relay;
    copy.previousHopClientId = self;
    copy.ttl = relay.ttl - 1;
    return sendOfflineDatagram(socket_, encodeOfflineDatagram(copy.toJson()), hop->second.endpointHost,
                               hop->second.endpointPort);
}

void OfflineMeshHandler::sendOfflineAnnounce()
{
    MeshOfflineBundle local;
    if (!active_() || !plane_.ensureMeshIdentity() || !loadLocalOfflineBundle(local))
        return;
    OfflineAnnounce announce;
    announce.groupHash = local.groupHash;
    announce.nonce = randomHexText(12);
    if (!announce.isValid())
        return;
    const MeshOfflineSettings settings = context_.offlineSettings();
    // Held as int so that the range is checked before the narrowing cast; 70000 would otherwise
    // turn into port 4464. A port out of range ends in the same log line as a failed send.
    const int port = settings.port;
    if (port < 1 || port > 65535
        || !sendOfflineDatagram(socket_, encodeOfflineDatagram(announce.toJson()), settings.group,
                                static_cast<std::uint16_t>(port)))
        context_.meshLog("Mesh offline announce send failed: " + socket_.errorString());
}

bool OfflineMeshHandler::sendOfflineGossip(const RyString& host, std::uint16_t port, bool includePeers)
{
    if (host.trimmed().isEmpty() || port == 0 || !ensureSocket_())
        return false;
    MeshOfflineBundle local;
    if (!loadLocalOfflineBundle(local))
        return false;
    OfflineGossip gossip;
    gossip.groupHash = local.groupHash;
    gossip.sourceBundle = local;
    gossip.hopLimit = 1;
    const RyString hotspot = plane_.peerMaps().currentHotspotId();
    // The listed bundles go out as stored, without a check here. The receiver verifies each one
    // and skips its own if it is among them.
    if (includePeers && !hotspot.isEmpty()) {
        const auto list = plane_.peerMaps().endpointsCache().find(hotspot);
        if (list != plane_.peerMaps().endpointsCache().end())
            gossip.peers = collectPeerBundles(list->second, kOfflineGossipPeerLimit);
    }
    if (!gossip.isValid())
        return false;
    return sendOfflineDatagram(socket_, encodeOfflineDatagram(gossip.toJson()), host, port);
}

bool OfflineMeshHandler::sendOfflineNegotiate(const MeshV2SignalMessage& control, bool viaRelay)
{
    if (!control.isValid() || !ensureSocket_())
        return false;
    MeshOfflineBundle local;
    if (!loadLocalOfflineBundle(local))
        return false;
    OfflineNegotiate negotiate;
    negotiate.groupHash = local.groupHash;
    negotiate.control = control;
    // Encoded before the path is chosen, so a message that cannot be encoded fails here for the
    // relay path too, although that path wraps the control message anew and does not use these
    // bytes.
    const RyByteArray bytes = encodeOfflineDatagram(negotiate.toJson());
    if (bytes.isEmpty())
        return false;
    if (viaRelay)
        return sendOfflineRelayControl(control);
    const RyString target = control.targetClientId.trimmed();
    RyString host;
    std::uint16_t port = 0;
    (void)offlineDirectEndpoint(target, host, port);
    // The peer state comes first, and the session's own endpoint is the second choice, for a peer
    // whose state is not marked direct.
    if (host.isEmpty() || port == 0) {
        const MeshSession* session = plane_.sessionTable().find(target);
        if (session != nullptr && session->offlineEndpointKnown) {
            host = session->offlineHost;
            port = session->offlinePort;
        }
    }
    // A failed direct send is returned as it is and not tried again through a relay; the relay
    // below is for targets without an endpoint.
    if (!host.trimmed().isEmpty() && port != 0)
        return sendOfflineDatagram(socket_, bytes, host, port);
    return sendOfflineRelayControl(control);
}

bool OfflineMeshHandler::sendOfflineRelayControl(const MeshV2SignalMessage& control)
{
    if (!control.isValid() || !ensureSocket_())
        return false;
    MeshOfflineBundle local;
    if (!loadLocalOfflineBundle(local))
        return false;
    OfflineRelay relay;
    relay.targetClientId = control.targetClientId.trimmed();
    relay.payloadKind = kOfflineRelayControl;
    relay.control = control;
    return sendRelay_(relay, local);
}

bool OfflineMeshHandler::sendOfflineRelayData(const RyString& targetClientId, const RyByteArray& frame)
{
    if (frame.isEmpty() || !ensureSocket_())
        return false;
    MeshOfflineBundle local;
    if (!loadLocalOfflineBundle(local))
        return false;
    OfflineRelay relay;
    relay.targetClientId = targetClientId.trimmed();
    relay.payloadKind = kOfflineRelayData;
    relay.dataFrameBase64 = RyString(frame.toBase64());
    return sendRelay_(relay, local);
}

// The caller fills in the target and the payload, and this adds the routing fields. It needs a
// next-hop entry for the target and does not try the target's own direct endpoint, so a peer known
// only directly gives false.
bool OfflineMeshHandler::sendRelay_(OfflineRelay& relay, const MeshOfflineBundle& local)
{
    MeshPeerMaps& maps = plane_.peerMaps();
    const auto route = maps.offlineRelayNextHop().find(relay.targetClientId);
    if (route == maps.offlineRelayNextHop().end())
        return false;
    const auto hop = maps.offlinePeerStates().find(route->second);
    if (hop == maps.offlinePeerStates().end() || !hop->second.direct)
        return false;
    const RyString self = context_.localClientId();
    relay.groupHash = local.groupHash;
    // A new id for each send keeps a repeated message from being dropped as a duplicate by members
    // that saw the first.
    relay.relayId = randomHexText(16);
    relay.sourceClientId = self;
    relay.previousHopClientId = self;
    relay.ttl = kOfflineRelayTtl;
    if (!relay.isValid())
        return false;
    return sendOfflineDatagram(socket_, encodeOfflineDatagram(relay.toJson()), hop->second.endpointHost,
                               hop->second.endpointPort);
}

// On false `host` and `port` stay untouched. sendOfflineNegotiate relies on this: it ignores the
// answer and tests the blank host and port 0 it started with.
bool OfflineMeshHandler::offlineDirectEndpoint(const RyString& peer, RyString& host, std::uint16_t& port) const
{
    const auto& peers = plane_.peerMaps().offlinePeerStates();
    const auto it = peers.find(peer.trimmed());
    if (it == peers.end() || !it->second.direct)
        return false;
    host = it->second.endpointHost;
    port = it->second.endpointPort;
    return true;
}

RyJsonArray collectPeerBundles(const RyJsonArray& members, int maxCount)
{
    RyJsonArray out;
    if (maxCount <= 0)
        return out;
    for (const RyJsonValue& value : members) {
        if (!value.isObject())
            continue;
        const RyJsonObject member = value.toObject();
        const RyJsonValue& bundle = member.at("offlineBundle");
        if (!bundle.isObject())
            continue;
        out.append(bundle);
        // Tested after the append, so members without a bundle do not use up the limit, unlike the
        // positions counted on the receiving side.
        if (static_cast<int>(out.size()) >= maxCount)
            break;
    }
    return out;
}

bool sendOfflineDatagram(MeshDatagramSocket& socket, const RyByteArray& bytes, const RyString& host,
                         std::uint16_t port)
{
    const RyString trimmed = host.trimmed();
    // Callers hand over the encoder's result directly, so an encoding that came out empty ends
    // here as a failed send.
    if (bytes.isEmpty() || trimmed.isEmpty() || port == 0)
        return false;
    return socket.writeDatagram(bytes, trimmed, port);
}

void markSessionOfflineEndpoint(MeshSession& session, const RyString& host, std::uint16_t port, std::int64_t nowWall)
{
    session.offlineTransport = true;
    session.lastSendAt = nowWall;
    const RyString trimmed = host.trimmed();
    // A blank host or port 0 keeps the endpoint stored earlier instead of clearing it;
    // onOfflineNegotiate uses that to protect a session that has keys.
    if (!trimmed.isEmpty() && port != 0) {
        session.offlineHost = trimmed;
        session.offlinePort = port;
        session.offlineEndpointKnown = true;
    }
}
