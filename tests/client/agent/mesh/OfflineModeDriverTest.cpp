/*
 * Exercises the driver of the mesh's offline mode from settings to shutdown: the grace countdown
 * before it begins, the start, the intake of datagrams, the move of sessions between endpoints,
 * and what is kept on leaving. Each test body runs inside runInLoop with a hang limit, because
 * countdowns, announces and later intake passes need a running loop. A test changes the rig's
 * context settings or the plane's peer maps, calls the driver or delivers datagrams through the
 * fake socket, then reads the results from the socket's records, the context's log lines and the
 * session table. Tests of the running mode call enter() first.
 */
#include "client/agent/mesh/OfflineModeDriver.h"

#include "client/agent/mesh/MeshPeerMaps.h"
#include "client/agent/mesh/MeshSessionTable.h"
#include "core/runtime/RyTimer.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "support/loop/LoopFixture.h"
#include "support/loop/SpinUntil.h"
#include "support/mesh/OfflineMeshRig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A plane whose context reads offline mode's state from the plane's own
// driver, as the agent's does.
class DriverRig : public OfflineMeshRig {
public:
    DriverRig()
    {
        // Both answers are asked of the driver at the time of the call, so the context holds no
        // copy that could go stale. The lambdas capture this, so a rig has to stay at the address
        // where it was built.
        context.runningFrom = [this] { return driver().offlineActive(); };
        context.eligibleFrom = [this] { return driver().offlineModeEligible(); };
        listMembers({bundleB()});
    }

    OfflineModeDriver& driver() { return plane->offlineDriver(); }

    // Offline mode entered; the socket's records start afresh.
    void enter()
    {
        // A failed ASSERT returns from this helper alone: the calling test goes on, with the
        // records below left uncleared.
        ASSERT_TRUE(driver().startOfflineMesh());
        // A start sends one announce at once. Dropping it here lets tests count from zero, such as
        // the 40 replies in the budget test or the single extra announce after a configuration
        // change.
        socket->sent.clear();
        context.lines.clear();
    }

    void arrive(const RyByteArray& bytes, const char* host, std::uint16_t port) { socket->deliver(bytes, host, port); }
};

// An IPv4 packet from B's address to A's.
RyByteArray driverPacket()
{
    const unsigned char bytes[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 7, 0, 2, 10, 7, 0, 1};
    // The length is passed explicitly because the packet contains zero bytes, at which a C string
    // would end.
    return RyByteArray(reinterpret_cast<const char*>(bytes), 20);
}

// A frame from B under `sessionId` sealed with `key`; with `flipTag` its
// last byte is changed, so it no longer opens.
RyByteArray driverFrame(const RyString& sessionId, const RyByteArray& key, std::uint64_t counter, bool flipTag)
{
    MeshV2DataFrame frame;
    frame.sourceClientId = "agent-b";
    frame.targetClientId = "agent-a";
    frame.sessionId = sessionId;
    frame.counter = counter;
    const RyByteArray packet = driverPacket();
    // The header is an input to the sealing, so it must be encoded first and state the sealed
    // length in advance: 20 bytes of packet plus 16 gives 36.
    const RyByteArray header = encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(packet.size() + 16));
    EXPECT_TRUE(MeshV2Crypto::sealPacket(key, counter, header, packet, frame.ciphertext));
    RyByteArray bytes = encodeMeshV2DataFrame(frame);
    // The change comes after encoding and touches only the end of the ciphertext. Client ids,
    // session id and counter stay readable, so the driver can still match the frame to its session
    // and fails only when opening it.
    if (flipTag)
        bytes.data()[bytes.size() - 1] ^= 0x01;
    return bytes;
}

// A missing session yields "-", so an expectation reports a readable mismatch instead of
// dereferencing null.
RyString driverSessionEndpoint(const MeshSession* session)
{
    return session == nullptr ? RyString("-")
                              : session->offlineHost + ":" + RyString::number(static_cast<unsigned>(session->offlinePort));
}

}  // namespace

