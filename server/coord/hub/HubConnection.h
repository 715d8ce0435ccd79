// HubConnection: one agent's control channel on the hub: the adopted
// WebSocket endpoint and where its authentication stands.
//
// The first message decides: it must come within the authentication
// time-out and be text, or the connection closes with 1008. The hub checks
// it (CoordHub::authenticate_) and either accepts the connection or refuses
// it; a refused agent gets its {"error"} answer and, unless it closes first,
// a 1008 close after the refusal delay, long enough to read the text.
//
// Threads: the owning loop's only, like the endpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class RyString;
class RyTimer;
class RyWebSocket;

class HubConnection {
public:
    enum class Stage { Authenticating, Accepted, Refused, Closed };

    // Handed the first text message; answers the refusal text, empty to accept.
    using Authenticator = std::function<std::string(HubConnection&, const std::string& message)>;
    using ClosedHandler = std::function<void(HubConnection&)>;

    HubConnection(std::unique_ptr<RyWebSocket> socket, std::string hotspotId, int authTimeoutMs,
        int refusalCloseMs);
    ~HubConnection();
    HubConnection(const HubConnection&) = delete;
    HubConnection& operator=(const HubConnection&) = delete;

    void setAuthenticator(Authenticator authenticator) { authenticator_ = std::move(authenticator); }
    void setClosedHandler(ClosedHandler handler) { closedHandler_ = std::move(handler); }

    // Starts the authentication clock.
    void start();

    Stage stage() const noexcept { return stage_; }
    const std::string& hotspotId() const noexcept { return hotspotId_; }
    // The authenticated device, empty before the acceptance.
    const std::string& deviceId() const noexcept { return deviceId_; }
    void setDeviceId(std::string deviceId) { deviceId_ = std::move(deviceId); }
    RyWebSocket* socket() const noexcept { return socket_.get(); }

    void sendText(const std::string& text);
    void close(int code);

private:
    void onText_(const RyString& text);
    void onBinary_();
    void onDisconnected_();
    void refuse_(const std::string& text);

    std::unique_ptr<RyWebSocket> socket_;
    std::unique_ptr<RyTimer> authTimer_;
    std::unique_ptr<RyTimer> refusalTimer_;
    const std::string hotspotId_;
    std::string deviceId_;
    const int authTimeoutMs_;
    const int refusalCloseMs_;
    Stage stage_ = Stage::Authenticating;
    Authenticator authenticator_;
    ClosedHandler closedHandler_;
};
