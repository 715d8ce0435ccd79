// MeshHandshake: the cryptographic steps of the Mesh V2 Noise XX handshake
// on one session record, in the Mesh V2 order: the responder's answer to a
// session-open or session-rekey, the initiator's answer to the session-ack,
// the responder's check of the session-finalize, and establishMeshSession,
// which splits the state into the transport keys.
//
// The record may be a peer's current session or its shadow; the steps touch
// only its handshake fields (ids, ephemeral keys, saved state, keys,
// counters) and never the session table, the log or a transport: a failure
// comes back as the close reason and the log line (empty when the step has
// none), and the session machine sends, logs and drops.
//
// Keys enter as the bytes of their trimmed base64 texts; the agreements use
// the identity's loaded static key. Agreement outputs are wiped after use,
// and establishment wipes both ephemeral key texts and the saved state, so a
// later read of the process memory cannot recover the session's keys.
//
// Agent thread only.
#pragma once

#include "core/types/RyString.h"

#include <functional>

class MeshContext;
class MeshIdentity;
class MeshSession;
class NoiseHandshakeState;
struct MeshPeerEntry;
struct MeshV2KeyPair;
struct MeshV2SignalMessage;

struct MeshHandshakeFailure {
    RyString reason;
    RyString logLine;
};

class MeshHandshake {
public:
    using EphemeralSource = std::function<bool(MeshV2KeyPair& pair, RyString* error)>;

    MeshHandshake(MeshContext& context, const MeshIdentity& identity);

    // A new ephemeral X25519 pair (MeshV2Crypto::generateX25519KeyPair, or
    // the test source).
    bool generateEphemeral(MeshV2KeyPair& pair, RyString* error);
    void setEphemeralSource(EphemeralSource source) { ephemeralSource_ = std::move(source); }

    // Responder steps 3-9 on a record holding peerClientId, sessionId and
    // peerEphemeralPublicKey: on success the record holds its ephemeral pair
    // and the saved state, and `ack` the session-ack to send.
    bool respond(MeshSession& session, const MeshPeerEntry& peer, MeshV2SignalMessage& ack,
                 MeshHandshakeFailure& failure);
    // Initiator steps 1-12 on an opening record: on success `finalize` is the
    // session-finalize and `state` the Noise state to establish with once it
    // was sent.
    bool answerAck(MeshSession& session, const MeshPeerEntry& peer, const MeshV2SignalMessage& ack,
                   MeshV2SignalMessage& finalize, NoiseHandshakeState& state, MeshHandshakeFailure& failure);
    // Finalize steps 1-8 on an answering record with a saved state, ending
    // with establishment as responder.
    bool finalize(MeshSession& session, const MeshPeerEntry& peer, const MeshV2SignalMessage& message,
                  MeshHandshakeFailure& failure);

    // Split into send and receive keys (the initiator sends with k1), keys
    // ready, send counter 1, empty replay window, established now; the saved
    // state and both ephemeral texts wiped; then, for an offline session
    // with a known endpoint, the offline gossip to it. False with the split's
    // error text; the record's keys are then unchanged.
    bool establishMeshSession(MeshSession& session, NoiseHandshakeState& state, bool isInitiator,
                              RyString* error = nullptr);

private:
    MeshContext& context_;
    const MeshIdentity& identity_;
    EphemeralSource ephemeralSource_;
};