TEST(OfflineModeDriverTest, Eligibility)
{
    struct Row {
        const char* name;
        bool enabled;
        const char* trigger;
        const char* group;
        // An int rather than a 16-bit type, so that the row with 65536 reaches the check as
        // written and does not wrap to 0.
        int port;
        bool eligible;
    };
    // The trigger matches without regard to case or surrounding blanks, yet a hyphen in place of
    // the underscore is another text. A group of blanks counts as empty. The port rows hold both
    // ends of the range: 0 and 65536 are refused, 65535 is accepted.
    const Row rows[] = {
        {"trigger in capitals with blanks", true, " SERVER_UNAVAILABLE ", "239.255.77.1", 47777, true},
        {"another trigger text", true, "server-unavailable", "239.255.77.1", 47777, false},
        {"switched off", false, "server_unavailable", "239.255.77.1", 47777, false},
        {"blank group", true, "server_unavailable", " ", 47777, false},
        {"port 0", true, "server_unavailable", "239.255.77.1", 0, false},
        {"port 65536", true, "server_unavailable", "239.255.77.1", 65536, false},
        {"port 65535", true, "server_unavailable", "239.255.77.1", 65535, true},
    };
    ry::test::runInLoop([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            DriverRig rig;
            rig.context.settings.enabled = row.enabled;
            rig.context.settings.trigger = row.trigger;
            rig.context.settings.group = row.group;
            rig.context.settings.port = row.port;
            EXPECT_EQ(rig.driver().offlineModeEligible(), row.eligible);
        }

        // A key changed to an ineligible value while offline: offline mode
        // ends and takes its sessions with it.
        DriverRig rig;
        rig.enter();
        rig.keyedSessionWithB("198.18.12.3", 47777);
        rig.context.settings.trigger = "server-unavailable";
        // Assigning to the settings notifies nobody; this call is what makes the driver measure
        // its running mode against them.
        rig.driver().applyOfflineConfig();
        EXPECT_FALSE(rig.driver().offlineActive());
        EXPECT_EQ(rig.plane->sessionTable().find("agent-b"), nullptr);
        EXPECT_FALSE(rig.socket->open);
        EXPECT_FALSE(rig.driver().announceTimer().isActive());
    }, kOfflineLoopHangLimit);
}

TEST(OfflineModeDriverTest, Arming)
{
    ry::test::runInLoop([&] {
        DriverRig rig;
        RyTimer& grace = rig.driver().graceTimer();
        rig.driver().armOfflineFallback();
        ASSERT_TRUE(grace.isActive());
        // The timer reports microseconds while the setting is in milliseconds: 300000 here is a
        // grace of 300 ms.
        EXPECT_EQ(grace.intervalUs(), 300000);
        // The start stamp tells a continued countdown from a restarted one, which could show the
        // same interval.
        const std::int64_t firstStart = grace.lastStampNs();
        rig.context.settings.graceMs = 5000;
        rig.driver().applyGraceSetting();
        rig.driver().armOfflineFallback();
        EXPECT_EQ(grace.lastStampNs(), firstStart) << "a second arm keeps the first countdown";
        EXPECT_EQ(grace.intervalUs(), 300000);
        // A running countdown ignores further arming, so each new case has to cancel first;
        // otherwise it would read the interval of the case before.
        rig.driver().cancelOfflineFallback();
        EXPECT_FALSE(grace.isActive());
        rig.driver().armOfflineFallback();
        EXPECT_EQ(grace.intervalUs(), 5000000) << "the new grace counts from the next arming";
        rig.driver().cancelOfflineFallback();

        // A loss noticed late (missed pongs) has already spent part of the
        // grace, or all of it.
        rig.driver().armOfflineFallback(3000);
        // The argument is the time already lost, in milliseconds: 5000 of grace less 3000 leaves
        // 2000 ms, or 2000000 us. Had the next call with 4500 been taken, the interval would have
        // dropped to 500000.
        EXPECT_EQ(grace.intervalUs(), 2000000);
        rig.driver().armOfflineFallback(4500);
        EXPECT_EQ(grace.intervalUs(), 2000000) << "a running countdown keeps its time";
        rig.driver().cancelOfflineFallback();
        // 7000 ms exceeds the grace of 5000, so the remainder would be negative. The driver still
        // starts the timer, with next to no delay, and so offline mode begins from the loop and
        // not inside this call.
        rig.driver().armOfflineFallback(7000);
        EXPECT_TRUE(grace.isActive());
        EXPECT_LT(grace.intervalUs(), 1000) << "the grace is spent: offline mode is due at once";
        rig.driver().cancelOfflineFallback();

        struct Row {
            const char* name;
            bool authFailed;
            bool authenticated;
            const char* hotspot;
            bool cachedList;
        };
        // Each row breaks one condition and leaves the others met, so a refusal can be put down to
        // that condition. The rows share one rig, and clearing the cached lists is not undone, so
        // the row without a list has to stay last.
        const Row refusals[] = {
            {"sign-in refused", true, false, "hs-1", true},
            {"signed in", false, true, "hs-1", true},
            {"no hotspot", false, false, "", true},
            {"no cached list", false, false, "hs-1", false},
        };
        for (const Row& row : refusals) {
            SCOPED_TRACE(row.name);
            rig.context.authFailed = row.authFailed;
            rig.context.controlUp = row.authenticated;
            rig.context.wsHotspot = row.hotspot;
            if (!row.cachedList)
                rig.plane->peerMaps().cachedPeersByHotspot().clear();
            rig.driver().armOfflineFallback();
            EXPECT_FALSE(grace.isActive());
        }

        // A start refused at the timeout leaves the timer stopped, so the
        // next loss arms it again.
        DriverRig refused;
        // Arming does not look at the cached assignment, so the countdown still starts without
        // one. The lack shows only when the timer fires and the start is attempted.
        refused.plane->peerMaps().cachedAssignments().clear();
        refused.context.settings.graceMs = 1;
        refused.driver().armOfflineFallback();
        ry::test::spinUntil([&] { return refused.context.countStartingWith("Mesh offline skipped") > 0; },
                            "the grace timeout");
        EXPECT_EQ(refused.context.lines.back(), "Mesh offline skipped: no valid signed local bundle for hotspot hs-1");
        EXPECT_FALSE(refused.driver().graceTimer().isActive());
        EXPECT_FALSE(refused.driver().offlineActive());
    }, kOfflineLoopHangLimit);
}

