/*
 * Carries IP packets between the adapter and mesh peers as sealed frames. Outbound, a packet is
 * matched to a peer by its destination, then sealed and sent by send_ over the local network, the
 * UDP relay or the WebSocket, or queued while a handshake runs; sessionEstablished flushes that
 * queue. Inbound, a frame must pass session lookup, replay window, decryption and route check
 * before it reaches the adapter. Packet threads may work on the same sessions: where a kept crypto
 * object exists, it owns the send counter and replay window, and the session's own fields are
 * copies refreshed from it.
 */
#include "client/agent/mesh/MeshDataPath.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshDatagramSocket.h"
#include "client/agent/mesh/MeshLogLimiter.h"
#include "client/agent/mesh/MeshPeerDirectory.h"
#include "client/agent/mesh/MeshPeerMaps.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshRouteAuthority.h"
#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "client/agent/mesh/MeshSessionMachine.h"
#include "client/agent/mesh/MeshSessionTable.h"
#include "client/agent/mesh/MeshUdpRelay.h"
#include "core/types/RyList.h"
#include "mesh/wire/MeshLogText.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "mesh/wire/MeshV2FrameCounter.h"
#include "mesh/wire/MeshV2Transport.h"
#include "mesh/wire/SiteRoute.h"

namespace {

constexpr std::uint64_t kTagBytes = 16;
// Fixed header 23, tag 16; then the three ids.
constexpr int kFrameFixedOverhead = 39;
// IPv4 and UDP headers around a relayed frame.
constexpr int kUdpIpOverhead = 28;
constexpr int kEthernetMtu = 1500;

// Keys alone are not enough to send: a session can have them while it still waits for the peer's
// first authentic frame. Receiving in handleFrame_ asks for keysReady only, since that very frame
// confirms the session.
bool isSessionEstablished(const MeshSession& session)
{
    return session.keysReady && session.established;
}

// Where a frame's session id points inside the peer's record.
struct ReceiveSlot {
    // Null means that no key of this peer matches the frame. The pointers reach into the session
    // record, so they must not be used after a call that may replace it.
    const RyByteArray* key = nullptr;
    std::uint64_t* highest = nullptr;
    std::uint64_t* window = nullptr;
};

}  // namespace

MeshDataPath::MeshDataPath(MeshContext& context, MeshPlane& plane, MeshUdpRelay& relay)
    : context_(context), plane_(plane), relay_(relay)
{
}

void MeshDataPath::log_(const char* reason, const RyString& peer, const RyString& line)
{
    // Limited per reason and peer, so a noisy peer does not silence the lines of another one.
    if (plane_.logLimiter().allow(reason, peer, context_.steadySeconds()))
        context_.meshLog(line);
}

