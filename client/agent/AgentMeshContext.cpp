#include "client/agent/AgentMeshContext.h"

#include "client/agent/AgentContext.h"
#include "client/agent/AgentSettings.h"
#include "core/io/RyTun.h"

#include <algorithm>
#include <chrono>

void AgentMeshContext::meshLog(const RyString& text)
{
    agent_.appendLog(text);
}

RyString AgentMeshContext::localClientId() const
{
    return agent_.settings().clientId.trimmed();
}

bool AgentMeshContext::requireVerifiedPeers() const
{
    return agent_.settings().meshRequireVerifiedPeers;
}

std::int64_t AgentMeshContext::steadySeconds() const
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // 0 stands for "never" in the stamps kept from this clock.
    return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::int64_t AgentMeshContext::wallSeconds() const
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

RyString AgentMeshContext::configuredHotspotId() const
{
    return agent_.settings().wsHotspot;
}

bool AgentMeshContext::tunWritable() const
{
    return agent_.adapter().isOpen();
}

bool AgentMeshContext::writeTunPacket(const RyByteArray& packet)
{
    return agent_.adapter().writePacket(packet);
}

int AgentMeshContext::tunMtu() const
{
    return agent_.adapter().isOpen() ? agent_.adapter().mtu() : 0;
}

RyString AgentMeshContext::assignedIp() const
{
    return agent_.assignedNetwork().address.trimmed();
}

int AgentMeshContext::logVerbosity() const
{
    return agent_.settings().logVerbosity;
}

RyString AgentMeshContext::dataTransportSetting() const
{
    return agent_.settings().meshDataTransport;
}

RyString AgentMeshContext::supportedTransportsSetting() const
{
    return agent_.settings().meshSupportedTransports;
}

std::uint64_t AgentMeshContext::effectiveRekeyPacketLimit() const
{
    const int limit = agent_.settings().meshRekeyPacketLimit;
    if (limit <= 0)
        return 0;
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(limit), 1048576);
}

std::int64_t AgentMeshContext::rekeyIntervalSeconds() const
{
    return agent_.settings().meshRekeyIntervalSec;
}

bool AgentMeshContext::runOnWorker(const RyString& name, std::function<void()> task)
{
    return agent_.runAsync(name, std::move(task));
}

void AgentMeshContext::postToAgentThread(std::function<void()> step)
{
    agent_.invokeInObjectThread(std::move(step));
}
