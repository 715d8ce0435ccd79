// FakeMeshContext: a MeshContext for the mesh tests: records every log line
// and answers a settable client id, verification setting and clocks. With
// controlUp set it stands for an authenticated, connected control channel
// and keeps every text sent on it (FakeSignalBus carries them); offline
// gossip requests are recorded as "host:port"; the hotspot sources and
// the offline switches of the peer maps are plain fields.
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
    bool controlAuthenticated() const override { return controlUp; }
    bool controlConnected() const override { return controlUp; }
    bool sendControlText(const RyString& compactJson) override
    {
        if (!controlUp)
            return false;
        sentTexts.push_back(compactJson);
        return true;
    }
    void sendOfflineGossipTo(const RyString& host, std::uint16_t port) override
    {
        gossips.push_back(host + ":" + RyString::number(static_cast<unsigned>(port)));
    }
    bool offlineModeRunning() const override { return offlineRunning; }
    RyString configuredHotspotId() const override { return wsHotspot; }
    RyString endpointsHotspotId() const override { return endpointsHotspot; }
    RyString inspectedHotspotId() const override { return inspectedHotspot; }
    bool offlineModeEligible() const override { return offlineEligible; }
    bool offlineSocketOpen() const override { return offlineSocket; }
    void scheduleSiteRouteApply() override { ++siteRouteApplies; }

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
    bool controlUp = false;
    std::vector<RyString> sentTexts;
    std::vector<RyString> gossips;
    // Peer maps
    bool offlineRunning = false;
    bool offlineEligible = false;
    bool offlineSocket = false;
    RyString wsHotspot;
    RyString endpointsHotspot;
    RyString inspectedHotspot;
    int siteRouteApplies = 0;
};
