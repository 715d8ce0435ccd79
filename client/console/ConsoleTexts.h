// The console's derived texts: the session, catalogue and users status
// lines, the connecting window's progress line, the status tones, the mesh
// transport names and the monitor's summary line and light. Pure functions
// of their arguments; any thread.
//
// Texts that come from the agent or the service are used as plain text:
// nothing here interprets markup.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

// First rule that applies: not connected; the message; the busy states;
// "ready"; else the invitation to sign in.
RyString authStatusText(bool backendConnected, const RyString& authState, const RyString& authMessage);
RyString catalogStatusText(const RyString& catalogState, const RyString& catalogMessage);
RyString endpointStatusText(const RyString& selectedHotspotId, const RyString& endpointState,
                            const RyString& endpointMessage);
// Base text and (tick mod 4) dots, a negative tick counting from the top.
RyString progressText(bool backendConnected, const RyString& authState, std::int32_t tick);

// 3 error when there is a message, else 2 success when ready, else 0.
enum ConsoleTone : int { kToneNeutral = 0, kToneSuccess = 2, kToneError = 3 };
int statusTone(bool hasMessage, bool isReady);

// Mesh transport: combo index 0 "Auto (UDP preferred)", 1 "UDP only",
// 2 "WSS only".
inline constexpr const char* kTransportKey = "mesh_v2/data_transport";
// "udp" for 1, "wss" for 2, "auto" for any other index.
RyString transportModeForIndex(int index);
// Trimmed and lower-cased: "udp" 1, "wss" or "ws" 2, anything else 0.
int parseTransportMode(const RyString& text);
// "UDP only" / "WSS only" / "Auto, UDP preferred", then "  |  UDP relay "
// and "ready" or "not ready".
RyString transportStatusText(const RyString& modeText, bool relayReady);

// Control channel connected (code 1) with a trimmed text starting with
// "CONTROL" or "VPN" (bytes).
bool isRemoteUp(std::int32_t code, const RyString& text);
RyString formatStatusLine(bool agentConnected, bool adapterOpen, std::int32_t code, const RyString& channelText,
                          const RyString& localVpnId, const RyString& rxText, const RyString& txText,
                          const RyString& dropText);
// 0 grey no VPN, 1 green up and adapter open, 2 amber up and adapter
// closed, 3 red a VPN but no agent or remote not up.
int statusLightState(bool agentConnected, bool adapterOpen, std::int32_t code, const RyString& channelText,
                     const RyString& localVpnId);
