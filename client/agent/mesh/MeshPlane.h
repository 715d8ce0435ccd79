// MeshPlane: the owner of the agent's mesh state: the device identity, the
// last identity error that was logged, the peer directory, the memo of
// offline bundle signature checks that the cache and the offline handlers
// share, the Noise sessions (their table, the session machine and its log
// limiter), the peer lists with the per-peer maps, the data path and the
// UDP relay, and offline mode (its socket, the handlers of its messages and
// the driver that enters and leaves it). Built with the narrow MeshContext, so it never reaches into the
// agent itself.
//
// Threads: the agent's thread only.
#pragma once

#include "client/agent/mesh/MeshDataPath.h"
#include "client/agent/mesh/MeshDataPlane.h"
#include "client/agent/mesh/MeshDatagramSocket.h"
#include "client/agent/mesh/MeshIdentity.h"
#include "client/agent/mesh/MeshLogLimiter.h"
#include "client/agent/mesh/MeshPeerDirectory.h"
#include "client/agent/mesh/MeshPeerMaps.h"
#include "client/agent/mesh/MeshSignatureMemo.h"
#include "client/agent/mesh/MeshSessionMachine.h"
#include "client/agent/mesh/MeshSessionTable.h"
#include "client/agent/mesh/MeshUdpRelay.h"
#include "client/agent/mesh/OfflineMeshHandler.h"
#include "client/agent/mesh/OfflineModeDriver.h"
#include "core/types/RyString.h"

#include <memory>

class MeshContext;

class MeshPlane {
public:
    // The relay uses `relaySocket` and offline mode `offlineSocket`, each a
    // real UDP socket when null.
    explicit MeshPlane(MeshContext& context, std::unique_ptr<MeshDatagramSocket> relaySocket = nullptr,
                       std::unique_ptr<MeshDatagramSocket> offlineSocket = nullptr);

    ~MeshPlane();
    MeshPlane(const MeshPlane&) = delete;
    MeshPlane& operator=(const MeshPlane&) = delete;

    // True when the identity is complete. A failure is logged as
    // "Mesh V2 identity error: <text>" once per distinct cause: repeats stay
    // quiet until a success or another cause.
    bool ensureMeshIdentity();
    MeshIdentity& meshIdentity() noexcept { return identity_; }
    const MeshIdentity& meshIdentity() const noexcept { return identity_; }

    const RyString& lastMeshError() const noexcept { return lastMeshError_; }
    // Later session work reports its own failures through the same member.
    void setLastMeshError(const RyString& text) { lastMeshError_ = text; }

    MeshPeerDirectory& peerDirectory() noexcept { return directory_; }
    const MeshPeerDirectory& peerDirectory() const noexcept { return directory_; }

    // Pass it to the cache functions and the bundle checks, so one bundle is
    // verified once however often it is met.
    MeshSignatureMemo& signatureMemo() noexcept { return signatureMemo_; }
    // ---- Noise sessions
    MeshSessionTable& sessionTable() noexcept { return sessions_; }
    const MeshSessionTable& sessionTable() const noexcept { return sessions_; }
    MeshSessionMachine& sessionMachine() noexcept { return machine_; }
    const MeshSessionMachine& sessionMachine() const noexcept { return machine_; }
    MeshLogLimiter& logLimiter() noexcept { return limiter_; }
    // ---- Peer lists and per-peer maps
    MeshPeerMaps& peerMaps() noexcept { return maps_; }
    const MeshPeerMaps& peerMaps() const noexcept { return maps_; }
    // ---- Data path and UDP relay (the machine reports establishments to
    // the data path)
    MeshUdpRelay& udpRelay() noexcept { return relay_; }
    const MeshUdpRelay& udpRelay() const noexcept { return relay_; }
    MeshDataPath& dataPath() noexcept { return dataPath_; }
    // The packet threads' side of the data path (snapshots, kept cipher
    // state, their event queue).
    MeshDataPlane& dataPlane() noexcept { return dataPlane_; }
    const MeshDataPlane& dataPlane() const noexcept { return dataPlane_; }
    // ---- Offline mode (the socket's readiness reaches the driver's intake)
    MeshDatagramSocket& offlineSocket() noexcept { return *offlineSocket_; }
    const MeshDatagramSocket& offlineSocket() const noexcept { return *offlineSocket_; }
    OfflineMeshHandler& offlineHandler() noexcept { return offlineHandler_; }
    OfflineModeDriver& offlineDriver() noexcept { return offlineDriver_; }
    const OfflineModeDriver& offlineDriver() const noexcept { return offlineDriver_; }

private:
    MeshContext& context_;
    // The relay's readiness as last told to the context (agent thread).
    bool relayReadyTold_ = false;
    MeshIdentity identity_;
    RyString lastMeshError_;
    MeshPeerDirectory directory_;
    MeshSignatureMemo signatureMemo_;
    MeshSessionTable sessions_;
    MeshLogLimiter limiter_;
    MeshSessionMachine machine_;
    MeshPeerMaps maps_;
    MeshUdpRelay relay_;
    MeshDataPath dataPath_;
    MeshDataPlane dataPlane_;
    std::unique_ptr<MeshDatagramSocket> offlineSocket_;
    OfflineMeshHandler offlineHandler_;
    OfflineModeDriver offlineDriver_;
};
