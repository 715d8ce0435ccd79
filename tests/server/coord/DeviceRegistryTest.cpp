/*
 * Runs DeviceRegistry against a real SQLite store in a temporary folder, with a clock the tests
 * move by hand. The fixture sets up two users, two workspaces and four hotspots; the tests then
 * register devices, act on them and compare the reply with what the store holds. Refusals mostly
 * come back as a decision inside a successful result, so the tests look at the decision and
 * message as well as at ok(). Many steps build on the device state left by the step before, so
 * their order matters.
 */
#include "CoordTestSupport.h"

#include "core/types/RyBase64.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "mesh/wire/MeshHashes.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/DeviceRegistry.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/tls/TlsTestSupport.h"

using namespace coordtest;
using Decision = DeviceRegistry::Decision;

namespace {

// Builds an identity that passes validation: two 32-byte keys filled from the seed ('A' gives a
// key of 'A' bytes and one of 'B' bytes) and a matching fingerprint. The fingerprint is the
// SHA-256 of the two base64 texts joined by "|", not of the raw keys, and it leaves out the key
// version.
DeviceIdentity makeIdentity(char seed, int keyVersion = 1)
{
    DeviceIdentity identity;
    identity.capable = true;
    identity.identityPublicKey = base64EncodeBytes(std::string(32, seed).data(), 32);
    identity.staticEncryptionPublicKey = base64EncodeBytes(std::string(32, char(seed + 1)).data(), 32);
    identity.fingerprint =
        sha256Hex(RyString(identity.identityPublicKey + "|" + identity.staticEncryptionPublicKey)).toStdString();
    identity.keyVersion = keyVersion;
    return identity;
}

class DeviceRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SqliteCoordStore::Options options;
        options.dataDir = folder();
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        // A fatal check, because the lines below dereference the store that a failed open would
        // not give.
        ASSERT_TRUE(opened.ok()) << opened.message;
        store_ = std::move(opened.value);
        registry_ = std::make_unique<DeviceRegistry>(*store_, clock_, DeviceRegistry::Settings{});
        ada_ = addUser(*store_, "u-ada", "ada@example.test");
        bob_ = addUser(*store_, "u-bob", "bob@example.test");
        addWorkspace(*store_, "ws-1", "u-ada");
        addWorkspace(*store_, "ws-2", "u-ada");
        // Bob is a member of ws-1, so when his registration is refused later the reason is the
        // device's owner and not a missing membership.
        ASSERT_TRUE(store_->setMember("ws-1", "u-bob", "member", kT0).ok());
        addHotspot(*store_, "hs-a", "ws-1");                     // 10.77.0.0/24
        addHotspot(*store_, "hs-b", "ws-1");                     // 10.77.1.0/24
        addHotspot(*store_, "hs-auto", "ws-1", "", 24, true);    // 10.77.2.0/24
        addHotspot(*store_, "hs-c", "ws-2");                     // 10.77.3.0/24
        // The public address ends in a slash; the socket address expected later, .../ws/hs-a, has
        // just one slash at the join.
        ASSERT_TRUE(store_->saveInstance({"default", "https://coord.example.test/", "127.0.0.1", 9801}).ok());
    }

    std::string folder() const { return temp_.path() + "/data"; }

    // A valid registration that names no hotspot and does not ask for the VPN; tests set those
    // fields when they need an address or a token.
    DeviceRegistry::Registration registration(const std::string& id) const
    {
        DeviceRegistry::Registration r;
        r.deviceId = id;
        r.machineName = "laptop";
        r.agentVersion = "1.1.8";
        r.platform = "linux";
        r.hasIdentity = true;
        r.identity = makeIdentity('A');
        return r;
    }

    // Expects the call itself to succeed, which also holds for refused registrations: those are
    // told apart by reply.decision.
    DeviceRegistry::Reply registerAs(const UserRecord& user, const std::string& workspace,
        const DeviceRegistry::Registration& r)
    {
        CoordResult<DeviceRegistry::Reply> reply = registry_->registerDevice(user, workspace, r);
        EXPECT_TRUE(reply.ok()) << reply.message;
        return reply.value;
    }

    // Counts from the start of the change log, so callers take a count before a step and compare
    // it with the one after.
    std::size_t changeCount(const std::string& kind)
    {
        std::size_t count = 0;
        for (const ChangeRecord& change : store_->changesSince(0, 1000).value)
            count += change.kind == kind ? 1 : 0;
        return count;
    }

    // Members are destroyed in reverse order: the registry goes before the store and clock it was
    // built on, and the store goes before the folder that holds its files.
    ry::test::TempDir temp_;
    FakeClock clock_;
    std::unique_ptr<SqliteCoordStore> store_;
    std::unique_ptr<DeviceRegistry> registry_;
    UserRecord ada_;
    UserRecord bob_;
};

}  // namespace

