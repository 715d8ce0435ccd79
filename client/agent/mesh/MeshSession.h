// MeshSession: the agent's record of its Mesh V2 session with one peer: the
// current or pending handshake, the transport keys and counters, the offline
// path, and the packets waiting for the session. Two optional parts let a
// session be replaced without a gap in traffic:
//   rekey    a shadow handshake (its own session id, ephemeral keys, saved
//            Noise state and, once split, keys) that replaces the current
//            session when it is confirmed; the current keys carry traffic
//            until then;
//   retired  the receive side of the session a promotion replaced, kept for
//            kMeshRetiredGraceSeconds so frames still in flight open.
//
// Durations are measured on the monotonic clock (the *Steady fields, whole
// seconds of MeshContext::steadySeconds); the seconds since 1970 beside them
// are for display only, so a stepped wall clock changes no decision.
//
// Move-only: the ephemeral private key, the saved Noise state and the
// transport keys are wiped when the record is destroyed, reset or assigned
// over, and never copied. Agent thread only.
#pragma once

#include "client/agent/mesh/NoiseHandshakeState.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <deque>
#include <memory>

inline constexpr std::size_t kMeshPendingPacketLimit = 32;
inline constexpr std::int64_t kMeshRetiredGraceSeconds = 10;
inline constexpr std::uint64_t kMeshDefaultRekeyPacketLimit = 1048576;
inline constexpr std::int64_t kMeshDefaultRekeyIntervalSeconds = 300;

struct MeshRetiredKeys {
    RyString sessionId;
    RyByteArray receiveKey;
    std::uint64_t replayHighest = 0;
    std::uint64_t replayBitmap = 0;
    std::int64_t retiredSteady = 0;

    MeshRetiredKeys() = default;
    ~MeshRetiredKeys();
    MeshRetiredKeys(const MeshRetiredKeys&) = delete;
    MeshRetiredKeys& operator=(const MeshRetiredKeys&) = delete;
};

class MeshSession {
public:
    RyString peerClientId;
    RyString sessionId;
    RyString localEphemeralPublicKey;
    RyString localEphemeralPrivateKey;
    RyString peerEphemeralPublicKey;
    RyString peerFingerprint;
    RyString peerStaticEncryptionPublicKey;
    std::int32_t peerKeyVersion = 0;
    NoiseHandshakeState handshakeState;
    RyByteArray sendKey;
    RyByteArray receiveKey;
    std::deque<RyByteArray> pendingPackets;
    std::uint64_t sendCounter = 1;
    std::uint64_t replayHighest = 0;
    std::uint64_t replayBitmap = 0;
    std::int64_t handshakeStartedAt = 0;
    std::int64_t establishedAt = 0;
    std::int64_t lastSendAt = 0;
    bool isInitiator = false;
    bool handshakePending = false;
    bool keysReady = false;
    bool established = false;
    bool offlineTransport = false;
    bool offlineEndpointKnown = false;
    RyString offlineHost;
    std::uint16_t offlinePort = 0;

    std::int64_t handshakeStartedSteady = 0;
    std::int64_t establishedSteady = 0;
    // Only the handshake fields of the shadow are used.
    std::unique_ptr<MeshSession> rekey;
    std::unique_ptr<MeshRetiredKeys> retired;

    MeshSession() = default;
    ~MeshSession() { wipeSecrets(); }
    MeshSession(const MeshSession&) = delete;
    MeshSession& operator=(const MeshSession&) = delete;
    MeshSession(MeshSession&& other) noexcept;
    MeshSession& operator=(MeshSession&& other) noexcept;

    // Wipes the two ephemeral key texts and the saved Noise state: what a
    // finished handshake no longer needs.
    void wipeHandshake() noexcept;
    // Wipes every secret of the record (its shadow's and retired keys' too).
    void wipeSecrets() noexcept;
};

// Drops the oldest packet of a full queue, then appends; never more than
// kMeshPendingPacketLimit packets.
void queuePendingPacket(std::deque<RyByteArray>& packets, RyByteArray packet);

// A pending, unconfirmed handshake started at `startedSteady` (above 0 and
// before now) at least 5 s ago, that is more than 4 whole seconds.
bool isMeshHandshakeStale(bool pending, bool established, std::int64_t startedSteady, std::int64_t nowSteady);

// An established session with no handshake pending whose send counter has
// reached a limit above 0, or whose interval above 0 has passed since it was
// established (at a steady time above 0 and before now).
bool isMeshRekeyDue(bool established, bool pending, std::uint64_t sendCounter, std::int64_t establishedSteady,
                    std::int64_t nowSteady, std::int64_t intervalSeconds, std::uint64_t packetLimit);

// 16 random bytes as 32 digits of "0123456789abcdef", high nibble first;
// empty with the random source's error text when that fails.
RyString newMeshSessionId(RyString* error = nullptr);
