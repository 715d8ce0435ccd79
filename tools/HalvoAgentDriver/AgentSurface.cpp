#include "tools/HalvoAgentDriver/AgentSurface.h"

#include <array>
#include <utility>

namespace {

struct MethodRow {
    const char* name;
    AgentSurface::Shape shape;
};

struct SignalRow {
    const char* name;
    AgentSurface::Payload payload;
};

using Shape = AgentSurface::Shape;
using Payload = AgentSurface::Payload;

constexpr std::array<MethodRow, 17> kMethods{{
    {"createTun", Shape::None},
    {"closeTun", Shape::None},
    {"connectWs", Shape::None},
    {"disconnectWs", Shape::None},
    {"clearLog", Shape::None},
    {"tunIsOpen", Shape::None},
    {"wsIsConnected", Shape::None},
    {"setRemoteConfig", Shape::TwoTexts},
    {"loginUser", Shape::ThreeTexts},
    {"logoutUser", Shape::None},
    {"refreshVpnCatalog", Shape::None},
    {"refreshVpnEndpoints", Shape::OneText},
    {"setInspectedHotspot", Shape::OneText},
    {"setEndpointVpnState", Shape::TwoTextsAndFlag},
    {"connectHotspot", Shape::OneText},
    {"disconnectHotspot", Shape::None},
    {"requestShutdown", Shape::None},
}};

constexpr std::array<SignalRow, 10> kSignals{{
    {"logLine", Payload::Text},
    {"stats", Payload::Counters},
    {"tunState", Payload::FlagText},
    {"wsState", Payload::CodeText},
    {"clientConfigState", Payload::TextFlag},
    {"meshTransportState", Payload::TextFlag},
    {"assignedNetworkState", Payload::ThreeTexts},
    {"authState", Payload::Text},
    {"vpnCatalogState", Payload::Text},
    {"vpnEndpointsState", Payload::Text},
}};

}  // namespace

std::optional<AgentSurface::Shape> AgentSurface::methodShape(const std::string& method)
{
    for (const MethodRow& row : kMethods) {
        if (method == row.name)
            return row.shape;
    }
    return std::nullopt;
}

std::size_t AgentSurface::argumentCount(Shape shape)
{
    switch (shape) {
    case Shape::None: return 0;
    case Shape::OneText: return 1;
    case Shape::TwoTexts: return 2;
    case Shape::ThreeTexts:
    case Shape::TwoTextsAndFlag: return 3;
    }
    return 0;
}

std::optional<AgentSurface::Payload> AgentSurface::signalPayload(const std::string& signal)
{
    for (const SignalRow& row : kSignals) {
        if (signal == row.name)
            return row.payload;
    }
    return std::nullopt;
}

std::vector<std::string> AgentSurface::methodNames()
{
    std::vector<std::string> names;
    for (const MethodRow& row : kMethods)
        names.emplace_back(row.name);
    return names;
}

std::vector<std::string> AgentSurface::signalNames()
{
    std::vector<std::string> names;
    for (const SignalRow& row : kSignals)
        names.emplace_back(row.name);
    return names;
}
