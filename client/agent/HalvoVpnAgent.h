// HalvoVpnAgent: the agent's one remote object. It publishes the agent's
// remote API to the other processes of the user (ten signals, fifty
// configuration keys, seventeen methods), owns the agent's devices, timers,
// one-worker pool and sleep block, and keeps the machine joined to one VPN
// through the subsystems that plug into it (AgentPlaneHooks for the control
// plane and the mesh transport, INetworkConfigurator for host routes).
//
// Threads: built, used and destroyed on one thread with an application (the
// agent's thread); every method, reaction, tick and device notification
// runs there. Only runAsync's tasks run elsewhere, on the single worker of
// the agent's pool, one at a time in queue order; they reach back through
// postLogToThread and invokeInObjectThread. The flags shuttingDown,
// tunTransitionInProgress, tunCreationQueued and the channel's connectQueued
// and reconnectScheduled are atomics, changed only by exchange, because
// tasks and queued calls read them.
//
// Trust: any process of the same user may set any key and call any method
// (the console's design); the agent is meant to run as the desktop user,
// holding at most CAP_NET_ADMIN as a file capability.
//
// Teardown: the destructor waits a bounded time for the worker, then cancels
// the tool runs of a task still running (CommandCancel, error 1223) and
// waits for the worker to go idle before it removes what the configurator
// installed and closes the adapter, so nothing drives the configurator from
// two threads. No exit call is made on any shutdown path: leaving through
// the destructor is what takes the agent's routes off the host.
#pragma once

#include "client/agent/AgentContext.h"
#include "client/agent/AgentControlContext.h"
#include "client/agent/AgentLog.h"
#include "client/agent/AgentMeshContext.h"
#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/ControlChannelState.h"
#include "client/agent/INetworkConfigurator.h"
#include "client/agent/PacketLog.h"
#include "client/agent/RangeRules.h"
#include "client/agent/SiteRouteApplier.h"
#include "client/agent/TunLifecycle.h"
#include "client/agent/TunPacketPath.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/common/HalvoAgentApi.h"
#include "core/platform/proc/CommandCancel.h"
#include "core/platform/proc/SleepInhibitor.h"
#include "core/remote/RyRemoteObject.h"
#include "core/remote/Signal.h"
#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class RyThreadPool;
class RyTimer;
class RyTun;
class RyUdpSocket;
class RyWebSocket;

class AgentPlanes;
class RyControlSocket;

class HalvoVpnAgent : public RyRemoteObject, public AgentContext {
public:
    // Parts a caller may hand in at construction (tests); null parts stay
    // the defaults: the production planes, and the host's NetworkConfigurator
    // logging through postLogToThread.
    struct Parts {
        std::unique_ptr<AgentPlaneHooks> hooks;
        std::unique_ptr<INetworkConfigurator> configurator;
        // Leaves the agent without any configurator, for tests of the paths
        // that handle its absence and tests that must not touch the host's
        // routes.
        bool withoutConfigurator = false;
        // Receives every agent log line too, from the first one on (tests).
        std::function<void(const RyString& line)> logTap;
        // The configuration root from construction on; empty keeps the
        // default "systemConfig" in the working folder.
        RyString configRoot;
    };

    static constexpr int kTeardownWaitMs = 15000;

    using UserHttpResult_ = ::UserHttpResult_;

    HalvoVpnAgent(const RyString& sys, const RyString& ns, const RyString& name, RyObject* parent = nullptr);
    HalvoVpnAgent(const RyString& sys, const RyString& ns, const RyString& name, RyObject* parent, Parts parts);
    ~HalvoVpnAgent() override;

    RY_OBJECT_CLASS(HalvoVpnAgent, RyRemoteObject)