// False means the packet is not the mesh's to carry: no local id, no channel, no IPv4 destination
// or no peer for it. True means the mesh took charge of it, which includes dropping it or queueing
// it behind a handshake.
bool MeshDataPath::sendTunPacketToPeer(const RyByteArray& packet, RyString& transport)
{
    transport.clear();
    if (context_.localClientId().isEmpty())
        return false;
    if (!context_.controlAuthenticated() && !context_.controlConnected() && !plane_.peerMaps().isOfflineMeshActive())
        return false;
    RyString destination;
    if (!ipv4DestinationText(packet, destination))
        return false;
    const MeshPeerEntry* entry = plane_.peerDirectory().findForAddress(destination);
    if (entry == nullptr)
        return false;
    const RyString peer = entry->clientId.trimmed();
    const bool requireVerified = context_.requireVerifiedPeers();
    if (!entry->isUsable(requireVerified)) {
        log_("packet-unusable", peer,
             "Mesh V2 dropped packet for peer " + peer +
                 (requireVerified ? ": peer identity is not operator-verified" : ": peer identity is unavailable"));
        // Still true: the address belongs to a known peer, so the packet ends here and is not
        // offered back to the caller as unclaimed.
        return true;
    }

    MeshSessionMachine& machine = plane_.sessionMachine();
    MeshSessionTable& table = plane_.sessionTable();
    // findMeshPeer gives a record even for a peer without a session, which the queue below needs;
    // find may return null.
    MeshSession* session = &table.findMeshPeer(peer);
    const std::int64_t now = context_.steadySeconds();
    // The threads' seals moved the shared counter on.
    if (const MeshSessionCrypto* kept = plane_.dataPlane().keptCrypto(*session))
        session->sendCounter = kept->nextSendCounter();
    // A rekey starts when the age or packet limit is reached and no shadow is being negotiated, or
    // the one there has gone stale. Without the second test each packet past the limit would start
    // another handshake.
    if (isSessionEstablished(*session)
        && isMeshRekeyDue(session->established, session->handshakePending, session->sendCounter,
                          session->establishedSteady, now, context_.rekeyIntervalSeconds(),
                          context_.effectiveRekeyPacketLimit())
        && (!session->rekey
            || isMeshHandshakeStale(true, false, session->rekey->handshakeStartedSteady, now))) {
        // Make-before-break: the shadow is negotiated while this packet and
        // the ones after it still leave on the current keys.
        machine.openMeshSession(*entry, true);
        // Looked up again, because opening a session may change the table and leave the old
        // pointer dangling.
        session = table.find(peer);
        if (session == nullptr)
            return true;
    }
    if (isSessionEstablished(*session)) {
        const SendResult result = send_(*session, packet, &transport);
        // A transient loss counts as handled: the packet is gone, but the session and its keys
        // stay. Only a hard failure leads to the reset.
        if (result != SendResult::Failed)
            return true;
        resetAfterSendFailure_(*entry, peer, packet);
        return true;
    }
    // Queued before the handshake is opened, so the packet is already there when the establishment
    // flushes the queue.
    queuePendingPacket(session->pendingPackets, packet);
    const bool stale = isMeshHandshakeStale(session->handshakePending, session->established,
                                            session->handshakeStartedSteady, now);
    machine.openMeshSession(*entry, stale);
    return true;
}

// Replaces a session that can no longer send: the waiting packets are carried over to a new
// record, the failed packet joins them, and a new handshake is opened. They go out once
// sessionEstablished flushes the queue.
void MeshDataPath::resetAfterSendFailure_(const MeshPeerEntry& entry, const RyString& peer, const RyByteArray& packet)
{
    MeshSessionMachine& machine = plane_.sessionMachine();
    MeshSessionTable& table = plane_.sessionTable();
    log_("send-reset", peer, "Mesh V2 session reset for peer " + peer + " after send failure");
    // Moved out first, since dropping the session would take its queue along.
    std::deque<RyByteArray> keep = std::move(table.findMeshPeer(peer).pendingPackets);
    machine.dropMeshSession(peer, RyString());
    MeshSession* session = &table.findMeshPeer(peer);
    // send_ finds the peer through this field, so the new record must have it before anything is
    // flushed.
    session->peerClientId = peer;
    session->pendingPackets = std::move(keep);
    queuePendingPacket(session->pendingPackets, packet);
    const bool stale = isMeshHandshakeStale(session->handshakePending, session->established,
                                            session->handshakeStartedSteady, context_.steadySeconds());
    machine.openMeshSession(entry, stale);
}

void MeshDataPath::threadReplayDropped(const RyString& peer)
{
    log_("replay", peer, meshV2ReplayDropLogText(peer));
}

// Shares the counter and the log reason with handleFrame_, so failures on the packet threads and
// on this one add up in one place.
void MeshDataPath::threadDecryptFailed(const RyString& peer, const RyString& error)
{
    ++decryptFailures_;
    log_("decrypt", peer, "Mesh V2 decrypt failed from peer " + meshRemoteLogText(peer.toStdString()) + ": " + error);
}

void MeshDataPath::threadRouteRefused(const RyString& peer, const RyString& reason)
{
    log_("route-authority", peer,
         "Mesh V2 dropped decrypted packet from peer " + meshRemoteLogText(peer.toStdString())
             + (reason.isEmpty() ? RyString() : ": " + reason));
}

