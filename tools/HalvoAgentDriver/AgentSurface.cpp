/*
 * Answers questions about the agent's remote surface from two constant tables. Methods come
 * straight from the agent's shared header, with their shapes translated into the driver's own
 * enum, while signals have a table here that adds a payload to each shared name. Lookups scan a
 * table for an exact, case-sensitive name and return an empty optional when there is none, which
 * the driver reports as a usage error.
 */
#include "tools/HalvoAgentDriver/AgentSurface.h"

#include "client/common/HalvoAgentApi.h"

#include <array>
#include <string_view>
#include <utility>

namespace {

namespace api = halvo::api;
using Shape = AgentSurface::Shape;
using Payload = AgentSurface::Payload;

// Keeps the agent's header out of the driver's own header. A shape added there needs a case here,
// or it would be taken for None, a method without arguments.
Shape shapeOf(api::MethodShape shape)
{
    switch (shape) {
    case api::MethodShape::None: return Shape::None;
    case api::MethodShape::OneText: return Shape::OneText;
    case api::MethodShape::TwoTexts: return Shape::TwoTexts;
    case api::MethodShape::ThreeTexts: return Shape::ThreeTexts;
    case api::MethodShape::TextsFlag: return Shape::TwoTextsAndFlag;
    }
    return Shape::None;
}

struct SignalRow {
    std::string_view name;
    Payload payload;
};

// The payload of each declared signal, in declaration order (the names and
// types come from the agent's shared header).
constexpr std::array<SignalRow, 10> kSignals{{
    {api::kLogLineSignal, Payload::Text},
    {api::kStatsSignal, Payload::Counters},
    {api::kTunStateSignal, Payload::FlagText},
    {api::kWsStateSignal, Payload::CodeText},
    {api::kClientConfigStateSignal, Payload::TextFlag},
    {api::kMeshTransportStateSignal, Payload::TextFlag},
    {api::kAssignedNetworkStateSignal, Payload::ThreeTexts},
    {api::kAuthStateSignal, Payload::Text},
    {api::kVpnCatalogStateSignal, Payload::Text},
    {api::kVpnEndpointsStateSignal, Payload::Text},
}};
// Stops the build when a signal is added to the shared header without a row here. It compares only
// the counts, so the payload in each row has to be kept right by hand.
static_assert(kSignals.size() == api::kSignals.size());

}  // namespace

std::optional<AgentSurface::Shape> AgentSurface::methodShape(const std::string& method)
{
    for (const api::MethodSpec& row : api::kMethods) {
        if (method == row.name)
            return shapeOf(row.shape);
    }
    return std::nullopt;
}

// The flag counts as an argument of its own, so two texts and a flag take three, just like three
// texts.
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
    for (const api::MethodSpec& row : api::kMethods)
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
