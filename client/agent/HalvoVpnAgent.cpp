/*
 * Ties the VPN agent together: it registers configuration keys and remote methods, connects the
 * adapter, the control socket and the timers, and passes their events to the planes behind hooks_,
 * the mesh plane and the adapter lifecycle. A changed key runs a reaction that publishes state,
 * adjusts a timer or asks the data plane for a new snapshot. Background tasks run on one pool
 * worker and log through a queue drained in the agent's thread. Shutdown raises a flag that later
 * work tests; the destructor then stops the packet threads, waits for the worker and only after
 * that takes the network down.
 */
#include "client/agent/HalvoVpnAgent.h"

#include "client/agent/AgentPlanes.h"
#include "client/agent/ClientIdentity.h"
#include "client/agent/RyControlSocket.h"
#include "client/agent/InvokeInObjectThread.h"
#include "client/agent/NetworkConfigurator.h"
#include "core/io/RyTun.h"
#include "core/io/RyUdpSocket.h"
#include "core/io/http/RyWebSocket.h"
#include "core/remote/ProcessNaming.h"
#include "core/runtime/RyCallableRunnable.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyThreadPool.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonValue.h"

#include <algorithm>
#include <climits>

namespace api = halvo::api;

namespace {

// The published counters are 32 bits wide, so only the low half is kept: 4294967301 becomes 5, and
// 3000000000 shows as -1294967296.
std::int32_t low32(std::uint64_t value)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// Seconds from outside into timer milliseconds without overflow.
int secondsToMilliseconds(int seconds)
{
    // Widened before the multiplication: 3000000 seconds are 3000000000 ms, more than an int
    // holds, and come out as 2147483647.
    const long long ms = static_cast<long long>(seconds) * 1000;
    return static_cast<int>(std::clamp<long long>(ms, INT_MIN, INT_MAX));
}

void quitApplication()
{
    // Without an application object there is no loop to end, and the call does nothing.
    if (RyCoreApplication* application = RyCoreApplication::instance())
        application->quit();
}

}  // namespace

// Runs the main constructor with default Parts; a hooks or configurator part left null there is
// built by it.
HalvoVpnAgent::HalvoVpnAgent(const RyString& sys, const RyString& ns, const RyString& name, RyObject* parent)
    : HalvoVpnAgent(sys, ns, name, parent, Parts{})
{
}

// The order in the body matters. hooks_ must exist before the keys are registered, since a key's
// reaction may call it, and the keys must be registered before setUpTimers_ reads its intervals
// from settings_. The start-up steps come last because they use the hooks, the settings and the
// log together.
HalvoVpnAgent::HalvoVpnAgent(const RyString& sys, const RyString& ns, const RyString& name, RyObject* parent,
                             Parts parts)
    : RyRemoteObject(sys, ns, name, parent, parts.configRoot),
      logLine_(registry(), RyString(api::kLogLineSignal)),
      stats_(registry(), RyString(api::kStatsSignal)),
      tunState_(registry(), RyString(api::kTunStateSignal)),
      wsState_(registry(), RyString(api::kWsStateSignal)),
      clientConfigState_(registry(), RyString(api::kClientConfigStateSignal)),
      meshTransportState_(registry(), RyString(api::kMeshTransportStateSignal)),
      assignedNetworkState_(registry(), RyString(api::kAssignedNetworkStateSignal)),
      authState_(registry(), RyString(api::kAuthStateSignal)),
      vpnCatalogState_(registry(), RyString(api::kVpnCatalogStateSignal)),
      vpnEndpointsState_(registry(), RyString(api::kVpnEndpointsStateSignal)),
      tun_(std::make_unique<RyTun>()),
      webSocket_(std::make_unique<RyWebSocket>()),
      controlSocket_(std::make_unique<RyControlSocket>(*webSocket_)),
      statsTimer_(new RyTimer(this)),
      pingTimer_(new RyTimer(this)),
      refreshTimer_(new RyTimer(this)),
      offlineAnnounceTimer_(std::make_unique<RyTimer>()),
      offlineGraceTimer_(std::make_unique<RyTimer>()),
      pool_(new RyThreadPool(this)),
      log_([this, tap = std::move(parts.logTap)](const RyString& line) {
          // The tap is optional and sees a line before the signal carries it.
          if (tap)
              tap(line);
          logLine_.publish(line);
      }),
      configurator_(std::move(parts.configurator)),
      hooks_(std::move(parts.hooks)),
      agentVersion_(ClientIdentity::agentVersion()),
      quitHandler_(&quitApplication),
      posted_(std::make_shared<PostedLines>())
{
    if (!hooks_) {
        auto planes = std::make_unique<AgentPlanes>(controlContext_);
        // planes_ only borrows the object; hooks_ takes over its ownership below and decides how
        // long it lives.
        planes_ = planes.get();
        controlContext_.attachPlanes(*planes_);
        hooks_ = std::move(planes);
        // The mesh answers the planes' mesh hooks, and both read and write
        // the catalogue's member lists: one copy for the console and the
        // peer directory.
        planes_->attachMesh(meshPlane_);
        meshPlane_.peerMaps().shareMemberLists(planes_->catalog().endpointsCache, planes_->catalog().endpointsList);
    }
    // One worker, so two background tasks never drive the adapter or the configurator side by
    // side.
    pool_->setMaxThreadCount(1);
    pool_->setExpiryTimeout(-1);
    // With withoutConfigurator set and none supplied, configurator_ stays null, which is why
    // teardownNetwork and onFullModeChanged_ test it.
    if (!configurator_ && !parts.withoutConfigurator) {
        // Its operations run on the worker, so its lines reach the log
        // through the agent's thread.
        configurator_ = std::make_unique<NetworkConfigurator>([this](const RyString& text) { postLogToThread(text); });
    }
    registerKeys_();
    registerMethods_();
    // Chosen once: no key holds it, so the published keys stay as they are.
    meshPlane_.dataPlane().setMode(meshDataPlaneModeFromEnvironment(MeshDataPlaneMode::Threads));
    meshPlane_.dataPlane().setOffloads(meshOffloadsFromEnvironment());
    // Only this choice can be logged now. The threaded one waits for publishTunState, when the
    // open adapter can tell whether offload is active.
    if (meshPlane_.dataPlane().mode() == MeshDataPlaneMode::OneThread)
        logMeshDataPlaneChoice(MeshDataPlaneMode::OneThread, false);
    connectDevices_();
    setUpTimers_();
    runStartupSteps_();
    // The timer fires from the event loop, after the constructor has returned and possibly after
    // the agent is gone; the token tells the callback whether it may still touch the agent.
    const ry::ipc::AliveToken token = aliveToken();
    RyTimer::singleShot(0, [this, token] {
        if (ry::ipc::isAlive(token))
            startDeferred_();
    });
    appendLog("HalvoVpnAgent started");
}