TEST(OfflineModeDriverTest, Start)
{
    struct Row {
        const char* name;
        bool prefixZero;  // the cached assignment is refused
        const char* assignedIp;
        bool refuseBind;
        bool refuseJoin;
        const char* line;
        bool active;
        bool announcing;
    };
    // Without a usable cached assignment the start needs an address that is still assigned. A
    // failed bind ends the start, whereas a failed multicast join does not: the mode becomes
    // active but sends no announces.
    const Row rows[] = {
        {"refused assignment, no address", true, "", false, false,
         "Mesh offline skipped: no cached local assignment for hotspot hs-1", false, false},
        {"refused assignment, address still assigned", true, "10.7.0.1", false, false,
         "Mesh offline discovery enabled for hotspot hs-1", true, true},
        {"bind fails", false, "", true, false, "Mesh offline bind failed on UDP/47777: Bind operation failed", false,
         false},
        {"join fails", false, "", false, true, "Mesh offline discovery enabled for hotspot hs-1", true, false},
        {"success", false, "", false, false, "Mesh offline discovery enabled for hotspot hs-1", true, true},
    };
    ry::test::runInLoop([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            DriverRig rig;
            rig.context.ownIp = row.assignedIp;
            // The tunnel and the socket begin closed, so the single tunnel creation and the single
            // bind expected below must be the work of this start.
            rig.context.tunOpen = false;
            rig.socket->open = false;
            rig.socket->refuseBind = row.refuseBind;
            rig.socket->refuseJoin = row.refuseJoin;
            if (row.prefixZero)
                rig.plane->peerMaps().cachedAssignments()["hs-1"].prefix = 0;
            // Left from an earlier offline period: cleared at the start.
            rig.plane->peerMaps().offlineStateOf("agent-old").direct = true;
            rig.plane->peerMaps().offlineRelayNextHop()["agent-old"] = "agent-b";
            // Only the cached list names agent-c: the directory must come
            // from it.
            rig.plane->peerMaps().cachedPeersByHotspot()["hs-1"].append(
                RyJsonValue(TestOfflineSigner::memberObject(rig.member("agent-c", "10.7.0.3"))));

            EXPECT_EQ(rig.driver().startOfflineMesh(), row.active);
            // The last line is compared, not the whole log: with a failed join, the join message
            // comes first and the line saying that discovery is enabled still ends the log.
            EXPECT_EQ(rig.context.lines.back(), row.line);
            EXPECT_EQ(rig.driver().offlineActive(), row.active);
            EXPECT_EQ(rig.driver().announceTimer().isActive(), row.announcing);
            if (row.refuseJoin) {
                EXPECT_EQ(rig.context.countStartingWith(
                              "Mesh offline multicast join failed for 239.255.77.1:47777: No such device"),
                          1);
            }
            if (!row.active)
                continue;
            EXPECT_EQ(rig.socket->binds, std::vector<RyString>{"47777/5"});
            EXPECT_TRUE(rig.plane->peerMaps().offlinePeerStates().empty());
            EXPECT_TRUE(rig.plane->peerMaps().offlineRelayNextHop().empty());
            EXPECT_NE(rig.plane->peerDirectory().find("agent-c"), nullptr);
            EXPECT_EQ(rig.socket->sent.size(), row.announcing ? 1u : 0u) << "one announce at once";
            EXPECT_EQ(rig.context.tunCreates, 1);
            EXPECT_EQ(rig.context.ownIp, "10.7.0.1");
            EXPECT_EQ(rig.context.networkPublished, row.prefixZero ? 0 : 1);
        }
    }, kOfflineLoopHangLimit);
}

