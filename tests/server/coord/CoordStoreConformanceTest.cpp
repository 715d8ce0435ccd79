/*
 * Runs the rules of a coordination store against whichever backend the suite is instantiated with,
 * using nothing but the CoordStore interface. Each test starts with an empty store, fills it
 * through the helpers from users down to workspaces, hotspots and devices, and then checks
 * results, error codes and what a refused call leaves behind. Time is passed in as a number
 * throughout, so expiry, grace and quarantine are tested at the exact millisecond without waiting.
 * Several tests read the change feed from a cursor taken beforehand, so that the rows written by
 * their own setup do not count.
 */
#include "CoordStoreConformance.h"
#include "CoordTestSupport.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

using namespace coordtest;

namespace {

// Four days. The store is handed the moment a quarantine ends, not its length, so callers add this
// to their own time.
constexpr std::int64_t kQuarantine = 96 * kHour;
// A small cap on sessions per user, so its edge is cheap to reach.
constexpr int kCap = 5;

// Builds a token that lives 30 days from its issue. The hash needs at least four characters, since
// the masked form shows its last four: old-hash-0001 becomes ****0001. The issue text is made from
// the time, so a test can tell which token a device record reports.
DeviceTokenRecord tokenRecord(const std::string& hash, const std::string& deviceId, std::int64_t issuedAtMs)
{
    DeviceTokenRecord token;
    token.tokenHash = hash;
    token.deviceId = deviceId;
    token.masked = "****" + hash.substr(hash.size() - 4);
    token.issuedAtText = "issued-" + std::to_string(issuedAtMs);
    token.issuedAtMs = issuedAtMs;
    token.expiresAtMs = issuedAtMs + 30 * kDay;
    return token;
}

}  // namespace

// The address is stored trimmed and in lower case, and a lookup treats its argument the same way,
// so each spelling leads to the one account.
TEST_P(CoordStoreConformance, EmailIsUniqueIgnoringCaseAndBlanks)
{
    const UserRecord ada = addUser(*store_, "u-1", "  Ada@Example.TEST ");
    EXPECT_EQ(ada.email, "ada@example.test");
    const char* const spellings[] = {"ada@example.test", "ADA@EXAMPLE.TEST", "\tada@example.test\n"};
    for (const char* spelling : spellings) {
        SCOPED_TRACE(spelling);
        UserRecord twin;
        // The id is new, so the conflict can come only from the address.
        twin.id = "u-2";
        twin.email = spelling;
        twin.passwordHash = kSomeHash;
        const CoordResult<UserRecord> again = store_->createUser(twin);
        EXPECT_EQ(again.code, CoordCode::Conflict);
        EXPECT_EQ(again.message, "User already exists");
        const CoordResult<UserRecord> found = store_->findUserByEmail(spelling);
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found.value.id, "u-1");
    }
    EXPECT_EQ(store_->findUserByEmail("bob@example.test").code, CoordCode::NotFound);
}

