// PacketPathContext: an AgentContext for the packet path and site-route
// tests (and the packet path's benchmark). It owns a real RyTun (open it
// over ry::plat::tun::ScopedFakeTun with a fake command runner), plain
// settings, an assigned network, scriptable hooks and a configurator that
// records both route lists. Tasks are queued, not run: runTasks() runs
// them on the calling thread, as the worker would, one at a time; `refuse`
// makes runAsync refuse. Log lines land in `lines` (any thread).
#pragma once

#include "client/agent/AgentContext.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/INetworkConfigurator.h"
#include "core/io/RyTun.h"
#include "mesh/wire/SiteRoute.h"
#include "tests/client/agent/support/NullPlaneHooks.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace agenttest {

class ScriptedPacketHooks : public NullPlaneHooks {
public:
    bool offlineMesh = false;
    // Answers of sendTunPacketToPeer: sent or not, and the label.
    bool sendResult = true;
    RyString label;
    std::uint64_t sent = 0;
    RyString server;
    RyString relay;

    bool isOfflineMeshActive() const override { return offlineMesh; }
    bool sendTunPacketToPeer(const RyByteArray&, RyString& transportLabel) override
    {
        ++sent;
        transportLabel = label;
        return sendResult;
    }
    RyString controlServerHost() override { return server; }
    RyString meshRelayAddress() override { return relay; }
};

// Records the CIDRs of every site-route call ("site 10.1.0.0/16,..." and
// "gateway ..."), and fails the steps it is told to.
class RouteRecordingConfigurator : public INetworkConfigurator {
public:
    std::vector<std::string> calls;
    bool failSiteRoutes = false;
    bool failGateway = false;

    bool configure(const RyString&, const RyString&, std::int32_t, std::int32_t, const RyString&,
                   const RyString&) override
    {
        return true;
    }
    bool installOverlayRoutes() override { return true; }
    void removeOverlayRoutes() override {}
    bool installFullTunnel(const RyString&, std::int32_t, const RyString&) override { return true; }
    void removeFullTunnel() override {}
    bool installSiteRoutes(const std::vector<SiteRoute>& routes) override
    {
        calls.push_back("site " + join(routes));
        return !failSiteRoutes;
    }
    void removeSiteRoutes() override {}
    bool applyGatewayForwarding(const std::vector<SiteRoute>& routes) override
    {
        calls.push_back("gateway " + join(routes));
        return !failGateway;
    }
    void removeGatewayForwarding() override {}
    void removeAll() override {}

private:
    static std::string join(const std::vector<SiteRoute>& routes)
    {
        std::string out;
        for (const SiteRoute& route : routes)
            out += (out.empty() ? "" : ",") + route.cidr.toStdString();
        return out;
    }
};

class PacketPathContext : public AgentContext {
public:
    AgentSettings agentSettings;
    AssignedNetwork assigned;
    ScriptedPacketHooks packetHooks;
    RouteRecordingConfigurator routes;
    bool withConfigurator = true;
    bool refuse = false;
    RyTun tun;

    void appendLog(const RyString& text) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.push_back(text.toStdString());
    }
    void postLogToThread(const RyString& text) override { appendLog(text); }
    void invokeInObjectThread(std::function<void()> work) override { work(); }
    bool runAsync(const RyString& name, std::function<void()> task) override
    {
        if (refuse)
            return false;
        tasks_.push_back({name.toStdString(), std::move(task)});
        return true;
    }
    const AgentSettings& settings() const override { return agentSettings; }
    RyTun& adapter() override { return tun; }
    INetworkConfigurator* configurator() override { return withConfigurator ? &routes : nullptr; }
    AgentPlaneHooks& hooks() override { return packetHooks; }
    void publishTunState(bool, const RyString&) override {}
    void updateSleepBlock() override {}
    AssignedNetwork assignedNetwork() const override { return assigned; }
    void teardownNetwork() override {}
    bool applySiteRoutes() override { return false; }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }
    void clearLines()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.clear();
    }
    std::vector<std::string> taskNames() const
    {
        std::vector<std::string> names;
        for (const auto& task : tasks_)
            names.push_back(task.first);
        return names;
    }
    // Runs the queued tasks in order, including any they queue.
    void runTasks()
    {
        while (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            task.second();
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::deque<std::pair<std::string, std::function<void()>>> tasks_;
};

}  // namespace agenttest
