/*
 * Drives the session handshakes with mesh peers: opening, answering, confirming, rekeying and
 * closing. A handshake runs open (or rekey), ack, finalize, ready; peer messages enter through
 * handleMeshSignal, and openMeshSession starts a handshake from this side. A peer's record can
 * hold, beside its current session, a shadow handshake in `rekey` that replaces the session
 * through promote_, and in `retired` the receive key of the session replaced last. The table finds
 * records by session id too, so a step that changes one of these ids has to reindex the peer.
 * Handlers may drop a record, after which references to it are dead.
 */
#include "client/agent/mesh/MeshSessionMachine.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshLogLimiter.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/MeshSessionEvents.h"
#include "client/agent/mesh/MeshSessionTable.h"
#include "client/agent/mesh/MeshWipe.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "mesh/wire/MeshLogText.h"
#include "mesh/wire/MeshV2KeyPair.h"
#include "mesh/wire/MeshV2SignalMessage.h"

#include <cassert>
#include <vector>

namespace {

// The size at which allowOpen_ sweeps old entries, not a hard cap: entries of the current second
// survive the sweep.
constexpr std::size_t kOpenCountPeers = 1024;

// Debug builds check the table's index after every entry point, so a step
// that forgets to reindex fails where it happens.
class InvariantCheck {
public:
    explicit InvariantCheck(const MeshSessionTable& table) : table_(table) {}
    // Runs at scope exit, so the early returns of the guarded method are covered as well.
    ~InvariantCheck()
    {
        assert(table_.checkIndexInvariant());
        (void)table_;  // the only use when assertions are compiled out
    }
    InvariantCheck(const InvariantCheck&) = delete;
    InvariantCheck& operator=(const InvariantCheck&) = delete;

private:
    const MeshSessionTable& table_;
};

// The own open is out and the peer's ack has not been worked in yet: the one state in which
// handleMeshSignal lets an ack through.
bool isOpening(const MeshSession& s)
{
    return s.isInitiator && s.handshakePending && !s.keysReady;
}

// The initiator has derived keys but has no sign yet that the peer has them too. A ready message
// or a first authentic frame ends this state.
bool isConfirming(const MeshSession& s)
{
    return s.isInitiator && s.handshakePending && s.keysReady && !s.established;
}

bool isEstablished(const MeshSession& s)
{
    return s.keysReady && s.established;
}

// Of two crossing opens the one with the smaller id survives: an own
// handshake still under way keeps its place against a larger incoming id.
// A stale one (its answer lost) and a responder one (the peer moved on) do
// not block the peer's new handshake.
bool winsTieBreak(const MeshSession& own, const RyString& incomingId, std::int64_t nowSteady)
{
    // Example: own id "a1" against incoming "b2" wins, and the incoming open is ignored. On the
    // peer's side "b2" does not win against "a1", so it answers "a1" and both ends settle on one
    // session. Equal ids do not win.
    return own.isInitiator && own.handshakePending && !own.established && own.sessionId != incomingId
           && own.sessionId < incomingId
           && !isMeshHandshakeStale(true, false, own.handshakeStartedSteady, nowSteady);
}

}  // namespace

MeshSessionMachine::MeshSessionMachine(MeshContext& context, MeshPlane& plane, MeshSessionTable& table,
                                       MeshLogLimiter& limiter)
    : context_(context), plane_(plane), table_(table), limiter_(limiter),
      handshake_(context, plane.meshIdentity())
{
}

