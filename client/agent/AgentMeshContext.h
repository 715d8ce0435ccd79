// AgentMeshContext: the mesh half's view of the agent (MeshContext) over the
// agent's own context: its log, its client id, its verification setting and
// the two clocks. Agent thread only.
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

private:
    AgentContext& agent_;
};