// A session lives from its creation up to, but not including, its expiry time. Revoking ends one
// session, while a new password ends those that remain.
TEST_P(CoordStoreConformance, SessionIsFoundOnlyWhileLive)
{
    addUser(*store_, "u-1", "ada@example.test");
    const std::int64_t expires = kT0 + 14 * kDay;
    ASSERT_TRUE(store_->createSession({"hash-a", "u-1", kT0, expires, false}, kCap).ok());
    // The second session is there to show that revoking the first leaves it alone, and then to be
    // ended by the change of password.
    ASSERT_TRUE(store_->createSession({"hash-b", "u-1", kT0, expires, false}, kCap).ok());
    struct Row {
        const char* name;
        std::int64_t now;
        bool found;
    };
    const Row rows[] = {
        {"at creation", kT0, true},
        {"a millisecond before expiry", expires - 1, true},
        {"at expiry", expires, false},
        {"after expiry", expires + kDay, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CoordResult<SessionRecord> found = store_->findSession("hash-a", row.now);
        EXPECT_EQ(found.ok(), row.found);
        if (found.ok()) {
            EXPECT_EQ(found.value.userId, "u-1");
            EXPECT_EQ(found.value.expiresAtMs, expires);
        } else {
            EXPECT_EQ(found.code, CoordCode::NotFound);
        }
    }
    ASSERT_TRUE(store_->revokeSession("hash-a").ok());
    EXPECT_FALSE(store_->findSession("hash-a", kT0).ok());
    EXPECT_TRUE(store_->findSession("hash-b", kT0).ok());
    // The lookup after this is made two milliseconds into a life of 14 days, so only the password
    // change can explain why the session is gone.
    ASSERT_TRUE(store_->setPasswordHash("u-1", "scrypt$other", kT0 + 1).ok());
    EXPECT_FALSE(store_->findSession("hash-b", kT0 + 2).ok());
    EXPECT_EQ(store_->findUser("u-1").value.passwordHash, "scrypt$other");
}

// Past the cap a new session revokes those used least recently, whatever
// their age; sessions of other users, and a store without a cap, keep all.
TEST_P(CoordStoreConformance, SessionsPastTheCapGoIdlestFirst)
{
    addUser(*store_, "u-1", "ada@example.test");
    addUser(*store_, "u-2", "bob@example.test");
    // Last used at kT0 and never touched again, this is the idlest session of them all. It would
    // be the first to go if the cap were counted across users.
    ASSERT_TRUE(store_->createSession({"other-user", "u-2", kT0, kT0 + kDay, false}, kCap).ok());
    // Fills the user exactly to the cap of five, with last use at kT0 + 0 to kT0 + 4; none is
    // revoked yet.
    for (int i = 0; i < kCap; ++i)
        ASSERT_TRUE(store_->createSession({"s-" + std::to_string(i), "u-1", kT0 + i, kT0 + kDay, false}, kCap).ok());
    // The oldest two are in use (an agent's periodic calls); s-2 and s-3
    // were left alone since they were made.
    ASSERT_TRUE(store_->touchSession("s-0", kT0 + 50).ok());
    ASSERT_TRUE(store_->touchSession("s-1", kT0 + 51).ok());
    // A mark never moves back.
    ASSERT_TRUE(store_->touchSession("s-1", kT0 + 5).ok());
    EXPECT_EQ(store_->findSession("s-1", kT0 + 60).value.usedAtMs, kT0 + 51);
    EXPECT_EQ(store_->findSession("s-3", kT0 + 60).value.usedAtMs, kT0 + 3);

    // Before this call the last uses are s-2 at 2, s-3 at 3, s-4 at 4, s-0 at 50 and s-1 at 51,
    // counted from kT0. The sixth session pushes out s-2 and the next one s-3. Going by age of
    // creation would have taken s-0 and s-1 instead.
    ASSERT_TRUE(store_->createSession({"n-0", "u-1", kT0 + 60, kT0 + kDay, false}, kCap).ok());
    ASSERT_TRUE(store_->createSession({"n-1", "u-1", kT0 + 61, kT0 + kDay, false}, kCap).ok());
    struct Row {
        const char* token;
        bool live;
    };
    const Row rows[] = {{"s-0", true}, {"s-1", true}, {"s-2", false}, {"s-3", false}, {"s-4", true},
                        {"n-0", true}, {"n-1", true}, {"other-user", true}};
    for (const Row& row : rows)
        EXPECT_EQ(store_->findSession(row.token, kT0 + 100).ok(), row.live) << row.token;

    // No cap: nothing goes.
    for (int i = 0; i < 3 * kCap; ++i)
        ASSERT_TRUE(store_->createSession({"u-" + std::to_string(i), "u-2", kT0 + i, kT0 + kDay, false}, 0).ok());
    // The strings u-0 and so on are token hashes here, not user ids. With a cap of 0 the user
    // holds sixteen live sessions, three times the usual cap and the one from the start.
    EXPECT_TRUE(store_->findSession("u-0", kT0 + 100).ok());
    EXPECT_TRUE(store_->findSession("other-user", kT0 + 100).ok());
}

// Follows three tokens of one device. Issuing a token puts the one before it on a grace period,
// which ends either when its time is up or when the new token is first used, whichever comes
// first.
TEST_P(CoordStoreConformance, PreviousDeviceTokenLivesThroughItsGrace)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addDevice(*store_, "dev-1", "u-1", "ws-1");
    const std::int64_t grace = 10 * 60 * 1000;
    ASSERT_TRUE(store_->issueDeviceToken(tokenRecord("old-hash-0001", "dev-1", kT0), grace).ok());
    ASSERT_TRUE(store_->authenticateDeviceToken("old-hash-0001", kT0 + 1).ok());
    const std::int64_t second = kT0 + kHour;
    ASSERT_TRUE(store_->issueDeviceToken(tokenRecord("new-hash-0002", "dev-1", second), grace).ok());
    // The device record reports the newest token's issue time at once, although the older token
    // still works.
    EXPECT_EQ(store_->findDevice("dev-1").value.tokenIssuedAt, "issued-" + std::to_string(second));

    // Through the grace the old token still works; at its end it does not.
    EXPECT_TRUE(store_->authenticateDeviceToken("old-hash-0001", second + grace - 1).ok());
    EXPECT_FALSE(store_->authenticateDeviceToken("old-hash-0001", second + grace).ok());

    // The new token's first use ends the grace of the old one early.
    ASSERT_TRUE(store_->issueDeviceToken(tokenRecord("third-hash-03", "dev-1", second + 2 * grace), grace).ok());
    // Using the older token during its grace is allowed and does not end anything; the third token
    // can still be used after it.
    EXPECT_TRUE(store_->authenticateDeviceToken("new-hash-0002", second + 2 * grace + 1).ok());
    const CoordResult<DeviceTokenRecord> third = store_->authenticateDeviceToken("third-hash-03", second + 2 * grace + 2);
    ASSERT_TRUE(third.ok()) << third.message;
    EXPECT_EQ(third.value.deviceId, "dev-1");
    EXPECT_FALSE(store_->authenticateDeviceToken("new-hash-0002", second + 2 * grace + 3).ok());
    EXPECT_TRUE(store_->authenticateDeviceToken("third-hash-03", second + 2 * grace + 4).ok());

    // Expiry ends the current token too; revocation ends every one.
    EXPECT_FALSE(store_->authenticateDeviceToken("third-hash-03", second + 2 * grace + 30 * kDay).ok());
    ASSERT_TRUE(store_->revokeDeviceTokens("dev-1", kT0).ok());
    // Checked one millisecond after a moment at which the same token was accepted, so neither
    // expiry nor grace can be the cause, only the revocation.
    EXPECT_FALSE(store_->authenticateDeviceToken("third-hash-03", second + 2 * grace + 5).ok());
    EXPECT_EQ(store_->authenticateDeviceToken("unknown", kT0).code, CoordCode::NotFound);
}

