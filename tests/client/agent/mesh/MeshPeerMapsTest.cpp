/*
 * Tests how a plane's peer maps store hotspot member lists, pick the list that feeds the peer
 * directory, drop sessions that no longer fit it and keep the offline cache file up to date. The
 * maps are reached through a MeshPlane and share its session table and directory, so a refresh can
 * end sessions as well as replace entries. Storing a list marks the cache dirty; a timer, a flush
 * or the plane's destruction then writes it. Tests that start the save timer run inside a loop of
 * their own. Tests that remove sessions also check that the index of session ids has followed.
 */
#include "client/agent/mesh/MeshPeerMaps.h"

#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/OfflineCache.h"
#include "support/fs/FsTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "support/loop/SpinUntil.h"
#include "support/mesh/FakeMeshContext.h"
#include "support/mesh/MeshSessionRig.h"
#include "support/mesh/TestOfflineSigner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace {

using PeerMapsIds = std::vector<RyString>;

// A signed member of hotspot "hs-1" that the cache keeps.
RyJsonObject peerMapsMember(const TestOfflineSigner& signer, const char* clientId, const char* address)
{
    // The hotspot is one of the signed fields, so it stays "hs-1" even where a test files the
    // member under "hs-2".
    return TestOfflineSigner::memberObject(
        signer.signedBundle(TestOfflineSigner::fields(clientId, address, "hs-1")));
}

// A member the cache refuses: no offline bundle.
RyJsonObject peerMapsPlainMember(const char* clientId, const char* address)
{
    RyJsonObject member;
    member.insert("id", RyJsonValue(clientId));
    member.insert("reservedIp", RyJsonValue(address));
    return member;
}

PeerMapsIds peerMapsIds(const RyJsonArray& list)
{
    PeerMapsIds ids;
    for (const RyJsonValue& value : list)
        ids.push_back(peerClientId(value.toObject()));
    return ids;
}

PeerMapsIds peerMapsDirectoryIds(const MeshPeerDirectory& directory)
{
    PeerMapsIds ids;
    for (const auto& [id, entry] : directory.entries())
        ids.push_back(id);
    return ids;
}

// Compares the session table with its index of session ids. The table describes any mismatch in
// problem, which becomes the failure message.
void expectPeerMapsIndex(const MeshPlane& plane)
{
    RyString problem;
    EXPECT_TRUE(plane.sessionTable().checkIndexInvariant(&problem)) << problem;
}

// Identifies one state of a file. A file swapped for a new one shows in the inode, a rewrite in
// place in the time, and the defaulted comparison needs all three fields to agree.
struct PeerMapsFileStamp {
    bool exists = false;
    ino_t inode = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const PeerMapsFileStamp&) const = default;
};

// A path that cannot be read gives the default stamp, with exists false. Callers check that field
// first, since two missing files would compare equal.
PeerMapsFileStamp peerMapsStamp(const std::string& path)
{
    struct stat info {};
    PeerMapsFileStamp stamp;
    if (::stat(path.c_str(), &info) != 0)
        return stamp;
    stamp.exists = true;
    stamp.inode = info.st_ino;
    // The cast comes before the multiplication so that the nanoseconds are computed in 64 bits
    // even where time_t is narrower.
    stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return stamp;
}

// The planes are locals of the test bodies, so they are gone before these members. A cache write
// made by a plane's destructor therefore still finds the temporary home in place. Within the
// fixture home_ is declared first and so destroyed last.
class MeshPeerMapsTest : public ::testing::Test {
protected:
    MeshPeerMapsTest() { context_.clientId = "self"; }

    std::string cachePath() const { return home_.config() + "/HALVO/HalvoVpnAgent/mesh-offline-cache.json"; }

    ScopedHome home_{"ry_peer_maps"};
    TestOfflineSigner signer_;
    FakeMeshContext context_;
};

}  // namespace

