#include "client/agent/AgentMeshContext.h"

#include "client/agent/AgentContext.h"
#include "client/agent/AgentSettings.h"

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
