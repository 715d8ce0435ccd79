// Pieces the agent tests share: hooks and a network configurator that record
// what the agent asked of them, a mkdtemp working folder, and a wait that
// lets the loop run until a condition holds.
#pragma once

#include "client/agent/INetworkConfigurator.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyTimer.h"
#include "tests/client/agent/support/NullPlaneHooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace agenttest {

// A list of event names several threads append to.
class EventLog {
public:
    void add(std::string event)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }
    std::size_t count(const std::string& event) const
    {
        std::size_t n = 0;
        for (const std::string& e : events())
            n += e == event ? 1 : 0;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class RecordingHooks : public NullPlaneHooks {
public:
    explicit RecordingHooks(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    std::atomic<bool> authenticated{false};

    bool connectWs() override { return note("connectWs"); }
    bool disconnectWs() override { return note("disconnectWs"); }
    void rebuildControlAddresses() override { note("rebuildControlAddresses"); }
    void storeDeviceToken(const RyString&) override { note("storeDeviceToken"); }
    void restartControlChannel(bool requestTunActivation) override
    {
        note(std::string("restartControlChannel:") + (requestTunActivation ? "1" : "0"));
    }
    void applyOfflineSettings() override { note("applyOfflineSettings"); }
    void migrateStoredDeviceToken() override { note("migrateStoredDeviceToken"); }
    void restoreUserSession() override { note("restoreUserSession"); }
    void refreshPeerDirectory() override { note("refreshPeerDirectory"); }
    void resetMeshRelay() override { note("resetMeshRelay"); }
    void stopOfflineDiscovery() override { note("stopOfflineDiscovery"); }
    bool controlAuthenticated() const override { return authenticated.load(); }

private:
    bool note(std::string event)
    {
        log_->add(std::move(event));
        return true;
    }
    std::shared_ptr<EventLog> log_;
};

// Changes nothing; notes each call, and for removeAll whether `idle` held.
class FakeConfigurator : public INetworkConfigurator {
public:
    FakeConfigurator(std::shared_ptr<EventLog> log, std::function<bool()> idle = {})
        : log_(std::move(log)), idle_(std::move(idle))
    {
    }
    bool configure(const RyString&, const RyString&, std::int32_t, std::int32_t, const RyString&,
                   const RyString&) override
    {
        log_->add("configure");
        return true;
    }
    bool installOverlayRoutes() override { return note("installOverlayRoutes"); }
    void removeOverlayRoutes() override { note("removeOverlayRoutes"); }
    bool installFullTunnel(const RyString&, std::int32_t, const RyString&) override
    {
        return note("installFullTunnel");
    }
    void removeFullTunnel() override { note("removeFullTunnel"); }
    bool installSiteRoutes(const std::vector<SiteRoute>&) override { return note("installSiteRoutes"); }
    void removeSiteRoutes() override { note("removeSiteRoutes"); }
    bool applyGatewayForwarding(const std::vector<SiteRoute>&) override { return note("applyGatewayForwarding"); }
    void removeGatewayForwarding() override { note("removeGatewayForwarding"); }
    void removeAll() override { note(idle_ && !idle_() ? "removeAll:busy" : "removeAll"); }

private:
    bool note(std::string event)
    {
        log_->add(std::move(event));
        return true;
    }
    std::shared_ptr<EventLog> log_;
    std::function<bool()> idle_;
};

// Lets the loop run (other work goes on) until `done` holds; fails naming
// `what` after a generous limit.
inline ::testing::AssertionResult spinUntil(const std::function<bool()>& done, const char* what)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return ::testing::AssertionFailure() << "never happened: " << what;
        RyEventLoop loop;
        loop.exec(1);
    }
    return ::testing::AssertionSuccess();
}

// Work queued earlier for "the next turn" (a zero-delay timer) has run once
// a zero-delay timer queued now has.
inline ::testing::AssertionResult nextTurn()
{
    auto ran = std::make_shared<bool>(false);
    RyTimer::singleShot(0, [ran] { *ran = true; });
    return spinUntil([ran] { return *ran; }, "a zero-delay timer ran");
}

// A fresh mkdtemp folder as the working directory for one test; the old one
// comes back and the folder goes after.
class ScopedWorkFolder {
public:
    ScopedWorkFolder()
    {
        std::string pattern = ::testing::TempDir() + "ry_agent_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        path_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScopedWorkFolder()
    {
        if (path_.empty())
            return;
        std::filesystem::current_path(previous_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::filesystem::path previous_;
};

}  // namespace agenttest