TEST_F(MeshPeerMapsTest, StoreHotspotPeers)
{
    // The id "-" stands for a hotspot with no key in the map, which differs from {}, a key whose
    // list is empty. The last row depends on that difference.
    struct Row {
        const char* name;
        const char* hotspot;
        bool endpointsFilled;  // endpointsCache["hs-1"] holds one plain member first
        bool validList;        // the stored list has two signed members and a plain one
        PeerMapsIds cached;   // cachedPeersByHotspot["hs-1"] afterwards (absent: "-")
        PeerMapsIds endpoints;
        bool saves;
    };
    // The blank name stores nothing, and " hs-1 " is trimmed to the key "hs-1". In the third row
    // the offline list is replaced, but the endpoint list that already had a member stays as it
    // was. In the last row no member is accepted, yet an empty list is stored and counts as a
    // change to save.
    const Row rows[] = {
        {"blank hotspot", " \t", false, true, {"-"}, {"-"}, false},
        {"first list", " hs-1 ", false, true, {"peer-a", "peer-b"}, {"peer-a", "peer-b"}, true},
        {"endpoints list kept", "hs-1", true, true, {"peer-a", "peer-b"}, {"plain-x"}, true},
        {"no valid bundle", "hs-1", false, false, {}, {}, true},
    };
    // The save timer starts here: inside a loop of its own, so no
    // application outlives the test.
    ry::test::runInLoop([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            MeshPlane plane(context_);
            MeshPeerMaps& maps = plane.peerMaps();
            // Ten minutes, so the timer cannot fire during a row and the write counted below is
            // the flush's own.
            maps.TEST_setSaveDelayMs(600000);
            if (row.endpointsFilled)
                maps.endpointsCache()["hs-1"] = RyJsonArray{RyJsonValue(peerMapsPlainMember("plain-x", "10.7.0.9"))};
            // The refused member comes first in each row. With validList the full list has four
            // elements, of which this one and the string are dropped, leaving peer-a and peer-b in
            // their order.
            RyJsonArray list{RyJsonValue(peerMapsPlainMember("plain-y", "10.7.0.8"))};
            if (row.validList) {
                list.append(RyJsonValue(peerMapsMember(signer_, "peer-a", "10.7.0.2")));
                list.append(RyJsonValue("not an object"));
                list.append(RyJsonValue(peerMapsMember(signer_, "peer-b", "10.7.0.3")));
            }
            maps.storeHotspotPeers(row.hotspot, list);
            auto listOf = [](const std::map<RyString, RyJsonArray>& map) {
                auto it = map.find("hs-1");
                return it == map.end() ? PeerMapsIds{"-"} : peerMapsIds(it->second);
            };
            EXPECT_EQ(listOf(maps.cachedPeersByHotspot()), row.cached);
            EXPECT_EQ(listOf(maps.endpointsCache()), row.endpoints);
            EXPECT_EQ(maps.cachedPeersByHotspot().size(), row.saves ? 1u : 0u);
            EXPECT_EQ(maps.offlineCacheDirty(), row.saves);
            maps.flushOfflineCache();
            EXPECT_EQ(maps.offlineCacheWrites(), row.saves ? 1u : 0u);
            EXPECT_EQ(std::filesystem::exists(cachePath()), row.saves);
            // The rows share one home, so a file left here would answer the next row's exists
            // check. Removing a file that is not there is no error.
            std::filesystem::remove(cachePath());
            expectPeerMapsIndex(plane);
        }
    });
}