TEST(OfflineModeDriverTest, IntakeEndpointsAndBudget)
{
    ry::test::runInLoop([&] {
        DriverRig rig;
        rig.enter();
        // A pending session without keys whose endpoint is known.
        MeshSession& pending = rig.keyedSessionWithB("198.18.12.3", 47777);
        // Without keys no frame can be opened to prove who sent it, so the known endpoint alone
        // decides. Port 47778 instead of 47777 is enough for a drop.
        pending.keysReady = false;
        pending.established = false;
        rig.arrive(driverFrame(pending.sessionId, RyByteArray(RyString(32, 'r')), 1, false), "198.18.12.3", 47778);
        EXPECT_EQ(rig.context.lines,
                  std::vector<RyString>{
                      "Mesh offline dropped frame from unexpected endpoint 198.18.12.3:47778 for peer agent-b"});

        // 100 announces from one source at one instant: 40 reach the
        // handler, each answered by one gossip.
        rig.context.lines.clear();
        OfflineAnnounce announce{rig.local.groupHash, "00112233445566778899aabb"};
        for (int i = 0; i < 100; ++i)
            rig.socket->queue(encodeOfflineDatagram(announce.toJson()), "198.18.12.9", 47777);
        EXPECT_EQ(rig.socket->sent.size(), 0u) << "queued without a readiness call";
        rig.driver().onOfflineUdpReadyRead();
        // One readiness call does not empty the queue: a pass takes at most 64 datagrams, so 100
        // need a second pass of 36, which runs from the loop.
        ry::test::spinUntil([&] { return !rig.socket->hasPendingDatagrams(); }, "the intake of 100 announces");
        EXPECT_EQ(rig.socket->sent.size(), 40u);
        // 40 handled and 60 refused account for all 100 announces, and the 60 refusals share a
        // single log line.
        EXPECT_EQ(rig.driver().rateLimitedDatagrams(), 60u);
        EXPECT_EQ(rig.context.lines, std::vector<RyString>{"Mesh offline rate-limited datagrams from 198.18.12.9"});
    }, kOfflineLoopHangLimit);
}

TEST(OfflineModeDriverTest, IntakeYieldsToTheLoopEverySixtyFourDatagrams)
{
    ry::test::runInLoop([&] {
        DriverRig rig;
        rig.enter();
        // The limit per pass counts datagrams taken from the socket, whether or not they are of
        // use, so unreadable text serves. 200 of them make three passes of 64 and a last one of 8.
        for (int i = 0; i < 200; ++i)
            rig.socket->queue(RyByteArray(RyString("not a frame")), "198.18.12.9", 47777);
        const std::uint64_t before = rig.driver().intakePasses();
        std::uint64_t passesWhenTimerRan = 0;
        rig.driver().onOfflineUdpReadyRead();
        // The timer is queued after the first pass has run, so it sees a count of at least 1. That
        // lets 0 mean "not yet run" in the wait below. A count of 4 would mean that the intake had
        // held the loop until the queue was empty.
        RyTimer::singleShot(0, [&] { passesWhenTimerRan = rig.driver().intakePasses() - before; });
        EXPECT_EQ(rig.socket->arrivals.size(), 200u - 64u);
        ry::test::spinUntil([&] { return !rig.socket->hasPendingDatagrams() && passesWhenTimerRan != 0; },
                            "the drained queue");
        EXPECT_EQ(rig.driver().intakePasses() - before, 4u);
        EXPECT_GE(passesWhenTimerRan, 1u);
        EXPECT_LT(passesWhenTimerRan, 4u) << "other work ran between the passes";
    }, kOfflineLoopHangLimit);
}