// Handles a send failure that a packet thread met earlier. By the time it is handled the session
// may have changed, so the session id decides whether the failure still concerns the current keys.
void MeshDataPath::threadSendFailed(const RyString& peer, const RyString& sessionId, const RyByteArray& packet,
                                    bool offline, const RyString& errorText)
{
    const MeshSession* session = plane_.sessionTable().find(peer);
    const MeshPeerEntry* entry = plane_.peerDirectory().find(peer);
    // Resetting here on a late report would tear down a newer, working session because of the old
    // one's error.
    if (session == nullptr || session->sessionId != sessionId || !isSessionEstablished(*session) || entry == nullptr) {
        // Already reset or replaced: the packet takes the path as it is now.
        RyString transport;
        (void)sendTunPacketToPeer(packet, transport);
        return;
    }
    if (offline)
        log_("offline-send", peer, "Mesh offline UDP send failed for peer " + peer + ": " + errorText);
    else
        log_("udp-send", peer, "Mesh V2 UDP send failed for peer " + peer + ": " + errorText);
    resetAfterSendFailure_(*entry, peer, packet);
}

// A transient loss is reported as true as well; false is left for failures that concern the
// session or its path.
bool MeshDataPath::sendMeshPacket(MeshSession& session, const RyByteArray& packet, RyString* transport)
{
    return send_(session, packet, transport) != SendResult::Failed;
}