// A check answers as authentication does but is no use: the older
// token's grace goes on until the new token is really used.
TEST_P(CoordStoreConformance, TokenCheckDoesNotCountAsUse)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addDevice(*store_, "dev-1", "u-1", "ws-1");
    // A whole day, so the clock cannot end the grace within the few milliseconds the test covers.
    const std::int64_t grace = kDay;
    ASSERT_TRUE(store_->issueDeviceToken(tokenRecord("old-hash-0001", "dev-1", kT0), grace).ok());
    ASSERT_TRUE(store_->issueDeviceToken(tokenRecord("new-hash-0002", "dev-1", kT0 + 1), grace).ok());
    const CoordResult<DeviceTokenRecord> checked = store_->checkDeviceToken("new-hash-0002", kT0 + 2);
    ASSERT_TRUE(checked.ok()) << checked.message;
    EXPECT_EQ(checked.value.deviceId, "dev-1");
    // Zero stands for not used yet; the check has to leave it so.
    EXPECT_EQ(checked.value.usedAtMs, 0);
    // This is the point of the test: had the check counted as use, the older token would be
    // refused here.
    EXPECT_TRUE(store_->checkDeviceToken("old-hash-0001", kT0 + 3).ok());
    ASSERT_TRUE(store_->authenticateDeviceToken("new-hash-0002", kT0 + 4).ok());
    // After a real use the check agrees with authentication that the older token is finished.
    EXPECT_FALSE(store_->checkDeviceToken("old-hash-0001", kT0 + 5).ok());
    EXPECT_EQ(store_->checkDeviceToken("unknown", kT0).code, CoordCode::NotFound);
    EXPECT_FALSE(store_->checkDeviceToken("new-hash-0002", kT0 + 1 + 30 * kDay).ok());
}

// Queueing a control request tells the feed; a claim hands each queued
// request out once, oldest first, and leaves other devices' alone.
TEST_P(CoordStoreConformance, ControlRequestsAreAnnouncedAndClaimedOnce)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addHotspot(*store_, "hs-1", "ws-1");
    addDevice(*store_, "dev-1", "u-1", "ws-1");
    addDevice(*store_, "dev-2", "u-1", "ws-1");
    ASSERT_TRUE(store_->assignDevice("dev-1", "hs-1", true, "admin", false, kT0, kT0).ok());
    // Takes the last number written by the setup as the cursor. This needs at least one row in the
    // feed, which the assignment above provides, since back() on an empty list is undefined.
    const std::int64_t before = store_->changesSince(0, 1000).value.back().seq;
    // The request cr-b is queued first but carries the later time, so claiming has to go by the
    // creation time and not by the order of the calls.
    for (const auto& [id, device, at] : {std::tuple{"cr-b", "dev-1", kT0 + 2}, std::tuple{"cr-a", "dev-1", kT0 + 1},
             std::tuple{"cr-c", "dev-2", kT0 + 3}}) {
        ControlRequestRecord request;
        request.id = id;
        request.deviceId = device;
        request.action = "vpn-start";
        request.configJson = "{}";
        request.createdAtMs = at;
        ASSERT_TRUE(store_->queueControlRequest(request).ok());
    }
    const std::vector<ChangeRecord> changes = store_->changesSince(before, 100).value;
    // dev-2 has no hotspot: no feed row names it.
    ASSERT_EQ(changes.size(), 2u);
    for (const ChangeRecord& change : changes) {
        EXPECT_EQ(change.kind, "control");
        EXPECT_EQ(change.hotspotId, "hs-1");
        EXPECT_EQ(change.deviceId, "dev-1");
    }
    const CoordResult<std::vector<ControlRequestRecord>> claimed = store_->claimControlRequests("dev-1");
    ASSERT_TRUE(claimed.ok()) << claimed.message;
    ASSERT_EQ(claimed.value.size(), 2u);
    EXPECT_EQ(claimed.value[0].id, "cr-a");
    EXPECT_EQ(claimed.value[1].id, "cr-b");
    EXPECT_EQ(store_->findControlRequest("cr-a").value.state, "delivered");
    // The first claim moved both requests to delivered, so a second one finds none left to hand
    // out.
    EXPECT_TRUE(store_->claimControlRequests("dev-1").value.empty());
    // Completing is a separate step after delivery and keeps the agent's answer with the request,
    // where whoever queued it can read it.
    ASSERT_TRUE(store_->completeControlRequest("cr-a", "ok", kT0 + 9).ok());
    EXPECT_EQ(store_->findControlRequest("cr-a").value.result, "ok");
    // The request of the other device was untouched by the claims for dev-1 and is still waiting.
    EXPECT_EQ(store_->claimControlRequests("dev-2").value.size(), 1u);
}

