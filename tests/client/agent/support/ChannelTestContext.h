// ChannelTestContext: the recording context set up for the control-channel
// tests: a secure control server with a VPN selected, a device token, the
// mesh hooks recorded, and helpers to reach an open connection and to read
// the lines recorded since a mark.
#pragma once

#include "client/agent/ControlChannel.h"
#include "client/agent/ControlMessages.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"

#include <algorithm>
#include <string>
#include <vector>

namespace cplanetest {

class ChannelTestContext : public RecordingControlPlaneContext {
public:
    static constexpr const char* kToken = "dev-token-0123456789-secret";
    static constexpr const char* kUrl = "wss://coord.test:9800/ws/hs-1";

    std::string token = kToken;
    // What a device-token refresh answers.
    bool refreshAnswer = false;
    // The current VPN's id as the catalogue would give it.
    std::string hotspotId;

    ChannelTestContext()
    {
        recordMeshHooks();
        agentSettings.wsHost = "wss://coord.test:9800/ws";
        agentSettings.wsHotspot = "hs-1";
    }
    RyString currentDeviceToken() const override { return RyString(token); }
    bool refreshDeviceToken(const RyString& reason) override
    {
        lines.push_back("refreshDeviceToken " + reason.toStdString());
        return refreshAnswer;
    }
    void ensureClientId() override
    {
        lines.push_back("ensureClientId");
        RecordingControlPlaneContext::ensureClientId();
    }
    RyString currentHotspotId() const override { return RyString(hotspotId); }

    ControlChannel& controlChannel() { return planes().channel(); }
    ControlMessages& messages() { return planes().messages(); }

    std::size_t mark() const { return lines.size(); }
    std::vector<std::string> since(std::size_t from) const
    {
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
    }
    std::size_t countSince(std::size_t from, const std::string& line) const
    {
        const std::vector<std::string> tail = since(from);
        return static_cast<std::size_t>(std::count(tail.begin(), tail.end(), line));
    }
    bool hasSince(std::size_t from, const std::string& line) const { return countSince(from, line) > 0; }
    // Index of the last timer armed with `ms`; -1 for none.
    int lastTimer(int ms) const
    {
        for (int i = static_cast<int>(timers.size()) - 1; i >= 0; --i)
            if (timers[static_cast<std::size_t>(i)].first == ms)
                return i;
        return -1;
    }
    // connectWs, then the socket opens and "connected" arrives; with
    // `authenticated` the authentication issue's mark is set as its accepted
    // reply would.
    void openConnection(bool authenticated = true)
    {
        controlChannel().connectWs();
        socket.currentState = 3;
        controlChannel().onWebSocketConnected();
        channel.controlAuthenticated = authenticated;
    }
};

}  // namespace cplanetest
