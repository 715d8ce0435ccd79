// FakeMeshContext: a MeshContext for the mesh tests: records every log line
// and answers a settable client id, verification setting and clocks.
#pragma once

#include "client/agent/mesh/MeshContext.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <vector>

class FakeMeshContext : public MeshContext {
public:
    void meshLog(const RyString& text) override { lines.push_back(text); }
    RyString localClientId() const override { return clientId.trimmed(); }
    bool requireVerifiedPeers() const override { return requireVerified; }
    std::int64_t steadySeconds() const override { return steady; }
    std::int64_t wallSeconds() const override { return wall; }

    // How many recorded lines start with `prefix`.
    int countStartingWith(const RyString& prefix) const
    {
        int count = 0;
        for (const RyString& line : lines) {
            if (line.toStdString().rfind(prefix.toStdString(), 0) == 0)
                ++count;
        }
        return count;
    }

    std::vector<RyString> lines;
    RyString clientId;
    bool requireVerified = true;
    std::int64_t steady = 1;
    std::int64_t wall = 1700000000;
};