// Disabling a user tells the feed of each assigned device it owns (none of
// another owner's, none without a hotspot) and ends its sessions; an unknown
// user is NotFound and enabling again announces nothing.
TEST_P(CoordStoreConformance, DisablingAUserAnnouncesItsAssignedDevices)
{
    addUser(*store_, "u-1", "ada@example.test");
    addUser(*store_, "u-2", "bob@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addHotspot(*store_, "hs-1", "ws-1");
    addHotspot(*store_, "hs-2", "ws-1");
    addDevice(*store_, "dev-a", "u-2", "ws-1");
    addDevice(*store_, "dev-b", "u-2", "ws-1");
    addDevice(*store_, "dev-idle", "u-2", "ws-1");
    addDevice(*store_, "dev-other", "u-1", "ws-1");
    ASSERT_TRUE(store_->assignDevice("dev-a", "hs-1", true, "admin", false, kT0, kT0).ok());
    ASSERT_TRUE(store_->assignDevice("dev-b", "hs-2", true, "admin", false, kT0, kT0).ok());
    ASSERT_TRUE(store_->assignDevice("dev-other", "hs-1", true, "admin", false, kT0, kT0).ok());
    SessionRecord session;
    session.tokenHash = "session-hash";
    session.userId = "u-2";
    session.createdAtMs = kT0;
    session.expiresAtMs = kT0 + 3600 * 1000;
    ASSERT_TRUE(store_->createSession(session, 0).ok());
    // The three assignments above wrote feed rows of their own; reading from this cursor leaves
    // them out.
    const std::int64_t before = store_->changesSince(0, 1000).value.back().seq;

    ASSERT_TRUE(store_->setUserDisabled("u-2", true, kT0 + 5).ok());
    const std::vector<ChangeRecord> changes = store_->changesSince(before, 100).value;
    // Two rows, one for each assigned device of u-2. The hotspot is named in each because that is
    // where the device has to be dealt with.
    ASSERT_EQ(changes.size(), 2u);
    std::vector<std::pair<std::string, std::string>> named;
    for (const ChangeRecord& change : changes) {
        EXPECT_EQ(change.kind, "owner");
        EXPECT_EQ(change.atMs, kT0 + 5);
        named.emplace_back(change.deviceId, change.hotspotId);
    }
    // Sorted first, because the order of the rows among the devices of one user is not part of the
    // rule.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{{"dev-a", "hs-1"}, {"dev-b", "hs-2"}}));
    // The session would have run for an hour, so disabling the user is what ended it.
    EXPECT_EQ(store_->findSession("session-hash", kT0 + 6).code, CoordCode::NotFound);

    // A new cursor behind the rows of the disabling, so that an empty answer means that enabling
    // wrote none.
    const std::int64_t disabledAt = changes.back().seq;
    ASSERT_TRUE(store_->setUserDisabled("u-2", false, kT0 + 7).ok());
    EXPECT_TRUE(store_->changesSince(disabledAt, 100).value.empty());
    EXPECT_EQ(store_->setUserDisabled("u-none", true, kT0).code, CoordCode::NotFound);
}

// Asking for a rotation only overwrites the issue time shown in the device record. The token goes
// on working, and the next issue puts a real time back.
TEST_P(CoordStoreConformance, RotationRequestChangesOnlyTheReportedIssueTime)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addDevice(*store_, "dev-1", "u-1", "ws-1");
    ASSERT_TRUE(store_->issueDeviceToken(tokenRecord("hash-0000001", "dev-1", kT0), 600000).ok());
    ASSERT_TRUE(store_->requestTokenRotation("dev-1", "2026-05-10T00:00:00.000Z").ok());
    EXPECT_EQ(store_->findDevice("dev-1").value.tokenIssuedAt, "2026-05-10T00:00:00.000Z");
    // The request must not cut the device off, since it still needs the old token until it has a
    // new one.
    EXPECT_TRUE(store_->authenticateDeviceToken("hash-0000001", kT0 + 1).ok());
    ASSERT_TRUE(store_->issueDeviceToken(tokenRecord("hash-0000002", "dev-1", kT0 + 2), 600000).ok());
    EXPECT_EQ(store_->findDevice("dev-1").value.tokenIssuedAt, "issued-" + std::to_string(kT0 + 2));
}

TEST_P(CoordStoreConformance, LeasesAreStickyAndQuarantined)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addHotspot(*store_, "hs-a", "ws-1", "10.77.0.0", 24);
    addHotspot(*store_, "hs-b", "ws-1", "10.77.1.0", 24);
    for (const char* id : {"dev-1", "dev-2", "dev-3", "dev-4"})
        addDevice(*store_, id, "u-1", "ws-1");
    // Assigns with a quarantine end four days after the given time and returns the leased address.
    // The time passed in also decides which earlier quarantines are already over.
    auto assign = [&](const char* device, const char* hotspot, std::int64_t now) {
        CoordResult<DeviceRecord> result =
            store_->assignDevice(device, hotspot, true, "action", false, now, now + kQuarantine);
        EXPECT_TRUE(result.ok()) << result.message;
        return result.value.leaseIp;
    };
    EXPECT_EQ(assign("dev-1", "hs-a", kT0), "10.77.0.2");
    // Off and on again, and a repeated assignment, keep the address.
    ASSERT_TRUE(store_->assignDevice("dev-1", "hs-a", false, "action", false, kT0 + 1, kT0 + kQuarantine).ok());
    EXPECT_EQ(store_->findDevice("dev-1").value.leaseIp, "10.77.0.2");
    EXPECT_EQ(assign("dev-1", "hs-a", kT0 + 2), "10.77.0.2");
    // A move away quarantines .2: another device gets .3 ...
    EXPECT_EQ(assign("dev-1", "hs-b", kT0 + 3), "10.77.1.2");
    EXPECT_EQ(assign("dev-2", "hs-a", kT0 + 4), "10.77.0.3");
    // ... and the same device coming back within the quarantine gets .2 again.
    EXPECT_EQ(assign("dev-1", "hs-a", kT0 + 5), "10.77.0.2");
    // A removal quarantines too; once the quarantine ended, another device
    // may have the address.
    ASSERT_TRUE(store_->unassignDevice("dev-1", kT0 + 6, kT0 + 6 + kQuarantine).ok());
    // Here .2 is in quarantine again and .3 belongs to dev-2, so the next free address is .4.
    EXPECT_EQ(assign("dev-3", "hs-a", kT0 + 7), "10.77.0.4");
    // Asked at the exact moment the quarantine ends: the end itself already counts as free, so .2
    // goes to a device that never had it.
    EXPECT_EQ(assign("dev-4", "hs-a", kT0 + 6 + kQuarantine), "10.77.0.2");
}

