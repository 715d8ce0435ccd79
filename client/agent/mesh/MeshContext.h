// MeshContext: what the agent's mesh half may ask of the agent. The agent
// implements it over its own context; tests fake it. Agent thread only.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

class MeshContext {
public:
    virtual ~MeshContext() = default;

    // One line of the agent's log.
    virtual void meshLog(const RyString& text) = 0;
    // The trimmed "client/id".
    virtual RyString localClientId() const = 0;
    // "mesh_v2/require_verified_peers".
    virtual bool requireVerifiedPeers() const = 0;
    // Whole seconds of the monotonic clock; never 0, so 0 can mean "never".
    virtual std::int64_t steadySeconds() const = 0;
    // Seconds since the epoch.
    virtual std::int64_t wallSeconds() const = 0;
};