// Picks a transport, seals the packet and sends it. Sent means it left or was handed on in its
// turn, Transient that this packet is lost while the session stays good, and Failed that the
// caller must queue the packet again or reset the session.
MeshDataPath::SendResult MeshDataPath::send_(MeshSession& session, const RyByteArray& packet, RyString* transport)
{
    if (transport != nullptr)
        transport->clear();
    const RyString peer = session.peerClientId;
    const MeshPeerEntry* entry = plane_.peerDirectory().find(peer);
    if (!isSessionEstablished(session) || session.sendKey.size() != 32 || entry == nullptr
        || !entry->isUsable(context_.requireVerifiedPeers()))
        return SendResult::Failed;

    bool wss = false;
    bool udpListed = false;
    transportSupportFlags(normalizeSupportedTransports(context_.supportedTransportsSetting()), wss, udpListed);
    const bool udp = relay_.udpUsable();
    MeshV2DataTransport choice = MeshV2DataTransport::None;
    // An explicit choice has no fallback: "udp" with an unusable relay gives None even when the
    // WebSocket is supported. Any other setting takes UDP first, then the WebSocket.
    switch (parseDataTransport(context_.dataTransportSetting())) {
    case MeshV2DataTransport::Udp:
        choice = udp ? MeshV2DataTransport::Udp : MeshV2DataTransport::None;
        break;
    case MeshV2DataTransport::Wss:
        choice = wss ? MeshV2DataTransport::Wss : MeshV2DataTransport::None;
        break;
    default:
        choice = udp ? MeshV2DataTransport::Udp : wss ? MeshV2DataTransport::Wss : MeshV2DataTransport::None;
        break;
    }
    MeshPeerMaps& maps = plane_.peerMaps();
    // A session made over the service keeps its keys when the service goes
    // away: once the peer was heard on the local network it continues there.
    RyString directHost;
    std::uint16_t directPort = 0;
    if (!session.offlineTransport && !context_.controlAuthenticated() && maps.isOfflineMeshActive()
        && context_.offlineDirectEndpoint(peer, directHost, directPort) && !directHost.trimmed().isEmpty()
        && directPort != 0) {
        // Stored in the session, so later frames go straight to the local path and this lookup is
        // not repeated.
        session.offlineTransport = true;
        session.offlineEndpointKnown = true;
        session.offlineHost = directHost.trimmed();
        session.offlinePort = directPort;
    }
    // An offline session travels on the local network whatever the channel
    // settings say; only the channel needs a transport.
    const bool offlinePath = maps.canSendOfflineDirect(session)
                             || (session.offlineTransport && maps.isOfflineMeshActive());
    // Tested before a counter is taken, so a packet with no way out costs no nonce.
    if (choice == MeshV2DataTransport::None && !offlinePath) {
        log_("no-transport", peer, "Mesh V2 has no available local data transport for peer " + peer);
        return SendResult::Failed;
    }

    // Once the threads may seal on this session too, its counter is theirs
    // and ours: each seal takes one.
    MeshSessionCrypto* kept = plane_.dataPlane().keptCrypto(session);
    // While the crypto workers order the session's frames, one sealed here
    // would leave ahead of theirs still in flight, and the peer's window
    // would refuse those further back than it reaches: it takes its turn
    // among them instead, on the ways the threads send.
    if (kept != nullptr && kept->sequenced()) {
        // Just the direct local path and the UDP relay can go through the workers. Frames for the
        // offline relay or the WebSocket fall through and are sealed below on this thread.
        const bool direct = maps.canSendOfflineDirect(session);
        const bool relayed = !direct && !(session.offlineTransport && maps.isOfflineMeshActive())
                             && choice == MeshV2DataTransport::Udp && context_.controlAuthenticated()
                             && context_.controlConnected();
        if (direct || relayed) {
            switch (plane_.dataPlane().sealInOrder(session, relayed, packet)) {
            case MeshDataPlane::InOrder::Queued:
                // The frame took its number from the shared counter, so the session's copy is
                // refreshed, as after a seal made here.
                session.sendCounter = kept->nextSendCounter();
                if (direct)
                    session.lastSendAt = context_.wallSeconds();
                if (transport != nullptr)
                    *transport = direct ? kMeshTransportOffline : kMeshTransportUdp;
                return SendResult::Sent;
            case MeshDataPlane::InOrder::NoRoom:
                // No room is treated like a full socket queue: the packet is lost, but the session
                // is not reset for it.
                ++transientDrops_;
                return SendResult::Transient;
            case MeshDataPlane::InOrder::NotSequenced:
                break;
            }
        }
    }

    MeshV2DataFrame frame;
    frame.sourceClientId = context_.localClientId();
    frame.targetClientId = peer;
    frame.sessionId = session.sessionId;
    // A counter must not serve twice under one key, because it is the nonce. The kept object hands
    // out each value once across threads; without it this thread is the sole sender, and the plain
    // field is enough.
    frame.counter = kept != nullptr ? kept->takeSendCounter() : session.sendCounter;
    // The frame is its header (the seal's associated data) and the sealed
    // packet: sealed in place behind the header, one buffer per frame.
    const std::size_t packetSize = static_cast<std::size_t>(packet.size());
    const auto* plain = reinterpret_cast<const std::uint8_t*>(packet.data());
    RyByteArray bytes;
    RyString error;
    bool sealed = false;
    // Both branches build the same layout, header then ciphertext and tag. The kept object has the
    // header prepared; the other branch encodes it for each frame.
    if (kept != nullptr) {
        // The session's kept header and cipher context (this thread's).
        bytes.resize(kept->frameSize(packetSize));
        auto* out = reinterpret_cast<std::uint8_t*>(bytes.data());
        sealed = kept->sealFrame(MeshCryptoSlot::Agent, frame.counter, plain, packetSize, out,
                                 static_cast<std::size_t>(bytes.size())) != 0;
        if (!sealed)
            error = MeshV2Crypto::openSslErrorText();
    } else {
        // The header announces the sealed length, tag included. A packet of 100 bytes with ids of
        // 40 bytes together gives a length of 116, a header of 23 + 40 = 63 and a frame of 63 +
        // 100 + 16 = 179 bytes.
        bytes = encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(packetSize + kTagBytes));
        const std::size_t headerSize = static_cast<std::size_t>(bytes.size());
        // An empty header means the encoder refused the frame; sealed then stays false and nothing
        // is sent.
        if (headerSize != 0) {
            bytes.resize(headerSize + packetSize + kTagBytes);
            // Taken after the resize, which may move the buffer.
            auto* at = reinterpret_cast<std::uint8_t*>(bytes.data());
            sealed = MeshV2Crypto::sealPacket(session.sendKey, frame.counter, at, headerSize, plain, packetSize,
                                              at + headerSize, &error);
        }
    }
    if (!sealed) {
        log_("encrypt", peer, "Mesh V2 encrypt failed for peer " + peer + ": " + error);
        return SendResult::Failed;
    }
    // The nonce is spent with the seal, whether the frame leaves or not.
    session.sendCounter = kept != nullptr ? kept->nextSendCounter() : frame.counter + 1;
    // What the frame encoder refuses: an identifier empty after trimming, or
    // a counter of 0.
    if (frame.sourceClientId.trimmed().isEmpty() || frame.targetClientId.trimmed().isEmpty()
        || frame.sessionId.trimmed().isEmpty() || frame.counter == 0) {
        log_("encode", peer, "Mesh V2 frame encode failed for peer " + peer);
        return SendResult::Failed;
    }

    RyString name;
    // The ways are tried in order: straight to the peer's local endpoint, then through the offline
    // relay, then over the service. Just one of them carries the frame.
    if (maps.canSendOfflineDirect(session)) {
        if (!context_.sendOfflineDatagram(bytes, session.offlineHost.trimmed(), session.offlinePort)) {
            // A full send queue (a busy machine, a burst) loses this frame
            // as the relay's would; only a hard error ends the session.
            if (isTransientSendError(context_.offlineSocketSystemError())) {
                ++transientDrops_;
                return SendResult::Transient;
            }
            log_("offline-send", peer,
                 "Mesh offline UDP send failed for peer " + peer + ": " + context_.offlineSocketError());
            return SendResult::Failed;
        }
        name = kMeshTransportOffline;
        session.lastSendAt = context_.wallSeconds();
    } else if (session.offlineTransport && maps.isOfflineMeshActive() && context_.relayMeshFrameOffline(peer, bytes)) {
        name = kMeshTransportOffline;
        session.lastSendAt = context_.wallSeconds();
    } else {
        // Also reached when the offline relay did not take the frame; it may then still travel
        // over the service, provided the channel is open and signed in.
        if (!context_.controlAuthenticated() || !context_.controlConnected())
            return SendResult::Failed;
        // The early test lets an offline session pass without a channel transport, so None has to
        // be caught again here.
        if (choice == MeshV2DataTransport::None) {
            log_("no-transport", peer, "Mesh V2 has no available local data transport for peer " + peer);
            return SendResult::Failed;
        }
        if (choice == MeshV2DataTransport::Wss) {
            (void)context_.sendControlBinary(bytes);
            name = kMeshTransportWss;
        } else {
            int systemError = 0;
            RyString errorText;
            if (!relay_.sendFrame(bytes, systemError, errorText)) {
                // As on the local socket, a send queue that is full for the moment loses one
                // frame, while any other error ends in Failed.
                if (isTransientSendError(systemError)) {
                    ++transientDrops_;
                    return SendResult::Transient;
                }
                log_("udp-send", peer, "Mesh V2 UDP send failed for peer " + peer + ": " + errorText);
                return SendResult::Failed;
            }
            name = kMeshTransportUdp;
        }
    }
    // Lost and failed frames have returned before this line, so they are not counted as sent.
    context_.countTxFrame();
    if (transport != nullptr)
        *transport = name;
    return SendResult::Sent;
}