// Ends things in the order of their dependencies: packet threads, new tasks, relay and discovery,
// the running task, then routes and adapter. It does not count on requestShutdown having run, so
// several of that method's steps appear here again.
HalvoVpnAgent::~HalvoVpnAgent()
{
    // The packet threads end before the adapter and the sockets they borrow.
    meshPlane_.dataPlane().stopThreads();
    shuttingDown_.exchange(true);
    // Counts the teardown as a transition, so the sleep block is held until the adapter is closed.
    // Once the flag is cleared below, the second updateSleepBlock finds no reason left and
    // releases it.
    tunTransitionInProgress_.exchange(true);
    updateSleepBlock();
    hooks_->resetMeshRelay();
    hooks_->stopOfflineDiscovery();
    meshPlane_.udpRelay().resetMeshUdpRelay();
    meshPlane_.peerMaps().flushOfflineCache();
    // The task first gets teardownWaitMs_ to finish by itself. Only when that runs out are its
    // commands cancelled, and the wait after the cancel has no time limit.
    if (!pool_->waitForDone(false, RyThreadPool::nowMs() + teardownWaitMs_)) {
        // A task still running may be deep in a series of tool runs; the
        // network teardown below must not drive the configurator beside it.
        commandCancel_.cancel();
        pool_->waitForDone(-1);
        commandCancel_.reset();
    }
    teardownNetwork();
    tunTransitionInProgress_.exchange(false);
    updateSleepBlock();
    log_.closeFile();
    // A drain that still runs after this point empties the queue but writes nothing, so no line
    // reaches the closed log.
    posted_->alive.store(false);
    // Destroyed here rather than with the other members, because its log callback uses posted_,
    // which must still exist if a last line comes.
    configurator_.reset();
    // The socket outlives the mesh plane among the members and reports its
    // last state change from its own destructor: that report must not reach
    // a handler of this agent, whose mesh plane is gone by then.
    RyObject::disconnect(webSocket_.get(), this);
}

// ---- construction -------------------------------------------------------------

