// OfflineMeshHandler: what the agent does with offline messages while the
// coordination service is unreachable. It announces the device on the
// multicast group, answers announces with its signed bundle (a gossip),
// verifies received bundles against its own bundle's group and signer,
// records which members it reaches directly and which through another
// member (MeshPeerMaps' offline maps), carries signalling to a peer directly
// (negotiate) or hop by hop (relay), forwards relays for others and hands
// signalling to the session machine and relayed frames to the data path.
//
// What a host on the local network can and cannot do with it:
//   - anyone who knows the group hash (every announce shows it) may send
//     any of the four messages; bundles are signed and frames sealed, so
//     what is left to an attacker is availability;
//   - an endpoint learned from a negotiate or a bundle never replaces the
//     endpoint of a peer whose offline session has keys (session ids travel
//     in clear, and a bundle is a membership statement anyone can replay); a
//     handshake shadow may take it and carries it into the session once its
//     finalize proved the peer;
//   - bundle signatures are checked through the plane's MeshSignatureMemo,
//     and an acceptance that changes nothing in the hotspot's member lists
//     leaves the lists, the directory and the cache file alone, so a flood
//     of replayed gossips costs little on the agent's thread;
//   - relay ids are remembered in a bounded table (OfflineRelayIds);
//   - signalling carries no checked signature; the session machine's shadow
//     responder and close matching keep a forged message from tearing down
//     an established session.
//
// Log lines, exactly: "Mesh offline announce send failed: " + the socket's
// error text; "Mesh offline ignored gossip source bundle: " + reason; "Mesh
// offline ignored peer gossip list before an established direct session".
// The two "ignored" lines pass the plane's MeshLogLimiter per reason and
// sender address. Every other rejection is silent. A failed send answers
// false; what was recorded before it stays recorded.
//
// "now" for bundles and lastSeenAt is MeshContext::wallSeconds; the relay
// window runs on MeshContext::steadySeconds.
//
// Agent thread only; no lock.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>

class MeshContext;
class MeshDatagramSocket;
class MeshPlane;
class MeshSession;
struct MeshOfflineBundle;
struct MeshV2SignalMessage;
struct OfflineAnnounce;
struct OfflineGossip;
struct OfflineNegotiate;
struct OfflineRelay;

// Most bundles a gossip carries, and most peer-list positions a receiver
// examines.
inline constexpr int kOfflineGossipPeerLimit = 16;
// Hops a relay may travel.
inline constexpr int kOfflineRelayTtl = 4;

class OfflineMeshHandler {
public:
    // `socket` is offline mode's socket, used for every send.
    OfflineMeshHandler(MeshContext& context, MeshPlane& plane, MeshDatagramSocket& socket);

    OfflineMeshHandler(const OfflineMeshHandler&) = delete;
    OfflineMeshHandler& operator=(const OfflineMeshHandler&) = delete;

    // Where offline mode's state lives: whether it runs (default:
    // MeshContext::offlineModeRunning) and the socket's bind and join
    // (default: the socket is open). The plane connects both to its driver.
    void setDriverHooks(std::function<bool()> active, std::function<bool()> ensureSocket);

    // The device's own bundle for the current hotspot, from its cached
    // assignment (looked up without inserting); true only when it is valid,
    // names this client and the assignment's address, is not expired and
    // its signature verifies with its own signer key.
    bool loadLocalOfflineBundle(MeshOfflineBundle& out);
    // Checks a received bundle against the local one: "local-bundle-
    // unavailable", "invalid-bundle", "bundle-signer-or-group-mismatch",
    // "bundle-expired", then the verifier's text, first failure wins.
    bool verifyOfflinePeerBundle(const MeshOfflineBundle& bundle, RyString* reason = nullptr);
    // Records a verified member of another client id: its peer state, its
    // endpoint (host and port, unless it has a keyed session) or its route
    // through `viaClientId`, and its member object in the hotspot's lists.
    bool acceptOfflinePeerBundle(const MeshOfflineBundle& bundle, const RyString& viaClientId, const RyString& host,
                                 std::uint16_t port);

    // The four handlers; host and port are the datagram's sender.
    bool onOfflineAnnounce(const OfflineAnnounce& announce, const RyString& host, std::uint16_t port);
    bool onOfflineGossip(const OfflineGossip& gossip, const RyString& host, std::uint16_t port);
    bool onOfflineNegotiate(const OfflineNegotiate& negotiate, const RyString& host, std::uint16_t port);
    bool onOfflineRelay(const OfflineRelay& relay, const RyString& host, std::uint16_t port);

    // One announce to the configured group and port.
    void sendOfflineAnnounce();
    // One gossip to an endpoint; with includePeers the current hotspot's
    // bundles (at most 16).
    bool sendOfflineGossip(const RyString& host, std::uint16_t port, bool includePeers);
    // A signalling message straight to its target when an endpoint is known,
    // through a relay otherwise (or always with viaRelay).
    bool sendOfflineNegotiate(const MeshV2SignalMessage& control, bool viaRelay);
    bool sendOfflineRelayControl(const MeshV2SignalMessage& control);
    bool sendOfflineRelayData(const RyString& targetClientId, const RyByteArray& frame);

    // The peer's direct endpoint from its offline state; false when it has
    // none.
    bool offlineDirectEndpoint(const RyString& peer, RyString& host, std::uint16_t& port) const;

private:
    bool active_() const;
    bool ensureSocket_();
    bool hasKeyedSession_(const RyString& peer) const;
    void logLimited_(const RyString& reason, const RyString& sender, const RyString& line);
    bool sendRelay_(OfflineRelay& relay, const MeshOfflineBundle& local);

    MeshContext& context_;
    MeshPlane& plane_;
    MeshDatagramSocket& socket_;
    std::function<bool()> active_hook_;
    std::function<bool()> ensureSocket_hook_;
};

// The "offlineBundle" objects of the list's member objects, in order, at
// most `maxCount` (0: none); not verified.
RyJsonArray collectPeerBundles(const RyJsonArray& members, int maxCount);
// False for empty bytes, a blank host or port 0; otherwise the socket's
// answer for one datagram to the trimmed host.
bool sendOfflineDatagram(MeshDatagramSocket& socket, const RyByteArray& bytes, const RyString& host,
                         std::uint16_t port);
// Marks the session as running offline, sets lastSendAt to `nowWall`, and
// with a non-blank host and a port stores the endpoint.
void markSessionOfflineEndpoint(MeshSession& session, const RyString& host, std::uint16_t port,
                                std::int64_t nowWall);
