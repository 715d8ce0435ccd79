// The agent's remote surface, declared once for both sides: the agent that
// serves it, and the console and the test driver that call it. Names, order
// and type lists here are the wire contract; a change here changes both
// sides together, so they cannot drift apart.
//
// Everything is constant; any thread may read it.
#pragma once

#include "client/common/WsState.h"
#include "core/remote/RemoteDiscovery.h"
#include "core/remote/Signal.h"
#include "core/types/RyString.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace halvo::api {

// Where the agent publishes itself.
inline constexpr std::string_view kDomain = "tunvpn";
inline constexpr std::string_view kAgentNamespace = "tunvpn";
inline constexpr std::string_view kAgentName = "HalvoVpnAgent";
inline constexpr std::string_view kAgentObjectPath = "tunvpn/HalvoVpnAgent";
// The console's own object (domain, namespace, name).
inline constexpr std::string_view kConsoleNamespace = "tunvpn";
inline constexpr std::string_view kConsoleName = "gui";
// Client names the callers send with each request.
inline constexpr std::string_view kConsoleClient = "HalvoVpnConsole";
inline constexpr std::string_view kProbeClient = "probe";

// Call time-outs in milliseconds.
inline constexpr int kAgentCallTimeoutMs = 2000;
inline constexpr int kShutdownCallTimeoutMs = 1500;

// The five argument lists of the agent's methods.
enum class MethodShape {
    None,       // ()
    OneText,    // (text)
    TwoTexts,   // (text, text)
    ThreeTexts, // (text, text, text)
    TextsFlag,  // (text, text, bool)
};

struct MethodSpec {
    std::string_view name;
    MethodShape shape;
};

// The method names, one constant each, in table order.
inline constexpr std::string_view kCreateTun = "createTun";
inline constexpr std::string_view kCloseTun = "closeTun";
inline constexpr std::string_view kConnectWs = "connectWs";
inline constexpr std::string_view kDisconnectWs = "disconnectWs";
inline constexpr std::string_view kClearLog = "clearLog";
inline constexpr std::string_view kTunIsOpen = "tunIsOpen";
inline constexpr std::string_view kWsIsConnected = "wsIsConnected";
inline constexpr std::string_view kSetRemoteConfig = "setRemoteConfig";
inline constexpr std::string_view kLoginUser = "loginUser";
inline constexpr std::string_view kLogoutUser = "logoutUser";
inline constexpr std::string_view kRefreshVpnCatalog = "refreshVpnCatalog";
inline constexpr std::string_view kRefreshVpnEndpoints = "refreshVpnEndpoints";
inline constexpr std::string_view kSetInspectedHotspot = "setInspectedHotspot";
inline constexpr std::string_view kSetEndpointVpnState = "setEndpointVpnState";
inline constexpr std::string_view kConnectHotspot = "connectHotspot";
inline constexpr std::string_view kDisconnectHotspot = "disconnectHotspot";
inline constexpr std::string_view kRequestShutdown = "requestShutdown";

// The signal names, in declaration order.
inline constexpr std::string_view kLogLineSignal = "logLine";
inline constexpr std::string_view kStatsSignal = "stats";
inline constexpr std::string_view kTunStateSignal = "tunState";
inline constexpr std::string_view kWsStateSignal = "wsState";
inline constexpr std::string_view kClientConfigStateSignal = "clientConfigState";
inline constexpr std::string_view kMeshTransportStateSignal = "meshTransportState";
inline constexpr std::string_view kAssignedNetworkStateSignal = "assignedNetworkState";
inline constexpr std::string_view kAuthStateSignal = "authState";
inline constexpr std::string_view kVpnCatalogStateSignal = "vpnCatalogState";
inline constexpr std::string_view kVpnEndpointsStateSignal = "vpnEndpointsState";

// The seventeen methods, in table order.
inline constexpr std::array<MethodSpec, 17> kMethods = {{
    {kCreateTun, MethodShape::None},
    {kCloseTun, MethodShape::None},
    {kConnectWs, MethodShape::None},
    {kDisconnectWs, MethodShape::None},
    {kClearLog, MethodShape::None},
    {kTunIsOpen, MethodShape::None},
    {kWsIsConnected, MethodShape::None},
    {kSetRemoteConfig, MethodShape::TwoTexts},    // key, value
    {kLoginUser, MethodShape::ThreeTexts},        // base URL, e-mail, password
    {kLogoutUser, MethodShape::None},
    {kRefreshVpnCatalog, MethodShape::None},
    {kRefreshVpnEndpoints, MethodShape::OneText},   // VPN id
    {kSetInspectedHotspot, MethodShape::OneText},  // VPN id
    {kSetEndpointVpnState, MethodShape::TextsFlag}, // VPN id, device id, enabled
    {kConnectHotspot, MethodShape::OneText},       // VPN id
    {kDisconnectHotspot, MethodShape::None},
    {kRequestShutdown, MethodShape::None},
}};

// The ten signals, in declaration order; their payload types are the
// aliases after the list, in the same order.
inline constexpr std::array<std::string_view, 10> kSignals = {
    kLogLineSignal, kStatsSignal, kTunStateSignal, kWsStateSignal, kClientConfigStateSignal,
    kMeshTransportStateSignal, kAssignedNetworkStateSignal, kAuthStateSignal, kVpnCatalogStateSignal, kVpnEndpointsStateSignal,
};

using LogLineSignal = ry::ipc::Signal<RyString>;
using StatsSignal = ry::ipc::Signal<std::int32_t, std::int32_t, std::int32_t>;
using TunStateSignal = ry::ipc::Signal<bool, RyString>;
using WsStateSignal = ry::ipc::Signal<std::int32_t, RyString>;
using ClientConfigStateSignal = ry::ipc::Signal<RyString, bool>;
using MeshTransportStateSignal = ry::ipc::Signal<RyString, bool>;
using AssignedNetworkStateSignal = ry::ipc::Signal<RyString, RyString, RyString>;
// The last three carry one JSON object as text.
using AuthStateSignal = ry::ipc::Signal<RyString>;
using VpnCatalogStateSignal = ry::ipc::Signal<RyString>;
using VpnEndpointsStateSignal = ry::ipc::Signal<RyString>;

// The type id of a request record of `shape`: call id, caller pid, client
// name, then the arguments.
std::uint64_t requestTypeId(MethodShape shape);

// (method name, request type id) for all seventeen methods, in table order.
ry::ipc::RemoteInterfaceTable interfaceTable();

}  // namespace halvo::api