// Answers false just for a message that is not valid. True means it was dealt with, which includes
// messages dropped silently or refused with a close.
bool MeshSessionMachine::handleMeshSignal(const RyJsonObject& json)
{
    const InvariantCheck check(table_);
    warnOnce_();
    const MeshV2SignalMessage message = MeshV2SignalMessage::fromJson(json);
    if (!message.isValid())
        return false;
    const RyString local = context_.localClientId();
    const RyString peer = message.sourceClientId.trimmed();
    if (local.isEmpty() || message.targetClientId != local || peer.isEmpty())
        return true;
    pruneRetired();
    // Handled before the directory checks, so a close still takes effect when the peer has left
    // the directory or is no longer usable.
    if (message.action == MeshV2SignalAction::SessionClose) {
        handleClose_(peer, message);
        return true;
    }

    const MeshPeerEntry* entry = plane_.peerDirectory().find(peer);
    const bool requireVerified = context_.requireVerifiedPeers();
    if (entry == nullptr || !entry->isUsable(requireVerified)) {
        sendSessionClose(peer, message.sessionId,
                         requireVerified ? "peer-not-verified" : "peer-identity-unavailable");
        return true;
    }
    // The handshake works with the key data of the directory entry, so a message made under
    // another key version is turned away before a handler spends work on it.
    if (entry->meshV2.keyVersion != message.keyVersion) {
        sendSessionClose(peer, message.sessionId, "peer-key-version-mismatch");
        return true;
    }
    if (!plane_.ensureMeshIdentity()) {
        sendSessionClose(peer, message.sessionId, "local-identity-unavailable");
        return true;
    }

    // Open and rekey may come without a record and bring a new id. The actions after this switch
    // must name a handshake already on record, and an unknown id is dropped without an answer.
    switch (message.action) {
    case MeshV2SignalAction::SessionOpen:
    case MeshV2SignalAction::SessionRekey:
        handleOpen_(peer, *entry, message);
        return true;
    default:
        break;
    }
    MeshSession* session = table_.find(peer);
    if (session == nullptr)
        return true;
    bool shadow = false;
    if (session->rekey && session->rekey->sessionId == message.sessionId)
        shadow = true;
    else if (session->sessionId != message.sessionId)
        return true;
    MeshSession& slot = shadow ? *session->rekey : *session;
    // The handlers may drop the record or promote the shadow, so neither `session` nor `slot` may
    // be used once one of them has returned.
    switch (message.action) {
    case MeshV2SignalAction::SessionAck:
        // A repeated ack for a session that already has keys is stale: its
        // ephemeral key is gone, and answering it would end the session.
        if (isOpening(slot))
            handleAck_(*session, shadow, *entry, message);
        break;
    case MeshV2SignalAction::SessionFinalize:
        handleFinalize_(*session, shadow, *entry, message);
        break;
    case MeshV2SignalAction::SessionReady:
        handleReady_(*session, shadow);
        break;
    default:
        break;
    }
    return true;
}

// The id decides what ends: the current session, the shadow or the retired keys, each without
// touching more than it must. An id that matches none of them changes nothing and is not logged
// either.
void MeshSessionMachine::handleClose_(const RyString& peer, const MeshV2SignalMessage& message)
{
    MeshSession* session = table_.find(peer);
    if (session == nullptr)
        return;
    const RyString& id = message.sessionId;
    enum class Match { None, Current, Shadow, Retired } match = Match::None;
    if (session->sessionId == id)
        match = Match::Current;
    else if (session->rekey && session->rekey->sessionId == id)
        match = Match::Shadow;
    else if (session->retired && session->retired->sessionId == id)
        match = Match::Retired;
    if (match == Match::None)
        return;
    if (!message.error.isEmpty()) {
        log_("closed", peer,
             "Mesh V2 session closed by peer " + meshRemoteLogText(peer) + ": " + meshRemoteLogText(message.error));
    }
    switch (match) {
    case Match::Current:
        if (session->rekey) {
            // The handshake under way becomes the peer's pending session;
            // what the record knows of the peer stays with it.
            MeshSession old = table_.take(peer);
            // The record has left the table, so `session` is dead from here on; `id` stays valid
            // because it refers to the message. The address of the old record overwrites the
            // shadow's own, which counts only once promote_ takes the shadow over.
            MeshSession next = std::move(*old.rekey);
            next.peerClientId = peer;
            next.peerFingerprint = old.peerFingerprint;
            next.peerStaticEncryptionPublicKey = old.peerStaticEncryptionPublicKey;
            next.peerKeyVersion = old.peerKeyVersion;
            next.pendingPackets = std::move(old.pendingPackets);
            next.offlineTransport = old.offlineTransport;
            next.offlineEndpointKnown = old.offlineEndpointKnown;
            next.offlineHost = old.offlineHost;
            next.offlinePort = old.offlinePort;
            next.lastSendAt = old.lastSendAt;
            table_.store(std::move(next));
        } else {
            table_.dropMeshSession(peer, id);
        }
        break;
    case Match::Shadow:
        session->rekey.reset();
        table_.reindexPeer(peer);
        break;
    case Match::Retired:
        session->retired.reset();
        table_.reindexPeer(peer);
        break;
    case Match::None:
        break;
    }
}