TEST_F(MeshPeerMapsTest, RefreshChoosesTheList)
{
    struct Row {
        const char* name;
        const char* wsHotspot;
        const char* endpointsHotspot;
        bool offlineActive;
        const char* expectedPeer;
    };
    // The maps are filled the same way for each row, with a different peer in each list, so the id
    // found in the directory tells which list was used. A blank ws hotspot gives way to the
    // endpoints hotspot. "hs-9" is a key in neither map, which leaves endpointsList even while
    // offline.
    const Row rows[] = {
        {"offline with a cached list beats endpointsCache", "hs-1", "", true, "cached-peer"},
        {"online takes endpointsCache", "hs-1", "", false, "online-peer"},
        {"members-list VPN when ws/hotspot is blank", " ", "hs-1", false, "online-peer"},
        {"offline without a hotspot takes endpointsList", "", "", true, "listed-peer"},
        {"unknown hotspot takes endpointsList", "hs-9", "", true, "listed-peer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        context_.wsHotspot = row.wsHotspot;
        context_.endpointsHotspot = row.endpointsHotspot;
        // No row has a session, so offline mode can come from these context flags alone.
        context_.offlineEligible = row.offlineActive;
        context_.offlineRunning = row.offlineActive;
        // The context belongs to the fixture and outlives the row's plane. Without this reset the
        // second row would count 2.
        context_.siteRouteApplies = 0;
        MeshPlane plane(context_);
        MeshPeerMaps& maps = plane.peerMaps();
        maps.cachedPeersByHotspot()["hs-1"] = RyJsonArray{RyJsonValue(peerMapsPlainMember("cached-peer", "10.7.0.2"))};
        // The local id is in the online list on purpose: the rows that choose this list expect one
        // peer, so the refresh has to leave "self" out.
        maps.endpointsCache()["hs-1"] = RyJsonArray{RyJsonValue(peerMapsPlainMember("online-peer", "10.7.0.3")),
                                                    RyJsonValue(peerMapsPlainMember("self", "10.7.0.1"))};
        maps.endpointsList() = RyJsonArray{RyJsonValue(peerMapsPlainMember("listed-peer", "10.7.0.4"))};
        maps.refreshPeerDirectory();
        EXPECT_EQ(peerMapsDirectoryIds(plane.peerDirectory()), PeerMapsIds{RyString(row.expectedPeer)});
        EXPECT_EQ(context_.siteRouteApplies, 1);
    }
}

// Walks one pair of agents through four cases in order, and later steps rely on what earlier ones
// left behind. The reset line count runs on through the test: 1 after the key change, still 1
// after the idle record, 2 after the peer vanishes.
TEST_F(MeshPeerMapsTest, ReconcileKeepsOnlyMatchingWantedSessions)
{
    MeshSessionRig rig;
    MeshPeerMaps& maps = rig.a->peerMaps();
    const RyString resetLine =
        "Mesh V2 session reset for peer agent-b after peer directory identity changed or disappeared";
    // Puts agent-b into the endpoint list under the given key version. The directory does not see
    // it until refreshPeerDirectory is called.
    auto listB = [&](int keyVersion) {
        MeshRigIdentity seen = rig.idB;
        seen.keyVersion = keyVersion;
        maps.endpointsList() = RyJsonArray{RyJsonValue(seen.device("10.0.0.2"))};
    };

    // Unchanged and keyed: kept through any number of refreshes.
    rig.establish();
    listB(1);
    maps.refreshPeerDirectory();
    ASSERT_NE(rig.sessionOnA(), nullptr);
    EXPECT_TRUE(rig.sessionOnA()->established);
    expectPeerMapsIndex(*rig.a);

    // A new key version drops it with the line.
    listB(2);
    maps.refreshPeerDirectory();
    EXPECT_EQ(rig.sessionOnA(), nullptr);
    EXPECT_EQ(rig.contextA.countStartingWith(resetLine), 1);
    EXPECT_TRUE(rig.a->sessionTable().meshSessionIndex().empty());

    // An idle record of an unchanged peer goes silently.
    listB(1);
    maps.refreshPeerDirectory();
    // Looking up a peer without a session creates a blank record. It comes after the refresh, so
    // the reconcile called next has to be what removes it.
    rig.a->sessionTable().findMeshPeer("agent-b");
    maps.reconcileMeshSessions();
    EXPECT_EQ(rig.sessionOnA(), nullptr);
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 session reset"), 1);

    // A keyed session with a shadow under way: the peer vanishes and both
    // ids leave the index.
    rig.establish();
    ASSERT_TRUE(rig.sessionOnA()->established);
    // With the bus holding, the handshake opened next cannot finish. Its shadow session stays
    // beside the keyed one until the refresh below.
    rig.bus.holding = true;
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    ASSERT_NE(rig.sessionOnA()->rekey, nullptr);
    // Both ids are copied now because the refresh destroys the session and its rekey, and the
    // index must then be asked about each of them.
    const RyString current = rig.sessionOnA()->sessionId;
    const RyString shadow = rig.sessionOnA()->rekey->sessionId;
    // One peer but two entries: the current session id and the shadow's.
    EXPECT_EQ(rig.a->sessionTable().meshSessionIndex().size(), 2u);
    maps.endpointsList() = RyJsonArray{};
    maps.refreshPeerDirectory();
    EXPECT_EQ(rig.sessionOnA(), nullptr);
    EXPECT_EQ(rig.a->sessionTable().peerForSession(current), RyString());
    EXPECT_EQ(rig.a->sessionTable().peerForSession(shadow), RyString());
    EXPECT_TRUE(rig.a->sessionTable().meshSessionIndex().empty());
    EXPECT_EQ(rig.contextA.countStartingWith(resetLine), 2);
    expectPeerMapsIndex(*rig.a);
}

TEST_F(MeshPeerMapsTest, PruneAndGetOrCreate)
{
    MeshSessionRig rig;
    MeshPeerMaps& maps = rig.a->peerMaps();

    // The lookup creates the missing record. Its send counter starts at 1, not 0, and all its
    // state flags are off.
    MeshSession& fresh = rig.a->sessionTable().findMeshPeer("unknown-peer");
    EXPECT_EQ(fresh.sendCounter, 1u);
    EXPECT_FALSE(fresh.isInitiator || fresh.handshakePending || fresh.keysReady || fresh.established ||
                 fresh.offlineTransport || fresh.offlineEndpointKnown);
    EXPECT_EQ(rig.a->sessionTable().meshSessions().size(), 1u);

    rig.establish();
    // Two records go here: the idle one made above and the keyed session with agent-b, which is
    // not on the offline transport. True spares just keyed offline sessions, as the next part
    // shows.
    maps.pruneMeshEndpoints(true);
    EXPECT_TRUE(rig.a->sessionTable().meshSessions().empty());
    EXPECT_TRUE(rig.a->sessionTable().meshSessionIndex().empty());

    // A keyed offline session survives true and goes with false.
    rig.establish();
    // The flag is set by hand, since the rig's handshake leaves the session online. It is what
    // separates this session from the one just pruned.
    rig.sessionOnA()->offlineTransport = true;
    rig.a->sessionTable().findMeshPeer("idle-peer");
    maps.pruneMeshEndpoints(true);
    EXPECT_EQ(rig.a->sessionTable().meshSessions().size(), 1u);
    EXPECT_NE(rig.sessionOnA(), nullptr);
    EXPECT_EQ(rig.a->sessionTable().meshSessionIndex().size(), 1u);
    expectPeerMapsIndex(*rig.a);

    EXPECT_TRUE(maps.hasLiveOfflineSession());
    // A live offline session alone does not make the offline mesh active; the context must also
    // report it as eligible.
    EXPECT_FALSE(maps.isOfflineMeshActive());
    rig.contextA.offlineEligible = true;
    EXPECT_TRUE(maps.isOfflineMeshActive());

    // This reference is good until the prune with false below, which erases the session. It is not
    // used after that.
    MeshSession& session = *rig.sessionOnA();
    // Direct sending needs a known endpoint with a host that is not blank, and an offline socket.
    // The conditions are met one after another: the full endpoint is still refused until the
    // socket is there, and a blank host then withdraws the permission again. Spaces around a real
    // host do no harm.
    EXPECT_FALSE(maps.canSendOfflineDirect(session));
    session.offlineEndpointKnown = true;
    session.offlineHost = " 192.0.2.7 ";
    session.offlinePort = 41000;
    EXPECT_FALSE(maps.canSendOfflineDirect(session));
    rig.contextA.offlineSocket = true;
    EXPECT_TRUE(maps.canSendOfflineDirect(session));
    session.offlineHost = " ";
    EXPECT_FALSE(maps.canSendOfflineDirect(session));

    maps.pruneMeshEndpoints(false);
    EXPECT_TRUE(rig.a->sessionTable().meshSessions().empty());
    EXPECT_TRUE(rig.a->sessionTable().meshSessionIndex().empty());

    // Like the session lookup, offlineStateOf and cachedAssignmentOf create what is missing. Each
    // leaves one blank element in its map, so asking about a peer or hotspot is not free of side
    // effects.
    OfflinePeer& state = maps.offlineStateOf("peer-x");
    EXPECT_FALSE(state.verified || state.direct || state.relayed);
    EXPECT_EQ(maps.offlinePeerStates().size(), 1u);
    EXPECT_EQ(maps.cachedAssignmentOf("hs-1").mtu, 0);
    EXPECT_EQ(maps.cachedAssignments().size(), 1u);
}

TEST_F(MeshPeerMapsTest, CacheWritesAreCoalesced)
{
    ry::test::runInLoop([&] {
        MeshPlane plane(context_);
        MeshPeerMaps& maps = plane.peerMaps();
        // Even a delay of 0 goes through the timer, so nothing is written until spinUntil lets the
        // loop turn.
        maps.TEST_setSaveDelayMs(0);
        const RyJsonArray list{RyJsonValue(peerMapsMember(signer_, "peer-a", "10.7.0.2"))};
        // The timer cannot fire before the loop turns, so these ten fall in
        // one window.
        for (int i = 0; i < 10; ++i)
            maps.storeHotspotPeers("hs-1", list);
        EXPECT_EQ(maps.offlineCacheWrites(), 0u);
        ry::test::spinUntil([&] { return maps.offlineCacheWrites() > 0; }, "the coalesced cache write");
        EXPECT_EQ(maps.offlineCacheWrites(), 1u);
        EXPECT_FALSE(maps.offlineCacheDirty());
        const PeerMapsFileStamp written = peerMapsStamp(cachePath());
        ASSERT_TRUE(written.exists);

        // A flush with nothing new writes nothing; the same bytes leave the
        // file untouched; a change is written at once by a flush.
        maps.flushOfflineCache();
        EXPECT_EQ(maps.offlineCacheWrites(), 1u);
        // From here on the timer is out of the way, and each further write is caused by a flush or
        // by the destructor.
        maps.TEST_setSaveDelayMs(600000);
        maps.storeHotspotPeers("hs-1", list);
        maps.flushOfflineCache();
        // The count goes up although the file is not touched: it counts saves of a dirty cache,
        // not changes on disk. The equal stamp proves the file was left alone.
        EXPECT_EQ(maps.offlineCacheWrites(), 2u);
        EXPECT_EQ(peerMapsStamp(cachePath()), written);
        maps.storeHotspotPeers("hs-2", list);
        EXPECT_TRUE(maps.offlineCacheDirty());
        maps.flushOfflineCache();
        EXPECT_EQ(maps.offlineCacheWrites(), 3u);
        // A real change puts a new file in place of the old one, which shows as a different inode.
        EXPECT_NE(peerMapsStamp(cachePath()).inode, written.inode);

        // Destruction writes what is still dirty.
        maps.storeHotspotPeers("hs-1", RyJsonArray{});
    });
    // The plane was destroyed when the loop body ended. The last stored list for hs-1 was empty
    // and was not flushed, so finding it empty here proves that the destructor saved it.
    const OfflineCache cache = ry_mesh_offline::loadOfflineCache(kOfflineCacheOrganisation, kOfflineCacheApplication);
    ASSERT_EQ(cache.peersByHotspot.count("hs-1"), 1u);
    EXPECT_TRUE(cache.peersByHotspot.at("hs-1").isEmpty());
    EXPECT_EQ(cache.peersByHotspot.count("hs-2"), 1u);
}

// The file holds lists for two hotspots. hs-1 has no endpoint list yet and is seeded from the
// file, while hs-2 already has an online list, which wins over the stored one.
TEST_F(MeshPeerMapsTest, LoadSeedsEmptyEndpointLists)
{
    OfflineCache cache;
    cache.peersByHotspot["hs-1"] = RyJsonArray{RyJsonValue(peerMapsMember(signer_, "peer-a", "10.7.0.2"))};
    cache.peersByHotspot["hs-2"] = RyJsonArray{RyJsonValue(peerMapsMember(signer_, "peer-b", "10.7.0.3"))};
    ASSERT_TRUE(ry_mesh_offline::saveOfflineCache(kOfflineCacheOrganisation, kOfflineCacheApplication, cache));
    MeshPlane plane(context_);
    MeshPeerMaps& maps = plane.peerMaps();
    maps.endpointsCache()["hs-2"] = RyJsonArray{RyJsonValue(peerMapsPlainMember("online-peer", "10.7.0.4"))};
    // The saved cache contains no assignments, so this one must vanish: loading replaces the
    // assignments and does not merge them.
    maps.cachedAssignments()["stale"] = OfflineAssignment{};
    maps.loadOfflineCache();
    EXPECT_EQ(peerMapsIds(maps.endpointsCache()["hs-1"]), PeerMapsIds{"peer-a"});
    EXPECT_EQ(peerMapsIds(maps.endpointsCache()["hs-2"]), PeerMapsIds{"online-peer"});
    EXPECT_EQ(maps.cachedPeersByHotspot().size(), 2u);
    EXPECT_TRUE(maps.cachedAssignments().empty());
    // What was just read matches the file, so loading does not ask for another save.
    EXPECT_FALSE(maps.offlineCacheDirty());
}