void HalvoVpnAgent::registerKeys_()
{
    // A reaction is shared by the keys whose change has the same effect, and takes const auto& so
    // that one lambda serves bool, int and text keys. A key registered without a reaction only
    // changes its field in settings_; whoever reads the field next sees the new value.
    AgentSettings& s = settings_;
    auto clientConfig = [this](const auto&) { onClientConfigChanged_(); };
    auto address = [this](const auto&) { onAddressKeyChanged_(); };
    auto offline = [this](const auto&) { onOfflineKeyChanged_(); };
    auto ranges = [this](const RyString&) { onRangeKeyChanged_(); };
    // Keys the mesh's packet threads hold in their snapshot.
    auto snapshot = [this](const auto&) { meshPlane_.dataPlane().requestPublish(); };

    registerConfig(s.tunIp, "tun/ip", RyString("10.6.7.1"));
    registerConfig(s.tunMask, "tun/mask", 24);
    registerConfig(s.tunMtu, "tun/mtu", 1320);
    registerConfig(s.tunAdapterName, "tun/adapter_name", RyString("RyVPN"));
    registerConfig(s.tunDns, "tun/dns", RyString("8.8.8.8"));
    registerConfig(s.tunMetric, "tun/metric", 10);
    // This key and "client/id" are the pair clientConfigState_ publishes, hence the common
    // reaction.
    registerConfig<bool>(s.tunUseServerAssignedNetwork, "tun/use_server_assigned_network", true, clientConfig);
    registerConfig<RyString>(s.clientId, "client/id", RyString(), clientConfig);
    registerConfig<RyString>(s.wsHost, "ws/host", RyString(), address);
    registerConfig<int>(s.wsPort, "ws/port", 9800, address);
    registerConfig<bool>(s.wsSecure, "ws/secure", false, address);
    registerConfig<RyString>(s.wsHotspot, "ws/hotspot", RyString(), address);
    registerConfig(s.wsCaFile, "ws/ca_file", RyString());
    registerConfig<RyString>(s.wsDeviceToken, "ws/device_token", RyString(),
                             [this](const RyString& value) { onDeviceTokenChanged_(value); });
    registerConfig(s.wsDeviceTokenMasked, "ws/device_token_masked", RyString());
    registerConfig(s.wsDeviceTokenIssuedAt, "ws/device_token_issued_at", RyString());
    registerConfig<RyString>(s.wsUrl, "ws/url", RyString(), address);
    registerConfig(s.wsAutoReconnect, "ws/auto_reconnect", true);
    registerConfig(s.wsReconnectDelayS, "ws/reconnect_delay_s", 5);
    registerConfig<int>(s.wsPingIntervalS, "ws/ping_interval_s", 30,
                        [this](const int& seconds) { onPingIntervalChanged_(seconds); });
    registerConfig(s.wsCompression, "ws/compression", false);
    registerConfig(s.startupConnectWs, "startup/connect_ws", true);
    registerConfig(s.vpnRequireSecureTransport, "vpn/require_secure_transport", true);
    registerConfig<bool>(s.meshRequireVerifiedPeers, "mesh_v2/require_verified_peers", true, snapshot);
    registerConfig<RyString>(s.meshDataTransport, "mesh_v2/data_transport", RyString("auto"),
                             [this](const RyString& value) { onDataTransportChanged_(value); });
    registerConfig<RyString>(s.meshSupportedTransports, "mesh_v2/supported_transports", RyString("udp"), snapshot);

    // Replaces the default "auto", or a value saved by an earlier run, with "udp". Such a change
    // can already run onDataTransportChanged_, which calls hooks_, so this method must not run
    // before the hooks are set.
    saveOwnValue_("mesh_v2/data_transport", RyJsonValue(RyString("udp")));
    saveOwnValue_("mesh_v2/supported_transports", RyJsonValue(RyString("udp")));

    registerConfig<int>(s.meshRekeyIntervalSec, "mesh_v2/rekey_interval_sec", 300, snapshot);
    registerConfig<int>(s.meshRekeyPacketLimit, "mesh_v2/rekey_packet_limit", 1048576, snapshot);
    registerConfig<bool>(s.meshOfflineEnabled, "mesh_v2/offline_enabled", false, offline);
    registerConfig<RyString>(s.meshOfflineTrigger, "mesh_v2/offline_trigger", RyString("server_unavailable"), offline);
    registerConfig<RyString>(s.meshOfflineMulticastGroup, "mesh_v2/offline_multicast_group", RyString(), offline);
    registerConfig<int>(s.meshOfflineMulticastPort, "mesh_v2/offline_multicast_port", 0, offline);
    registerConfig<int>(s.meshOfflineAnnounceIntervalMs, "mesh_v2/offline_announce_interval_ms", 1000, offline);
    // Kept apart from the other offline keys: a new grace only changes a timer's interval and does
    // not go through applyOfflineSettings.
    registerConfig<int>(s.meshOfflineServerLossGraceMs, "mesh_v2/offline_server_loss_grace_ms", 10000,
                        [this](const int& ms) { onOfflineGraceChanged_(ms); });
    registerConfig<int>(s.filterProtocol, "filter/protocol", 0, snapshot);
    registerConfig<int>(s.filterForwardMode, "filter/forward_mode", 0, snapshot);
    registerConfig<RyString>(s.filterSrcIp, "filter/src_ip", RyString(), snapshot);
    registerConfig<RyString>(s.filterDstIp, "filter/dst_ip", RyString(), snapshot);
    registerConfig<int>(s.filterPortMin, "filter/port_min", 0, snapshot);
    registerConfig<int>(s.filterPortMax, "filter/port_max", 65535, snapshot);
    registerConfig<bool>(s.vpnFullMode, "vpn/full_mode", false, [this](const bool& on) { onFullModeChanged_(on); });
    registerConfig<int>(s.vpnRangeMode, "vpn/range_mode", 0, snapshot);
    registerConfig<RyString>(s.vpnAllowedRanges, "vpn/allowed_ranges", RyString(), ranges);
    registerConfig<RyString>(s.vpnBlockedRanges, "vpn/blocked_ranges", RyString(), ranges);
    registerConfig(s.perfRingBufferKb, "perf/ring_buffer_kb", 4096);
    registerConfig(s.perfMaxPacketQueue, "perf/max_packet_queue", 4096);
    registerConfig<int>(s.perfStatsRefreshMs, "perf/stats_refresh_ms", 500,
                        [this](const int& ms) { onStatsRefreshChanged_(ms); });
    registerConfig<int>(s.logVerbosity, "log/verbosity", 1, snapshot);
    registerConfig<RyString>(s.logFilePath, "log/file_path", RyString("halvo_vpn_agent.log"),
                             [this](const RyString& path) { onLogFilePathChanged_(path); });
    registerConfig<bool>(s.logToFile, "log/to_file", false, [this](const bool& on) { openLogFile(on); });

    // A key's reaction runs on a change only: a "log/to_file" a former run
    // saved, or a configuration root loaded later, would open nothing.
    RyObject::connectReceiver(this, &RyRemoteObject::configLoaded, this, &HalvoVpnAgent::onConfigLoaded_);
    applyLoadedLogSettings_();
}

void HalvoVpnAgent::registerMethods_()
{
    // The remote name comes from halvo::api and not from the method, so a method can be renamed
    // here without its callers noticing.
    registerRemoteMethod(RyString(api::kCreateTun), this, &HalvoVpnAgent::createTun, true);
    registerRemoteMethod(RyString(api::kCloseTun), this, &HalvoVpnAgent::closeTun, true);
    registerRemoteMethod(RyString(api::kConnectWs), this, &HalvoVpnAgent::connectWs, true);
    registerRemoteMethod(RyString(api::kDisconnectWs), this, &HalvoVpnAgent::disconnectWs, true);
    registerRemoteMethod(RyString(api::kClearLog), this, &HalvoVpnAgent::clearLog, true);
    registerRemoteMethod(RyString(api::kTunIsOpen), this, &HalvoVpnAgent::tunIsOpen, true);
    registerRemoteMethod(RyString(api::kWsIsConnected), this, &HalvoVpnAgent::wsIsConnected, true);
    registerRemoteMethod(RyString(api::kSetRemoteConfig), this, &HalvoVpnAgent::setRemoteConfig, true);
    registerRemoteMethod(RyString(api::kLoginUser), this, &HalvoVpnAgent::loginUser, true);
    registerRemoteMethod(RyString(api::kLogoutUser), this, &HalvoVpnAgent::logoutUser, true);
    registerRemoteMethod(RyString(api::kRefreshVpnCatalog), this, &HalvoVpnAgent::refreshVpnCatalog, true);
    registerRemoteMethod(RyString(api::kRefreshVpnEndpoints), this, &HalvoVpnAgent::refreshVpnEndpoints, true);
    registerRemoteMethod(RyString(api::kSetInspectedHotspot), this, &HalvoVpnAgent::setInspectedHotspot, true);
    registerRemoteMethod(RyString(api::kSetEndpointVpnState), this, &HalvoVpnAgent::setEndpointVpnState, true);
    registerRemoteMethod(RyString(api::kConnectHotspot), this, &HalvoVpnAgent::connectHotspot, true);
    registerRemoteMethod(RyString(api::kDisconnectHotspot), this, &HalvoVpnAgent::disconnectHotspot, true);
    registerRemoteMethod(RyString(api::kRequestShutdown), this, &HalvoVpnAgent::requestShutdown, true);
}