// Counts opens in fixed windows of one steady second; an entry holds the second and the count
// within it. If the limit were 3, three opens in second 100 would pass and a fourth would be
// dropped and counted in droppedOpens_; in second 101 the count starts again at 0.
bool MeshSessionMachine::allowOpen_(const RyString& peer)
{
    const std::int64_t now = context_.steadySeconds();
    auto it = openCounts_.find(peer);
    if (it == openCounts_.end()) {
        // Entries of other seconds carry no information any more, since their count would be reset
        // on next use anyway. That makes them free to erase.
        if (openCounts_.size() >= kOpenCountPeers) {
            for (auto old = openCounts_.begin(); old != openCounts_.end();)
                old = old->second.first != now ? openCounts_.erase(old) : std::next(old);
        }
        it = openCounts_.emplace(peer, std::make_pair(now, 0)).first;
    }
    if (it->second.first != now)
        it->second = {now, 0};
    if (it->second.second >= kMeshOpensPerPeerPerSecond) {
        ++droppedOpens_;
        return false;
    }
    ++it->second.second;
    return true;
}

void MeshSessionMachine::handleOpen_(const RyString& peer, const MeshPeerEntry& entry,
                                     const MeshV2SignalMessage& message)
{
    // An id another peer's record holds is not taken over: the index could
    // map it to one peer only.
    const RyString owner = table_.peerForSession(message.sessionId);
    // Checked before allowOpen_, so such a message does not use up the peer's allowance.
    if (!owner.isEmpty() && owner != peer)
        return;
    if (!allowOpen_(peer))
        return;
    MeshSession* session = table_.find(peer);
    if (session != nullptr && isEstablished(*session)) {
        // A replayed open of the running session proves nothing and would
        // only tear it down; the peer makes a new id for every handshake.
        if (session->sessionId == message.sessionId)
            return;
        // With the shadow responder on, the running session keeps its keys while the new handshake
        // is answered beside it. Only an own shadow handshake that wins the tie break holds the
        // incoming one off.
        if (shadowResponder_) {
            if (session->rekey && winsTieBreak(*session->rekey, message.sessionId, context_.steadySeconds()))
                return;
            respondInShadow_(*session, entry, message);
            return;
        }
        // Without the shadow responder a plain open is refused, while a rekey falls through and
        // replaces the running session in respondInCurrent_.
        if (message.action == MeshV2SignalAction::SessionOpen) {
            sendSessionClose(peer, message.sessionId, "session-already-established");
            return;
        }
    }
    // Silent on purpose of the tie break: the peer is expected to answer the own open, so a close
    // here would end nothing useful.
    if (session != nullptr && winsTieBreak(*session, message.sessionId, context_.steadySeconds()))
        return;
    respondInCurrent_(peer, entry, message);
}

// Answers an open by replacing whatever record the peer had, unlike respondInShadow_. The old
// record goes before respond() runs, so when that fails the peer is left without a session.
void MeshSessionMachine::respondInCurrent_(const RyString& peer, const MeshPeerEntry& entry,
                                           const MeshV2SignalMessage& message)
{
    MeshSession fresh;
    if (MeshSession* old = table_.find(peer)) {
        // Waiting packets and the known address must be moved out before the drop below, which
        // discards the old record.
        fresh.pendingPackets = std::move(old->pendingPackets);
        fresh.offlineTransport = old->offlineTransport;
        fresh.offlineEndpointKnown = old->offlineEndpointKnown;
        fresh.offlineHost = old->offlineHost;
        fresh.offlinePort = old->offlinePort;
        fresh.lastSendAt = old->lastSendAt;
        table_.dropMeshSession(peer, old->sessionId);
    }
    fresh.peerClientId = peer;
    fresh.sessionId = message.sessionId;
    fresh.peerFingerprint = entry.meshV2.fingerprint.trimmed();
    fresh.peerStaticEncryptionPublicKey = entry.meshV2.staticEncryptionPublicKey.trimmed();
    fresh.peerKeyVersion = entry.meshV2.keyVersion;
    fresh.handshakeStartedAt = context_.wallSeconds();
    fresh.handshakeStartedSteady = context_.steadySeconds();
    fresh.isInitiator = false;
    fresh.handshakePending = true;
    fresh.peerEphemeralPublicKey = message.ephemeralPubKey.trimmed();

    MeshV2SignalMessage ack;
    MeshHandshakeFailure failure;
    if (!handshake_.respond(fresh, entry, ack, failure)) {
        if (!failure.logLine.isEmpty())
            log_(failure.reason, peer, failure.logLine);
        sendSessionClose(peer, message.sessionId, failure.reason);
        return;
    }
    // Stored before the ack goes out: sendMeshSignal reads the record to choose the route, and the
    // peer's finalize must find the session by its id. If the table refuses the record, no ack is
    // sent.
    if (!table_.store(std::move(fresh)))
        return;
    if (!sendMeshSignal(ack)) {
        log_("send-ack", peer, "Mesh V2 could not send session ack to peer " + peer);
        table_.dropMeshSession(peer, message.sessionId);
    }
}