    // ---- remote methods, in declaration order --------------------------------
    bool createTun();
    bool closeTun();
    bool connectWs();
    bool disconnectWs();
    // Zeroes the mesh counters, takes the adapter's drop count as the new
    // baseline, resets the packet-log limiter and logs "Log cleared, counters
    // reset".
    bool clearLog();
    bool tunIsOpen();
    bool wsIsConnected();
    bool setRemoteConfig(const RyString& key, const RyString& value);
    bool loginUser(const RyString& baseUrl, const RyString& email, const RyString& password);
    bool logoutUser();
    bool refreshVpnCatalog();
    bool refreshVpnEndpoints(const RyString& vpnId);
    bool setInspectedHotspot(const RyString& vpnId);
    bool setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled);
    bool connectHotspot(const RyString& vpnId);
    bool disconnectHotspot();
    // Once: logs "Shutdown requested by HALVO VPN Console", stops the timers,
    // the relay, offline discovery and the control socket, and quits the
    // application on the next loop turn. Always true.
    bool requestShutdown();

    // ---- AgentContext ----------------------------------------------------------
    void appendLog(const RyString& text) override;
    void postLogToThread(const RyString& text) override;
    void invokeInObjectThread(std::function<void()> work) override;
    bool runAsync(const RyString& name, std::function<void()> task) override;
    const AgentSettings& settings() const override { return settings_; }
    RyTun& adapter() override { return *tun_; }
    INetworkConfigurator* configurator() override { return configurator_.get(); }
    AgentPlaneHooks& hooks() override { return *hooks_; }
    void publishTunState(bool open, const RyString& text) override;
    bool adapterOffloadWanted() const override;
    void updateSleepBlock() override;
    AssignedNetwork assignedNetwork() const override;

    // ---- the agent's side of the control plane ----------------------------------
    // What the control-plane classes reach of the agent; AgentPlanes hold it.
    AgentControlContext& controlContext() noexcept { return controlContext_; }
    // The assigned network the authentication reply hands in (read by the
    // adapter's open).
    void setAssignedNetwork(const RyString& ip, const RyString& subnet, const RyString& gateway, int prefix, int mtu);
    bool tunTransitionInProgress() const { return tunTransitionInProgress_.load(); }
    // The control channel's marks (ControlChannel's, through the context).
    ControlChannelState& channelState() noexcept { return channelState_; }
    // Forgets the peer directory's routes, then applySiteRoutes.
    void resetSiteRoutes();
    // The repeating ping timer at "ws/ping_interval_s".
    void startPingTimer();
    const RyTimer& TEST_pingTimer() const { return *pingTimer_; }
    // The production planes; null with other hooks.
    AgentPlanes* TEST_planes() noexcept { return planes_; }

    // ---- lifecycle and identity ----------------------------------------------
    // Removes what the configurator installed and closes the adapter.
    void teardownNetwork() override;
    void publishStats();
    void publishMeshTransportState();
    void publishAssignedNetworkState();
    const RyString& assignedSubnet() const noexcept { return assignedSubnet_; }
    // Offline mode's two timers, whose timeouts reach the hooks.
    RyTimer& offlineGraceTimer() noexcept { return *offlineGraceTimer_; }
    RyTimer& offlineAnnounceTimer() noexcept { return *offlineAnnounceTimer_; }
    // The stored client id trimmed (and saved when that changed it), or a new
    // one saved; then "clientConfigState".
    void ensureClientId();
    RyString generateClientId() const;
    static RyString platformName();
    const RyString& machineName() const noexcept { return machineName_; }
    const RyString& clientId() const noexcept { return settings_.clientId; }
    // 0 (no count limit) for a value of 0 or less, else at least 1048576.
    std::int32_t effectiveRekeyPacketLimit() const;
    // "ws/host" or "ws/hotspot" holds something besides blanks.
    bool hasControlServer() const;

    // ---- mesh identity and peer directory ---------------------------------------
    // The device's Mesh V2 identity, made or loaded on first use; false while
    // it cannot be had (each cause logged once). Agent thread.
    bool ensureMeshIdentity() { return meshPlane_.ensureMeshIdentity(); }
    const MeshIdentity& meshIdentity() const noexcept { return meshPlane_.meshIdentity(); }
    MeshPlane& meshPlane() noexcept { return meshPlane_; }
    // The site routes of every peer in the directory, in list order.
    RyList<SiteRoute> remoteSiteRoutes() const { return meshPlane_.peerDirectory().siteRoutes(); }
    // Forgets the directory's address index and route list; entries stay.
    void clearPeerDirectoryRoutes() { meshPlane_.peerDirectory().clearRoutes(); }

    // The plane's session machine, peer maps, offline handler and driver,
    // data path and relay are reached through meshPlane(), not the agent.
    // The data path's meshTxFrames and meshRxFrames (reset by clearLog).
    void countMeshTxFrame() noexcept { ++meshTxFrames_; }
    void countMeshRxFrame() noexcept { ++meshRxFrames_; }

    // ---- adapter lifecycle (TunLifecycle) ---------------------------------------
    bool openTunAsync(const RyString& address, unsigned prefix, int mtu, bool serverAssigned);
    void onTunOpenFinished(std::uint64_t generation, bool success, const RyString& error, const RyString& status);
    void onTunClosed(std::uint64_t generation, bool wasOpen);
    int effectiveTunMtu() const;

    // Queue the full-tunnel tasks for the open adapter (TunLifecycle).
    bool installFullTunnel();
    bool removeFullTunnel();

    // ---- range rules, packet path, site routes, packet log ----------------------
    // Rebuilds both range lists from their keys (RangeRules); true.
    bool applyRangeRules();
    bool packetPassesFilters(const RyByteArray& packet) const;
    // Drains the adapter's queue into the mesh (TunPacketPath).
    void onTunPacket();
    // Queues "apply-site-routes" with the directory's routes and the
    // device's own gateway routes (SiteRouteApplier); false when nothing was
    // queued (no configurator, adapter closed, task refused). Routes the
    // last task applied to this adapter are not queued again, unless
    // reapplySiteRoutes asks.
    bool applySiteRoutes() override;
    bool reapplySiteRoutes() override;
    // The device's own site routes, kept while the gateway configuration
    // enables gateway mode.
    std::vector<SiteRoute>& gatewaySiteRoutes() noexcept { return gatewaySiteRoutes_; }
    // The packet log limiter at the current "log/verbosity" (PacketLog); the
    // mesh receive path writes its lines through packetLog().
    bool shouldLogPacket(int kind);
    std::int32_t takeSuppressedPacketLogCount(int kind);
    PacketLog& packetLog() noexcept { return packetLog_; }
    const RangeRules& rangeRules() const noexcept { return rangeRules_; }
    SiteRouteApplier& TEST_siteRouteApplier() noexcept { return siteRouteApplier_; }

    // ---- tests -----------------------------------------------------------------
    void TEST_setTeardownWaitMs(int milliseconds) { teardownWaitMs_ = milliseconds; }
    // Replaces the application quit of requestShutdown's last step.
    void TEST_setQuitHandler(std::function<void()> quit) { quitHandler_ = std::move(quit); }
    void TEST_setTrafficCounters(std::uint64_t rx, std::uint64_t tx);
    const RyTimer& TEST_statsTimer() const { return *statsTimer_; }
    // Active timers among the five.
    int TEST_activeTimerCount() const;
    // How often the control socket was closed, and the last close code.
    int TEST_socketCloseCount() const noexcept { return socketCloses_; }
    int TEST_lastSocketCloseCode() const noexcept { return lastSocketCloseCode_; }
    bool TEST_sleepBlockActive() const noexcept { return sleepBlockActive_; }