void HalvoVpnAgent::connectDevices_()
{
    RyObject::connectReceiver(tun_.get(), &RyTun::packetReceived, this, &HalvoVpnAgent::onTunPacket);
    // The lambdas look hooks_ up when the event arrives, so whatever stands behind it receives the
    // socket's events without a connection of its own.
    RyObject::connectWithContext(webSocket_.get(), &RyWebSocket::connected, this, [this] { hooks_->onWsConnected(); });
    RyObject::connectWithContext(webSocket_.get(), &RyWebSocket::disconnected, this,
                                 [this] { hooks_->onWsDisconnected(); });
    RyObject::connectWithContext(webSocket_.get(), &RyWebSocket::binaryMessageReceived, this,
                                 [this](const RyByteArray& bytes) { hooks_->onWsBinaryMessage(bytes); });
    RyObject::connectWithContext(webSocket_.get(), &RyWebSocket::textMessageReceived, this,
                                 [this](const RyString& text) { hooks_->onWsTextMessage(text); });
    RyObject::connectWithContext(webSocket_.get(), &RyWebSocket::errorOccurred, this,
                                 [this](int code) { hooks_->onWsError(code); });
    // The registration and the assignment read the socket's state from the
    // channel's record.
    RyObject::connectWithContext(webSocket_.get(), &RyWebSocket::stateChanged, this,
                                 [this](RyAbstractSocket::SocketState state) {
                                     // Recorded before the publish is requested; the other way
                                     // round a snapshot could be taken with the old state.
                                     channelState_.webSocketState = static_cast<int>(state);
                                     // The packet threads' snapshot holds the channel's state.
                                     meshPlane_.dataPlane().requestPublish();
                                 });
}

// Gives each timer its interval and handler, but starts only the statistics timer. The ping timer
// waits for startPingTimer, and the remaining ones also stay stopped here. The intervals come from
// settings_, so the keys must be registered by now.
void HalvoVpnAgent::setUpTimers_()
{
    statsTimer_->setSingleShot(false);
    statsTimer_->setInterval(settings_.perfStatsRefreshMs);
    RyObject::connectReceiver(statsTimer_, &RyTimer::timeout, this, &HalvoVpnAgent::publishStats);
    statsTimer_->start();

    pingTimer_->setSingleShot(false);
    pingTimer_->setInterval(secondsToMilliseconds(settings_.wsPingIntervalS));
    RyObject::connectWithContext(pingTimer_, &RyTimer::timeout, this, [this] { hooks_->onPingTimer(); });

    refreshTimer_->setSingleShot(false);
    refreshTimer_->setInterval(3000);
    RyObject::connectWithContext(refreshTimer_, &RyTimer::timeout, this, [this] { hooks_->onPeriodicRefresh(); });

    offlineAnnounceTimer_->setSingleShot(false);
    offlineAnnounceTimer_->setInterval(settings_.meshOfflineAnnounceIntervalMs);
    RyObject::connectWithContext(offlineAnnounceTimer_.get(), &RyTimer::timeout, this,
                                 [this] { hooks_->sendOfflineAnnounce(); });

    // Fires once per arming: the grace either runs out or is stopped, and does not repeat.
    offlineGraceTimer_->setSingleShot(true);
    offlineGraceTimer_->setInterval(settings_.meshOfflineServerLossGraceMs);
    RyObject::connectReceiver(offlineGraceTimer_.get(), &RyTimer::timeout, this,
                              &HalvoVpnAgent::onOfflineGraceTimeout_);
}

void HalvoVpnAgent::runStartupSteps_()
{
    // Registering the range keys need not have run their reaction, so the rules are built once
    // here from whatever settings_ holds.
    applyRangeRules();
    updateSleepBlock();
    // Settled before the user session is restored, because requests made for a signed-in user,
    // such as the gateway calls, carry the device id in their path.
    ensureClientId();
    hooks_->migrateStoredDeviceToken();
    publishAssignedNetworkState();
    publishMeshTransportState();
    hooks_->restoreUserSession();
    // The cached lists seed the directory before any list arrives.
    meshPlane_.peerMaps().loadOfflineCache();
    // Runs after the cache is loaded, so the first directory is built with the cached lists in
    // place.
    hooks_->refreshPeerDirectory();
}

void HalvoVpnAgent::startDeferred_()
{
    // A shutdown can be requested between the constructor and the first turn of the event loop;
    // connecting then would reopen what was just closed.
    if (shuttingDown_.load())
        return;
    if (settings_.startupConnectWs && !wsIsConnected() && hasControlServer()) {
        // Set before connectWs, so it is already in place however early the handlers of the new
        // connection run.
        channelState_.pendingTunActivation = true;
        // A start counts as a loss of the service until it answers: offline after the grace.
        hooks_->armOfflineFallback();
        connectWs();
    }
}

void HalvoVpnAgent::onConfigLoaded_(RyJsonObject effective)
{
    // A configuration root loaded after construction replaces the layer the
    // constructor wrote its own values into; a root that does not hold them
    // gets them again, so the transports stay "udp" and the client id stays
    // the one this root keeps (or a new one saved there).
    for (const char* key : {"mesh_v2/data_transport", "mesh_v2/supported_transports"}) {
        if (!configHolds_(effective, key))
            saveOwnValue_(key, RyJsonValue(RyString("udp")));
    }
    ensureClientId();
    applyLoadedLogSettings_();
}

