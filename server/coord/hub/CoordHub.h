// CoordHub: the coordination service's WebSocket hub: the upgrade routes of
// the agents' control channels and their authentication.
//
// install() adds GET /ws/:hotspotId and GET /:hotspotId (what an agent's
// bare "ws/host" address gives) as inline routes of the HTTPS server: a
// request without a WebSocket upgrade is answered 400 {"error": "WebSocket
// upgrade required"}; any well-formed upgrade is taken over and becomes a
// HubConnection, whatever its hotspot: an unknown hotspot is refused in the
// authentication, so the agent refreshes its token and learns its
// assignment.
//
// Authentication checks, in order, answering the first that fails: a
// "deviceToken" text; a token the store accepts (not unknown, expired,
// revoked or past its grace) of a device that is not revoked; a "clientId",
// when present, naming the token's device; the path's hotspot existing and
// being the device's assigned and wanted one, and a "hotspot" member, when
// present, naming it. An accepted device is marked online (offline when its
// channel ends), an older channel of it gets "replaced" and a 1000 close,
// and the reply carries its address and the VPN's network. Refusals are logged with the device id and reason,
// never the token.
//
// Threads: the loop the HTTP server runs on; the store calls are made there.
#pragma once

#include "server/coord/CoordClock.h"
#include "server/coord/store/CoordStore.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>

class HubConnection;
class RyHttpServer;
class RyTcpSocket;

class CoordHub {
public:
    struct Options {
        int authTimeoutMs = 10000;
        int refusalCloseMs = 5000;
    };

    static constexpr const char* kMissingToken = "Missing deviceToken or runtimeToken";
    static constexpr const char* kInvalidToken = "Invalid device token";
    static constexpr const char* kClientMismatch = "clientId does not match the issued device token";
    static constexpr const char* kNotAssigned = "Device is not assigned to this hotspot";

    CoordHub(CoordStore& store, const CoordClock& clock, Options options);
    CoordHub(CoordStore& store, const CoordClock& clock);
    ~CoordHub();
    CoordHub(const CoordHub&) = delete;
    CoordHub& operator=(const CoordHub&) = delete;

    void install(RyHttpServer& server);

    // Connections not yet closed, in any stage.
    std::size_t connectionCount() const noexcept { return connections_.size(); }
    // Connections past their authentication.
    std::size_t acceptedCount() const noexcept;

    // Closes every connection with `code` (1001 when the service stops).
    void closeAll(int code);

private:
    void adopt_(RyTcpSocket* socket, bool secure, const std::string& hotspotId, const std::string& path,
        const std::map<std::string, std::string>& headers);
    std::string authenticate_(HubConnection& connection, const std::string& message);
    void accept_(HubConnection& connection, const DeviceRecord& device, const HotspotRecord& hotspot);
    void forget_(HubConnection* connection);

    CoordStore& store_;
    const CoordClock& clock_;
    const Options options_;
    std::map<HubConnection*, std::unique_ptr<HubConnection>> connections_;
};
