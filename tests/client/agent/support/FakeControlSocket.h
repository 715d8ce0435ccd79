// FakeControlSocket: a scripted ControlSocket for the control-channel tests.
// It records every call as a line ("socket open <url>", "socket close <code>
// <reason>", "socket abort", "socket send <text>", "socket ping", "socket
// caFile <path>", "socket compression <0|1>") into the list it is given, and
// moves its state the way the agent's WebSocket does: open -> stateAfterOpen
// (2 by default, 0 for an open that fails at once), close while connecting
// or unconnected -> 0 (an abort), close while connected -> 6, abort -> 0
// with close code 1005. Signals are not emitted: tests call the handlers.
#pragma once

#include "client/agent/ControlSocket.h"

#include <string>
#include <vector>

namespace cplanetest {

class FakeControlSocket : public ControlSocket {
public:
    explicit FakeControlSocket(std::vector<std::string>& lines) : lines_(lines) {}

    int currentState = 0;
    int stateAfterOpen = 2;
    int recordedCloseCode = 1005;
    std::string error;
    std::string peer;
    std::int64_t pingAgeMs = -1;
    std::vector<std::string> sent;

    void open(const RyString& url) override
    {
        lines_.push_back("socket open " + url.toStdString());
        currentState = stateAfterOpen;
    }
    void close(int code, const RyString& reason) override
    {
        lines_.push_back("socket close " + std::to_string(code) + " " + reason.toStdString());
        if (currentState == 3) {
            currentState = 6;
            recordedCloseCode = code;
        } else {
            currentState = 0;
            recordedCloseCode = 1005;
        }
    }
    void abort() override
    {
        lines_.push_back("socket abort");
        currentState = 0;
        recordedCloseCode = 1005;
        pingAgeMs = -1;
    }
    std::int64_t sendTextMessage(const RyString& text) override
    {
        lines_.push_back("socket send " + text.toStdString());
        sent.push_back(text.toStdString());
        return currentState == 3 ? static_cast<std::int64_t>(text.size()) : -1;
    }
    void ping() override { lines_.push_back("socket ping"); }
    int state() const override { return currentState; }
    int closeCode() const override { return recordedCloseCode; }
    RyString errorText() const override { return RyString(error); }
    void setCaFile(const RyString& path) override { lines_.push_back("socket caFile " + path.toStdString()); }
    void setCompressionEnabled(bool enabled) override
    {
        lines_.push_back(std::string("socket compression ") + (enabled ? "1" : "0"));
    }
    RyString peerAddress() const override { return RyString(peer); }
    std::int64_t oldestPendingPingAgeMs() const override { return pingAgeMs; }

private:
    std::vector<std::string>& lines_;
};

}  // namespace cplanetest
