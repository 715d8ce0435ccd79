/*
 * Decides which member list feeds the peer directory, brings the sessions into line with the
 * result, and carries the offline lists and assignments to and from the cache file. Loading or
 * storing only changes the lists; a refresh must follow before the directory and sessions see
 * them. A refresh picks one list, rebuilds the directory, then checks each session against the new
 * entries. Both cached maps are written together, and filtering, loading and saving share one
 * signature memo.
 */
#include "client/agent/mesh/MeshPeerMaps.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshPeerDirectory.h"
#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/MeshSessionMachine.h"
#include "client/agent/mesh/MeshSessionTable.h"
#include "client/agent/mesh/OfflineCache.h"
#include "core/runtime/RyTimer.h"

#include <cassert>

MeshPeerMaps::MeshPeerMaps(MeshContext& context, MeshPeerDirectory& directory, MeshSessionTable& sessions,
                           MeshSessionMachine& machine, MeshSignatureMemo& memo)
    : context_(context), directory_(directory), sessions_(sessions), machine_(machine), memo_(memo)
{
}

MeshPeerMaps::~MeshPeerMaps()
{
    flushOfflineCache();
}

OfflinePeer& MeshPeerMaps::offlineStateOf(const RyString& clientId)
{
    // The check is gone in builds with NDEBUG, where an untrimmed id would quietly get a record of
    // its own beside the trimmed one.
    assert(!clientId.isEmpty() && clientId == clientId.trimmed());
    return offlinePeerStates_[clientId];
}

OfflineAssignment& MeshPeerMaps::cachedAssignmentOf(const RyString& hotspotId)
{
    return cachedAssignments_[hotspotId];
}

RyString MeshPeerMaps::currentHotspotId() const
{
    // The order is the precedence, and a blank source is passed over: "  ", " a7 ", "b2" gives
    // "a7".
    for (const RyString& source :
         {context_.configuredHotspotId(), context_.endpointsHotspotId(), context_.inspectedHotspotId()}) {
        const RyString trimmed = source.trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return {};
}

void MeshPeerMaps::storeHotspotPeers(const RyString& hotspotId, const RyJsonArray& peers)
{
    const RyString hotspot = hotspotId.trimmed();
    if (hotspot.isEmpty())
        return;
    RyJsonArray filtered = ry_mesh_offline::filterCacheablePeers(peers, hotspot, &memo_);
    // A list that already has members stays, since the filter may have dropped some: with five
    // members there and three cacheable, five remain here and three go to the offline list.
    auto cached = endpointsCache_.find(hotspot);
    if (cached == endpointsCache_.end() || cached->second.isEmpty())
        endpointsCache_[hotspot] = filtered;
    // Moved last because the assignment above still copies from it. An empty result also replaces
    // the earlier offline list.
    cachedPeersByHotspot_[hotspot] = std::move(filtered);
    saveOfflineCache();
}

void MeshPeerMaps::refreshPeerDirectory()
{
    const RyString hotspot = currentHotspotId();
    const RyJsonArray* list = &endpointsList_;
    if (!hotspot.isEmpty()) {
        auto offline = cachedPeersByHotspot_.find(hotspot);
        auto online = endpointsCache_.find(hotspot);
        // The presence of the key decides, not the content, so an empty offline list is still
        // chosen while offline mesh is active.
        if (offline != cachedPeersByHotspot_.end() && isOfflineMeshActive())
            list = &offline->second;
        else if (online != endpointsCache_.end())
            list = &online->second;
    }
    directory_.rebuild(*list, context_.localClientId());
    reconcileMeshSessions();
    context_.scheduleSiteRouteApply();
}

void MeshPeerMaps::reconcileMeshSessions()
{
    sessions_.retainIf([this](const MeshSession& session) {
        const bool wanted = session.keysReady || session.handshakePending || !session.pendingPackets.empty();
        if (wanted && machine_.sessionMatchesPeer(session, directory_.find(session.peerClientId)))
            return true;
        // Keys alone make a session wanted, so one that gets here with keys has failed the match,
        // as the message says. Sessions without keys go silently.
        if (session.keysReady)
            context_.meshLog("Mesh V2 session reset for peer " + session.peerClientId +
                             " after peer directory identity changed or disappeared");
        return false;
    });
}

void MeshPeerMaps::pruneMeshEndpoints(bool keepLiveOfflineSessions)
{
    if (!keepLiveOfflineSessions) {
        sessions_.clearMeshSessions();
        return;
    }
    sessions_.retainIf([](const MeshSession& session) { return session.offlineTransport && session.keysReady; });
}

bool MeshPeerMaps::hasLiveOfflineSession() const
{
    for (const auto& [peer, session] : sessions_.meshSessions()) {
        if (session.offlineTransport && session.keysReady)
            return true;
    }
    return false;
}

bool MeshPeerMaps::isOfflineMeshActive() const
{
    // A live session keeps the offline list in use after the mode stops running, but losing
    // eligibility ends that at once.
    return context_.offlineModeEligible() && (context_.offlineModeRunning() || hasLiveOfflineSession());
}

bool MeshPeerMaps::canSendOfflineDirect(const MeshSession& session) const
{
    return session.offlineTransport && session.offlineEndpointKnown && !session.offlineHost.trimmed().isEmpty() &&
           session.offlinePort != 0 && context_.offlineSocketOpen();
}

void MeshPeerMaps::loadOfflineCache()
{
    OfflineCache cache = ry_mesh_offline::loadOfflineCache(kOfflineCacheOrganisation, kOfflineCacheApplication, &memo_);
    cachedPeersByHotspot_ = std::move(cache.peersByHotspot);
    cachedAssignments_ = std::move(cache.localAssignmentsByHotspot);
    for (const auto& [hotspot, list] : cachedPeersByHotspot_) {
        // A list that already has members wins over the file's copy.
        auto it = endpointsCache_.find(hotspot);
        if (it == endpointsCache_.end() || it->second.isEmpty())
            endpointsCache_[hotspot] = list;
    }
}

void MeshPeerMaps::saveOfflineCache()
{
    dirty_ = true;
    if (!saveTimer_) {
        saveTimer_ = std::make_unique<RyTimer>();
        saveTimer_->setSingleShot(true);
        RyObject::connectLambda(saveTimer_.get(), &RyTimer::timeout, [this] {
            // A fired single-shot timer stays active until stopped, and the
            // next save must be able to arm it again.
            saveTimer_->stop();
            flushOfflineCache();
        });
    }
    // An armed timer is not restarted, so steady changes cannot put off the write: with 2000 ms,
    // saves at 0, 500 and 1900 ms share one write at about 2000 ms.
    if (!saveTimer_->isActive())
        saveTimer_->start(saveDelayMs_);
}

void MeshPeerMaps::flushOfflineCache()
{
    if (saveTimer_)
        saveTimer_->stop();
    if (!dirty_)
        return;
    OfflineCache cache;
    cache.peersByHotspot = cachedPeersByHotspot_;
    cache.localAssignmentsByHotspot = cachedAssignments_;
    ++writes_;
    // A failure does not arm the timer again; the retry comes with the next save, flush or
    // destruction.
    dirty_ = !ry_mesh_offline::saveOfflineCache(kOfflineCacheOrganisation, kOfflineCacheApplication, cache, &memo_);
}
