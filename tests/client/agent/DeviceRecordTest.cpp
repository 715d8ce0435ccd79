/*
 * Pins down how a device record is read when its fields come under several names or with
 * unexpected types. Each test parses short JSON texts with one helper and passes the object to the
 * readers. The tables show which field wins and what counts as blank.
 */
#include "client/agent/DeviceRecord.h"
#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

namespace {

RyJsonObject recordOf(const char* json)
{
    return RyJsonDocument::fromJson(RyString(json)).object();
}

TEST(DeviceRecordTest, DesiredVpnEnabled)
{
    struct Case {
        const char* record;
        bool wanted;
    };
    // Once desiredVpnEnabled is present it decides alone: null beside a true vpnEnabled still
    // gives false. Numbers are true unless zero, and 0.5 is not cut down to 0.
    const Case cases[] = {
        {R"({"desiredVpnEnabled": true})", true},
        {R"({"desiredVpnEnabled": false, "vpnEnabled": true})", false},
        {R"({"vpnEnabled": true})", true},
        {R"({"desiredVpnEnabled": 0})", false},
        {R"({"desiredVpnEnabled": 2})", true},
        {R"({"desiredVpnEnabled": 0.5})", true},
        {R"({"desiredVpnEnabled": 0.0})", false},
        {R"({"desiredVpnEnabled": "yes", "vpnEnabled": true})", false},
        // The reader types a quoted literal: this one arrives as the boolean.
        {R"({"desiredVpnEnabled": "true"})", true},
        {R"({"desiredVpnEnabled": null, "vpnEnabled": true})", false},
        {R"({"desiredVpnEnabled": [true]})", false},
        {R"({"other": true})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readDesiredVpnEnabled(recordOf(c.record)), c.wanted) << c.record;
}

TEST(DeviceRecordTest, AssignedHotspotAndUrlFallBackInOrder)
{
    struct Case {
        const char* record;
        const char* hotspot;
        const char* url;
    };
    // The first name that still has text after trimming wins, so a blank assignedHotspotId gives
    // way to "b". Numbers are read as text: 12 becomes "12".
    const Case cases[] = {
        {R"({"assignedHotspotId": " a ", "assignedHotspotName": "b", "hotspotId": "c", "hotspotName": "d"})", "a", ""},
        {R"({"assignedHotspotId": " ", "assignedHotspotName": "b", "hotspotId": "c"})", "b", ""},
        {R"({"assignedHotspotName": "", "hotspotId": "\tc\n", "hotspotName": "d"})", "c", ""},
        {R"({"hotspotName": "d", "assignedHotspotWsUrl": " wss://x/ws ", "wsUrl": "wss://y"})", "d", "wss://x/ws"},
        {R"({"assignedHotspotWsUrl": "  ", "wsUrl": " wss://y "})", "", "wss://y"},
        {R"({"hotspotId": 12, "wsUrl": 5})", "12", "5"},
        {"{}", "", ""},
    };
    for (const Case& c : cases) {
        const RyJsonObject record = recordOf(c.record);
        EXPECT_EQ(assignedHotspotFromRecord(record), RyString(c.hotspot)) << c.record;
        EXPECT_EQ(assignedWsUrlFromRecord(record), RyString(c.url)) << c.record;
    }
    EXPECT_EQ(jsonTextField(recordOf(R"({"t": " x "})"), "t"), RyString("x"));
    // A missing field reads as an empty string.
    EXPECT_EQ(jsonTextField(recordOf(R"({"t": " x "})"), "u"), RyString());
}

}  // namespace