// Prepares the answer in a separate object and attaches it only after respond() succeeds, so the
// running session carries data all the while. The peer's static key data is not copied into the
// shadow, because promote_ leaves those fields of the main record as they are.
void MeshSessionMachine::respondInShadow_(MeshSession& session, const MeshPeerEntry& entry,
                                          const MeshV2SignalMessage& message)
{
    const RyString peer = session.peerClientId;
    auto shadow = std::make_unique<MeshSession>();
    shadow->peerClientId = peer;
    shadow->sessionId = message.sessionId;
    shadow->peerEphemeralPublicKey = message.ephemeralPubKey.trimmed();
    shadow->handshakeStartedAt = context_.wallSeconds();
    shadow->handshakeStartedSteady = context_.steadySeconds();
    shadow->handshakePending = true;
    shadow->offlineTransport = session.offlineTransport;
    shadow->offlineEndpointKnown = session.offlineEndpointKnown;
    shadow->offlineHost = session.offlineHost;
    shadow->offlinePort = session.offlinePort;

    MeshV2SignalMessage ack;
    MeshHandshakeFailure failure;
    // A shadow already under way stays when this answer fails, so a forged
    // open with a bad key cannot cancel a rekey in progress.
    if (!handshake_.respond(*shadow, entry, ack, failure)) {
        if (!failure.logLine.isEmpty())
            log_(failure.reason, peer, failure.logLine);
        sendSessionClose(peer, message.sessionId, failure.reason);
        return;
    }
    // Replaces an earlier shadow, if there was one. The reindex makes the new id known and lets go
    // of the replaced one before the ack can bring an answer.
    session.rekey = std::move(shadow);
    table_.reindexPeer(peer);
    if (!sendMeshSignal(ack)) {
        log_("send-ack", peer, "Mesh V2 could not send session ack to peer " + peer);
        dropSlot_(session, true);
    }
}

// The initiator's second step: answerAck works in the peer's ack and yields the finalize message
// and the handshake state, from which establishMeshSession then derives the keys. The listener is
// not told yet; for an initiator that happens in handleReady_ or authenticFrameReceived.
void MeshSessionMachine::handleAck_(MeshSession& session, bool shadow, const MeshPeerEntry& entry,
                                    const MeshV2SignalMessage& message)
{
    MeshSession& slot = shadow ? *session.rekey : session;
    // A copy, because the failure paths below may destroy the record that holds the string.
    const RyString peer = session.peerClientId;
    MeshV2SignalMessage finalize;
    NoiseHandshakeState state;
    MeshHandshakeFailure failure;
    if (!handshake_.answerAck(slot, entry, message, finalize, state, failure)) {
        failSlot_(session, shadow, failure);
        return;
    }
    // A finalize that cannot be sent leaves the peer without keys, so the slot is given up before
    // any are derived on this side.
    if (!sendMeshSignal(finalize)) {
        log_("send-finalize", peer, "Mesh V2 could not send session finalize to peer " + peer);
        dropSlot_(session, shadow);
        return;
    }
    RyString error;
    if (!handshake_.establishMeshSession(slot, state, true, &error)) {
        failSlot_(session, shadow,
                  {"session-establish-failed",
                   "Mesh V2 could not establish initiator session for peer " + peer + ": " + error});
        return;
    }
    table_.reindexPeer(peer);
}

// The responder's last step. Once the finalize checks out, this side regards the session as
// established at once, without waiting for a further message, and confirms it with a ready.
void MeshSessionMachine::handleFinalize_(MeshSession& session, bool shadow, const MeshPeerEntry& entry,
                                         const MeshV2SignalMessage& message)
{
    MeshSession& slot = shadow ? *session.rekey : session;
    const RyString peer = session.peerClientId;
    // A finalize fits only a responder that has sent its ack, has no keys yet and still holds the
    // handshake state from respond().
    if (slot.isInitiator || !slot.handshakePending || slot.keysReady || !slot.handshakeState.isInitialized()) {
        failSlot_(session, shadow, {"unexpected-session-finalize", RyString()});
        return;
    }
    MeshHandshakeFailure failure;
    if (!handshake_.finalize(slot, entry, message, failure)) {
        failSlot_(session, shadow, failure);
        return;
    }
    // Copied first: promote_ destroys the shadow that `slot` may refer to, and the ready message
    // still needs its id.
    const RyString id = slot.sessionId;
    if (shadow) {
        promote_(session);
    } else {
        session.established = true;
        session.handshakePending = false;
        table_.reindexPeer(peer);
    }
    // The ready goes out before the listener is told, because the listener then sends the packets
    // that were waiting.
    sendSessionReady(peer, id);
    established_(peer);
}

