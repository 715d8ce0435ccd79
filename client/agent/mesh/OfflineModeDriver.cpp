/*
 * Entry runs as a chain: armOfflineFallback starts the grace timer, its timeout calls
 * startOfflineMesh, and that opens the socket, sets offlineActive_ and lets applyOfflineConfig
 * join the group and start announcing. bindOfflineSocket thus runs twice on the way in, and only
 * the run with offlineActive_ set can join. Received bytes go from onOfflineUdpReadyRead to
 * handleDatagram_, then to the message handler or, when they are no known message, through
 * handleFrame_ to the data path. Peer states, relay maps and cached assignments live in the
 * plane's MeshPeerMaps, while the driver holds the mode, the joined group and the intake budget.
 */
#include "client/agent/mesh/OfflineModeDriver.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshDataPath.h"
#include "client/agent/mesh/MeshDatagramSocket.h"
#include "client/agent/mesh/MeshLogLimiter.h"
#include "client/agent/mesh/MeshOfflineSettings.h"
#include "client/agent/mesh/MeshPeerMaps.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/MeshSessionTable.h"
#include "client/agent/mesh/OfflineAnnounce.h"
#include "client/agent/mesh/OfflineAssignment.h"
#include "client/agent/mesh/OfflineCache.h"
#include "client/agent/mesh/OfflineDatagram.h"
#include "client/agent/mesh/OfflineGossip.h"
#include "client/agent/mesh/OfflineMeshHandler.h"
#include "client/agent/mesh/OfflineNegotiate.h"
#include "client/agent/mesh/OfflineRelay.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshLogText.h"
#include "mesh/wire/MeshOfflineBundle.h"
#include "mesh/wire/MeshV2DataFrame.h"

#include <algorithm>
#include <set>

// Stores references and nothing else, so all four objects must outlive the driver. No timer or
// socket is touched until a later call.
OfflineModeDriver::OfflineModeDriver(MeshContext& context, MeshPlane& plane, OfflineMeshHandler& handler,
                                     MeshDatagramSocket& socket)
    : context_(context), plane_(plane), handler_(handler), socket_(socket)
{
}

// Defaulted here rather than in the header, where RyTimer is only forward-declared: the unique_ptr
// members need the complete type to delete their timers.
OfflineModeDriver::~OfflineModeDriver() = default;

RyTimer& OfflineModeDriver::graceTimer()
{
    // A timer supplied by the context is returned as it stands. Interval and connection are set
    // here only for the driver's own timer, once, when it is first asked for.
    if (RyTimer* timer = context_.offlineGraceTimer())
        return *timer;
    if (!ownGraceTimer_) {
        ownGraceTimer_ = std::make_unique<RyTimer>();
        ownGraceTimer_->setSingleShot(true);
        ownGraceTimer_->setInterval(context_.offlineSettings().effectiveGraceMs());
        RyObject::connectLambda(ownGraceTimer_.get(), &RyTimer::timeout, [this] { onGraceTimeout(); });
    }
    return *ownGraceTimer_;
}

RyTimer& OfflineModeDriver::announceTimer()
{
    if (RyTimer* timer = context_.offlineAnnounceTimer())
        return *timer;
    if (!ownAnnounceTimer_) {
        ownAnnounceTimer_ = std::make_unique<RyTimer>();
        ownAnnounceTimer_->setSingleShot(false);
        ownAnnounceTimer_->setInterval(context_.offlineSettings().effectiveAnnounceIntervalMs());
        RyObject::connectLambda(ownAnnounceTimer_.get(), &RyTimer::timeout, [this] { handler_.sendOfflineAnnounce(); });
    }
    return *ownAnnounceTimer_;
}

// Trigger and group are trimmed before the test, so " Server_Unavailable " matches and a group of
// spaces counts as none. The port range also keeps the cast to 16 bits in bindOfflineSocket
// lossless: 65535 passes, 0 and 65536 do not.
bool OfflineModeDriver::offlineModeEligible() const
{
    const MeshOfflineSettings settings = context_.offlineSettings();
    RyString trigger = settings.trigger.trimmed();
    trigger.toLowerInPlace();
    return settings.enabled && trigger == "server_unavailable" && !settings.group.trimmed().isEmpty()
           && settings.port >= 1 && settings.port <= 65535;
}

