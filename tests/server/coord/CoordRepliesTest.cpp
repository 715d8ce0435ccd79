// The reply shapes agents react to: a record is never empty, online needs a
// recent sighting, addresses are the mesh ones only.
#include "server/coord/api/CoordReplies.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <gtest/gtest.h>

namespace {

// The smallest record the tests start from: no hotspot, no lease address and no gateway, so each
// test sets just the fields whose effect it checks.
DeviceRecord device()
{
    DeviceRecord d;
    d.id = "dev-1";
    d.machineName = "laptop";
    d.platform = "linux";
    d.agentVersion = "2.0";
    return d;
}

TEST(CoordRepliesTest, AnUnassignedDeviceStillHasAFullRecordWithBooleanWanted)
{
    DeviceRegistry::Reply reply;
    // The same reply object is used twice, first without and then with an assignment, so the
    // differences between the two records come from the hotspot, lease, URL, token and name given
    // in between.
    reply.device = device();
    reply.device.desiredVpn = true;  // no hotspot: nothing can be wanted
    const RyJsonObject record = CoordReplies::deviceRecord(reply, "ignored");
    // An unassigned device gets empty values rather than missing keys; only the token key is left
    // out, which the last check of this half covers.
    EXPECT_EQ(record.size(), 13u);
    EXPECT_TRUE(record.at("desiredVpnEnabled").isBool());
    // The fallback given to toBool is the opposite of the expected value, so a field that fell
    // back to its default would fail the check instead of passing by luck.
    EXPECT_FALSE(record.at("desiredVpnEnabled").toBool(true));
    EXPECT_EQ(record.at("assignedHotspotName").toString().toStdString(), "");
    EXPECT_EQ(record.at("clientId").toString().toStdString(), "dev-1");
    EXPECT_FALSE(record.contains("assignedHotspotDeviceToken"));

    // With a hotspot set, the desiredVpn flag that was held back above now shows through, and the
    // lease and token appear in the record.
    reply.device.hotspotId = "hs-1";
    reply.device.leaseIp = "10.77.0.2";
    reply.wsUrl = "https://h:9800/ws/hs-1";
    reply.deviceToken = "t";
    const RyJsonObject issued = CoordReplies::deviceRecord(reply, "Office");
    EXPECT_TRUE(issued.at("desiredVpnEnabled").toBool(false));
    EXPECT_EQ(issued.at("reservedIp").toString().toStdString(), "10.77.0.2");
    EXPECT_EQ(issued.at("assignedHotspotDeviceToken").toString().toStdString(), "t");
}

TEST(CoordRepliesTest, MemberEntryOnlineAndAddresses)
{
    // The members after reservedIp have defaults for an ordinary wanted device with an active
    // owner, so a row spells them out only as far as the last one it changes.
    struct Case {
        const char* name;
        bool controlOnline;
        std::int64_t seenAgoMs;
        const char* hotspot;
        bool online;
        const char* currentIp;
        const char* reservedIp;
        bool desiredVpn = true;
        const char* revokedAt = "";
        bool vpnEnabled = true;
        bool ownerActive = true;
    };
    // The sighting limit is inclusive: 90000 ms ago still counts as online, 90001 ms does not.
    // Going offline clears currentIp but keeps reservedIp, while a device assigned to another
    // hotspot loses both here and still reads as online.
    const Case cases[] = {
        {"online, seen now", true, 0, "hs-1", true, "10.77.0.2", "10.77.0.2"},
        {"online, seen 90 s ago", true, 90000, "hs-1", true, "10.77.0.2", "10.77.0.2"},
        {"flag stale past 90 s", true, 90001, "hs-1", false, "", "10.77.0.2"},
        {"offline", false, 0, "hs-1", false, "", "10.77.0.2"},
        {"assigned elsewhere", true, 0, "hs-2", true, "", "", true, "", false},
        {"switched off", true, 0, "hs-1", true, "10.77.0.2", "10.77.0.2", false, "", false},
        {"revoked", true, 0, "hs-1", true, "10.77.0.2", "10.77.0.2", true, "2026-12-18T03:00:00Z", false},
        {"owner disabled", true, 0, "hs-1", true, "10.77.0.2", "10.77.0.2", true, "", false, false},
    };
    const std::int64_t now = 1'000'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRecord d = device();
        d.controlOnline = c.controlOnline;
        d.lastSeenAtMs = now - c.seenAgoMs;
        d.hotspotId = c.hotspot;
        d.desiredVpn = c.desiredVpn;
        d.revokedAt = c.revokedAt;
        // Each row has the same lease, so an empty address in the reply is the work of memberEntry
        // and not of missing input.
        d.leaseIp = "10.77.0.2";
        const RyJsonObject entry = CoordReplies::memberEntry(d, "hs-1", "Ada", c.ownerActive, now);
        EXPECT_EQ(entry.at("controlOnline").toBool(!c.online), c.online);
        EXPECT_EQ(entry.at("currentIp").toString().toStdString(), c.currentIp);
        EXPECT_EQ(entry.at("reservedIp").toString().toStdString(), c.reservedIp);
        EXPECT_EQ(entry.at("vpnEnabled").toBool(!c.vpnEnabled), c.vpnEnabled);
        EXPECT_EQ(entry.at("username").toString().toStdString(), "Ada");
    }
}

TEST(CoordRepliesTest, SiteRoutesOnlyWithTheGatewayAndTheBundleOnlyWhenStored)
{
    DeviceRecord d = device();
    d.hotspotId = "hs-1";
    d.siteRoutesJson = "[{\"cidr\":\"192.168.5.0/24\"}]";
    RyJsonObject entry = CoordReplies::memberEntry(d, "hs-1", "Ada", true, 0);
    EXPECT_FALSE(entry.contains("siteRoutes"));
    EXPECT_FALSE(entry.contains("offlineBundle"));
    // The stored routes were there in the first call too; turning the gateway on is what lets them
    // into the entry. The bundle depends on the extra argument instead, which the first call
    // leaves out.
    d.gatewayEnabled = true;
    entry = CoordReplies::memberEntry(d, "hs-1", "Ada", true, 0, "{\"sig\":\"abc\"}");
    ASSERT_TRUE(entry.at("siteRoutes").isArray());
    EXPECT_EQ(entry.at("siteRoutes").toArray().size(), 1u);
    EXPECT_EQ(entry.at("offlineBundle").toObject().at("sig").toString().toStdString(), "abc");
    // A disabled owner's device: its bundle is not handed on.
    entry = CoordReplies::memberEntry(d, "hs-1", "Ada", false, 0, "{\"sig\":\"abc\"}");
    EXPECT_FALSE(entry.contains("offlineBundle"));
    // Withholding the bundle does not shrink the mesh part, which still has its nine fields.
    EXPECT_EQ(entry.at("meshV2").toObject().size(), 9u);
}

}  // namespace