void MeshSessionMachine::handleReady_(MeshSession& session, bool shadow)
{
    MeshSession& slot = shadow ? *session.rekey : session;
    // Makes a repeated ready harmless: once the session is established, this test fails and the
    // listener is not told twice.
    if (!isConfirming(slot))
        return;
    if (shadow)
        promote_(session);
    else
        confirmCurrent_(session);
    established_(session.peerClientId);
}

// A frame that opened under the session's keys shows that the peer has them, so it confirms the
// session just as a ready would, for instance when the ready was lost. The caller must have
// authenticated the frame already; nothing here checks it. For a session that is already
// established the call changes nothing.
void MeshSessionMachine::authenticFrameReceived(const RyString& peer, const RyString& sessionId)
{
    const InvariantCheck check(table_);
    MeshSession* session = table_.find(peer);
    if (session == nullptr)
        return;
    if (session->rekey && session->rekey->sessionId == sessionId && isConfirming(*session->rekey)) {
        promote_(*session);
        established_(peer);
    } else if (session->sessionId == sessionId && isConfirming(*session)) {
        confirmCurrent_(*session);
        established_(peer);
    }
}

// The session keeps its id, so no reindex is needed here.
void MeshSessionMachine::confirmCurrent_(MeshSession& session)
{
    session.established = true;
    session.handshakePending = false;
}

// Moves the shadow's keys into the existing record, so the peer's static key data and waiting
// packets stay where they are. The order matters: the old receive key and window have to be saved
// for `retired` before the lines below wipe and reset them. Frames still under way under the old
// key can then be opened for the grace period.
void MeshSessionMachine::promote_(MeshSession& session)
{
    std::unique_ptr<MeshSession> shadow = std::move(session.rekey);
    auto retired = std::make_unique<MeshRetiredKeys>();
    retired->sessionId = session.sessionId;
    retired->receiveKey = std::move(session.receiveKey);
    // The window goes along with its key, so a late frame is still measured against the counters
    // already accepted under that key.
    retired->replayHighest = session.replayHighest;
    retired->replayBitmap = session.replayBitmap;
    retired->retiredSteady = context_.steadySeconds();
    session.wipeHandshake();
    // The old send key is not kept: from here on, this side seals with the new session's key.
    meshWipe(session.sendKey);
    meshWipe(session.receiveKey);
    session.sessionId = shadow->sessionId;
    session.peerEphemeralPublicKey = shadow->peerEphemeralPublicKey;
    session.sendKey = std::move(shadow->sendKey);
    session.receiveKey = std::move(shadow->receiveKey);
    // Counters may start again because the key is new. The first one is 1, as sealFrame refuses 0.
    session.sendCounter = 1;
    session.replayHighest = 0;
    session.replayBitmap = 0;
    session.handshakeStartedAt = shadow->handshakeStartedAt;
    session.handshakeStartedSteady = shadow->handshakeStartedSteady;
    session.establishedAt = shadow->establishedAt;
    session.establishedSteady = shadow->establishedSteady;
    session.isInitiator = shadow->isInitiator;
    session.handshakePending = false;
    session.keysReady = true;
    session.established = true;
    // There is room for one set of retired keys, so a second promotion within the grace period
    // discards the earlier set.
    session.retired = std::move(retired);
    // A shadow answered from a new local-network address has now proved the
    // peer, so the session follows it there.
    if (shadow->offlineEndpointKnown) {
        session.offlineTransport = true;
        session.offlineEndpointKnown = true;
        session.offlineHost = shadow->offlineHost;
        session.offlinePort = shadow->offlinePort;
    }
    table_.reindexPeer(session.peerClientId);
}

// Common exit for a handshake that went wrong: log, tell the peer, drop. With `shadow` set only
// the rekey attempt ends and the running session goes on.
void MeshSessionMachine::failSlot_(MeshSession& session, bool shadow, const MeshHandshakeFailure& failure)
{
    const RyString peer = session.peerClientId;
    const RyString id = shadow ? session.rekey->sessionId : session.sessionId;
    if (!failure.logLine.isEmpty())
        log_(failure.reason, peer, failure.logLine);
    // Sent before the drop, because sendMeshSignal reads the record's offlineTransport to choose
    // the route.
    sendSessionClose(peer, id, failure.reason);
    dropSlot_(session, shadow);
}

// Without `shadow` the record itself is dropped, so the caller must not touch `session`
// afterwards.
void MeshSessionMachine::dropSlot_(MeshSession& session, bool shadow)
{
    const RyString peer = session.peerClientId;
    if (shadow) {
        session.rekey.reset();
        table_.reindexPeer(peer);
    } else {
        table_.dropMeshSession(peer, session.sessionId);
    }
}