void OfflineModeDriver::armOfflineFallback(std::int64_t lostForMs)
{
    if (!offlineModeEligible() || context_.controlAuthFailed() || context_.controlAuthenticated())
        return;
    const RyString hotspot = plane_.peerMaps().currentHotspotId();
    if (hotspot.isEmpty() || plane_.peerMaps().cachedPeersByHotspot().count(hotspot) == 0)
        return;
    RyTimer& timer = graceTimer();
    timer.setSingleShot(true);
    // The time already lost is taken off the grace, and only before the countdown begins. With a
    // grace of 30000 ms, a loss of 12000 ms leaves 18000; a loss of 45000 ms gives 0, so the
    // timeout comes on the next loop turn. A negative loss counts as 0.
    if (!timer.isActive()) {
        const std::int64_t left = static_cast<std::int64_t>(context_.offlineSettings().effectiveGraceMs())
                                  - std::max<std::int64_t>(lostForMs, 0);
        timer.setInterval(static_cast<int>(std::max<std::int64_t>(left, 0)));
    }
    timer.start();
}

void OfflineModeDriver::cancelOfflineFallback()
{
    graceTimer().stop();
}

void OfflineModeDriver::applyGraceSetting()
{
    // A running countdown is left alone, so a changed grace cannot stretch or cut it. The next
    // arming works its interval out from the settings again.
    RyTimer& timer = graceTimer();
    if (!timer.isActive())
        timer.setInterval(context_.offlineSettings().effectiveGraceMs());
}

void OfflineModeDriver::onGraceTimeout()
{
    // A fired single-shot timer stays active until stopped, and the next
    // arming must be able to start it again.
    graceTimer().stop();
    // The channel may have signed in, or offline mode may have been started by another call, while
    // the countdown ran; both are therefore tested again here.
    if (!context_.controlAuthenticated() && !offlineActive_)
        (void)startOfflineMesh();
}

bool OfflineModeDriver::startOfflineMesh()
{
    MeshPeerMaps& maps = plane_.peerMaps();
    const RyString hotspot = maps.currentHotspotId();
    // Conditions checked at arming may have changed during the grace, so they are checked once
    // more. ensureMeshIdentity stands last so that short-circuiting calls it only when everything
    // else already permits the start.
    if (!offlineModeEligible() || context_.controlAuthFailed() || context_.controlAuthenticated() || hotspot.isEmpty()
        || maps.cachedPeersByHotspot().count(hotspot) == 0 || !plane_.ensureMeshIdentity())
        return false;
    MeshOfflineBundle local;
    if (!handler_.loadLocalOfflineBundle(local)) {
        context_.meshLog("Mesh offline skipped: no valid signed local bundle for hotspot " + hotspot);
        return false;
    }
    // A failed restore ends the start only when the context has no address either. An address
    // assigned earlier in the run is enough to go on with.
    if (!restoreCachedAssignment(hotspot) && context_.assignedIp().trimmed().isEmpty()) {
        context_.meshLog("Mesh offline skipped: no cached local assignment for hotspot " + hotspot);
        return false;
    }
    // offlineActive_ is still false on a first start, so this opens the socket without joining the
    // group. A bind failure therefore returns before the mode or any peer state has changed.
    if (!bindOfflineSocket())
        return false;
    offlineActive_ = true;
    // Leftovers of an earlier offline period go before applyOfflineConfig sends the first
    // announce, so the answers to it are recorded in empty maps and against fresh budgets.
    maps.offlinePeerStates().clear();
    maps.offlineRelayNextHop().clear();
    maps.offlineSeenRelayIds().clear();
    limiter_.clear();
    maps.refreshPeerDirectory();
    applyOfflineConfig();
    // An open tunnel is kept. A failure to create one does not undo the start, since the result is
    // not used.
    if (!context_.tunIsOpen() && !context_.assignedIp().trimmed().isEmpty())
        (void)context_.createTun();
    context_.meshLog("Mesh offline discovery enabled for hotspot " + hotspot);
    return true;
}