// Splits the path at its first slash: "mesh_v2/data_transport" asks for the name "data_transport"
// inside the object "mesh_v2". An area that is absent or not an object counts as not holding the
// key. The path must contain a slash; without one both parts would be the whole text.
bool HalvoVpnAgent::configHolds_(const RyJsonObject& effective, const char* path)
{
    const std::string_view text(path);
    const std::size_t slash = text.find('/');
    const RyString area(text.substr(0, slash));
    const RyString name(text.substr(slash + 1));
    return effective.contains(area) && effective.at(area).isObject() && effective.at(area).toObject().contains(name);
}

void HalvoVpnAgent::saveOwnValue_(const RyString& path, const RyJsonValue& value)
{
    // Written before the call returns rather than 100 ms later; start-up
    // parameters set without saving stay out of the file either way.
    setConfigValue(path, value, true, false);
    // The flush runs under the configuration lock, so the written state is not mixed with a change
    // another thread is making.
    std::lock_guard<ConfigLock> guard(configLock());
    flushConfigSave_();
}

void HalvoVpnAgent::applyLoadedLogSettings_()
{
    // Does nothing while file logging is off; a file that is already open is not closed here, that
    // is left to openLogFile.
    if (settings_.logToFile)
        log_.openFile(settings_.logFilePath);
}

// ---- remote methods -------------------------------------------------------------

bool HalvoVpnAgent::createTun()
{
    return tunLifecycle_.createTun();
}

bool HalvoVpnAgent::closeTun()
{
    return tunLifecycle_.closeTun();
}

bool HalvoVpnAgent::connectWs()
{
    return hooks_->connectWs();
}

bool HalvoVpnAgent::disconnectWs()
{
    return hooks_->disconnectWs();
}

bool HalvoVpnAgent::clearLog()
{
    // Resets the counters publishStats adds up, both the agent's own and those of the data plane,
    // so the next publication starts from zero.
    meshTxFrames_ = 0;
    meshRxFrames_ = 0;
    meshPlane_.dataPlane().clearCounters();
    // The adapter's own count keeps running, so its present value becomes the zero point: cleared
    // at 120 drops, a later count of 125 is published as 5.
    dropBaseline_ = tun_->packetsDropped();
    packetLog_.reset();
    appendLog("Log cleared, counters reset");
    return true;
}

bool HalvoVpnAgent::tunIsOpen()
{
    return tun_->isOpen();
}

bool HalvoVpnAgent::wsIsConnected()
{
    // Only a finished connection counts; a socket still connecting or closing reads as not
    // connected.
    return webSocket_->state() == RyAbstractSocket::ConnectedState;
}

bool HalvoVpnAgent::setRemoteConfig(const RyString& key, const RyString& value)
{
    const bool stored = hooks_->setRemoteConfig(key, value);
    // The stored transport is "udp" whatever was asked, so an unchanged
    // value runs no reaction; the caller still learns the mode in force.
    if (key == "mesh_v2/data_transport")
        publishMeshTransportState();
    return stored;
}

bool HalvoVpnAgent::loginUser(const RyString& baseUrl, const RyString& email, const RyString& password)
{
    return hooks_->loginUser(baseUrl, email, password);
}

bool HalvoVpnAgent::logoutUser()
{
    return hooks_->logoutUser();
}

bool HalvoVpnAgent::refreshVpnCatalog()
{
    return hooks_->refreshVpnCatalog();
}

bool HalvoVpnAgent::refreshVpnEndpoints(const RyString& vpnId)
{
    return hooks_->refreshVpnEndpoints(vpnId);
}

bool HalvoVpnAgent::setInspectedHotspot(const RyString& vpnId)
{
    return hooks_->setInspectedHotspot(vpnId);
}

bool HalvoVpnAgent::setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled)
{
    return hooks_->setEndpointVpnState(vpnId, deviceId, enabled);
}

bool HalvoVpnAgent::connectHotspot(const RyString& vpnId)
{
    return hooks_->connectHotspot(vpnId);
}

bool HalvoVpnAgent::disconnectHotspot()
{
    return hooks_->disconnectHotspot();
}

bool HalvoVpnAgent::requestShutdown()
{
    // The exchange lets one caller through. A repeated request answers true at once and does not
    // queue a second quit.
    if (shuttingDown_.exchange(true))
        return true;
    meshPlane_.dataPlane().stopThreads();
    appendLog("Shutdown requested by HALVO VPN Console");
    // Both flags are set before the socket is closed further down, so the handlers the close sets
    // off already find the disconnect marked as wanted and reconnecting suppressed.
    channelState_.manualDisconnect = true;
    channelState_.reconnectSuppressed = true;
    // Withdraws the connect, reconnect and adapter work that was marked as queued but has not run
    // yet.
    channelState_.connectQueued.exchange(false);
    channelState_.reconnectScheduled.exchange(false);
    tunCreationQueued_.exchange(false);
    // Moves the generation on, so work that noted the earlier number can be told from current
    // work.
    ++channelState_.controlGeneration;
    // All five timers stop before the relay and discovery are reset, so no tick calls into them
    // afterwards.
    statsTimer_->stop();
    pingTimer_->stop();
    refreshTimer_->stop();
    offlineAnnounceTimer_->stop();
    offlineGraceTimer_->stop();
    hooks_->resetMeshRelay();
    hooks_->stopOfflineDiscovery();
    meshPlane_.udpRelay().resetMeshUdpRelay();
    meshPlane_.peerMaps().flushOfflineCache();
    closeControlSocket_();
    // Quitting from the event loop lets this call return its answer first. The handler is copied
    // into the lambda, so the timer does not need the agent to be alive when it fires.
    RyTimer::singleShot(0, [quit = quitHandler_] {
        if (quit)
            quit();
    });
    return true;
}

