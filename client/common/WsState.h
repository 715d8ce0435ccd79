// The code the agent's "wsState" signal carries beside its text, shared by
// the agent that publishes it and the console that shows it. The numbers are
// the signal's payload, read by every console, so they stay as they are.
//
// Constants only; any thread may use them.
#pragma once

#include <cstdint>

namespace halvo::api {

// Where the control channel stands.
enum class WsState : std::int32_t {
    Connecting = 0,  // the WebSocket is opening
    Working = 1,     // authenticating, authenticated, refreshing the token, updating the assignment
    Idle = 2,        // no VPN selected, disconnected
    Failed = 3,      // refused before connecting, or the connection failed
};

// The number a WsState travels as.
constexpr std::int32_t wsStateCode(WsState state) noexcept
{
    return static_cast<std::int32_t>(state);
}

}  // namespace halvo::api