bool OfflineModeDriver::restoreCachedAssignment(const RyString& hotspotId)
{
    const RyString hotspot = hotspotId.trimmed();
    const auto& assignments = plane_.peerMaps().cachedAssignments();
    // A blank id is mapped to end() and so takes the same exit as a hotspot without a cached
    // entry.
    const auto it = hotspot.isEmpty() ? assignments.end() : assignments.find(hotspot);
    if (it == assignments.end() || !it->second.hasValidOfflineBundle(&plane_.signatureMemo()))
        return false;
    MeshOfflineBundle local;
    if (!handler_.loadLocalOfflineBundle(local)) {
        context_.meshLog("Mesh offline skipped: cached local bundle is invalid or expired");
        return false;
    }
    // Works on a copy: the network given to the context carries no bundle, while the cached entry
    // keeps its own, which persistOfflineAssignment may need to carry over later.
    OfflineAssignment network = it->second;
    network.offlineBundle = RyJsonObject();
    context_.setAssignedNetwork(network);
    return true;
}

bool OfflineModeDriver::bindOfflineSocket()
{
    if (!offlineModeEligible())
        return false;
    const MeshOfflineSettings settings = context_.offlineSettings();
    // An open socket is reused, which lets the second call of a start go straight to the join. For
    // a closed one the limits are configured before the bind.
    if (!socket_.isOpen()) {
        socket_.configure(kOfflineMaxDatagram, kOfflineMaxPending, kOfflineReceiveBuffer);
        if (!socket_.bind(static_cast<std::uint16_t>(settings.port), kOfflineBindFlags)) {
            context_.meshLog("Mesh offline bind failed on UDP/" + RyString::number(settings.port) + ": "
                             + socket_.errorString());
            return false;
        }
    }
    // Success without a join is the normal result while offline mode is not active. When the group
    // is already joined, repeating the call changes nothing.
    if (!offlineActive_ || offlineMulticastJoined_)
        return true;
    const RyString group = settings.group.trimmed();
    if (!socket_.joinGroup(group)) {
        context_.meshLog("Mesh offline multicast join failed for " + group + ":" + RyString::number(settings.port)
                         + ": " + socket_.errorString());
        return false;
    }
    offlineMulticastJoined_ = true;
    joinedGroup_ = group;
    return true;
}

void OfflineModeDriver::applyOfflineConfig()
{
    // Three outcomes: settings no longer eligible drop offline mode with its sessions; eligible
    // but inactive just keeps the announces stopped; active makes sure of socket and group, then
    // announces.
    if (!offlineModeEligible()) {
        leaveOfflineMode(false);
        return;
    }
    RyTimer& timer = announceTimer();
    if (!offlineActive_) {
        timer.stop();
        return;
    }
    if (!bindOfflineSocket())
        return;
    timer.setSingleShot(false);
    if (!timer.isActive())
        timer.setInterval(context_.offlineSettings().effectiveAnnounceIntervalMs());
    timer.start();
    // Sent directly because the timer's first timeout is a whole interval away.
    handler_.sendOfflineAnnounce();
}

void OfflineModeDriver::onOfflineUdpReadyRead()
{
    ++passes_;
    int handled = 0;
    while (socket_.hasPendingDatagrams()) {
        // Tested only when another datagram is waiting, so a queue of exactly 64 ends without a
        // continuation. With 150 waiting, the passes take 64, 64 and 22.
        if (handled == kOfflineIntakePerPass) {
            // The rest waits for the next loop turn, so the data path and the
            // timers get the thread in between.
            if (!continueTimer_) {
                continueTimer_ = std::make_unique<RyTimer>();
                continueTimer_->setSingleShot(true);
                RyObject::connectLambda(continueTimer_.get(), &RyTimer::timeout, [this] {
                    // Stopped first because a fired single-shot timer still counts as active;
                    // otherwise the isActive test below would keep the next continuation from
                    // being started.
                    continueTimer_->stop();
                    onOfflineUdpReadyRead();
                });
            }
            if (!continueTimer_->isActive())
                continueTimer_->start(0);
            return;
        }
        // Counted before the read, so empty datagrams use up the pass as well and a run of them
        // cannot hold the thread.
        ++handled;
        RyString host;
        std::uint16_t port = 0;
        const RyByteArray bytes = socket_.readDatagram(&host, &port);
        if (bytes.isEmpty())
            continue;
        handleDatagram_(bytes, host, port);
    }
}

