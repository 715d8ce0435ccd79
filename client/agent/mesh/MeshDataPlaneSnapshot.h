// MeshDataPlaneSnapshot: everything the packet threads decide on, taken at
// one moment on the agent's thread and never changed afterwards: the
// adapter's filters and state, the verbosity gate and forward mode, the
// client id, the control channel's and offline mesh's state, the transport
// inputs (the normalised preference, the supported flags, the relay's
// readiness and resolved address, the sockets), the directory in integer
// form (the outbound lookup, each peer's usability and route authority
// side), this device's route authority side, and the established sessions
// by peer and by session id with their kept cipher state.
//
// Sessions: only a peer's current session that has keys and is established
// enters, and only while the session index names that peer for its id;
// everything else (pending, shadow, retired ids) stays with the agent's
// thread. Each entered session carries its MeshSessionCrypto, shared with
// the keeper the builder is given: a session whose id is unchanged keeps
// its object (so its kept contexts, counter and window); one that left or
// changed id has its old object retired before the snapshot is returned.
//
// Immutable once built: const use from any thread; shared by std::shared_ptr
// between the agent's thread and the threads. build() runs on the agent's
// thread.
#pragma once

#include "client/agent/mesh/MeshFastPeerIndex.h"
#include "client/agent/mesh/MeshFastRouteAuthority.h"
#include "client/agent/mesh/MeshPacketFilter.h"
#include "core/types/RyString.h"
#include "mesh/wire/MeshV2Transport.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class MeshContext;
class MeshPlane;
class MeshSessionCrypto;

// The kept cipher state by peer: what build() reuses, replaces and retires.
using MeshSessionCryptoKeeper = std::map<RyString, std::shared_ptr<MeshSessionCrypto>>;

class MeshDataPlaneSnapshot {
public:
    struct Session {
        RyString peer;
        std::shared_ptr<MeshSessionCrypto> crypto;
        bool handshakePending = false;
        std::int64_t establishedSteady = 0;
        // A shadow handshake runs, started at this steady second.
        bool rekeyRunning = false;
        std::int64_t rekeyStartedSteady = 0;

        bool offlineTransport = false;
        bool offlineEndpointKnown = false;
        // The stored endpoint text is exactly one address's dotted form (what
        // a datagram's source must equal).
        bool offlineHostExact = false;
        std::uint32_t offlineHostAddress = 0;
        std::uint16_t offlinePort = 0;
        // canSendOfflineDirect held; the trimmed endpoint text read as an
        // address when it is canonical.
        bool offlineDirect = false;
        bool offlineSendAddressKnown = false;
        std::uint32_t offlineSendAddress = 0;
    };

    struct Peer {
        bool usable = false;
        MeshFastRouteAuthority::Peer authority;
        const Session* session = nullptr;  // its established current session
    };

    // Built from the plane and the context as they are now; `keeper` is
    // updated as the header says.
    static std::shared_ptr<const MeshDataPlaneSnapshot> build(MeshContext& context, MeshPlane& plane,
                                                              MeshSessionCryptoKeeper& keeper,
                                                              std::uint64_t generation);

    std::uint64_t generation = 0;

    // The adapter's packet path.
    MeshPacketFilter filter;
    int forwardMode = 0;
    int verbosity = 0;
    bool adapterOpen = false;
    bool transitionInProgress = false;

    // Whom the mesh is for and how it may be reached.
    RyString localClientId;
    bool requireVerified = true;
    bool controlAuthenticated = false;
    bool controlConnected = false;
    bool offlineMeshActive = false;
    bool offlineSocketOpen = false;

    // Transports.
    MeshV2DataTransport preference = MeshV2DataTransport::Auto;
    bool wssSupported = false;
    bool udpUsable = false;  // "udp" supported, relay ready, its socket open
    bool relayAddressKnown = false;
    std::uint32_t relayAddress = 0;
    std::uint16_t relayPort = 0;

    // Rekey rule inputs.
    std::int64_t rekeyIntervalSeconds = 0;
    std::uint64_t rekeyPacketLimit = 0;

    // Route authority and the directory.
    MeshFastRouteAuthority localAuthority;
    MeshFastPeerIndex peerIndex;

    // Null when the directory does not hold the peer.
    const Peer* peer(std::string_view clientId) const;
    // The established current session of this id; null when none.
    const Session* sessionById(std::string_view sessionId) const;

private:
    std::map<std::string, Peer, std::less<>> peers_;
    std::map<RyString, Session> sessions_;  // by peer
    std::map<std::string, const Session*, std::less<>> sessionsById_;
};
