// MeshSessionMachine: the Mesh V2 session state machine. It opens sessions
// as initiator, dispatches every received "mesh-v2" signalling message to
// the handshake steps (MeshHandshake), confirms, rekeys and closes sessions,
// and sends its messages on the control channel or, offline, through the
// offline transport (MeshContext).
//
// Signalling is not authenticated ("signature" is never produced or
// checked), so an unproven message must not destroy a proven session:
//   - an open or rekey from a peer whose current session is established is
//     answered in the record's shadow (rekey); the current keys carry
//     traffic until the shadow's finalize (responder) or session-ready or
//     first authentic frame (initiator) proves the peer, and only then is
//     the shadow promoted and the old receive side retired for
//     kMeshRetiredGraceSeconds;
//   - a session-close drops only what carries its session id (the current
//     session, whose shadow then becomes the pending session; the shadow; or
//     the retired keys); a close naming nothing held changes nothing;
//   - a due rekey is make-before-break: openMeshSession with force builds
//     the shadow and sends "session-rekey" while the current keys stay;
//   - at most kMeshOpensPerPeerPerSecond opens or rekeys per peer and second
//     reach the responder steps; the rest are dropped unanswered and counted;
//   - an open naming the established session's own id, or an id another
//     peer's record holds, is dropped unanswered.
// Crossing opens: an own initiator handshake still under way (not stale)
// ignores an incoming open with a larger id, so both sides end on the
// smaller one; the same rule holds between an own shadow and an incoming
// rekey.
// Residual risks of unsigned signalling: a forged session-ack or
// session-finalize naming a pending handshake still ends it (a new one
// follows once it is stale), and a forged finalize naming an established
// session's id still drops it.
//
// When "mesh_v2/require_verified_peers" is off, the first message or open
// logs "WARNING: Mesh V2 accepts peers without operator verification
// (mesh_v2/require_verified_peers is false)" once.
//
// Log lines caused by received messages or repeated sends pass the plane's
// MeshLogLimiter (one per reason and peer per second); remote texts pass
// meshRemoteLogText.
//
// Agent thread only; one message at a time; no lock.
#pragma once

#include "client/agent/mesh/MeshHandshake.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <map>

class MeshContext;
class MeshLogLimiter;
class MeshPlane;
class MeshSession;
class MeshSessionEvents;
class MeshSessionTable;
class RyJsonObject;
struct MeshPeerEntry;
struct MeshRetiredKeys;
struct MeshV2SignalMessage;

inline constexpr int kMeshOpensPerPeerPerSecond = 4;

class MeshSessionMachine {
public:
    using SessionIdSource = std::function<RyString(RyString* error)>;

    MeshSessionMachine(MeshContext& context, MeshPlane& plane, MeshSessionTable& table, MeshLogLimiter& limiter);

    MeshSessionMachine(const MeshSessionMachine&) = delete;
    MeshSessionMachine& operator=(const MeshSessionMachine&) = delete;

    // False when the message is not valid; true otherwise, whatever was done.
    bool handleMeshSignal(const RyJsonObject& json);
    // Starts a handshake as initiator; with force on an established session
    // a make-before-break rekey in the shadow.
    void openMeshSession(const MeshPeerEntry& entry, bool force);
    // True when a transport took the message.
    bool sendMeshSignal(const MeshV2SignalMessage& message);
    // Nothing when the local id, the peer or the session id is blank.
    void sendSessionClose(const RyString& peer, const RyString& sessionId, const RyString& reason);
    // Also nothing when the local identity is not available.
    void sendSessionReady(const RyString& peer, const RyString& sessionId);
    bool establishMeshSession(MeshSession& session, NoiseHandshakeState& state, bool isInitiator,
                              RyString* error = nullptr);
    void dropMeshSession(const RyString& peer, const RyString& sessionId);
    // The entry exists, is usable, and its trimmed fingerprint, static key
    // and key version equal the record's copies.
    bool sessionMatchesPeer(const MeshSession& session, const MeshPeerEntry* entry) const;
    void clearMeshSessions();
    MeshSession& findMeshPeer(const RyString& peer);

    // The data path opened a frame of `sessionId` from the peer: a confirming
    // initiator session or shadow of that id counts as confirmed.
    void authenticFrameReceived(const RyString& peer, const RyString& sessionId);
    // The peer's retired keys when `sessionId` names them and their grace has
    // not passed; expired ones are dropped first. Null otherwise.
    const MeshRetiredKeys* retiredKeys(const RyString& peer, const RyString& sessionId);
    // Drops every retired key set whose grace has passed.
    void pruneRetired();

    void setEvents(MeshSessionEvents* events) noexcept { events_ = events; }
    // Opens and rekeys dropped by the per-peer limit.
    std::uint64_t droppedOpens() const noexcept { return droppedOpens_; }

    // Tests only: fixed ephemeral keys and session ids for transcripts, and
    // the shadow responder switched off to show the refusal it replaces.
    void TEST_setEphemeralSource(MeshHandshake::EphemeralSource source)
    {
        handshake_.setEphemeralSource(std::move(source));
    }
    void TEST_setSessionIdSource(SessionIdSource source) { sessionIdSource_ = std::move(source); }
    void TEST_setShadowResponder(bool enabled) noexcept { shadowResponder_ = enabled; }

private:
    void handleClose_(const RyString& peer, const MeshV2SignalMessage& message);
    void handleOpen_(const RyString& peer, const MeshPeerEntry& entry, const MeshV2SignalMessage& message);
    void respondInCurrent_(const RyString& peer, const MeshPeerEntry& entry, const MeshV2SignalMessage& message);
    void respondInShadow_(MeshSession& session, const MeshPeerEntry& entry, const MeshV2SignalMessage& message);
    void handleAck_(MeshSession& session, bool shadow, const MeshPeerEntry& entry,
                    const MeshV2SignalMessage& message);
    void handleFinalize_(MeshSession& session, bool shadow, const MeshPeerEntry& entry,
                         const MeshV2SignalMessage& message);
    void handleReady_(MeshSession& session, bool shadow);
    void rekeyInShadow_(MeshSession& session, const MeshPeerEntry& entry);
    // The shadow replaces the current session; the old receive side retires.
    void promote_(MeshSession& session);
    void confirmCurrent_(MeshSession& session);
    // Sends the close and drops the slot (shadow or whole record), with the
    // failure's line when it has one.
    void failSlot_(MeshSession& session, bool shadow, const MeshHandshakeFailure& failure);
    void dropSlot_(MeshSession& session, bool shadow);
    bool allowOpen_(const RyString& peer);
    void log_(const RyString& reason, const RyString& peer, const RyString& line);
    void established_(const RyString& peer);
    RyString newSessionId_(RyString* error);
    void warnOnce_();

    MeshContext& context_;
    MeshPlane& plane_;
    MeshSessionTable& table_;
    MeshLogLimiter& limiter_;
    MeshHandshake handshake_;
    MeshSessionEvents* events_ = nullptr;
    SessionIdSource sessionIdSource_;
    bool shadowResponder_ = true;
    bool warned_ = false;
    // peer -> (steady second, opens that reached the responder in it)
    std::map<RyString, std::pair<std::int64_t, int>> openCounts_;
    std::uint64_t droppedOpens_ = 0;
};