void HalvoVpnAgent::closeControlSocket_()
{
    ++socketCloses_;
    // 1000 is the WebSocket status for a normal closure; the same code is noted here and sent
    // below.
    lastSocketCloseCode_ = 1000;
    webSocket_->close(1000, RyString());
}

// ---- log, tasks, identity ---------------------------------------------------------

void HalvoVpnAgent::appendLog(const RyString& text)
{
    log_.append(text);
}

// May be called from any thread. Lines collect in a shared queue and one drain is scheduled at a
// time: three lines posted before the agent's thread gets its turn cost one queued call, and they
// are written in the order they were posted.
void HalvoVpnAgent::postLogToThread(const RyString& text)
{
    // The local copy shares ownership, so the mutex and the queue outlive the agent if its members
    // go first.
    std::shared_ptr<PostedLines> posted = posted_;
    {
        std::lock_guard<std::mutex> hold(posted->mutex);
        posted->lines.push_back(text);
        if (posted->drainQueued)
            return;
        // Set under the same lock as the push, so two posting threads cannot both schedule a
        // drain.
        posted->drainQueued = true;
    }
    // Called with the mutex released: the drain takes the same mutex and would block on it if the
    // work ran at once.
    invokeInObjectThread([this, posted] { drainPostedLines_(posted); });
}

void HalvoVpnAgent::drainPostedLines_(const std::shared_ptr<PostedLines>& posted)
{
    // Loops because a line posted while a batch is being written finds drainQueued still set and
    // schedules nothing; the next pass has to pick it up.
    for (;;) {
        std::deque<RyString> lines;
        {
            std::lock_guard<std::mutex> hold(posted->mutex);
            if (posted->lines.empty()) {
                // Cleared under the lock that saw the queue empty. Were the two steps apart, a
                // line pushed between them would wait with no drain scheduled.
                posted->drainQueued = false;
                return;
            }
            // Taking the whole batch keeps the lock short and leaves it free during appendLog, so
            // posting threads do not wait for log output.
            lines.swap(posted->lines);
        }
        for (const RyString& line : lines) {
            // Tested for each line, so a batch stops being written as soon as the destructor
            // clears the flag.
            if (posted->alive.load())
                appendLog(line);
        }
    }
}

void HalvoVpnAgent::invokeInObjectThread(std::function<void()> work)
{
    ::invokeInObjectThread(*this, std::move(work));
}

// False means the task will not run: the agent is shutting down, the task is empty or the pool
// refused it. True means the pool accepted it, which is no promise that it runs, since
// runBackgroundTask_ tests the shutdown flag again.
bool HalvoVpnAgent::runAsync(const RyString& name, std::function<void()> task)
{
    if (shuttingDown_.load() || !task)
        return false;
    auto body = [this, name, task = std::move(task)] { runBackgroundTask_(name, task); };
    auto* runnable = new RyCallableRunnable<decltype(body)>(std::move(body));
    if (!pool_->tryStart(runnable, 0)) {
        // A refused runnable still belongs to this method; an accepted one is the pool's to
        // delete.
        delete runnable;
        return false;
    }
    return true;
}

void HalvoVpnAgent::runBackgroundTask_(const RyString& name, const std::function<void()>& task)
{
    // Every tool the task runs, the adapter's ip calls included, can be
    // stopped by the teardown.
    ry::plat::proc::CommandCancel::Scope scope(commandCancel_);
    // The task may have been accepted before the shutdown began and reach the worker only after
    // it.
    if (shuttingDown_.load())
        return;
    // This runs on the worker, so the line is posted; appendLog is left to the agent's thread.
    postLogToThread("Async task started: " + name);
    task();
    postLogToThread("Async task finished: " + name);
}

// Can be called repeatedly: a stored id without surrounding blanks is kept and nothing is saved.
// An id with blanks is trimmed and saved back, " abc " becoming "abc", and a blank one is replaced
// by a generated id.
void HalvoVpnAgent::ensureClientId()
{
    machineName_ = ry::ipc::localMachineName();
    platform_ = platformName();
    const RyString id = settings_.clientId.trimmed();
    if (!id.isEmpty()) {
        if (id != settings_.clientId) {
            settings_.clientId = id;
            saveOwnValue_("client/id", RyJsonValue(id));
        }
    } else {
        settings_.clientId = generateClientId();
        saveOwnValue_("client/id", RyJsonValue(settings_.clientId));
    }
    // Published in each case, also when the id was already good, because then no key change has
    // announced it.
    clientConfigState_.publish(settings_.clientId, settings_.tunUseServerAssignedNetwork);
}

RyString HalvoVpnAgent::generateClientId() const
{
    return ClientIdentity::generate();
}

RyString HalvoVpnAgent::platformName()
{
    return ClientIdentity::platformName();
}

// Zero or a negative setting gives 0. A positive one is raised to at least 1048576, so 1000 gives
// 1048576 while 2000000 stays as it is.
std::int32_t HalvoVpnAgent::effectiveRekeyPacketLimit() const
{
    const int value = settings_.meshRekeyPacketLimit;
    if (value <= 0)
        return 0;
    return std::max(value, 1048576);
}

bool HalvoVpnAgent::hasControlServer() const
{
    // Either the host or the hotspot is enough, and a value of blanks counts as missing. "ws/url"
    // is not consulted.
    return !settings_.wsHost.trimmed().isEmpty() || !settings_.wsHotspot.trimmed().isEmpty();
}

// ---- publications ------------------------------------------------------------------

void HalvoVpnAgent::publishStats()
{
    const std::uint64_t dropped = tun_->packetsDropped();
    // Frames the data plane's workers carried count as the agent's own, and
    // packets their queue let go as the adapter's queue's drops.
    const MeshDataPlane& plane = meshPlane_.dataPlane();
    // The comparison guards the unsigned subtraction: with a baseline of 100 and an adapter count
    // of 40 the difference would wrap to a huge number, so the adapter's share is 0 instead.
    const std::uint64_t drops = (dropped >= dropBaseline_ ? dropped - dropBaseline_ : 0) + plane.queueDrops();
    stats_.publish(low32(meshRxFrames_ + plane.rxFrames()), low32(meshTxFrames_ + plane.txFrames()), low32(drops));
}

