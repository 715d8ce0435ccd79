// FakeMeshContext: a MeshContext for the mesh tests: records every log line
// and answers a settable client id, verification setting and clocks. With
// controlUp set it stands for an authenticated, connected control channel
// and keeps every text sent on it (FakeSignalBus carries them); offline
// gossip requests are recorded as "host:port"; the hotspot sources and
// the offline switches of the peer maps are plain fields; binary frames and
// adapter writes are recorded. For the offline driver it holds the six
// offline keys, the assigned network (published ones are counted) and the
// adapter's open flag; runningFrom and eligibleFrom, when set, answer
// offlineModeRunning and offlineModeEligible (a plane's driver).
#pragma once

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshOfflineSettings.h"
#include "client/agent/mesh/MeshTunFilterSettings.h"
#include "client/agent/mesh/OfflineAssignment.h"
#include "core/io/RyTun.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"
#include "mesh/wire/SiteRoute.h"

#include <cstdint>
#include <functional>
#include <mutex>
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
    void meshRelayStateChanged() override
    {
        if (onRelayStateChanged)
            onRelayStateChanged();
    }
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
    bool offlineDirectEndpoint(const RyString& peer, RyString& host, std::uint16_t& port) const override
    {
        return offlineDirectHook && offlineDirectHook(peer, host, port);
    }
    bool offlineModeRunning() const override { return runningFrom ? runningFrom() : offlineRunning; }
    RyString configuredHotspotId() const override { return wsHotspot; }
    RyString endpointsHotspotId() const override { return endpointsHotspot; }
    RyString inspectedHotspotId() const override { return inspectedHotspot; }
    bool offlineModeEligible() const override { return eligibleFrom ? eligibleFrom() : offlineEligible; }
    bool offlineSocketOpen() const override { return offlineSocket; }
    void scheduleSiteRouteApply() override { ++siteRouteApplies; }
    bool sendControlBinary(const RyByteArray& frame) override
    {
        if (!controlUp)
            return false;
        sentFrames.push_back(frame);
        return true;
    }
    bool tunWritable() const override { return tunOpen; }
    bool writeTunPacket(const RyByteArray& packet) override
    {
        if (writeTun != nullptr)
            return writeTun->writePacket(packet);
        tunPackets.push_back(packet);
        if (tunWritten)
            tunWritten();
        return true;
    }
    MeshTunFilterSettings tunFilterSettings() const override
    {
        MeshTunFilterSettings copy = tunFilter;
        copy.adapterOpen = tunOpen;
        return copy;
    }
    int tunMtu() const override { return mtu; }
    RyString assignedIp() const override { return ownIp; }
    RyList<SiteRoute> localSiteRoutes() const override { return ownRoutes; }
    int logVerbosity() const override { return verbosity; }
    bool shouldLogPacket(int kind) override { return kind == 1 && verbosity >= 3; }
    int takeSuppressedPacketLogCount(int) override { return 0; }
    RyString describePacket(const RyByteArray& packet, const RyString& tag) const override
    {
        return tag + " " + RyString::number(static_cast<unsigned long long>(packet.size())) + " bytes";
    }
    RyString dataTransportSetting() const override { return dataTransport; }
    RyString supportedTransportsSetting() const override { return supportedTransports; }
    std::uint64_t effectiveRekeyPacketLimit() const override { return rekeyPacketLimit; }
    std::int64_t rekeyIntervalSeconds() const override { return rekeyInterval; }
    void countTxFrame() override { ++txFrames; }
    void countRxFrame() override { ++rxFrames; }
    bool sendOfflineDatagram(const RyByteArray& datagram, const RyString& host, std::uint16_t port) override
    {
        offlineDatagrams.push_back(host + ":" + RyString::number(static_cast<unsigned>(port)));
        (void)datagram;
        return offlineSendWorks;
    }
    int offlineSocketSystemError() const override { return offlineSendError; }
    RyString controlServerHostName() const override { return controlHost; }
    // Steps posted to the agent's thread wait in `posted` until runPosted.
    // Any thread may post (the packet threads do); runPosted on the test's.
    void postToAgentThread(std::function<void()> step) override
    {
        std::lock_guard<std::mutex> hold(postedLock);
        posted.push_back(std::move(step));
    }
    int runPosted()
    {
        std::vector<std::function<void()>> steps;
        {
            std::lock_guard<std::mutex> hold(postedLock);
            steps = std::move(posted);
            posted.clear();
        }
        for (auto& step : steps)
            step();
        return static_cast<int>(steps.size());
    }
    bool controlAuthFailed() const override { return authFailed; }
    MeshOfflineSettings offlineSettings() const override { return settings; }
    OfflineAssignment assignedNetwork() const override
    {
        OfflineAssignment copy = network;
        copy.ip = ownIp;
        return copy;
    }
    void setAssignedNetwork(const OfflineAssignment& assigned) override
    {
        network = assigned;
        ownIp = assigned.ip;
        ++networkPublished;
    }
    bool tunIsOpen() const override { return tunOpen; }
    bool createTun() override
    {
        ++tunCreates;
        tunOpen = true;
        return true;
    }
    int effectiveTunMtu() const override { return effectiveMtu; }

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
    // Called at each change of the UDP relay's readiness.
    std::function<void()> onRelayStateChanged;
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
    // Data path: binary frames sent on the channel, packets written to the
    // adapter, the frame counters
    std::vector<RyByteArray> sentFrames;
    std::vector<RyByteArray> tunPackets;
    // Runs after each packet `tunPackets` takes, on the writing thread.
    std::function<void()> tunWritten;
    bool tunOpen = true;
    // The adapter packet path's filters and transition flag (adapterOpen
    // follows tunOpen).
    MeshTunFilterSettings tunFilter;
    int mtu = 0;
    RyString ownIp;
    RyList<SiteRoute> ownRoutes;
    int verbosity = 0;
    RyString dataTransport = "auto";
    RyString supportedTransports = "udp";
    std::uint64_t rekeyPacketLimit = 1048576;
    std::int64_t rekeyInterval = 300;
    std::uint64_t txFrames = 0;
    std::uint64_t rxFrames = 0;
    std::vector<RyString> offlineDatagrams;
    bool offlineSendWorks = true;
    // What offlineSocketSystemError answers after a failed offline send.
    int offlineSendError = 0;
    RyString controlHost;
    std::vector<std::function<void()>> posted;
    std::mutex postedLock;
    // What dataPlaneTun answers.
    RyTun* tun = nullptr;
    RyTun* dataPlaneTun() override { return tun; }
    // When set, adapter writes go to this adapter instead of `tunPackets`.
    RyTun* writeTun = nullptr;
    // Offline driver
    std::function<bool()> runningFrom;
    std::function<bool()> eligibleFrom;
    std::function<bool(const RyString&, RyString&, std::uint16_t&)> offlineDirectHook;
    bool authFailed = false;
    MeshOfflineSettings settings;
    OfflineAssignment network;
    int networkPublished = 0;
    int tunCreates = 0;
    int effectiveMtu = 1280;
};