TEST_F(DeviceRegistryTest, RegistrationDecisionTable)
{
    // A token of the device, issued by a registration that wants the VPN.
    DeviceRegistry::Registration wanted = registration("dev-1");
    wanted.hotspotId = "hs-a";
    wanted.desiredVpnEnabled = true;
    const DeviceRegistry::Reply created = registerAs(ada_, "ws-1", wanted);
    EXPECT_EQ(created.decision, Decision::Created);
    EXPECT_EQ(created.device.ownerUserId, "u-ada");
    const std::string token = created.deviceToken;
    // Without a real token here the last row of the table would send an empty one and repeat the
    // "transfer without a token" case.
    ASSERT_EQ(token.size(), 43u);

    struct Row {
        const char* name;
        const UserRecord* user;
        const char* workspace;
        bool transfer;
        std::string currentToken;
        Decision decision;
        const char* message;
        const char* workspaceAfter;
    };
    // The rows share one device and run in order. The move must stay last, since the rows before
    // it expect the device still in ws-1. A missing token and a wrong one give the same pending
    // answer, so the caller does not learn which it was.
    const Row rows[] = {
        {"same owner, same workspace", &ada_, "ws-1", false, "", Decision::Updated, "", "ws-1"},
        {"another owner", &bob_, "ws-1", false, "", Decision::OtherOwner, DeviceRegistry::kOtherOwner, "ws-1"},
        {"another workspace, no transfer", &ada_, "ws-2", false, "", Decision::OtherWorkspace,
            "Device already belongs to another workspace", "ws-1"},
        {"transfer without a token", &ada_, "ws-2", true, "", Decision::TransferPending, "", "ws-1"},
        {"transfer with a wrong token", &ada_, "ws-2", true, "not-the-token", Decision::TransferPending, "", "ws-1"},
        {"transfer with the device's token", &ada_, "ws-2", true, token, Decision::Moved, "", "ws-2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeviceRegistry::Registration r = registration("dev-1");
        r.allowWorkspaceTransfer = row.transfer;
        r.currentVpnDeviceToken = row.currentToken;
        const DeviceRegistry::Reply reply = registerAs(*row.user, row.workspace, r);
        EXPECT_EQ(reply.decision, row.decision);
        EXPECT_EQ(reply.message, row.message);
        EXPECT_EQ(reply.transferPending, row.decision == Decision::TransferPending);
        EXPECT_EQ(store_->findDevice("dev-1").value.workspaceId, row.workspaceAfter);
    }
    // 43 is the length of the message spelled out in the table's third row; that it equals the
    // length of a token is chance.
    EXPECT_EQ(std::string(DeviceRegistry::kOtherWorkspace).size(), 43u);
    // The move took the device out of its old VPN, address into quarantine.
    EXPECT_EQ(store_->findDevice("dev-1").value.hotspotId, "");
    // The lease row stays after the move with a new state, so it can still be read at index 0;
    // this device held the only address of hs-a.
    EXPECT_EQ(store_->listLeases("hs-a").value.at(0).state, "quarantine");
}

TEST_F(DeviceRegistryTest, InvalidIdsAndIdentities)
{
    struct Row {
        const char* name;
        std::string id;
        bool valid;
    };
    // Lengths count bytes, not characters. The control byte case is joined from two literals
    // because "\x01b" would be read as the single byte 0x1b. The overlong form c0 af is a two-byte
    // spelling of the slash (0x2f), which is refused in its plain form too.
    const Row rows[] = {
        {"128 bytes", std::string(128, 'x'), true},
        {"UTF-8 letters and blanks", "Ada's caf\xc3\xa9 laptop", true},
        {"129 bytes", std::string(129, 'x'), false},
        {"a slash", "a/b", false},
        {"a control byte", std::string("a\x01") + "b", false},
        {"DEL", "a\x7f", false},
        {"empty", "", false},
        {"broken UTF-8", "a\xff", false},
        {"an overlong form", "a\xc0\xaf", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DeviceRegistry::Reply reply = registerAs(ada_, "ws-1", registration(row.id));
        EXPECT_EQ(reply.decision, row.valid ? Decision::Created : Decision::InvalidRequest);
        EXPECT_EQ(reply.message, row.valid ? "" : DeviceRegistry::kInvalidDeviceId);
    }
    DeviceRegistry::Registration r = registration("dev-x");
    std::string& fingerprint = r.identity.fingerprint;
    // Swaps the last hex digit for a different one, so the fingerprint keeps its length and
    // alphabet and fails only because it no longer matches the keys.
    fingerprint.back() = fingerprint.back() == '0' ? '1' : '0';
    EXPECT_EQ(registerAs(ada_, "ws-1", r).message, DeviceRegistry::kInvalidIdentity);
    r = registration("dev-x");
    r.identity.staticEncryptionPublicKey = base64EncodeBytes(std::string(31, 'k').data(), 31);
    // The fingerprint is computed again over the short key, so it matches and the 31-byte length
    // is the one thing left to refuse.
    r.identity.fingerprint = sha256Hex(RyString(r.identity.identityPublicKey + "|" + r.identity.staticEncryptionPublicKey)).toStdString();
    EXPECT_EQ(registerAs(ada_, "ws-1", r).message, DeviceRegistry::kInvalidIdentity);
    // Both refusals left no device record behind.
    EXPECT_EQ(store_->findDevice("dev-x").code, CoordCode::NotFound);
}

TEST_F(DeviceRegistryTest, ReassertionFillsOnlyAnEmptyAssignment)
{
    DeviceRegistry::Registration r = registration("dev-1");
    r.hotspotId = "hs-a";
    r.desiredVpnEnabled = true;
    DeviceRegistry::Reply reply = registerAs(ada_, "ws-1", r);
    // The device had no hotspot yet, so the one named in the registration is taken and its source
    // recorded as "reassert".
    EXPECT_EQ(reply.device.hotspotId, "hs-a");
    EXPECT_EQ(reply.device.assignmentSource, "reassert");
    EXPECT_EQ(reply.device.leaseIp, "10.77.0.2");
    EXPECT_EQ(reply.wsUrl, "https://coord.example.test/ws/hs-a");

    // An action moves it; a stale re-assertion of the old hotspot changes nothing.
    const CoordResult<DeviceRegistry::Reply> moved = registry_->deviceAction(ada_, "ws-1", "dev-1", "vpn-start", "hs-b");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved.value.device.leaseIp, "10.77.1.2");
    EXPECT_EQ(store_->listLeases("hs-a").value.at(0).state, "quarantine");
    // r still names hs-a, as an agent with old settings would. The assignment made by the action
    // wins, and the quarantined address in hs-a is not taken up again.
    reply = registerAs(ada_, "ws-1", r);
    EXPECT_EQ(reply.device.hotspotId, "hs-b");
    EXPECT_EQ(reply.device.assignmentSource, "action");
    EXPECT_EQ(store_->listLeases("hs-a").value.at(0).state, "quarantine");

    // vpn-stop keeps hotspot and address; a stop for another hotspot does nothing.
    reply = registry_->deviceAction(ada_, "ws-1", "dev-1", "vpn-stop", "hs-a").value;
    // The device is on hs-b by now, so a stop that names hs-a must leave the VPN wanted; otherwise
    // a late stop for the old hotspot would cut the new one.
    EXPECT_TRUE(reply.device.desiredVpn);
    reply = registry_->deviceAction(ada_, "ws-1", "dev-1", "vpn-stop", "hs-b").value;
    EXPECT_FALSE(reply.device.desiredVpn);
    EXPECT_EQ(reply.device.hotspotId, "hs-b");
    EXPECT_EQ(reply.device.leaseIp, "10.77.1.2");
    // Re-registering, and off and on, keep the address.
    reply = registerAs(ada_, "ws-1", r);
    EXPECT_EQ(reply.device.leaseIp, "10.77.1.2");
    reply = registry_->deviceAction(ada_, "ws-1", "dev-1", "vpn-start", "hs-b").value;
    EXPECT_EQ(reply.device.leaseIp, "10.77.1.2");

    // Actions: an unknown device, a hotspot of another workspace, the
    // device named under another workspace.
    EXPECT_EQ(registry_->deviceAction(ada_, "ws-1", "nope", "vpn-start", "hs-a").value.decision, Decision::NotFound);
    // hs-c exists but belongs to ws-2, so it cannot be used through ws-1.
    const DeviceRegistry::Reply other = registry_->deviceAction(ada_, "ws-1", "dev-1", "vpn-start", "hs-c").value;
    EXPECT_EQ(other.decision, Decision::InvalidRequest);
    EXPECT_EQ(other.message, DeviceRegistry::kHotspotNotInWorkspace);
    // Here hotspot and workspace do fit together; the refusal comes from the device, which is
    // still in ws-1.
    const DeviceRegistry::Reply elsewhere = registry_->deviceAction(ada_, "ws-2", "dev-1", "vpn-start", "hs-c").value;
    EXPECT_EQ(elsewhere.decision, Decision::OtherWorkspace);
    EXPECT_EQ(elsewhere.message, DeviceRegistry::kOtherWorkspace);
    EXPECT_EQ(store_->findDevice("dev-1").value.hotspotId, "hs-b");
}

TEST_F(DeviceRegistryTest, DeviceTokens)
{
    // Not wanted: no token.
    EXPECT_EQ(registerAs(ada_, "ws-1", registration("dev-1")).deviceToken, "");
    DeviceRegistry::Registration r = registration("dev-1");
    r.hotspotId = "hs-a";
    r.desiredVpnEnabled = true;
    const DeviceRegistry::Reply issued = registerAs(ada_, "ws-1", r);
    ASSERT_EQ(issued.deviceToken.size(), 43u);
    // Position 39 of 43 leaves the last four characters, the part the mask shows.
    EXPECT_EQ(issued.deviceTokenMasked, "****" + issued.deviceToken.substr(39));
    EXPECT_EQ(issued.device.tokenIssuedAt, "2026-05-09T07:35:25.123Z");
    // The store is asked with the hash of the token, never the token itself.
    const CoordResult<DeviceTokenRecord> valid =
        store_->authenticateDeviceToken(CoordTokens::hashToken(issued.deviceToken), kT0 + 1);
    ASSERT_TRUE(valid.ok());
    EXPECT_EQ(valid.value.expiresAtMs, kT0 + 30 * kDay);

    // A fetch carries no token but the same issue-time text.
    DeviceRegistry::Reply fetched = registry_->fetch(ada_, "dev-1").value;
    EXPECT_EQ(fetched.deviceToken, "");
    EXPECT_EQ(fetched.device.tokenIssuedAt, "2026-05-09T07:35:25.123Z");

    // A rotation request changes only that text; the token keeps working.
    clock_.advance(1000);
    ASSERT_TRUE(registry_->rotateToken("dev-1").ok());
    fetched = registry_->fetch(ada_, "dev-1").value;
    // The text moves from 25.123 to 26.123, the time of the request. An agent can compare it with
    // the text it knows to see that a new token is due.
    EXPECT_EQ(fetched.device.tokenIssuedAt, "2026-05-09T07:35:26.123Z");
    EXPECT_EQ(fetched.device.leaseIp, "10.77.0.2");
    EXPECT_TRUE(store_->authenticateDeviceToken(CoordTokens::hashToken(issued.deviceToken), clock_.nowMs()).ok());

    // Seven days before the token ends the record asks for a rotation, once.
    const std::int64_t lead = kT0 + 30 * kDay - 7 * kDay;
    ASSERT_TRUE(registerAs(ada_, "ws-1", r).deviceToken.size() == 43u);  // a fresh token, issued at kT0 + 1 s
    const std::string fresh = registry_->fetch(ada_, "dev-1").value.device.tokenIssuedAt;
    clock_.set(lead + 1000 - 1);
    EXPECT_EQ(registry_->fetch(ada_, "dev-1").value.device.tokenIssuedAt, fresh);
    clock_.set(lead + 1000);
    const std::string asked = registry_->fetch(ada_, "dev-1").value.device.tokenIssuedAt;
    EXPECT_EQ(asked, CoordTokens::rfc3339(lead + 1000));
    clock_.advance(kHour);
    // An hour later the stamp is still the first one. If every fetch in the last seven days set a
    // new one, the agent would see a fresh request each time.
    EXPECT_EQ(registry_->fetch(ada_, "dev-1").value.device.tokenIssuedAt, asked);
    // Back to one second after the latest token was issued, so the failed sign-in after the
    // revocation below cannot be put down to expiry.
    clock_.set(kT0 + 2000);

    // The token is in no byte of the store.
    const std::string bytes = storeBytes(folder());
    EXPECT_EQ(bytes.find(issued.deviceToken), std::string::npos);
    // Finding the hash proves that the search read the right files. A missing file reads as empty,
    // and the check above would then pass for nothing.
    EXPECT_NE(bytes.find(CoordTokens::hashToken(issued.deviceToken)), std::string::npos);

    // Revocation ends the token and stamps the device.
    ASSERT_TRUE(registry_->revoke("dev-1").ok());
    EXPECT_FALSE(store_->authenticateDeviceToken(CoordTokens::hashToken(issued.deviceToken), clock_.nowMs()).ok());
    EXPECT_NE(store_->findDevice("dev-1").value.revokedAt, "");
    // And a revoked device gets no new token by registering again (its
    // agent would be refused with it and come straight back for another),
    // nor a rotation stamp when fetched.
    const std::string stamped = store_->findDevice("dev-1").value.tokenIssuedAt;
    EXPECT_EQ(registerAs(ada_, "ws-1", r).deviceToken, "");
    // Inside the last seven days of the latest token's term, where a device that is not revoked
    // would get a rotation stamp.
    clock_.set(lead + kDay);
    EXPECT_EQ(registry_->fetch(ada_, "dev-1").value.device.tokenIssuedAt, stamped);
    EXPECT_EQ(store_->currentDeviceToken("dev-1").code, CoordCode::NotFound);
}

TEST_F(DeviceRegistryTest, IdentityChangeEndsVerification)
{
    struct Row {
        const char* name;
        const char* hotspot;
        bool verifiedAfter;
    };
    // On hs-auto the changed device is verified again at once, with a new stamp; on hs-a it stays
    // unverified until someone verifies it.
    const Row rows[] = {
        {"a prod hotspot", "hs-a", false},
        {"an auto-verify hotspot", "hs-auto", true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "dev-" + std::to_string(n++);
        DeviceRegistry::Registration r = registration(id);
        r.hotspotId = row.hotspot;
        r.desiredVpnEnabled = true;
        registerAs(ada_, "ws-1", r);
        ASSERT_TRUE(registry_->verify(id).ok());
        const std::string verified = store_->findDevice(id).value.verifiedAt;
        ASSERT_NE(verified, "");
        // Taken anew for each row, because the log keeps the changes of the row before.
        const std::size_t before = changeCount("identity");

        // The same keys again keep the stamp and append nothing.
        clock_.advance(1000);
        // The clock has moved, so a stamp written again would differ from the first.
        EXPECT_EQ(registerAs(ada_, "ws-1", r).device.verifiedAt, verified);
        EXPECT_EQ(changeCount("identity"), before);

        clock_.advance(1000);
        r.identity = makeIdentity('Q');
        const DeviceRegistry::Reply changed = registerAs(ada_, "ws-1", r);
        EXPECT_EQ(!changed.device.verifiedAt.empty(), row.verifiedAfter);
        // Holds for both rows: the stamp is empty on hs-a and a later time on hs-auto.
        EXPECT_NE(changed.device.verifiedAt, verified);
        EXPECT_EQ(changed.device.identity.identityPublicKey, r.identity.identityPublicKey);
        EXPECT_EQ(changeCount("identity"), before + 1);

        // A new key version alone counts as a change too.
        r.identity.keyVersion = 2;
        // The fingerprint does not cover the key version, so the identity is still valid. On hs-a
        // the stamp was already gone, and there only the change count shows that the version was
        // noticed.
        clock_.advance(1000);
        EXPECT_EQ(!registerAs(ada_, "ws-1", r).device.verifiedAt.empty(), row.verifiedAfter);
        EXPECT_EQ(changeCount("identity"), before + 2);
    }
}

TEST_F(DeviceRegistryTest, GatewayRoutes)
{
    for (const char* id : {"gw-1", "gw-2"}) {
        DeviceRegistry::Registration r = registration(id);
        r.hotspotId = "hs-a";
        r.desiredVpnEnabled = true;
        registerAs(ada_, "ws-1", r);
    }
    const CoordResult<DeviceRecord> first =
        registry_->setGateway("gw-1", true, R"(["192.168.10.0/24", {"cidr": " 10.20.0.0/16 ", "id": "office"}])");
    ASSERT_TRUE(first.ok()) << first.message;
    const RyJsonDocument stored = RyJsonDocument::fromJson(RyString(first.value.siteRoutesJson));
    ASSERT_EQ(stored.array().size(), 2u);
    EXPECT_EQ(stored.array().at(0).toObject().at("cidr").toString().toStdString(), "192.168.10.0/24");
    EXPECT_EQ(stored.array().at(1).toObject().at("cidr").toString().toStdString(), "10.20.0.0/16");
    EXPECT_EQ(stored.array().at(1).toObject().at("id").toString().toStdString(), "office");
    EXPECT_TRUE(first.value.gatewayEnabled);

    struct Row {
        const char* name;
        const char* routes;
        const char* message;
    };
    const Row rows[] = {
        {"not an array", R"({"cidr": "10.1.0.0/16"})", "Site routes must be a JSON array"},
        {"not JSON", "10.1.0.0/16", "Site routes must be a JSON array"},
        {"host bits", R"(["10.1.0.1/16"])", "Invalid site route: 10.1.0.1/16"},
        {"a number", R"([7])", "Invalid site route: 7"},
        {"overlapping the VPN", R"(["10.77.0.0/16"])", "Site route 10.77.0.0/16 overlaps the VPN subnet 10.77.0.0/24"},
        {"another gateway's route", R"(["192.168.10.0/24"])",
            "Site route 192.168.10.0/24 is already routed by device gw-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CoordResult<DeviceRecord> refused = registry_->setGateway("gw-2", true, row.routes);
        EXPECT_EQ(refused.code, CoordCode::Invalid);
        EXPECT_EQ(refused.message, row.message);
        // A refused call must not switch the gateway on with its routes missing.
        EXPECT_FALSE(store_->findDevice("gw-2").value.gatewayEnabled);
    }
    EXPECT_TRUE(registry_->setGateway("gw-2", true, R"(["192.168.11.0/24"])").ok());

    EXPECT_TRUE(registry_->saveGatewayReport("gw-1", R"({"interfaces": []})").ok());
    // The report is kept as the text that was sent. An array is refused even though it is valid
    // JSON.
    EXPECT_EQ(store_->findGatewayReport("gw-1").value.reportJson, R"({"interfaces": []})");
    EXPECT_EQ(registry_->saveGatewayReport("gw-1", "[]").code, CoordCode::Invalid);
    // A well-formed object, nine bytes longer than 256 KiB, so its size is what gets it refused.
    EXPECT_EQ(registry_->saveGatewayReport("gw-1", "{\"x\": \"" + std::string(256 * 1024, 'a') + "\"}").code,
        CoordCode::Invalid);
}