// Starts a handshake as initiator. Without `force` an established session and a handshake that is
// not yet stale are left alone. With it a pending handshake is replaced by a new one, while an
// established session is still not torn down but rekeyed in its shadow.
void MeshSessionMachine::openMeshSession(const MeshPeerEntry& entry, bool force)
{
    const InvariantCheck check(table_);
    warnOnce_();
    if (context_.localClientId().isEmpty() || !entry.isUsable(context_.requireVerifiedPeers())
        || !plane_.ensureMeshIdentity())
        return;
    pruneRetired();
    const RyString peer = entry.clientId.trimmed();
    const std::int64_t now = context_.steadySeconds();
    MeshSession* existing = table_.find(peer);
    if (existing != nullptr && !force) {
        if (isEstablished(*existing))
            return;
        if (existing->handshakePending
            && !isMeshHandshakeStale(existing->handshakePending, existing->established,
                                     existing->handshakeStartedSteady, now))
            return;
    }
    if (existing != nullptr && isEstablished(*existing)) {
        rekeyInShadow_(*existing, entry);
        return;
    }

    // `existing` is dead after take(), and the peer has no record until store() below; an early
    // return in between leaves it that way.
    MeshSession old = existing != nullptr ? table_.take(peer) : MeshSession();
    MeshSession fresh;
    fresh.peerClientId = peer;
    fresh.pendingPackets = std::move(old.pendingPackets);
    // Once a peer is on the offline transport, a new handshake keeps it there, even when offline
    // mode is not running.
    fresh.offlineTransport = old.offlineTransport || context_.offlineModeRunning();
    fresh.offlineEndpointKnown = old.offlineEndpointKnown;
    fresh.offlineHost = old.offlineHost;
    fresh.offlinePort = old.offlinePort;
    fresh.lastSendAt = old.lastSendAt;
    fresh.peerFingerprint = entry.meshV2.fingerprint.trimmed();
    fresh.peerStaticEncryptionPublicKey = entry.meshV2.staticEncryptionPublicKey.trimmed();
    fresh.peerKeyVersion = entry.meshV2.keyVersion;
    fresh.isInitiator = true;
    fresh.handshakePending = true;
    fresh.handshakeStartedAt = context_.wallSeconds();
    fresh.handshakeStartedSteady = now;

    RyString error;
    fresh.sessionId = newSessionId_(&error);
    if (fresh.sessionId.isEmpty()) {
        plane_.setLastMeshError(error);
        log_("session-id", peer, "Mesh V2 could not generate session id for peer " + peer + ": " + error);
        return;
    }
    MeshV2KeyPair pair;
    if (!handshake_.generateEphemeral(pair, &error) || !pair.isValid()) {
        plane_.setLastMeshError(error);
        log_("ephemeral", peer, "Mesh V2 could not generate ephemeral key for peer " + peer + ": " + error);
        return;
    }
    fresh.localEphemeralPublicKey = pair.publicKey;
    fresh.localEphemeralPrivateKey = pair.privateKey;

    RyString host;
    std::uint16_t port = 0;
    if (context_.offlineDirectEndpoint(peer, host, port)) {
        fresh.offlineTransport = true;
        fresh.lastSendAt = context_.wallSeconds();
        // Without a usable host and port the session is still marked offline, but an address
        // carried over from the old record stays in force.
        if (!host.trimmed().isEmpty() && port != 0) {
            fresh.offlineHost = host.trimmed();
            fresh.offlinePort = port;
            fresh.offlineEndpointKnown = true;
        }
    }

    MeshV2SignalMessage message;
    // Established sessions have left through rekeyInShadow_, so keysReady here means an own
    // handshake that was never confirmed. The peer may already regard that one as established, and
    // in that state a peer without the shadow responder refuses an open but accepts a rekey.
    message.action = old.keysReady ? MeshV2SignalAction::SessionRekey : MeshV2SignalAction::SessionOpen;
    message.sourceClientId = context_.localClientId();
    message.targetClientId = peer;
    message.sessionId = fresh.sessionId;
    message.ephemeralPubKey = fresh.localEphemeralPublicKey;
    message.keyVersion = plane_.meshIdentity().info().keyVersion;
    // The message was filled in first, since `fresh` is moved away here. Storing before sending
    // lets sendMeshSignal see the new record's transport and lets the ack find the session.
    if (!table_.store(std::move(fresh)))
        return;
    if (!sendMeshSignal(message)) {
        log_("send-open", peer, "Mesh V2 could not send session open to peer " + peer);
        table_.dropMeshSession(peer, message.sessionId);
    }
}