bool OfflineModeDriver::withinBudget_(const RyString& host)
{
    // Whole seconds suffice for a budget counted per second: a refill then
    // comes in steps of one second's worth.
    if (limiter_.allow(host, context_.steadySeconds() * 1000))
        return true;
    logLimited_("offline-rate-limited", host, "Mesh offline rate-limited datagrams from " + host);
    return false;
}

void OfflineModeDriver::handleDatagram_(const RyByteArray& bytes, const RyString& host, std::uint16_t port)
{
    // Text that does not parse to an object, an empty object and an object of unknown type all
    // fall through to handleFrame_, so there is one place that rejects unknown input.
    const RyJsonValue root = ry_mesh_offline::parseJsonText(RyString(bytes));
    if (root.isObject()) {
        const RyJsonObject object = root.toObject();
        if (!object.isEmpty()) {
            if (isOfflineAnnounce(object)) {
                // The budget is asked before fromJson, so a message over it costs no further
                // decoding. It is still consumed here and does not go on to handleFrame_.
                if (withinBudget_(host))
                    (void)handler_.onOfflineAnnounce(OfflineAnnounce::fromJson(object), host, port);
                return;
            }
            if (isOfflineNegotiate(object)) {
                (void)handler_.onOfflineNegotiate(OfflineNegotiate::fromJson(object), host, port);
                return;
            }
            if (isOfflineGossip(object)) {
                if (withinBudget_(host))
                    (void)handler_.onOfflineGossip(OfflineGossip::fromJson(object), host, port);
                return;
            }
            if (isOfflineRelay(object)) {
                (void)handler_.onOfflineRelay(OfflineRelay::fromJson(object), host, port);
                return;
            }
        }
    }
    handleFrame_(bytes, host, port);
}

void OfflineModeDriver::handleFrame_(const RyByteArray& bytes, const RyString& host, std::uint16_t port)
{
    MeshV2DataFrame frame;
    if (!decodeMeshV2DataFrame(bytes, frame)) {
        logLimited_("offline-unexpected-datagram", host,
                    "Mesh offline dropped unexpected datagram from " + endpointText_(host, port));
        return;
    }
    const RyString peer = frame.sourceClientId.trimmed();
    // A blank sender or one without a session gives null. Such a frame skips the endpoint check
    // and is left to the data path to accept or refuse.
    MeshSession* session = peer.isEmpty() ? nullptr : plane_.sessionTable().find(peer);
    if (session != nullptr) {
        if (session->offlineTransport && session->offlineEndpointKnown
            && (session->offlineHost != host || session->offlinePort != port)) {
            const RyString line = "Mesh offline dropped frame from unexpected endpoint " + endpointText_(host, port)
                                  + " for peer " + meshRemoteLogText(peer.toStdString());
            if (!session->keysReady) {
                logLimited_("offline-unexpected-endpoint", host, line);
                return;
            }
            // Only the peer's keys can make this frame open, so one that does
            // proves the peer moved; anything else is dropped unheard.
            bool opened = false;
            (void)plane_.dataPath().tryMeshDataFrame(bytes, kMeshTransportOffline, opened);
            // The opened flag decides, not the return value: a move of the endpoint needs proof
            // that the session's keys fitted.
            if (!opened) {
                logLimited_("offline-unexpected-endpoint", host, line);
                return;
            }
            // Looked up again instead of reusing the earlier pointer, so this does not depend on
            // the session table staying unchanged while the data path handled the frame.
            if (MeshSession* moved = plane_.sessionTable().find(peer)) {
                moved->offlineHost = host;
                moved->offlinePort = port;
                moved->lastSendAt = context_.wallSeconds();
            }
            auto& peers = plane_.peerMaps().offlinePeerStates();
            const auto state = peers.find(peer);
            // Only a directly heard peer has a valid endpoint to update; the entry of a relayed
            // one is left as it is.
            if (state != peers.end() && state->second.direct) {
                state->second.endpointHost = host;
                state->second.endpointPort = port;
            }
            // The data path has already processed this frame, so it must not reach
            // handleMeshDataFrame below a second time.
            return;
        }
        session->lastSendAt = context_.wallSeconds();
    }
    if (!plane_.dataPath().handleMeshDataFrame(bytes, kMeshTransportOffline))
        logLimited_("offline-unexpected-datagram", host,
                    "Mesh offline dropped unexpected datagram from " + endpointText_(host, port));
}

