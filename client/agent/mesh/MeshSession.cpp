/*
 * Moves and wipes the session record, and holds the small rules around it: the bounded packet
 * queue, the handshake and rekey timing, and new session ids. Assignment wipes the target, takes
 * over each member, then wipes the source, so the secrets remain in one record. The timing
 * functions keep no state and judge only the values passed in.
 */
#include "client/agent/mesh/MeshSession.h"

#include "client/agent/mesh/MeshWipe.h"
#include "mesh/wire/MeshV2Crypto.h"

MeshRetiredKeys::~MeshRetiredKeys()
{
    meshWipe(receiveKey);
}

MeshSession::MeshSession(MeshSession&& other) noexcept
{
    *this = std::move(other);
}

MeshSession& MeshSession::operator=(MeshSession&& other) noexcept
{
    // Without this test, a self-assignment would wipe the very keys it is meant to keep.
    if (this == &other)
        return *this;
    // Done before the moves, which could otherwise free the old key buffers with their bytes still
    // in them.
    wipeSecrets();
    peerClientId = std::move(other.peerClientId);
    sessionId = std::move(other.sessionId);
    localEphemeralPublicKey = std::move(other.localEphemeralPublicKey);
    localEphemeralPrivateKey = std::move(other.localEphemeralPrivateKey);
    peerEphemeralPublicKey = std::move(other.peerEphemeralPublicKey);
    peerFingerprint = std::move(other.peerFingerprint);
    peerStaticEncryptionPublicKey = std::move(other.peerStaticEncryptionPublicKey);
    peerKeyVersion = other.peerKeyVersion;
    handshakeState = std::move(other.handshakeState);
    sendKey = std::move(other.sendKey);
    receiveKey = std::move(other.receiveKey);
    pendingPackets = std::move(other.pendingPackets);
    // The counter and the replay window must travel with their keys: a restarted counter would
    // repeat values under the same send key. A member added to the class needs a line here as
    // well.
    sendCounter = other.sendCounter;
    replayHighest = other.replayHighest;
    replayBitmap = other.replayBitmap;
    handshakeStartedAt = other.handshakeStartedAt;
    establishedAt = other.establishedAt;
    lastSendAt = other.lastSendAt;
    isInitiator = other.isInitiator;
    handshakePending = other.handshakePending;
    keysReady = other.keysReady;
    established = other.established;
    offlineTransport = other.offlineTransport;
    offlineEndpointKnown = other.offlineEndpointKnown;
    offlineHost = std::move(other.offlineHost);
    offlinePort = other.offlinePort;
    handshakeStartedSteady = other.handshakeStartedSteady;
    establishedSteady = other.establishedSteady;
    rekey = std::move(other.rekey);
    retired = std::move(other.retired);
    // A moved-from std::string may keep its bytes; the source must not.
    other.wipeSecrets();
    return *this;
}

void MeshSession::wipeHandshake() noexcept
{
    // The transport keys are left alone, so an established session can drop its handshake material
    // and carry on.
    meshWipe(localEphemeralPublicKey);
    meshWipe(localEphemeralPrivateKey);
    handshakeState.reset();
}

void MeshSession::wipeSecrets() noexcept
{
    wipeHandshake();
    meshWipe(sendKey);
    meshWipe(receiveKey);
    // Destroying the shadow runs its own wipeSecrets(), and destroying the retired part wipes its
    // receive key.
    rekey.reset();
    retired.reset();
}

void queuePendingPacket(std::deque<RyByteArray>& packets, RyByteArray packet)
{
    // At the limit of 32, one packet leaves and the new one brings the count back to 32.
    while (packets.size() >= kMeshPendingPacketLimit)
        packets.pop_front();
    packets.push_back(std::move(packet));
}

bool isMeshHandshakeStale(bool pending, bool established, std::int64_t startedSteady, std::int64_t nowSteady)
{
    // A start of 0 means no steady time was recorded, and a start not before now gives no usable
    // age; neither counts as stale.
    if (!pending || established || startedSteady <= 0 || startedSteady >= nowSteady)
        return false;
    // Started at 100, a handshake is not yet stale at 104 and is stale at 105.
    return nowSteady - startedSteady > 4;
}

bool isMeshRekeyDue(bool established, bool pending, std::uint64_t sendCounter, std::int64_t establishedSteady,
                    std::int64_t nowSteady, std::int64_t intervalSeconds, std::uint64_t packetLimit)
{
    if (!established || pending)
        return false;
    // The packet limit is tested before any time, so it applies even without a usable
    // establishment time. A limit of 0 turns this rule off.
    if (packetLimit > 0 && sendCounter >= packetLimit)
        return true;
    // Established at 1000 with an interval of 300, the session is due at 1300 but not at 1299.
    return intervalSeconds > 0 && establishedSteady > 0 && establishedSteady < nowSteady
           && nowSteady - establishedSteady >= intervalSeconds;
}

RyString newMeshSessionId(RyString* error)
{
    static const char kDigits[] = "0123456789abcdef";
    RyByteArray bytes;
    if (!MeshV2Crypto::randomBytes(16, bytes, error) || bytes.size() != 16) {
        // The random source's own error text is kept; the general one only fills an empty string.
        if (error != nullptr && error->isEmpty())
            *error = "Random source failed";
        return RyString();
    }
    std::string text;
    text.reserve(32);
    for (std::uint64_t i = 0; i < bytes.size(); ++i) {
        // Unsigned, so the shift gives an index from 0 to 15: byte 0xA7 becomes "a7".
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    meshWipe(bytes);
    return RyString(std::move(text));
}