TEST(OfflineModeDriverTest, KeyedSessionMovesOnlyForAFrameThatOpens)
{
    ry::test::runInLoop([&] {
        DriverRig rig;
        rig.enter();
        const RyByteArray key(RyString(32, 'q'));
        MeshSession& session = rig.keyedSessionWithB("198.18.12.3", 47777, key);
        const RyString id = session.sessionId;
        // The peer state starts at the same endpoint as the session, so the checks below can show
        // that both move together.
        rig.plane->peerMaps().offlineStateOf("agent-b").direct = true;
        rig.plane->peerMaps().offlineStateOf("agent-b").endpointHost = "198.18.12.3";
        rig.plane->peerMaps().offlineStateOf("agent-b").endpointPort = 47777;

        rig.arrive(driverFrame(id, key, 1, true), "198.18.12.4", 47777);
        EXPECT_EQ(rig.context.lines,
                  std::vector<RyString>{
                      "Mesh offline dropped frame from unexpected endpoint 198.18.12.4:47777 for peer agent-b"})
            << "the data path adds nothing of its own";
        EXPECT_EQ(driverSessionEndpoint(rig.plane->sessionTable().find("agent-b")), "198.18.12.3:47777");
        EXPECT_TRUE(rig.context.tunPackets.empty());

        rig.context.lines.clear();
        // Counter 1 comes a second time, now intact. Its acceptance shows that the damaged frame
        // neither used up the counter nor moved the session.
        rig.arrive(driverFrame(id, key, 1, false), "198.18.12.4", 47777);
        EXPECT_TRUE(rig.context.lines.empty());
        EXPECT_EQ(driverSessionEndpoint(rig.plane->sessionTable().find("agent-b")), "198.18.12.4:47777");
        EXPECT_EQ(rig.plane->peerMaps().offlinePeerStates().at("agent-b").endpointHost, "198.18.12.4");
        EXPECT_EQ(rig.context.tunPackets.size(), 1u);
        // From there on the new address is the expected one.
        rig.arrive(driverFrame(id, key, 2, false), "198.18.12.4", 47777);
        EXPECT_EQ(rig.context.tunPackets.size(), 2u);
    }, kOfflineLoopHangLimit);
}

TEST(OfflineModeDriverTest, Leaving)
{
    struct Row {
        const char* name;
        bool keep;
        bool keyed;
        bool socketOpen;
        bool sessionKept;
        bool stateKept;
    };
    // The socket stays open only in the first row, where a keyed offline session still needs it.
    // Without keys the session itself survives, but the socket closes and the peer's offline state
    // goes. A refusal removes all three.
    const Row rows[] = {
        {"accepted, keyed offline session", true, true, true, true, true},
        {"accepted, no keyed session", true, false, false, true, false},
        {"refused", false, true, false, false, false},
    };
    ry::test::runInLoop([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            DriverRig rig;
            rig.enter();
            ASSERT_TRUE(rig.driver().offlineMulticastJoined());
            rig.plane->offlineHandler().acceptOfflinePeerBundle(rig.member("agent-c", "10.7.0.3"), "", "198.18.12.5",
                                                                47777);
            // The flag has to be set before leaving, or finding it clear afterwards would prove
            // nothing about the write.
            ASSERT_TRUE(rig.plane->peerMaps().offlineCacheDirty());
            MeshSession& session = rig.keyedSessionWithB("198.18.12.3", 47777);
            session.keysReady = row.keyed;
            rig.plane->peerMaps().offlineStateOf("agent-b").direct = true;

            rig.driver().leaveOfflineMode(row.keep);
            EXPECT_FALSE(rig.driver().offlineActive());
            EXPECT_FALSE(rig.driver().announceTimer().isActive());
            EXPECT_FALSE(rig.driver().offlineMulticastJoined());
            // The group is left in every row, even where the socket stays open for a keyed
            // session.
            EXPECT_EQ(rig.socket->leaves, std::vector<RyString>{"239.255.77.1"});
            EXPECT_EQ(rig.socket->open, row.socketOpen);
            EXPECT_EQ(rig.plane->sessionTable().find("agent-b") != nullptr, row.sessionKept);
            EXPECT_EQ(rig.plane->peerMaps().offlinePeerStates().count("agent-b"), row.stateKept ? 1u : 0u);
            EXPECT_EQ(rig.plane->peerMaps().offlinePeerStates().count("agent-c"), 0u);
            EXPECT_FALSE(rig.plane->peerMaps().offlineCacheDirty()) << "members met offline are written at once";
        }
    }, kOfflineLoopHangLimit);
}