// Sends the packets that waited for the handshake, first in, first out. A transient loss goes on
// with the next packet; a hard failure puts the packet back and stops, since going on would take
// up the same packets again and again.
void MeshDataPath::flushMeshSessionQueue(MeshSession& session)
{
    while (isSessionEstablished(session) && !session.pendingPackets.empty()) {
        RyByteArray packet = std::move(session.pendingPackets.front());
        session.pendingPackets.pop_front();
        if (send_(session, packet, nullptr) == SendResult::Failed) {
            queuePendingPacket(session.pendingPackets, std::move(packet));
            return;
        }
    }
}

void MeshDataPath::sessionEstablished(const RyString& peerClientId)
{
    MeshSession* session = plane_.sessionTable().find(peerClientId);
    if (session == nullptr)
        return;
    warnFragmentation_(*session);
    flushMeshSessionQueue(*session);
}

// Warns once per peer when full-size packets will not fit an Ethernet frame. With ids of 56 bytes
// together the overhead is 39 + 56 = 95, so an MTU of 1377 just fits (1377 + 95 + 28 = 1500) and
// 1378 warns.
void MeshDataPath::warnFragmentation_(const MeshSession& session)
{
    const int mtu = context_.tunMtu();
    // A peer is remembered only once it was warned about, so one whose frames fit is checked again
    // at its next session, when the MTU or the id lengths may differ.
    if (mtu <= 0 || fragmentWarned_.count(session.peerClientId) != 0)
        return;
    const std::size_t overhead = kFrameFixedOverhead + context_.localClientId().toStdString().size()
                                 + session.peerClientId.toStdString().size() + session.sessionId.toStdString().size();
    if (static_cast<std::size_t>(mtu) + overhead + kUdpIpOverhead <= static_cast<std::size_t>(kEthernetMtu))
        return;
    fragmentWarned_.insert(session.peerClientId);
    context_.meshLog("WARNING: Mesh V2 frames for peer " + session.peerClientId + " exceed 1500 bytes at MTU " +
                     RyString::number(mtu) + " and will be fragmented");
}

