// The agent's remote surface, declared once for both sides: the agent that
// serves it, and the console and the test driver that call it. Names, order
// and type lists here are the wire contract; a change here changes both
// sides together, so they cannot drift apart.
//
// Everything is constant; any thread may read it.
#pragma once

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

// The seventeen methods, in table order.
inline constexpr std::array<MethodSpec, 17> kMethods = {{
    {"createTun", MethodShape::None},
    {"closeTun", MethodShape::None},
    {"connectWs", MethodShape::None},
    {"disconnectWs", MethodShape::None},
    {"clearLog", MethodShape::None},
    {"tunIsOpen", MethodShape::None},
    {"wsIsConnected", MethodShape::None},
    {"setRemoteConfig", MethodShape::TwoTexts},    // key, value
    {"loginUser", MethodShape::ThreeTexts},        // base URL, e-mail, password
    {"logoutUser", MethodShape::None},
    {"refreshVpnCatalog", MethodShape::None},
    {"refreshVpnEndpoints", MethodShape::None},
    {"setInspectedHotspot", MethodShape::OneText},  // VPN id
    {"setEndpointVpnState", MethodShape::TextsFlag}, // VPN id, device id, enabled
    {"connectHotspot", MethodShape::OneText},       // VPN id
    {"disconnectHotspot", MethodShape::None},
    {"requestShutdown", MethodShape::None},
}};

// The ten signals, in declaration order; their payload types are the
// aliases after the list, in the same order.
inline constexpr std::array<std::string_view, 10> kSignals = {
    "logLine",          "stats",           "tunState",        "wsState",         "clientConfigState",
    "meshTransportState", "assignedNetworkState", "authState", "vpnCatalogState", "vpnEndpointsState",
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
