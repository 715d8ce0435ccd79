// AgentMeshContext: the mesh half's view of the agent (MeshContext) over the
// agent's own context: its log, its client id, its verification setting and
// the two clocks, the settings, adapter and worker the data path and relay
// use. Agent thread only (postToAgentThread: any thread).
#pragma once

#include "client/agent/mesh/MeshContext.h"

class AgentContext;

class AgentMeshContext : public MeshContext {
public:
    explicit AgentMeshContext(AgentContext& agent) : agent_(agent) {}

    void meshLog(const RyString& text) override;
    RyString localClientId() const override;
    bool requireVerifiedPeers() const override;
    std::int64_t steadySeconds() const override;
    std::int64_t wallSeconds() const override;

    // Peer maps, data path and relay: what the agent's context offers.
    RyString configuredHotspotId() const override;
    bool tunWritable() const override;
    bool writeTunPacket(const RyByteArray& packet) override;
    int tunMtu() const override;
    RyString assignedIp() const override;
    int logVerbosity() const override;
    RyString dataTransportSetting() const override;
    RyString supportedTransportsSetting() const override;
    std::uint64_t effectiveRekeyPacketLimit() const override;
    std::int64_t rekeyIntervalSeconds() const override;
    bool runOnWorker(const RyString& name, std::function<void()> task) override;
    void postToAgentThread(std::function<void()> step) override;

private:
    AgentContext& agent_;
};