TEST(OfflineModeDriverTest, AnnounceInterval)
{
    ry::test::runInLoop([&] {
        DriverRig rig;
        rig.context.settings.announceIntervalMs = 0;
        rig.enter();
        // A setting of 0 ms does not give a timer that fires without pause: the period becomes
        // 1000000 us, one second.
        EXPECT_EQ(rig.driver().announceTimer().intervalUs(), 1000000);
        const std::int64_t started = rig.driver().announceTimer().lastStampNs();
        rig.context.settings.announceIntervalMs = 50;
        rig.driver().applyOfflineConfig();
        EXPECT_EQ(rig.socket->sent.size(), 1u) << "one extra announce at once";
        EXPECT_EQ(rig.driver().announceTimer().intervalUs(), 1000000) << "the running period stays";
        // An unchanged start stamp shows that the extra announce was sent beside the timer,
        // without restarting it.
        EXPECT_EQ(rig.driver().announceTimer().lastStampNs(), started);
    }, kOfflineLoopHangLimit);
}

TEST(OfflineModeDriverTest, PersistOfflineAssignment)
{
    ry::test::runInLoop([&] {
        DriverRig rig;
        auto& assignments = rig.plane->peerMaps().cachedAssignments();
        // The bundle is copied out before the map is cleared, since it is needed again as the
        // valid one.
        const RyJsonObject bundle = assignments["hs-1"].offlineBundle;
        assignments.clear();
        rig.context.network.subnet = "10.7.0.0/24";
        rig.context.network.prefix = 24;
        // With an empty bundle in the reply and none in the cache there is nothing to fall back
        // on, so no entry is made.
        rig.driver().persistOfflineAssignment(" hs-1 ", RyJsonObject());
        EXPECT_EQ(rig.context.lines.back(),
                  "Mesh offline assignment not persisted: missing or invalid signed offline bundle");
        EXPECT_TRUE(assignments.empty());
        rig.driver().persistOfflineAssignment("hs-1", bundle);
        ASSERT_EQ(assignments.count("hs-1"), 1u);
        EXPECT_EQ(assignments["hs-1"].mtu, 1280);
        // Without a bundle in the reply, the cached one is kept.
        rig.driver().persistOfflineAssignment("hs-1", RyJsonObject());
        EXPECT_FALSE(assignments["hs-1"].offlineBundle.isEmpty());
        EXPECT_TRUE(rig.plane->peerMaps().offlineCacheDirty());
    }, kOfflineLoopHangLimit);
}

TEST(OfflineModeDriverTest, ASessionMadeOnlineContinuesOnTheLocalNetwork)
{
    ry::test::runInLoop([&] {
        DriverRig rig;
        rig.enter();
        rig.context.offlineSocket = true;
        MeshSession& session = rig.keyedSessionWithB("", 0);
        // These two flags, with the empty host and port 0, give the session the look of one made
        // online: keyed, but with no offline endpoint of its own.
        session.offlineTransport = false;
        session.offlineEndpointKnown = false;
        // B answered the announce from its own address.
        ASSERT_TRUE(rig.plane->offlineHandler().acceptOfflinePeerBundle(rig.bundleB(), "", "198.18.12.3", 47777));
        auto& state = rig.plane->peerMaps().offlinePeerStates().at("agent-b");
        // The hook hands the data path the endpoint that the handler recorded. It holds a
        // reference into the peer map, so agent-b's entry must not be erased while packets may
        // still be sent.
        rig.context.offlineDirectHook = [&state](const RyString&, RyString& host, std::uint16_t& port) {
            host = state.endpointHost;
            port = state.endpointPort;
            return state.direct;
        };
        const unsigned char bytes[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 7, 0, 1, 10, 7, 0, 2};
        RyString transport;
        EXPECT_TRUE(rig.plane->dataPath().sendTunPacketToPeer(RyByteArray(reinterpret_cast<const char*>(bytes), 20),
                                                             transport));
        EXPECT_EQ(transport, "Offline UDP Mesh");
        EXPECT_EQ(rig.context.offlineDatagrams, std::vector<RyString>{"198.18.12.3:47777"});
        // The session changes its transport with its keys in place; a reset would have forced a
        // new negotiation.
        EXPECT_EQ(rig.context.countStartingWith("Mesh V2 session reset"), 0);
    }, kOfflineLoopHangLimit);
}