// Starts a new handshake beside the running session, which keeps carrying data until promote_. If
// the peer does not answer, nothing is lost but the shadow, and a later call replaces it once it
// is stale.
void MeshSessionMachine::rekeyInShadow_(MeshSession& session, const MeshPeerEntry& entry)
{
    (void)entry;
    const RyString peer = session.peerClientId;
    const std::int64_t now = context_.steadySeconds();
    // A shadow under way keeps its chance until it is stale, as a pending
    // handshake does.
    if (session.rekey && !isMeshHandshakeStale(true, false, session.rekey->handshakeStartedSteady, now))
        return;
    auto shadow = std::make_unique<MeshSession>();
    shadow->peerClientId = peer;
    shadow->isInitiator = true;
    shadow->handshakePending = true;
    shadow->handshakeStartedAt = context_.wallSeconds();
    shadow->handshakeStartedSteady = now;
    shadow->offlineTransport = session.offlineTransport;
    shadow->offlineEndpointKnown = session.offlineEndpointKnown;
    shadow->offlineHost = session.offlineHost;
    shadow->offlinePort = session.offlinePort;
    RyString error;
    shadow->sessionId = newSessionId_(&error);
    if (shadow->sessionId.isEmpty()) {
        plane_.setLastMeshError(error);
        log_("session-id", peer, "Mesh V2 could not generate session id for peer " + peer + ": " + error);
        return;
    }
    MeshV2KeyPair pair;
    if (!handshake_.generateEphemeral(pair, &error) || !pair.isValid()) {
        plane_.setLastMeshError(error);
        log_("ephemeral", peer, "Mesh V2 could not generate ephemeral key for peer " + peer + ": " + error);
        return;
    }
    shadow->localEphemeralPublicKey = pair.publicKey;
    shadow->localEphemeralPrivateKey = pair.privateKey;
    // The index can map an id to one peer only, so an id already in use ends this attempt; the
    // next call draws another.
    if (!table_.peerForSession(shadow->sessionId).isEmpty())
        return;

    MeshV2SignalMessage message;
    message.action = MeshV2SignalAction::SessionRekey;
    message.sourceClientId = context_.localClientId();
    message.targetClientId = peer;
    message.sessionId = shadow->sessionId;
    message.ephemeralPubKey = shadow->localEphemeralPublicKey;
    message.keyVersion = plane_.meshIdentity().info().keyVersion;
    // The message has to be complete by now, because `shadow` is empty after the move.
    session.rekey = std::move(shadow);
    table_.reindexPeer(peer);
    if (!sendMeshSignal(message)) {
        log_("send-open", peer, "Mesh V2 could not send session open to peer " + peer);
        dropSlot_(session, true);
    }
}

// Chooses the route. A session marked offline uses the offline path even while the control
// connection is up. Other messages go over the control connection when it is connected and
// authenticated, and otherwise offline if the offline mesh is active. False means the message was
// not sent, and the callers that need it delivered drop their handshake.
bool MeshSessionMachine::sendMeshSignal(const MeshV2SignalMessage& message)
{
    if (!message.isValid())
        return false;
    const RyString target = message.targetClientId.trimmed();
    const MeshSession* session = table_.find(target);
    const bool offlineSession = session != nullptr && session->offlineTransport;
    if (!offlineSession) {
        if (context_.controlAuthenticated() && context_.controlConnected())
            return context_.sendControlText(RyJsonDocument(message.toJson()).toJson(0));
        if (!context_.isOfflineMeshActive())
            return false;
    }
    RyString host;
    std::uint16_t port = 0;
    const bool direct = context_.offlineDirectEndpoint(target, host, port);
    const bool opening
        = message.action == MeshV2SignalAction::SessionOpen || message.action == MeshV2SignalAction::SessionRekey;
    // The last argument is true just for an open or rekey to a peer without a known direct
    // endpoint; answers within a handshake pass false.
    return context_.sendMeshSignalOffline(message, !direct && opening);
}

// Tells the peer only; the table is left as it is, and callers drop their own state. A failed send
// is ignored, since there is nothing left to undo. The message needs no key version, because the
// receiving handler deals with a close before it compares versions.
void MeshSessionMachine::sendSessionClose(const RyString& peer, const RyString& sessionId, const RyString& reason)
{
    const RyString local = context_.localClientId();
    if (local.isEmpty() || peer.trimmed().isEmpty() || sessionId.trimmed().isEmpty())
        return;
    MeshV2SignalMessage message;
    message.action = MeshV2SignalAction::SessionClose;
    message.sourceClientId = local;
    message.targetClientId = peer.trimmed();
    message.sessionId = sessionId.trimmed();
    message.error = reason;
    sendMeshSignal(message);
}