void OfflineModeDriver::leaveOfflineMode(bool keepLiveOfflineSessions)
{
    MeshPeerMaps& maps = plane_.peerMaps();
    offlineActive_ = false;
    announceTimer().stop();
    graceTimer().stop();
    leaveGroup_();

    // Collected before anything is erased, because both the peer states to keep and the decision
    // to keep the socket depend on it.
    std::set<RyString> live;
    for (const auto& [peer, session] : plane_.sessionTable().meshSessions()) {
        if (session.offlineTransport && session.keysReady)
            live.insert(peer);
    }
    auto& states = maps.offlinePeerStates();
    for (auto it = states.begin(); it != states.end();)
        it = keepLiveOfflineSessions && live.count(it->first) != 0 ? std::next(it) : states.erase(it);

    maps.flushOfflineCache();
    // Live sessions still need the socket, so it stays open although the group has been left and
    // the announces have stopped.
    if (keepLiveOfflineSessions && !live.empty())
        return;
    if (!keepLiveOfflineSessions) {
        maps.offlineRelayNextHop().clear();
        maps.offlineSeenRelayIds().clear();
        // Drops offline sessions with or without keys; sessions on other transports stay.
        plane_.sessionTable().retainIf([](const MeshSession& session) { return !session.offlineTransport; });
    }
    announceTimer().stop();
    leaveGroup_();
    closeSocket_();
}

// Ends announcing and receiving but leaves offlineActive_, the grace timer, the sessions and the
// peer states as they are, unlike leaveOfflineMode.
void OfflineModeDriver::stopOfflineDiscovery()
{
    announceTimer().stop();
    leaveGroup_();
    closeSocket_();
    plane_.peerMaps().flushOfflineCache();
}

void OfflineModeDriver::persistOfflineAssignment(const RyString& hotspotId, const RyJsonObject& bundle)
{
    const RyString hotspot = hotspotId.trimmed();
    if (hotspot.isEmpty())
        return;
    MeshPeerMaps& maps = plane_.peerMaps();
    const OfflineAssignment network = context_.assignedNetwork();
    OfflineAssignment record;
    record.ip = network.ip.trimmed();
    record.subnet = network.subnet.trimmed();
    record.gateway = network.gateway.trimmed();
    record.prefix = network.prefix;
    record.mtu = context_.effectiveTunMtu();
    record.offlineBundle = bundle;
    // An empty bundle means no new one was supplied, so the one cached for this hotspot is carried
    // over and just the addressing is renewed.
    const auto cached = maps.cachedAssignments().find(hotspot);
    if (bundle.isEmpty() && cached != maps.cachedAssignments().end())
        record.offlineBundle = cached->second.offlineBundle;
    // Checked before the cache is written, so a record without a valid bundle never replaces a
    // good one.
    if (!record.hasValidOfflineBundle(&plane_.signatureMemo())) {
        context_.meshLog("Mesh offline assignment not persisted: missing or invalid signed offline bundle");
        return;
    }
    maps.cachedAssignments()[hotspot] = std::move(record);
    maps.saveOfflineCache();
}

void OfflineModeDriver::logLimited_(const char* reason, const RyString& source, const RyString& line)
{
    // Reason and source are both passed, so one noisy sender does not silence the lines about
    // another.
    if (plane_.logLimiter().allow(reason, source, context_.steadySeconds()))
        context_.meshLog(line);
}

void OfflineModeDriver::leaveGroup_()
{
    // Makes repeated calls harmless, which leaveOfflineMode relies on. The remembered group is the
    // one left, whatever the settings now say.
    if (!offlineMulticastJoined_)
        return;
    (void)socket_.leaveGroup(joinedGroup_);
    offlineMulticastJoined_ = false;
    joinedGroup_.clear();
}

void OfflineModeDriver::closeSocket_()
{
    if (socket_.isOpen())
        socket_.close();
}

RyString OfflineModeDriver::endpointText_(const RyString& host, std::uint16_t port) const
{
    return host + ":" + RyString::number(static_cast<unsigned>(port));
}