void MeshDataPath::answerUnknownSession_(const RyString& peer, const RyString& sessionId)
{
    const std::int64_t now = context_.steadySeconds();
    auto it = unknownAnswered_.find(peer);
    // One answer per peer and clock second: a burst of 500 stale frames within second 40 gives a
    // single close, and the next can follow in second 41.
    if (it != unknownAnswered_.end() && it->second == now)
        return;
    unknownAnswered_[peer] = now;
    ++unknownSessionCloses_;
    plane_.sessionMachine().sendSessionClose(peer, sessionId, "unknown-session");
}

// False only says that the bytes are no data frame, so the caller may try another reading. A frame
// that was recognised and then dropped still returns true.
bool MeshDataPath::handleMeshDataFrame(const RyByteArray& bytes, const RyString& via)
{
    bool opened = false;
    return handleFrame_(bytes, via, false, opened);
}

// The quiet form writes no drop lines and does not answer unknown sessions. The caller learns from
// opened whether the frame was authentic and new.
bool MeshDataPath::tryMeshDataFrame(const RyByteArray& bytes, const RyString& via, bool& opened)
{
    opened = false;
    return handleFrame_(bytes, via, true, opened);
}

bool MeshDataPath::handleFrame_(const RyByteArray& bytes, const RyString& via, bool quiet, bool& opened)
{
    auto drop = [&](const char* reason, const RyString& peer, const RyString& line) {
        if (!quiet)
            log_(reason, peer, line);
    };
    MeshV2DataFrame frame;
    RyByteArray associatedData;
    if (!decodeMeshV2DataFrame(bytes, frame, &associatedData))
        return false;
    // A frame for another device is consumed without a word, before any session state is touched.
    if (frame.targetClientId != context_.localClientId())
        return true;

    const RyString peer = frame.sourceClientId.trimmed();
    const RyString peerText = meshRemoteLogText(peer.toStdString());
    MeshSessionTable& table = plane_.sessionTable();
    MeshSession* session = peer.isEmpty() ? nullptr : table.find(peer);
    // Retired keys past their grace leave the index here, so their frames
    // count as unknown.
    if (session != nullptr && session->retired && session->retired->sessionId == frame.sessionId)
        (void)plane_.sessionMachine().retiredKeys(peer, frame.sessionId);
    // Read after the retired keys were given the chance to expire. Comparing this owner with the
    // claimed sender below keeps a peer from using a session id that belongs to someone else.
    const RyString owner = table.peerForSession(frame.sessionId);
    if (session == nullptr || owner.isEmpty()) {
        const MeshPeerEntry* known = peer.isEmpty() ? nullptr : plane_.peerDirectory().find(peer);
        // A close goes only to a usable peer from the directory, and only when neither the peer
        // nor the session id is known here. This is how a peer learns that its session is gone,
        // for example after a restart on this side.
        if (answerUnknown_ && !quiet && session == nullptr && owner.isEmpty() && known != nullptr
            && known->isUsable(context_.requireVerifiedPeers()))
            answerUnknownSession_(peer, frame.sessionId);
        drop("unknown-session", peer,
             "Mesh V2 dropped frame from unknown session " + meshRemoteLogText(frame.sessionId.toStdString()));
        return true;
    }

    ReceiveSlot slot;
    MeshSessionCrypto* kept = nullptr;
    // The session id selects among three key sets: the current one, the shadow of a running rekey
    // and the retired one in its grace period. Each has its own replay window, so frames still
    // under way across a key change are judged by the right counters.
    if (owner == peer && session->sessionId == frame.sessionId && session->keysReady) {
        slot = {&session->receiveKey, &session->replayHighest, &session->replayBitmap};
        kept = plane_.dataPlane().keptCrypto(*session);
        // The threads commit this session's counters in the kept window.
        if (kept != nullptr)
            kept->window(session->replayHighest, session->replayBitmap);
    } else if (owner == peer && session->rekey && session->rekey->sessionId == frame.sessionId
               && session->rekey->keysReady) {
        slot = {&session->rekey->receiveKey, &session->rekey->replayHighest, &session->rekey->replayBitmap};
    } else if (owner == peer && plane_.sessionMachine().retiredKeys(peer, frame.sessionId) != nullptr
               && session->retired) {
        slot = {&session->retired->receiveKey, &session->retired->replayHighest, &session->retired->replayBitmap};
    }
    if (slot.key == nullptr) {
        drop("unexpected-session", peer, "Mesh V2 dropped frame from peer " + peerText + " due to unexpected session");
        return true;
    }

    // Read-only first: a frame the window refuses costs no decryption, and
    // only a frame that opens may move the window.
    if (!frameCounterAcceptable(*slot.highest, *slot.window, frame.counter)) {
        drop("replay", peer, meshV2ReplayDropLogText(peer));
        return true;
    }
    RyByteArray packet;
    RyString error;
    // The header is the associated data, so a frame whose ids or counter were altered on the way
    // fails here along with one whose ciphertext was.
    if (!MeshV2Crypto::openPacket(*slot.key, frame.counter, associatedData, frame.ciphertext, packet, &error)) {
        // Ids travel in clear: closing here would let any host on the path
        // end the session with one datagram.
        ++decryptFailures_;
        drop("decrypt", peer, "Mesh V2 decrypt failed from peer " + peerText + ": " + error);
        return true;
    }
    if (kept != nullptr) {
        // A thread may have committed this counter while the frame opened.
        const bool committed = kept->commitCounter(frame.counter);
        // Copied back even when the commit was refused, because a thread may have moved the window
        // meanwhile.
        kept->window(*slot.highest, *slot.window);
        if (!committed) {
            drop("replay", peer, meshV2ReplayDropLogText(peer));
            return true;
        }
    } else {
        acceptFrameCounter(*slot.highest, *slot.window, frame.counter);
    }
    // Set before the route check: the frame was authentic and new, even if its packet is refused
    // next.
    opened = true;

    const MeshPeerEntry* entry = plane_.peerDirectory().find(peer);
    RyString reason;
    // The key proves which peer sealed the packet, not that the peer may send this traffic, so the
    // packet inside is checked against the peer's entry, this device's address and its site
    // routes.
    if (entry == nullptr
        || !authorizePeerPacket(packet, context_.assignedIp(), context_.localSiteRoutes(), *entry, &reason)) {
        drop("route-authority", peer,
             "Mesh V2 dropped decrypted packet from peer " + peerText + (reason.isEmpty() ? RyString() : ": " + reason));
        // Leaves before authenticFrameReceived, so a refused packet neither confirms a session nor
        // promotes a shadow, though its counter stays used.
        return true;
    }

    // Confirms a waiting initiator session or promotes a confirming shadow;
    // the machine then reports the establishment, which flushes the queue.
    const bool settles = (session->rekey && session->rekey->sessionId == frame.sessionId)
                         || (session->sessionId == frame.sessionId && !session->established);
    // settles is worked out before this call because the call changes the very fields it reads.
    // The session pointer and the slot are not used after it, since a promotion may replace what
    // they point to.
    plane_.sessionMachine().authenticFrameReceived(peer, frame.sessionId);

    const int verbosity = context_.logVerbosity();
    if (verbosity >= 3 && context_.shouldLogPacket(1)) {
        RyString line = context_.describePacket(packet, "MESH RX");
        // Reports how many lines the limiter held back since the last one, so a line ending in
        // "[+12 skipped]" stands for 13 packets.
        const int skipped = context_.takeSuppressedPacketLogCount(1);
        if (skipped > 0)
            line += "  [+" + RyString::number(skipped) + " skipped]";
        const RyString viaText = via.trimmed();
        if (!viaText.isEmpty())
            line += " via " + viaText;
        context_.meshLog(line);
        if (verbosity >= 4) {
            const RyString payload = context_.describePayload(packet, "MESH RX");
            if (!payload.isEmpty())
                context_.meshLog(payload);
        }
    }
    // Counts each frame accepted here, even when the adapter is closed or changing and the packet
    // is dropped just below.
    context_.countRxFrame();
    if (context_.tunWritable())
        (void)context_.writeTunPacket(packet);
    // The threads take the session's next frames once it is in a snapshot.
    if (settles)
        plane_.dataPlane().publishIfQueued();
    return true;
}