void MeshSessionMachine::sendSessionReady(const RyString& peer, const RyString& sessionId)
{
    const RyString local = context_.localClientId();
    // Unlike a close, a ready must carry the local key version: the receiver compares it with its
    // directory and refuses the message on a mismatch. That is why the identity has to be
    // available here.
    if (local.isEmpty() || peer.trimmed().isEmpty() || sessionId.trimmed().isEmpty()
        || !plane_.ensureMeshIdentity())
        return;
    MeshV2SignalMessage message;
    message.action = MeshV2SignalAction::SessionReady;
    message.sourceClientId = local;
    message.targetClientId = peer.trimmed();
    message.sessionId = sessionId.trimmed();
    message.keyVersion = plane_.meshIdentity().info().keyVersion;
    sendMeshSignal(message);
}

bool MeshSessionMachine::establishMeshSession(MeshSession& session, NoiseHandshakeState& state, bool isInitiator,
                                              RyString* error)
{
    return handshake_.establishMeshSession(session, state, isInitiator, error);
}

void MeshSessionMachine::dropMeshSession(const RyString& peer, const RyString& sessionId)
{
    table_.dropMeshSession(peer, sessionId);
}

// Compares the record with the directory as it stands now, so a changed fingerprint, static key or
// key version, or a peer no longer usable, gives false. The strings were trimmed when the record
// was made, hence the trimming here.
bool MeshSessionMachine::sessionMatchesPeer(const MeshSession& session, const MeshPeerEntry* entry) const
{
    return entry != nullptr && entry->isUsable(context_.requireVerifiedPeers())
           && entry->meshV2.fingerprint.trimmed() == session.peerFingerprint
           && entry->meshV2.staticEncryptionPublicKey.trimmed() == session.peerStaticEncryptionPublicKey
           && entry->meshV2.keyVersion == session.peerKeyVersion;
}

void MeshSessionMachine::clearMeshSessions()
{
    table_.clearMeshSessions();
}

MeshSession& MeshSessionMachine::findMeshPeer(const RyString& peer)
{
    return table_.findMeshPeer(peer);
}

// Prunes first, so keys past their grace period are not handed out. The pointer belongs to the
// record and is good only until the next prune, promotion or drop; callers should not keep it.
const MeshRetiredKeys* MeshSessionMachine::retiredKeys(const RyString& peer, const RyString& sessionId)
{
    pruneRetired();
    const MeshSession* session = table_.find(peer);
    if (session == nullptr || !session->retired || session->retired->sessionId != sessionId)
        return nullptr;
    return session->retired.get();
}

// Works in two passes, so that the table is not changed while it is being walked. Keys retired at
// second 100 survive through second 100 + kMeshRetiredGraceSeconds and go in the second after it.
void MeshSessionMachine::pruneRetired()
{
    const std::int64_t now = context_.steadySeconds();
    std::vector<RyString> expired;
    for (const auto& [peer, session] : table_.meshSessions()) {
        if (session.retired && now - session.retired->retiredSteady > kMeshRetiredGraceSeconds)
            expired.push_back(peer);
    }
    for (const RyString& peer : expired) {
        // find() cannot miss here: the peers were listed from the table just above and no record
        // is removed in between.
        table_.find(peer)->retired.reset();
        table_.reindexPeer(peer);
    }
}

// Reason and peer together are what the limiter goes by, so `reason` should stay a fixed short
// word and the varying details belong in `line`.
void MeshSessionMachine::log_(const RyString& reason, const RyString& peer, const RyString& line)
{
    if (limiter_.allow(reason, peer, context_.steadySeconds()))
        context_.meshLog(line);
}

void MeshSessionMachine::established_(const RyString& peer)
{
    if (events_ != nullptr)
        events_->sessionEstablished(peer);
}

// A source that has been set takes the place of the built-in generator. Callers treat an empty id
// as failure and read `error`, so a source has to keep to that.
RyString MeshSessionMachine::newSessionId_(RyString* error)
{
    return sessionIdSource_ ? sessionIdSource_(error) : newMeshSessionId(error);
}

void MeshSessionMachine::warnOnce_()
{
    // While verification is required `warned_` stays false, so the warning still appears if the
    // setting is switched off later.
    if (warned_ || context_.requireVerifiedPeers())
        return;
    warned_ = true;
    context_.meshLog("WARNING: Mesh V2 accepts peers without operator verification "
                     "(mesh_v2/require_verified_peers is false)");
}
