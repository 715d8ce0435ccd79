// MeshUdpRelay: the binding of the mesh UDP socket to the coordination
// service's relay. The authentication reply names the relay (host, port,
// bind token); the socket sends a bind frame {client id, token, cookie},
// refreshed on every ping tick while authenticated, and the relay's
// identical answer makes it ready, after which the data path may send "UDP
// Mesh" frames. The cookie is 16 zero bytes until the relay answers with
// one of its own (its check that the agent receives at the address it
// sends from): the agent keeps it and binds again at once, and every later
// bind repeats it. Every other datagram goes to the data path.
//
// Only datagrams from the relay's resolved address and port are taken: the
// ids and the token travel in clear, and the socket hears any sender. Others
// are counted and logged rate-limited "Mesh V2 UDP dropped unexpected
// datagram from <host>:<port>".
//
// A numeric host connects at once; a name is resolved on the agent's worker
// ("resolve-mesh-relay") and applied by a step posted back to the agent's
// thread carrying the relay's generation, which every reset and
// configuration raises, so a late answer changes nothing. A failed
// resolution or a refused task logs "Mesh V2 UDP connect failed to
// <host>:<port>: Invalid host address" and resets.
//
// The bind token is a credential: it never appears in a log line.
//
// Threads: the agent's thread, except meshRelayAddress, which the worker
// reads (under the relay's lock).
#pragma once

#include "core/base/RyMutex.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <memory>

class MeshContext;
class MeshDatagramSocket;
class MeshDataPath;
class MeshLogLimiter;
class RyJsonObject;

inline constexpr int kMeshRelayReadBufferBytes = 65536;
inline constexpr int kMeshRelayPendingDatagrams = 512;
inline constexpr int kMeshRelayReceiveBufferBytes = 1048576;

class MeshUdpRelay {
public:
    // The socket is owned; the data path and limiter are not.
    MeshUdpRelay(MeshContext& context, MeshLogLimiter& limiter, std::unique_ptr<MeshDatagramSocket> socket);
    ~MeshUdpRelay();

    MeshUdpRelay(const MeshUdpRelay&) = delete;
    MeshUdpRelay& operator=(const MeshUdpRelay&) = delete;

    void setDataPath(MeshDataPath* dataPath) noexcept { dataPath_ = dataPath; }
    // Called on the agent's thread whenever readiness, the configured relay
    // or its resolved address may have changed (the data plane republishes).
    void setChangeHook(std::function<void()> hook) { changeHook_ = std::move(hook); }

    // From the accepted authentication reply. True when the socket was
    // connected and a bind sent, or, for a host name, once its resolution
    // was started.
    bool configureMeshUdpRelay(const RyJsonObject& reply);
    // One bind frame when the relay is configured and the socket open.
    void sendMeshUdpBind();
    // Forgets the relay and closes the socket; late resolutions are dropped.
    void resetMeshUdpRelay();
    // Drains the socket.
    void onMeshUdpReadyRead();
    // The ping timer's tick: the bind refreshed while authenticated.
    void onPingTick(bool authenticated);

    bool meshRelayReady() const noexcept { return ready_; }
    // Host and port stored (the adapter's MTU rule).
    bool meshRelayConfigured() const noexcept { return !host_.isEmpty() && port_ > 0; }
    // The relay's resolved numeric address; empty before resolution. Any
    // thread.
    RyString meshRelayAddress() const;
    const RyString& meshRelayHost() const noexcept { return host_; }
    std::int32_t meshRelayPort() const noexcept { return port_; }
    // "udp" supported, the relay ready and the socket open.
    bool udpUsable() const;
    // One data frame to the relay; false with the socket's error number and
    // text.
    bool sendFrame(const RyByteArray& frame, int& systemError, RyString& errorText);

    std::uint64_t foreignDatagrams() const noexcept { return foreignDatagrams_; }
    // A datagram the data plane's relay thread took from another sender than
    // the relay: counted and logged as this socket's own would be.
    void threadForeignDatagram(const RyString& host, std::uint16_t port);
    std::uint64_t generation() const noexcept { return generation_; }
    MeshDatagramSocket& socket() noexcept { return *socket_; }

private:
    void connectResolved_(const RyString& address);
    void connectFailed_(const RyString& errorText);
    void setResolvedAddress_(const RyString& address);
    bool fromRelay_(const RyString& host, std::uint16_t port) const;
    // The cookie a bind carries: the relay's, else zeros.
    RyByteArray boundCookie_() const;

    MeshContext& context_;
    MeshLogLimiter& limiter_;
    std::unique_ptr<MeshDatagramSocket> socket_;
    MeshDataPath* dataPath_ = nullptr;
    std::function<void()> changeHook_;

    RyString host_;
    std::int32_t port_ = 0;
    RyString token_;
    RyByteArray cookie_;  // the relay's for this address and token; empty before it answered
    bool ready_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t foreignDatagrams_ = 0;

    mutable RyMutex addressLock_;
    // Lets a posted resolution step see that the relay is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    RyString resolvedAddress_;  // guarded by addressLock_
};