// A /30 has four addresses. The network address .0 and the broadcast address .3 are out, and
// leases start at .2, which leaves room for a single device.
TEST_P(CoordStoreConformance, FullSubnetAnswersNoFreeAddress)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addHotspot(*store_, "hs-a", "ws-1", "10.77.9.0", 30);
    addDevice(*store_, "dev-1", "u-1", "ws-1");
    addDevice(*store_, "dev-2", "u-1", "ws-1");
    const CoordResult<DeviceRecord> first = store_->assignDevice("dev-1", "hs-a", true, "admin", false, kT0, kT0);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value.leaseIp, "10.77.9.2");
    const CoordResult<DeviceRecord> second = store_->assignDevice("dev-2", "hs-a", true, "admin", false, kT0, kT0);
    // A full subnet is an ordinary answer with a message and not a failure of the store.
    EXPECT_EQ(second.code, CoordCode::Invalid);
    EXPECT_EQ(second.message, "No free address in this VPN");
    // The failed assignment left nothing behind.
    EXPECT_EQ(store_->findDevice("dev-2").value.hotspotId, "");
    // One lease, that of dev-1: the refused call must undo the assignment along with the lease it
    // could not get.
    EXPECT_EQ(store_->listLeases("hs-a").value.size(), 1u);
}

// The fifth argument makes an assignment fill a gap only. A device that already has a hotspot
// keeps it, and the call still succeeds, so a caller has to read the returned record to learn
// where the device really is.
TEST_P(CoordStoreConformance, FillOnlyAssignmentKeepsAnExplicitOne)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addHotspot(*store_, "hs-a", "ws-1");
    addHotspot(*store_, "hs-b", "ws-1");
    addDevice(*store_, "dev-1", "u-1", "ws-1");
    ASSERT_TRUE(store_->assignDevice("dev-1", "hs-a", true, "action", false, kT0, kT0 + kQuarantine).ok());
    const CoordResult<DeviceRecord> kept =
        store_->assignDevice("dev-1", "hs-b", true, "reassert", true, kT0 + 1, kT0 + kQuarantine);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value.hotspotId, "hs-a");
    // The source stays as it was too, which shows that the record was left alone and not rewritten
    // with the old hotspot.
    EXPECT_EQ(kept.value.assignmentSource, "action");
    // No address may be taken from hs-b for an assignment that did not happen.
    EXPECT_TRUE(store_->listLeases("hs-b").value.empty());
}

// An approved transfer changes workspace, hotspot and lease in one step, and a refused one changes
// none of them. A device has one pending request at a time: a newer one replaces the older.
TEST_P(CoordStoreConformance, TransferMovesDeviceAssignmentAndLeaseTogether)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addWorkspace(*store_, "ws-2", "u-1");
    const HotspotRecord from = addHotspot(*store_, "hs-a", "ws-1");
    const HotspotRecord to = addHotspot(*store_, "hs-b", "ws-2");
    // Without a subnet of their own choosing, the hotspots get consecutive /24 blocks, even across
    // workspaces, so their addresses do not overlap.
    EXPECT_EQ(from.subnet, "10.77.0.0");
    EXPECT_EQ(to.subnet, "10.77.1.0");
    addDevice(*store_, "dev-1", "u-1", "ws-1");
    ASSERT_TRUE(store_->assignDevice("dev-1", "hs-a", true, "action", false, kT0, kT0 + kQuarantine).ok());
    // The target hotspot hs-b belongs to the target workspace ws-2, which is what approval
    // demands; the wrong request below names hs-a of ws-1 instead.
    TransferRecord transfer{"tr-1", "dev-1", "ws-1", "ws-2", "hs-b", "u-1", "", kT0 + 1, 0};
    ASSERT_TRUE(store_->createTransfer(transfer).ok());
    ASSERT_EQ(store_->listTransfers("pending").value.size(), 1u);

    // A transfer naming a hotspot of another workspace fails whole.
    TransferRecord wrong{"tr-2", "dev-1", "ws-1", "ws-2", "hs-a", "u-1", "", kT0 + 2, 0};
    // Creating a faulty request succeeds, since the hotspot is checked on approval. It also
    // supersedes tr-1, which is why a third request is needed below.
    ASSERT_TRUE(store_->createTransfer(wrong).ok());
    EXPECT_EQ(store_->approveTransfer("tr-2", kT0 + 3, kT0 + kQuarantine).code, CoordCode::NotFound);
    EXPECT_EQ(store_->findDevice("dev-1").value.workspaceId, "ws-1");
    EXPECT_EQ(store_->approveTransfer("tr-1", kT0 + 3, kT0 + kQuarantine).code, CoordCode::NotFound)
        << "the newer request superseded it";

    ASSERT_TRUE(store_->createTransfer({"tr-3", "dev-1", "ws-1", "ws-2", "hs-b", "u-1", "", kT0 + 4, 0}).ok());
    const CoordResult<DeviceRecord> moved = store_->approveTransfer("tr-3", kT0 + 5, kT0 + kQuarantine);
    ASSERT_TRUE(moved.ok()) << moved.message;
    EXPECT_EQ(moved.value.workspaceId, "ws-2");
    EXPECT_EQ(moved.value.hotspotId, "hs-b");
    EXPECT_EQ(moved.value.leaseIp, "10.77.1.2");
    // The old lease is still listed, but in quarantine, so no other device gets the address while
    // others may still have it on record.
    const std::vector<LeaseRecord> old = store_->listLeases("hs-a").value;
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].state, "quarantine");
    // The approved request is no longer pending, and neither are the two that failed.
    EXPECT_TRUE(store_->listTransfers("pending").value.empty());
}

