/*
 * Copies the agent's live mesh state into one heap object that packet threads can read without
 * going back to the context, the plane or the session table. Scalars, filter and route data come
 * first, then the sessions that pass the entry checks, and last the lookup maps pointing into
 * them. The keeper outlives each build and carries cipher objects from one snapshot to the next.
 * The lookups at the end search those finished maps.
 */
#include "client/agent/mesh/MeshDataPlaneSnapshot.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "client/agent/mesh/MeshTunFilterSettings.h"

#include <set>

// The order of the steps matters: the id index and the peers store addresses of entries in
// sessions_, so that map must be complete first, and the keeper is swept before the result is
// returned.
std::shared_ptr<const MeshDataPlaneSnapshot> MeshDataPlaneSnapshot::build(MeshContext& context, MeshPlane& plane,
                                                                          MeshSessionCryptoKeeper& keeper,
                                                                          std::uint64_t generation)
{
    auto snapshot = std::make_shared<MeshDataPlaneSnapshot>();
    MeshDataPlaneSnapshot& s = *snapshot;
    s.generation = generation;

    // Read once into a local, so the filter and the three values copied beside it come from the
    // same settings.
    const MeshTunFilterSettings filter = context.tunFilterSettings();
    s.filter = MeshPacketFilter(filter);
    s.forwardMode = filter.forwardMode;
    s.adapterOpen = filter.adapterOpen;
    s.transitionInProgress = filter.transitionInProgress;
    s.verbosity = context.logVerbosity();

    s.localClientId = context.localClientId();
    s.requireVerified = context.requireVerifiedPeers();
    s.controlAuthenticated = context.controlAuthenticated();
    s.controlConnected = context.controlConnected();
    s.offlineMeshActive = plane.peerMaps().isOfflineMeshActive();
    s.offlineSocketOpen = context.offlineSocketOpen();

    s.preference = parseDataTransport(context.dataTransportSetting());
    bool udpListed = false;
    transportSupportFlags(normalizeSupportedTransports(context.supportedTransportsSetting()), s.wssSupported,
                          udpListed);
    const MeshUdpRelay& relay = plane.udpRelay();
    s.udpUsable = relay.udpUsable();
    // The address is parsed before the port is checked, so relayAddress means something only while
    // relayAddressKnown is true. The range check also protects the narrowing below: 65537 would
    // otherwise become port 1.
    s.relayAddressKnown = MeshFastRouteAuthority::canonicalAddress(relay.meshRelayAddress(), s.relayAddress)
                          && relay.meshRelayPort() > 0 && relay.meshRelayPort() <= 65535;
    s.relayPort = s.relayAddressKnown ? static_cast<std::uint16_t>(relay.meshRelayPort()) : 0;

    s.rekeyIntervalSeconds = context.rekeyIntervalSeconds();
    s.rekeyPacketLimit = context.effectiveRekeyPacketLimit();

    s.localAuthority = MeshFastRouteAuthority(context.assignedIp(), context.localSiteRoutes());
    const MeshPeerDirectory& directory = plane.peerDirectory();
    s.peerIndex = MeshFastPeerIndex(directory);

    const MeshSessionTable& table = plane.sessionTable();
    std::set<RyString> entered;
    for (const auto& [peerId, session] : table.meshSessions()) {
        // A session that fails one of these checks is also left out of `entered`, so the sweep
        // below retires its kept cipher object.
        if (!session.keysReady || !session.established || session.sessionId.isEmpty()
            || table.peerForSession(session.sessionId) != peerId || directory.find(peerId) == nullptr)
            continue;
        std::shared_ptr<MeshSessionCrypto>& kept = keeper[peerId];
        // Older snapshots may still share this object, so dropping the keeper's reference would
        // not stop its use; it has to be retired first.
        if (kept && kept->sessionId() != session.sessionId) {
            kept->retire();
            kept.reset();
        }
        if (!kept)
            kept = MeshSessionCrypto::create(s.localClientId, session);
        // The keeper[peerId] lookup already inserted an empty entry, which is removed here. `kept`
        // refers into that entry and must not be touched after the erase.
        if (!kept) {
            keeper.erase(peerId);
            continue;
        }
        Session fast;
        fast.peer = peerId;
        fast.crypto = kept;
        fast.handshakePending = session.handshakePending;
        fast.establishedSteady = session.establishedSteady;
        fast.rekeyRunning = session.rekey != nullptr;
        fast.rekeyStartedSteady = session.rekey ? session.rekey->handshakeStartedSteady : 0;
        fast.offlineTransport = session.offlineTransport;
        fast.offlineEndpointKnown = session.offlineEndpointKnown;
        fast.offlineHostExact = MeshPacketFilter::exactDotted(session.offlineHost, fast.offlineHostAddress);
        fast.offlinePort = session.offlinePort;
        fast.offlineDirect = plane.peerMaps().canSendOfflineDirect(session);
        // Sending accepts the trimmed text, while the source match above takes it as stored: with
        // a trailing space, only this one can succeed.
        fast.offlineSendAddressKnown =
            MeshPacketFilter::exactDotted(session.offlineHost.trimmed(), fast.offlineSendAddress);
        s.sessions_.emplace(peerId, std::move(fast));
        entered.insert(peerId);
    }
    // Keys of a session that left must not seal another packet: retired
    // before any thread can see the snapshot without it.
    for (auto it = keeper.begin(); it != keeper.end();) {
        // This covers peers gone from the table as well as those skipped above. One that comes
        // back later gets a new cipher object, even under its old session id.
        if (entered.count(it->first) != 0) {
            ++it;
            continue;
        }
        if (it->second)
            it->second->retire();
        it = keeper.erase(it);
    }
    // Map nodes do not move, so these pointers hold as long as the snapshot does; a copy of it
    // would still point into the original.
    for (const auto& [peerId, session] : s.sessions_)
        s.sessionsById_.emplace(session.crypto->sessionId().toStdString(), &session);

    for (const auto& [id, entry] : directory.entries()) {
        Peer peer;
        peer.usable = entry.isUsable(s.requireVerified);
        peer.authority = MeshFastRouteAuthority::peerFrom(entry);
        auto found = s.sessions_.find(id);
        peer.session = found == s.sessions_.end() ? nullptr : &found->second;
        s.peers_.emplace(id.toStdString(), std::move(peer));
    }
    return snapshot;
}

const MeshDataPlaneSnapshot::Peer* MeshDataPlaneSnapshot::peer(std::string_view clientId) const
{
    // The map's transparent comparator takes the string_view directly, so a lookup builds no
    // temporary string.
    auto it = peers_.find(clientId);
    return it == peers_.end() ? nullptr : &it->second;
}

const MeshDataPlaneSnapshot::Session* MeshDataPlaneSnapshot::sessionById(std::string_view sessionId) const
{
    auto it = sessionsById_.find(sessionId);
    return it == sessionsById_.end() ? nullptr : it->second;
}
