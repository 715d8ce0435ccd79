/*
 * Fills a store with one VPN, two owners and four devices, and checks the member list built from
 * it. One table drives both halves: the first loop writes devices, assignments and bundles from
 * its rows, the second compares the entries with the same rows by position. One owner is disabled
 * between the two, so the list must judge owners when it is built, not when a bundle was saved.
 * All times derive from kT0, so the result does not depend on the real clock.
 */
#include "CoordTestSupport.h"

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "server/coord/HotspotMembers.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/tls/TlsTestSupport.h"

using namespace coordtest;

namespace {

constexpr std::int64_t kMembersQuarantine = 96 * kHour;

// Sets a display name, because the entries' "username" is compared with it. A failed creation is
// reported, but the test goes on.
UserRecord namedUser(CoordStore& store, const std::string& id, const std::string& email, const std::string& name)
{
    UserRecord user;
    user.id = id;
    user.email = email;
    user.displayName = name;
    user.passwordHash = kSomeHash;
    user.createdAtMs = kT0;
    const CoordResult<UserRecord> created = store.createUser(user);
    EXPECT_TRUE(created.ok()) << created.message;
    return created.value;
}

}  // namespace

// One builder serves the hub's peer lists and the API's member route: each
// entry names its owner, is off the VPN once the owner is disabled, and
// carries only a bundle that has not expired and whose owner is still in.
TEST(HotspotMembersTest, EntriesNameTheOwnerAndCarryOnlyLiveBundles)
{
    ry::test::TempDir temp;
    SqliteCoordStore::Options options;
    options.dataDir = temp.path() + "/data";
    CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
    ASSERT_TRUE(opened.ok()) << opened.message;
    CoordStore& store = *opened.value;
    namedUser(store, "u-ada", "ada@example.test", "Ada");
    namedUser(store, "u-bob", "bob@example.test", "Bob");
    addWorkspace(store, "ws-1", "u-ada");
    ASSERT_TRUE(store.setMember("ws-1", "u-bob", "member", kT0).ok());
    addHotspot(store, "hs-a", "ws-1");
    // Bundle times are in seconds while kT0 is in milliseconds, so it is divided once here.
    const std::int64_t nowS = kT0 / 1000;
    struct Row {
        const char* device;
        const char* owner;
        std::int64_t bundleExpiresAtS;  // 0: no bundle
        const char* username;
        bool vpnEnabled;
        bool bundle;
    };
    // dev-2 expires exactly at the time of the query, which already counts as expired. dev-3 has
    // an hour left, so only its disabled owner can remove the bundle.
    const Row rows[] = {
        {"dev-1", "u-ada", nowS + 3600, "Ada", true, true},
        {"dev-2", "u-ada", nowS, "Ada", true, false},  // expires this second
        {"dev-3", "u-bob", nowS + 3600, "Bob", false, false},  // the owner is disabled below
        {"dev-4", "u-bob", 0, "Bob", false, false},
    };
    for (const Row& row : rows) {
        addDevice(store, row.device, row.owner, "ws-1");
        ASSERT_TRUE(store.assignDevice(row.device, "hs-a", true, "admin", false, kT0, kT0 + kMembersQuarantine).ok());
        // The bundle's text carries the device's id, so the check below notices a bundle attached
        // to the wrong entry.
        if (row.bundleExpiresAtS != 0)
            ASSERT_TRUE(store.saveBundle({"hs-a", row.device, "hs-a:1", "{\"device\":\"" + std::string(row.device) + "\"}",
                nowS - 60, row.bundleExpiresAtS}).ok());
    }
    // In the workspace but assigned to no VPN: the size check fails if it shows up.
    addDevice(store, "dev-elsewhere", "u-ada", "ws-1");
    ASSERT_TRUE(store.setUserDisabled("u-bob", true, kT0).ok());

    const CoordResult<RyJsonArray> entries = HotspotMembers::entries(store, "hs-a", kT0);
    ASSERT_TRUE(entries.ok()) << entries.message;
    ASSERT_EQ(entries.value.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.device);
        const RyJsonObject entry = entries.value.at(static_cast<int>(i)).toObject();
        EXPECT_EQ(entry.at("id").toString().toStdString(), row.device);
        EXPECT_EQ(entry.at("username").toString().toStdString(), row.username);
        // The fallback is the opposite of the expected value, so a missing field fails instead of
        // passing by chance.
        EXPECT_EQ(entry.at("vpnEnabled").toBool(!row.vpnEnabled), row.vpnEnabled);
        EXPECT_EQ(entry.contains("offlineBundle"), row.bundle);
        if (row.bundle)
            EXPECT_EQ(entry.at("offlineBundle").toObject().at("device").toString().toStdString(), row.device);
    }
    // An unknown VPN gives an empty list, not an error.
    const CoordResult<RyJsonArray> none = HotspotMembers::entries(store, "hs-none", kT0);
    ASSERT_TRUE(none.ok()) << none.message;
    EXPECT_EQ(none.value.size(), 0u);
}