// Four calls give five rows, because a move between hotspots is told to both sides: the old one
// hears of the removal, the new one of the assignment.
TEST_P(CoordStoreConformance, ChangeFeedGivesEveryChangeOnceInOrder)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addHotspot(*store_, "hs-a", "ws-1");
    addHotspot(*store_, "hs-b", "ws-1");
    addDevice(*store_, "dev-1", "u-1", "ws-1");
    ASSERT_TRUE(store_->assignDevice("dev-1", "hs-a", true, "action", false, kT0, kT0 + kQuarantine).ok());
    ASSERT_TRUE(store_->setDeviceVerified("dev-1", "2026-05-09T07:35:26.000Z", kT0 + 1).ok());
    ASSERT_TRUE(store_->assignDevice("dev-1", "hs-b", true, "action", false, kT0 + 2, kT0 + kQuarantine).ok());
    ASSERT_TRUE(store_->setDeviceGateway("dev-1", true, "[]", kT0 + 3).ok());
    const std::vector<std::string> expected = {
        "hs-a assignment", "hs-a verification", "hs-a member-removed", "hs-b assignment", "hs-b gateway"};
    std::vector<std::string> seen;
    // The reader keeps the last number it saw and asks for what comes after it. With a page size
    // of two, the five rows arrive as 2, 2 and 1, and an empty page ends the loop.
    std::int64_t cursor = 0;
    for (;;) {
        const CoordResult<std::vector<ChangeRecord>> page = store_->changesSince(cursor, 2);
        ASSERT_TRUE(page.ok());
        if (page.value.empty())
            break;
        for (const ChangeRecord& change : page.value) {
            // The numbers have to rise strictly, within a page and from one page to the next;
            // otherwise a reader would skip or repeat rows.
            EXPECT_GT(change.seq, cursor);
            cursor = change.seq;
            EXPECT_EQ(change.deviceId, "dev-1");
            seen.push_back(change.hotspotId + " " + change.kind);
        }
    }
    EXPECT_EQ(seen, expected);
    // Pruning drops old rows and never hands out a number twice.
    ASSERT_TRUE(store_->pruneChanges(kT0 + 4).ok());
    EXPECT_TRUE(store_->changesSince(0, 100).value.empty());
    ASSERT_TRUE(store_->setDeviceVerified("dev-1", "", kT0 + 5).ok());
    const std::vector<ChangeRecord> after = store_->changesSince(0, 100).value;
    ASSERT_EQ(after.size(), 1u);
    // Even with an empty table the numbering goes on from where it was. If it started again, a
    // reader holding an old cursor would miss each new row until the numbers caught up.
    EXPECT_GT(after[0].seq, cursor);
}

// Covers roles in workspaces and the order of the audit log. An unknown role is Invalid, while an
// unknown workspace, or a user without a role in it, is NotFound.
TEST_P(CoordStoreConformance, WorkspacesMembersAndAudit)
{
    addUser(*store_, "u-1", "ada@example.test");
    addUser(*store_, "u-2", "bob@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addWorkspace(*store_, "ws-2", "u-2");
    ASSERT_TRUE(store_->setMember("ws-2", "u-1", "member", kT0 + 1).ok());
    EXPECT_EQ(store_->setMember("ws-2", "u-1", "boss", kT0 + 2).code, CoordCode::Invalid);
    EXPECT_EQ(store_->setMember("ws-9", "u-1", "member", kT0 + 2).code, CoordCode::NotFound);
    // The list joins the workspace the user owns with the one it was added to, and gives the
    // user's own role in each.
    const std::vector<MembershipRecord> mine = store_->workspacesOfUser("u-1").value;
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].workspace.id, "ws-1");
    EXPECT_EQ(mine[0].role, "owner");
    EXPECT_EQ(mine[1].workspace.id, "ws-2");
    EXPECT_EQ(mine[1].role, "member");
    // Setting a member a second time replaces the role instead of failing as a duplicate.
    ASSERT_TRUE(store_->setMember("ws-2", "u-1", "admin", kT0 + 3).ok());
    EXPECT_EQ(store_->memberRole("ws-2", "u-1").value, "admin");
    EXPECT_EQ(store_->memberRole("ws-1", "u-2").code, CoordCode::NotFound);

    ASSERT_TRUE(store_->appendAudit({0, kT0, "admin", "user add", "u-1"}).ok());
    ASSERT_TRUE(store_->appendAudit({0, kT0 + 1, "admin", "workspace add", "ws-1"}).ok());
    const std::vector<AuditRecord> audit = store_->listAudit(10).value;
    ASSERT_EQ(audit.size(), 2u);
    // The newest entry comes first, so a limit keeps the latest entries and drops the older ones.
    EXPECT_EQ(audit[0].action, "workspace add");
    EXPECT_EQ(audit[1].action, "user add");
    EXPECT_EQ(store_->listAudit(1).value.size(), 1u);
}

