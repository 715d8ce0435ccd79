// MeshV2SignalMessage: one "mesh-v2" signalling message, with which agents
// open, confirm, rekey and close Mesh V2 sessions (the three Noise XX
// handshake messages travel in it). Online it rides the control WebSocket,
// offline inside the negotiate and relay messages.
//
// Trust: nothing in the message is authenticated by itself. "signature" is
// read and written back unchanged but never produced or checked, so anyone
// who can place a message on the control channel or the offline LAN under a
// peer's id is believed up to the handshake; only the Noise handshake proves
// who is speaking, and the session machine must not let an unauthenticated
// message tear down an authenticated session. Texts taken from a message go
// into log lines through meshRemoteLogText.
//
// A plain value; pure functions; any thread. Reading never fails (isValid
// decides whether a message is used); writing cannot fail.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

class RyJsonObject;

// Only the texts travel; the numbers are the in-memory values.
enum class MeshV2SignalAction : std::int32_t {
    None = 0,
    SessionOpen = 1,      // "session-open", initiator
    SessionAck = 2,       // "session-ack", responder
    SessionFinalize = 3,  // "session-finalize", initiator
    SessionReady = 4,     // "session-ready", responder
    SessionClose = 5,     // "session-close", either side; "error" names the reason
    SessionRekey = 6,     // "session-rekey", initiator, replacing an established session
};

// The trimmed, lower-cased text matched against the six names; None when
// none matches.
MeshV2SignalAction parseMeshV2SignalAction(const RyString& text);
// The name of 1 to 6; the empty text for any other value.
RyString meshV2SignalActionName(MeshV2SignalAction action);
// The name of the parsed text: " Session-OPEN " gives "session-open".
RyString normalizeMeshV2SignalAction(const RyString& text);

struct MeshV2SignalMessage {
    MeshV2SignalAction action = MeshV2SignalAction::None;
    RyString sourceClientId;
    RyString targetClientId;
    RyString sessionId;
    RyString ephemeralPubKey;
    RyString staticKeyCiphertext;
    RyString payloadCiphertext;
    RyString signature;
    RyString error;
    std::int32_t keyVersion = 0;

    // "action" through parseMeshV2SignalAction; the eight texts as their
    // values' text forms, trimmed (42 gives "42", null "null", an object the
    // empty text); "keyVersion" an integer's low 32 bits, a boolean 0 or 1, a
    // double truncated, anything else 0. Other keys are ignored.
    static MeshV2SignalMessage fromJson(const RyJsonObject& object);

    // "type" "mesh-v2", "action" (empty for None), the three identifiers
    // always, the other texts only when non-empty, "keyVersion" only above 0.
    RyJsonObject toJson() const;

    // An action, the three identifiers non-blank, and per action: open and
    // rekey an ephemeral key; ack the ephemeral key and both ciphertexts;
    // finalize both ciphertexts; each of these and ready a key version above
    // 0; close nothing more.
    bool isValid() const;
};

// "mesh-v2|" + action name, then "|" and the source, target and session ids,
// the key version in decimal, the ephemeral key and both ciphertexts, each as
// stored; no trailing "|".
RyString meshV2SignalSigningText(const MeshV2SignalMessage& message);