void HalvoVpnAgent::publishMeshTransportState()
{
    meshTransportState_.publish(settings_.meshDataTransport, hooks_->meshRelayReady());
}

// Only stores the values; the caller publishes them with publishAssignedNetworkState when it wants
// them announced. The prefix and the MTU are not part of that publication and are read through
// assignedNetwork.
void HalvoVpnAgent::setAssignedNetwork(const RyString& ip, const RyString& subnet, const RyString& gateway,
                                       int prefix, int mtu)
{
    assignedIp_ = ip;
    assignedSubnet_ = subnet;
    assignedGateway_ = gateway;
    assignedPrefix_ = prefix;
    assignedMtu_ = mtu;
}

void HalvoVpnAgent::publishAssignedNetworkState()
{
    assignedNetworkState_.publish(assignedIp_, assignedSubnet_, assignedGateway_);
}

// The text steers the code as well as being shown: "closed" and "FAILED" are compared exactly, so
// a caller that spells them differently leaves the channel's text unchanged.
void HalvoVpnAgent::publishTunState(bool open, const RyString& text)
{
    tunState_.publish(open, text);
    // The authentication reply says "CONTROL" while the adapter it asks for
    // is still opening: the channel's text follows the adapter from then on.
    // The passing states (opening, closing) leave it as it is.
    const bool settled = open || text == "closed" || text == "FAILED";
    if (settled && channelState_.controlAuthenticated && !shuttingDown_.load() && wsIsConnected())
        controlContext_.emitWsState(api::WsState::Working, (open ? "VPN " : "CONTROL ") + assignedIp_);
    MeshDataPlane& plane = meshPlane_.dataPlane();
    // The null test starts the threads once, and later opens keep those already running. The
    // shutdown test prevents a late open from starting them again after stopThreads.
    if (open && plane.mode() == MeshDataPlaneMode::Threads && plane.threads() == nullptr && !shuttingDown_.load()) {
        // The adapter's first open tells which mode the kernel granted.
        logMeshDataPlaneChoice(MeshDataPlaneMode::Threads, tun_->offloadActive());
        plane.useThreads(true);
    }
    // The packet threads' snapshot holds the adapter's state.
    plane.requestPublish();
}

// Offload is wanted only when the packet threads are in use and the offload setting allows it; the
// one-thread mode never asks for it.
bool HalvoVpnAgent::adapterOffloadWanted() const
{
    return meshPlane_.dataPlane().mode() == MeshDataPlaneMode::Threads && meshPlane_.dataPlane().offloads();
}

// ---- adapter lifecycle ----------------------------------------------------------------

bool HalvoVpnAgent::openTunAsync(const RyString& address, unsigned prefix, int mtu, bool serverAssigned)
{
    return tunLifecycle_.openTunAsync(address, prefix, mtu, serverAssigned);
}

void HalvoVpnAgent::onTunOpenFinished(std::uint64_t generation, bool success, const RyString& error,
                                      const RyString& status)
{
    tunLifecycle_.onTunOpenFinished(generation, success, error, status);
}

void HalvoVpnAgent::onTunClosed(std::uint64_t generation, bool wasOpen)
{
    tunLifecycle_.onTunClosed(generation, wasOpen);
}

int HalvoVpnAgent::effectiveTunMtu() const
{
    return tunLifecycle_.effectiveTunMtu();
}

AgentContext::AssignedNetwork HalvoVpnAgent::assignedNetwork() const
{
    return AssignedNetwork{assignedIp_, assignedGateway_, assignedPrefix_, assignedMtu_};
}

// ---- lifecycle ------------------------------------------------------------------------

void HalvoVpnAgent::teardownNetwork()
{
    // The configurator's entries go first, while the adapter is still there. No pool task may use
    // the configurator at the same time, which is why the destructor waits for the worker before
    // calling this.
    if (configurator_)
        configurator_->removeAll();
    if (tun_->isOpen())
        tun_->close();
    tunStateOpen_ = false;
}

// Brings the sleep block in line with the adapter and returns at once when it already is, so it
// can be called after any change of state. A transition counts like an open adapter, which keeps
// the machine awake halfway through opening or closing.
void HalvoVpnAgent::updateSleepBlock()
{
    const bool wanted = tunTransitionInProgress_.load() || tun_->isOpen();
    if (wanted == sleepBlockActive_)
        return;
    if (wanted) {
        sleepBlock_ = ry::plat::proc::SleepInhibitor::current().block("HalvoVpnAgent", "Local VPN is active");
        // On a refusal sleepBlockActive_ stays false, so a later call tries again, while the
        // warning is logged only once.
        if (!sleepBlock_.active()) {
            // A machine without a login manager refuses every attempt; once
            // a start says all there is to say.
            if (!sleepBlockFailureLogged_)
                appendLog("WARNING: Failed to block system sleep");
            sleepBlockFailureLogged_ = true;
            return;
        }
        sleepBlockActive_ = true;
        appendLog("System sleep blocked while local VPN is active");
        return;
    }
    // Closing the lock's descriptor ends it; the check stays for an
    // inhibitor whose release could fail.
    sleepBlock_.release();
    // A failed release keeps sleepBlockActive_ true, so the next call that finds no need for the
    // block tries to release it again.
    if (sleepBlock_.active()) {
        appendLog("WARNING: Failed to release system sleep block");
        return;
    }
    sleepBlockActive_ = false;
    appendLog("System sleep block released");
}

void HalvoVpnAgent::onOfflineGraceTimeout_()
{
    // A fired single-shot timer stays active until stopped, and the next
    // arming must be able to start it again.
    offlineGraceTimer_->stop();
    // The service may have answered, or offline mode may have begun, while the grace was running;
    // in both cases there is nothing to start.
    if (!hooks_->controlAuthenticated() && !hooks_->offlineActive())
        hooks_->startOfflineMode();
}