// Keys are only ever added: the newest of a hotspot is in use and the earlier ones stay listed as
// retired. Bundles work the other way, with one per hotspot and device that is overwritten.
TEST_P(CoordStoreConformance, SignerKeysRotateAndBundlesKeepTheLatest)
{
    // The key id is made of the hotspot id, a colon and a number; the private part is stored in
    // sealed form, for which a marked text is enough here.
    const auto key = [](const std::string& id, const std::string& publicKey) {
        return SignerKeyRecord{id, "default", publicKey, "sealed-" + publicKey, kT0, false};
    };
    EXPECT_TRUE(store_->listSignerKeys("hs-1").value.empty());
    ASSERT_TRUE(store_->addSignerKey("hs-1", key("hs-1:1", "pk1")).ok());
    // Another hotspot whose id starts alike is a stranger.
    ASSERT_TRUE(store_->addSignerKey("hs-10", key("hs-10:1", "pk10")).ok());
    EXPECT_EQ(store_->addSignerKey("hs-1", key("hs-1:1", "again")).code, CoordCode::Conflict);
    // The id has to belong to the hotspot it is filed under, otherwise the key would turn up in
    // another hotspot's list.
    EXPECT_EQ(store_->addSignerKey("hs-1", key("hs-2:1", "elsewhere")).code, CoordCode::Invalid);
    // Ten and more sort as numbers.
    for (int n = 2; n <= 11; ++n)
        ASSERT_TRUE(store_->addSignerKey("hs-1", key("hs-1:" + std::to_string(n), "pk" + std::to_string(n))).ok());
    const std::vector<SignerKeyRecord> keys = store_->listSignerKeys("hs-1").value;
    ASSERT_EQ(keys.size(), 11u);
    EXPECT_EQ(keys.back().id, "hs-1:11");
    EXPECT_FALSE(keys.back().retired);
    EXPECT_EQ(keys.back().sealedPrivateKey, "sealed-pk11");
    // Written as i + 1 < size so that the unsigned size cannot wrap round on an empty list. The
    // last key is left out, as it is the one in use.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        EXPECT_EQ(keys[i].id, "hs-1:" + std::to_string(i + 1));
        EXPECT_TRUE(keys[i].retired);
    }
    const std::vector<SignerKeyRecord> other = store_->listSignerKeys("hs-10").value;
    ASSERT_EQ(other.size(), 1u);
    // Ten rotations in hs-1 must not have retired the only key of hs-10.
    EXPECT_FALSE(other[0].retired);

    EXPECT_EQ(store_->findBundle("hs-1", "dev-1").code, CoordCode::NotFound);
    ASSERT_TRUE(store_->saveBundle({"hs-1", "dev-1", "hs-1:1", "{\"epoch\":1}", 100, 200}).ok());
    // Saved for the same hotspot and device, this replaces the first bundle as a whole: key id,
    // body and both times are checked below.
    ASSERT_TRUE(store_->saveBundle({"hs-1", "dev-1", "hs-1:2", "{\"epoch\":2}", 150, 250}).ok());
    const BundleRecord latest = store_->findBundle("hs-1", "dev-1").value;
    EXPECT_EQ(latest.signerKeyId, "hs-1:2");
    EXPECT_EQ(latest.bodyJson, "{\"epoch\":2}");
    EXPECT_EQ(latest.issuedAt, 150);
    EXPECT_EQ(latest.expiresAt, 250);
    EXPECT_EQ(store_->findBundle("hs-2", "dev-1").code, CoordCode::NotFound);
}

// A /23 holds 512 addresses, that is two blocks of 256, so two hotspots use the pool up and the
// third is refused.
TEST_P(CoordStoreConformance, FullPoolAnswersNoFreeSubnet)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    HotspotRecord hotspot;
    hotspot.workspaceId = "ws-1";
    hotspot.name = "one";
    hotspot.instance = "default";
    for (const char* id : {"hs-1", "hs-2"}) {
        hotspot.id = id;
        ASSERT_TRUE(store_->createHotspot(hotspot, "10.88.0.0/23").ok());
    }
    hotspot.id = "hs-3";
    const CoordResult<HotspotRecord> full = store_->createHotspot(hotspot, "10.88.0.0/23");
    EXPECT_EQ(full.code, CoordCode::Invalid);
    EXPECT_EQ(full.message, "No free subnet in the address pool");
    // The refused hotspot must not be left in the list without a subnet.
    EXPECT_EQ(store_->listHotspots("ws-1").value.size(), 2u);
}

