// RyControlSocket: ControlSocket over the agent's RyWebSocket, which it does
// not own (the agent keeps both and drops this one first).
//
// Agent thread only, like the WebSocket.
#pragma once

#include "client/agent/ControlSocket.h"

class RyWebSocket;

class RyControlSocket : public ControlSocket {
public:
    explicit RyControlSocket(RyWebSocket& socket) : socket_(socket) {}

    void open(const RyString& url) override;
    void close(int code, const RyString& reason) override;
    void abort() override;
    std::int64_t sendTextMessage(const RyString& text) override;
    std::int64_t sendBinaryMessage(const RyByteArray& bytes) override;
    void ping() override;
    int state() const override;
    int closeCode() const override;
    RyString errorText() const override;
    void setCaFile(const RyString& path) override;
    void setCompressionEnabled(bool enabled) override;
    RyString peerAddress() const override;
    std::int64_t oldestPendingPingAgeMs() const override;

private:
    RyWebSocket& socket_;
};