private:
    // The control plane's view reads and publishes the agent's own parts.
    friend class AgentControlContext;

    void registerSignals_();
    void registerKeys_();
    void registerMethods_();
    void connectDevices_();
    void setUpTimers_();
    void runStartupSteps_();
    void startDeferred_();
    void applyLoadedLogSettings_();
    void onConfigLoaded_(RyJsonObject effective);
    static bool configHolds_(const RyJsonObject& effective, const char* path);
    // The agent's own writes: saved to the user file at once, never published.
    void saveOwnValue_(const RyString& path, const RyJsonValue& value);
    void runBackgroundTask_(const RyString& name, const std::function<void()>& task);
    void closeControlSocket_();
    void onOfflineGraceTimeout_();

    // Reactions.
    void onClientConfigChanged_();
    void onAddressKeyChanged_();
    void onDeviceTokenChanged_(const RyString& value);
    void onPingIntervalChanged_(int seconds);
    void onDataTransportChanged_(const RyString& value);
    void onOfflineKeyChanged_();
    void onOfflineGraceChanged_(int milliseconds);
    void onFullModeChanged_(bool on);
    void onRangeKeyChanged_();
    void onStatsRefreshChanged_(int milliseconds);
    void onLogFilePathChanged_(const RyString& path);
    void openLogFile(bool on);

    // ---- remote signals (fixed after construction) -----------------------------
    halvo::api::LogLineSignal logLine_;
    halvo::api::StatsSignal stats_;
    halvo::api::TunStateSignal tunState_;
    halvo::api::WsStateSignal wsState_;
    halvo::api::ClientConfigStateSignal clientConfigState_;
    halvo::api::MeshTransportStateSignal meshTransportState_;
    halvo::api::AssignedNetworkStateSignal assignedNetworkState_;
    halvo::api::AuthStateSignal authState_;
    halvo::api::VpnCatalogStateSignal vpnCatalogState_;
    halvo::api::VpnEndpointsStateSignal vpnEndpointsState_;

    // ---- agent thread ------------------------------------------------------------
    AgentSettings settings_;
    // The device token in use, apart from the key that may still carry one.
    RyString deviceTokenInUse_;

    std::unique_ptr<RyTun> tun_;
    std::unique_ptr<RyWebSocket> webSocket_;
    std::unique_ptr<RyControlSocket> controlSocket_;

    RyTimer* statsTimer_ = nullptr;    // child
    RyTimer* pingTimer_ = nullptr;     // child
    RyTimer* refreshTimer_ = nullptr;  // child
    std::unique_ptr<RyTimer> offlineAnnounceTimer_;
    std::unique_ptr<RyTimer> offlineGraceTimer_;
    RyThreadPool* pool_ = nullptr;     // child

    std::uint64_t meshTxFrames_ = 0;
    std::uint64_t meshRxFrames_ = 0;
    std::uint64_t dropBaseline_ = 0;
    AgentLog log_;
    std::unique_ptr<INetworkConfigurator> configurator_;
    // The planes hold it: it outlives them.
    AgentControlContext controlContext_{*this};
    std::unique_ptr<AgentPlaneHooks> hooks_;
    // hooks_ when they are the production planes, else null.
    AgentPlanes* planes_ = nullptr;

    // The mesh half; its context reaches the agent only through AgentContext.
    AgentMeshContext meshContext_{*this};
    MeshPlane meshPlane_{meshContext_};

    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> tunTransitionInProgress_{false};
    std::atomic<bool> tunCreationQueued_{false};
    std::atomic<std::uint64_t> tunGeneration_{0};
    bool tunStateOpen_ = false;

    RyString assignedIp_;
    RyString assignedSubnet_;
    RyString assignedGateway_;
    int assignedPrefix_ = 0;
    int assignedMtu_ = 0;

    RyString machineName_;
    RyString agentVersion_;
    RyString platform_;

    // The control channel's marks (ControlChannel's, through the context).
    ControlChannelState channelState_;
    bool sleepBlockActive_ = false;
    bool sleepBlockFailureLogged_ = false;
    ry::plat::proc::SleepBlock sleepBlock_;

    // The packet log limiter's stamps and counts; reset by clearLog.
    PacketLog packetLog_;
    RangeRules rangeRules_;
    std::vector<SiteRoute> gatewaySiteRoutes_;

    // Raised after the teardown's bounded wait; every task runs under it.
    ry::plat::proc::CommandCancel commandCancel_;
    int teardownWaitMs_ = kTeardownWaitMs;
    std::function<void()> quitHandler_;

    // Uses the marks above and the agent as its context.
    TunLifecycle tunLifecycle_{*this, {tunCreationQueued_, tunTransitionInProgress_, tunGeneration_}};
    TunPacketPath tunPacketPath_{*this, packetLog_, rangeRules_,
                                 {tunTransitionInProgress_, [this] { return wsIsConnected(); }}};
    SiteRouteApplier siteRouteApplier_{*this};
    int socketCloses_ = 0;
    int lastSocketCloseCode_ = 0;
    // Lines other threads hand in, taken in order by one drain on the
    // agent's thread: separate posts could overtake each other when one is
    // refused and retried. `alive` turns false at the teardown's last step,
    // so lines still in flight are dropped once the log is going.
    struct PostedLines {
        std::mutex mutex;
        std::deque<RyString> lines;
        bool drainQueued = false;
        std::atomic<bool> alive{true};
    };
    void drainPostedLines_(const std::shared_ptr<PostedLines>& posted);
    std::shared_ptr<PostedLines> posted_;
};