// The body given to runAudited does its writes through the same store and fills in the audit
// entry; its result decides whether all of this is kept or dropped.
TEST_P(CoordStoreConformance, AuditedWritesCommitTogetherOrNotAtAll)
{
    addUser(*store_, "u-1", "ada@example.test");
    UserRecord bob;
    bob.id = "u-2";
    bob.email = "bob@example.test";
    bob.passwordHash = kSomeHash;

    // The body fails after a write: the write is gone, no audit entry.
    CoordResult<> failed = store_->runAudited([&](AuditRecord& entry) {
        // The write succeeds inside the body, so its absence afterwards shows that it was rolled
        // back and not refused.
        EXPECT_TRUE(store_->createUser(bob).ok());
        entry = {0, kT0, "admin", "user add", "u-2"};
        return CoordResult<>::failure(CoordCode::Invalid, "changed my mind");
    });
    EXPECT_EQ(failed.message, "changed my mind");
    EXPECT_EQ(store_->findUser("u-2").code, CoordCode::NotFound);
    EXPECT_TRUE(store_->listAudit(10).value.empty());

    // A refused write inside undoes only itself.
    const CoordResult<> done = store_->runAudited([&](AuditRecord& entry) {
        UserRecord twin = bob;
        twin.id = "u-3";
        twin.email = "ADA@example.test";
        // A conflict inside the body leaves the surrounding transaction usable. The body may go on
        // writing and decide for itself whether the refusal matters.
        EXPECT_EQ(store_->createUser(twin).code, CoordCode::Conflict);
        EXPECT_TRUE(store_->createUser(bob).ok());
        // The owner was created one call earlier in the same body, so later writes have to see
        // earlier ones before the commit.
        EXPECT_TRUE(store_->createWorkspace({"ws-1", "Demo", "u-2", kT0}).ok());
        entry = {0, kT0, "admin", "workspace add", "ws-1"};
        return CoordResult<>::success({});
    });
    ASSERT_TRUE(done.ok()) << done.message;
    EXPECT_TRUE(store_->findUser("u-2").ok());
    EXPECT_EQ(store_->findUser("u-3").code, CoordCode::NotFound);
    EXPECT_TRUE(store_->findWorkspace("ws-1").ok());
    const std::vector<AuditRecord> audit = store_->listAudit(10).value;
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "workspace add");

    // Without an action there is no entry; plain writes work afterwards.
    ASSERT_TRUE(store_->runAudited([&](AuditRecord&) { return store_->setUserDisabled("u-2", true, kT0); }).ok());
    EXPECT_EQ(store_->listAudit(10).value.size(), 1u);
    EXPECT_TRUE(store_->findUser("u-2").value.disabled);
    EXPECT_TRUE(store_->setUserDisabled("u-2", false, kT0).ok());
}

// Sets up one thing to keep beside each thing to remove: a live session, the current token and an
// active lease. Pruning has to tell them apart by the time it is given and by their state.
TEST_P(CoordStoreConformance, PruningRemovesOnlyWhatCanNeverCountAgain)
{
    addUser(*store_, "u-1", "ada@example.test");
    addWorkspace(*store_, "ws-1", "u-1");
    addHotspot(*store_, "hs-a", "ws-1");
    addDevice(*store_, "dev-1", "u-1", "ws-1");
    addDevice(*store_, "dev-2", "u-1", "ws-1");
    ASSERT_TRUE(store_->createSession({"live", "u-1", kT0, kT0 + kDay, false}, kCap).ok());
    ASSERT_TRUE(store_->createSession({"expired", "u-1", kT0, kT0 + 10, false}, kCap).ok());
    // This one would have lived for a day; it is removed because it was revoked, not because of
    // its time.
    ASSERT_TRUE(store_->createSession({"revoked", "u-1", kT0, kT0 + kDay, false}, kCap).ok());
    ASSERT_TRUE(store_->revokeSession("revoked").ok());
    // Both tokens are issued at kT0 with a grace of 100 ms, so the first one's grace ends at the
    // very moment pruning runs and already counts as over.
    ASSERT_TRUE(store_->issueDeviceToken(tokenRecord("token-old-001", "dev-1", kT0), 100).ok());
    ASSERT_TRUE(store_->issueDeviceToken(tokenRecord("token-new-002", "dev-1", kT0), 100).ok());
    ASSERT_TRUE(store_->assignDevice("dev-1", "hs-a", true, "admin", false, kT0, kT0).ok());
    ASSERT_TRUE(store_->assignDevice("dev-2", "hs-a", true, "admin", false, kT0, kT0).ok());
    // The quarantine is set to end at kT0 + 50, well before pruning, so the lease row can go and
    // the address is no longer held for dev-2.
    ASSERT_TRUE(store_->unassignDevice("dev-2", kT0 + 1, kT0 + 50).ok());

    // At kT0 + 100: two sessions, the old token past its grace, the ended quarantine.
    const CoordResult<std::int64_t> pruned = store_->pruneExpired(kT0 + 100);
    ASSERT_TRUE(pruned.ok()) << pruned.message;
    EXPECT_EQ(pruned.value, 4);
    EXPECT_TRUE(store_->findSession("live", kT0 + 100).ok());
    EXPECT_TRUE(store_->authenticateDeviceToken("token-new-002", kT0 + 100).ok());
    const std::vector<LeaseRecord> leases = store_->listLeases("hs-a").value;
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].deviceId, "dev-1");
    // A second run at the same time finds nothing more, so pruning can be repeated without harm.
    EXPECT_EQ(store_->pruneExpired(kT0 + 100).value, 0);
}
