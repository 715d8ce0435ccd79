// MeshPeerMaps: the agent's lists of the other devices of its VPN and its
// per-peer maps besides the sessions: the last member list of each hotspot
// (endpointsCache), the lists restricted to members with a valid offline
// bundle (cachedPeersByHotspot, mirrored in the offline cache file), the own
// assignment of each hotspot (cachedAssignments, also mirrored), the members
// list of the VPN being shown (endpointsList), and offline mode's peer
// states, relay next hops and seen relay ids (a bounded OfflineRelayIds).
// It rebuilds the plane's peer directory from the right list and keeps the
// session table in step with it.
//
// All maps are ordered by key; keys are stored as given (callers trim ids).
// Every operation leaves the session table's index invariant intact:
// reconcile and prune move the kept records and rebuild the index.
//
// The cache file is written coalesced: saveOfflineCache only marks the
// maps dirty and arms a single-shot timer (2 s, kOfflineCacheSaveDelayMs);
// its timeout writes the file, and the file function skips a write whose
// bytes are already on disk. flushOfflineCache writes at once when dirty; the
// destructor calls it, so nothing stored is lost at shutdown.
//
// Get-or-create (offlineStateOf, cachedAssignmentOf) grows a map for any
// key: never pass an id read from a frame or message before it passed the
// directory or a bundle check. Debug builds assert that offline peer ids are
// trimmed and not empty.
//
// Agent thread only; no lock. The save timer belongs to the thread that
// first saves.
#pragma once

#include "client/agent/mesh/OfflineAssignment.h"
#include "client/agent/mesh/OfflinePeer.h"
#include "client/agent/mesh/OfflineRelayIds.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <memory>

class MeshContext;
class MeshPeerDirectory;
class MeshSession;
class MeshSessionMachine;
class MeshSessionTable;
class MeshSignatureMemo;
class RyTimer;

inline constexpr int kOfflineCacheSaveDelayMs = 2000;
inline constexpr const char* kOfflineCacheOrganisation = "HALVO";
inline constexpr const char* kOfflineCacheApplication = "HalvoVpnAgent";

class MeshPeerMaps {
public:
    MeshPeerMaps(MeshContext& context, MeshPeerDirectory& directory, MeshSessionTable& sessions,
                 MeshSessionMachine& machine, MeshSignatureMemo& memo);
    // Writes a dirty cache first.
    ~MeshPeerMaps();

    MeshPeerMaps(const MeshPeerMaps&) = delete;
    MeshPeerMaps& operator=(const MeshPeerMaps&) = delete;

    std::map<RyString, RyJsonArray>& endpointsCache() noexcept { return *endpointsCache_; }
    std::map<RyString, RyJsonArray>& cachedPeersByHotspot() noexcept { return cachedPeersByHotspot_; }
    std::map<RyString, OfflineAssignment>& cachedAssignments() noexcept { return cachedAssignments_; }
    RyJsonArray& endpointsList() noexcept { return *endpointsList_; }
    std::map<RyString, OfflinePeer>& offlinePeerStates() noexcept { return offlinePeerStates_; }
    std::map<RyString, RyString>& offlineRelayNextHop() noexcept { return offlineRelayNextHop_; }
    OfflineRelayIds& offlineSeenRelayIds() noexcept { return offlineSeenRelayIds_; }

    // Uses the members lists the control plane keeps (its cache per VPN and
    // the list of the VPN shown) instead of the maps' own, so the agent holds
    // one copy that both sides read and write. Both must outlive the maps.
    void shareMemberLists(std::map<RyString, RyJsonArray>& endpointsCache, RyJsonArray& endpointsList) noexcept
    {
        endpointsCache_ = &endpointsCache;
        endpointsList_ = &endpointsList;
    }

    // The record under the key, a default one inserted first when absent.
    OfflinePeer& offlineStateOf(const RyString& clientId);
    OfflineAssignment& cachedAssignmentOf(const RyString& hotspotId);

    // The trimmed "ws/hotspot" when not blank, else the trimmed members-list
    // VPN, else the trimmed inspected VPN; may be empty.
    RyString currentHotspotId() const;

    // A blank (trimmed) hotspot changes nothing. Otherwise the hotspot's
    // cachedPeersByHotspot list becomes the cacheable members of `peers`; its
    // endpointsCache list is set to the same only when absent or empty; the
    // cache is saved (coalesced).
    void storeHotspotPeers(const RyString& hotspotId, const RyJsonArray& peers);
    // Rebuilds the directory from, in order of preference: the cached list of
    // the current hotspot while offline mesh is active, its endpointsCache
    // list, endpointsList. Then reconciles the sessions and schedules the
    // site routes.
    void refreshPeerDirectory();
    // Keeps the sessions whose peer still matches its directory entry and
    // that are still wanted (keys ready, handshake pending or packets
    // queued). A dropped session with keys logs "Mesh V2 session reset for
    // peer <id> after peer directory identity changed or disappeared".
    void reconcileMeshSessions();
    // true: keeps only offline sessions with keys; false: clears them all.
    void pruneMeshEndpoints(bool keepLiveOfflineSessions);

    bool hasLiveOfflineSession() const;
    // Offline mode eligible, and running or some offline session has keys.
    bool isOfflineMeshActive() const;
    // An offline session with a known endpoint (non-blank host, port) while
    // the offline socket is open.
    bool canSendOfflineDirect(const MeshSession& session) const;

    // Replaces the two cached maps from the cache file and seeds empty or
    // absent endpointsCache lists from them. Once, before the first refresh.
    void loadOfflineCache();
    // Marks the cache dirty and arms the save timer when it is not armed.
    void saveOfflineCache();
    // Writes the cache now when dirty; a failed write leaves it dirty for
    // the next save.
    void flushOfflineCache();
    bool offlineCacheDirty() const noexcept { return dirty_; }
    // Calls of the cache file's save (not all of them touch the disk).
    std::uint64_t offlineCacheWrites() const noexcept { return writes_; }

    // Tests only: the save delay (0: the loop's next pass).
    void TEST_setSaveDelayMs(int milliseconds) noexcept { saveDelayMs_ = milliseconds; }

private:
    MeshContext& context_;
    MeshPeerDirectory& directory_;
    MeshSessionTable& sessions_;
    MeshSessionMachine& machine_;
    MeshSignatureMemo& memo_;

    std::map<RyString, RyJsonArray> ownEndpointsCache_;
    RyJsonArray ownEndpointsList_;
    // The two member lists in use: the maps' own or the shared ones.
    std::map<RyString, RyJsonArray>* endpointsCache_ = &ownEndpointsCache_;
    RyJsonArray* endpointsList_ = &ownEndpointsList_;
    std::map<RyString, RyJsonArray> cachedPeersByHotspot_;
    std::map<RyString, OfflineAssignment> cachedAssignments_;
    std::map<RyString, OfflinePeer> offlinePeerStates_;
    std::map<RyString, RyString> offlineRelayNextHop_;
    OfflineRelayIds offlineSeenRelayIds_;

    std::unique_ptr<RyTimer> saveTimer_;
    int saveDelayMs_ = kOfflineCacheSaveDelayMs;
    bool dirty_ = false;
    std::uint64_t writes_ = 0;
};