// ---- reactions ------------------------------------------------------------------------

void HalvoVpnAgent::onClientConfigChanged_()
{
    clientConfigState_.publish(settings_.clientId, settings_.tunUseServerAssignedNetwork);
    meshPlane_.dataPlane().requestPublish();
}

void HalvoVpnAgent::onAddressKeyChanged_()
{
    // Each address key leads here, so a change to one rebuilds the whole set of control addresses.
    hooks_->rebuildControlAddresses();
}

void HalvoVpnAgent::onDeviceTokenChanged_(const RyString& value)
{
    // Emptying the key is not a new token and does not reach the token store.
    if (!value.trimmed().isEmpty())
        hooks_->storeDeviceToken(value);
}

void HalvoVpnAgent::onPingIntervalChanged_(int seconds)
{
    // Changes the interval only; starting the timer is left to startPingTimer.
    pingTimer_->setInterval(secondsToMilliseconds(seconds));
}

void HalvoVpnAgent::onDataTransportChanged_(const RyString&)
{
    // The value passed in goes unused: the publication reads the mode from settings_ and so counts
    // on it being stored before the reaction runs.
    publishMeshTransportState();
    meshPlane_.dataPlane().requestPublish();
    // An unauthenticated channel is left alone. Otherwise it is restarted and told whether the
    // adapter is open at this moment.
    if (hooks_->controlAuthenticated())
        hooks_->restartControlChannel(tun_->isOpen());
}

void HalvoVpnAgent::onOfflineKeyChanged_()
{
    hooks_->applyOfflineSettings();
}

void HalvoVpnAgent::onOfflineGraceChanged_(int milliseconds)
{
    offlineGraceTimer_->setInterval(milliseconds);
}

void HalvoVpnAgent::onFullModeChanged_(bool on)
{
    // With no open adapter or no configurator there is nothing to route; the setting itself
    // remains in settings_.
    if (!tun_->isOpen() || !configurator_)
        return;
    if (on)
        installFullTunnel();
    else
        removeFullTunnel();
}

void HalvoVpnAgent::onRangeKeyChanged_()
{
    // The rules are rebuilt before the publish is requested, so the snapshot of the packet threads
    // takes the new ranges and not the old ones.
    applyRangeRules();
    meshPlane_.dataPlane().requestPublish();
}

void HalvoVpnAgent::onStatsRefreshChanged_(int milliseconds)
{
    statsTimer_->setInterval(milliseconds);
}

void HalvoVpnAgent::onLogFilePathChanged_(const RyString& path)
{
    // While file logging is off a new path opens nothing; openLogFile reads it from settings_ when
    // logging is switched on.
    if (settings_.logToFile)
        log_.openFile(path);
}

void HalvoVpnAgent::openLogFile(bool on)
{
    if (on)
        log_.openFile(settings_.logFilePath);
    else
        log_.stopFile();
}

// ---- later work -------------------------------------------------------------------------

bool HalvoVpnAgent::applyRangeRules()
{
    // The result is true in every case; what the rules have to report goes to the log through the
    // callback.
    rangeRules_.applyRangeRules(settings_, [this](const RyString& line) { appendLog(line); });
    return true;
}

bool HalvoVpnAgent::packetPassesFilters(const RyByteArray& packet) const
{
    return rangeRules_.packetPassesFilters(packet, settings_);
}

bool HalvoVpnAgent::shouldLogPacket(int kind)
{
    return packetLog_.shouldLogPacket(kind, settings_.logVerbosity);
}

std::int32_t HalvoVpnAgent::takeSuppressedPacketLogCount(int kind)
{
    return packetLog_.takeSuppressedPacketLogCount(kind);
}

bool HalvoVpnAgent::installFullTunnel()
{
    return tunLifecycle_.installFullTunnel();
}

bool HalvoVpnAgent::removeFullTunnel()
{
    return tunLifecycle_.removeFullTunnel();
}

bool HalvoVpnAgent::applySiteRoutes()
{
    // Joins the routes learned from peers with the device's own gateway routes. The adapter's
    // generation goes with them, tying the request to the current opening of the adapter.
    return siteRouteApplier_.apply(remoteSiteRoutes().toStdVector(), gatewaySiteRoutes_, tunGeneration_.load());
}

bool HalvoVpnAgent::reapplySiteRoutes()
{
    // Drops the applier's record of what is in place, so the call below is not measured against an
    // earlier result.
    siteRouteApplier_.forgetApplied();
    return applySiteRoutes();
}

void HalvoVpnAgent::resetSiteRoutes()
{
    // Only the routes learned from peers are cleared; gatewaySiteRoutes_ is untouched and takes
    // part in the apply that follows.
    clearPeerDirectoryRoutes();
    applySiteRoutes();
}

void HalvoVpnAgent::onTunPacket()
{
    tunPacketPath_.onTunPacket();
}

void HalvoVpnAgent::startPingTimer()
{
    // Reads the setting again on each start, so the timer begins with the interval now in force.
    pingTimer_->setInterval(secondsToMilliseconds(settings_.wsPingIntervalS));
    pingTimer_->start();
}

// ---- tests ------------------------------------------------------------------------------

void HalvoVpnAgent::TEST_setTrafficCounters(std::uint64_t rx, std::uint64_t tx)
{
    // Sets the agent's own counters only; publishStats still adds the frames of the data plane to
    // them.
    meshRxFrames_ = rx;
    meshTxFrames_ = tx;
}

int HalvoVpnAgent::TEST_activeTimerCount() const
{
    // Each active timer adds one, so the result lies between 0 and 5, and is 0 once
    // requestShutdown has stopped them.
    return int(statsTimer_->isActive()) + int(pingTimer_->isActive()) + int(refreshTimer_->isActive())
           + int(offlineAnnounceTimer_->isActive()) + int(offlineGraceTimer_->isActive());
}
