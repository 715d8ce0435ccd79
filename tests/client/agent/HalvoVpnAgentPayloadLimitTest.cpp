// The VPN lists the agent publishes for the console, cut to the signal's
// slot: a long catalogue or member list loses trailing records until it
// fits, says how many with "truncated" and "VPN list truncated" (an error of
// its own kept), and a list that fits is published whole without either key.
#include "client/agent/VpnCatalog.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"
#include "tests/client/agent/support/ScopedHome.h"
#include "tests/client/agent/support/VpnTestSupport.h"

#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace cplanetest;

// `count` VPNs with names long enough to pass the slot well before 200.
RyJsonArray manyVpns(int count)
{
    RyJsonArray list;
    for (int i = 0; i < count; ++i) {
        RyJsonObject vpn;
        vpn["id"] = RyString("hs-" + std::to_string(i));
        vpn["name"] = RyString("VPN number " + std::to_string(i) + " of the workspace");
        vpn["subnet"] = RyString("10.77." + std::to_string(i % 250) + ".0/24");
        vpn["ownerLabel"] = RyString("owner" + std::to_string(i) + "@example.test");
        list.append(RyJsonValue(vpn));
    }
    return list;
}

class HalvoVpnAgentPayloadLimitTest : public ::testing::Test {
protected:
    void SetUp() override { signInForVpn(context); }
    VpnCatalog& catalog() { return context.catalog(); }

    ScopedHome home;
    RecordingControlPlaneContext context;
};

}  // namespace

TEST_F(HalvoVpnAgentPayloadLimitTest, TwoHundredVpnsArePublishedCutToTheSlotWithTheirCount)
{
    catalog().catalogEntries = manyVpns(200);
    catalog().catalogStatus = "ready";
    catalog().publishVpnCatalogState();
    const std::vector<std::string> lines = context.linesStarting("vpnCatalogState ");
    ASSERT_EQ(lines.size(), 1u);
    const std::string text = lines[0].substr(std::string("vpnCatalogState ").size());
    EXPECT_LE(text.size(), 4092u);
    const RyJsonObject payload = RyJsonDocument::fromJson(RyString(text)).object();
    const long long kept = static_cast<long long>(payload.at("hotspots").toArray().size());
    const long long left = payload.at("truncated").toInt();
    EXPECT_GT(left, 0);
    EXPECT_GT(kept, 0);
    EXPECT_EQ(kept + left, 200);
    EXPECT_EQ(payload.at("error").toString(), RyString("VPN list truncated"));
    EXPECT_EQ(payload.at("status").toString(), RyString("ready"));
    // The leading records are the ones kept.
    EXPECT_EQ(payload.at("hotspots").toArray().at(0).toObject().at("id").toString(), RyString("hs-0"));
    // The cut is the longest that fits: one record more is cut back again.
    catalog().catalogEntries = manyVpns(static_cast<int>(kept) + 1);
    const RyJsonObject oneMore = RyJsonDocument::fromJson(catalog().catalogPayload()).object();
    EXPECT_EQ(oneMore.at("truncated").toInt(), 1);
    EXPECT_EQ(static_cast<long long>(oneMore.at("hotspots").toArray().size()), kept);
}

TEST_F(HalvoVpnAgentPayloadLimitTest, AnErrorOfTheListIsKeptAndAShortListHasNoMark)
{
    catalog().endpointsList = servicePeerList(40);
    catalog().endpointsStatus = "error";
    catalog().endpointsError = "Unable to load VPN users";
    catalog().publishVpnEndpointsState();
    catalog().catalogEntries = manyVpns(3);
    catalog().publishVpnCatalogState();

    const std::vector<RyJsonObject> members = payloadsOf(context, "vpnEndpointsState");
    ASSERT_EQ(members.size(), 1u);
    EXPECT_GT(members[0].at("truncated").toInt(), 0);
    EXPECT_EQ(members[0].at("error").toString(), RyString("Unable to load VPN users"));

    const std::vector<RyJsonObject> catalogs = payloadsOf(context, "vpnCatalogState");
    ASSERT_EQ(catalogs.size(), 1u);
    EXPECT_FALSE(catalogs[0].contains("truncated"));
    EXPECT_EQ(catalogs[0].at("error").toString(), RyString(""));
    EXPECT_EQ(catalogs[0].at("hotspots").toArray().size(), 3u);
}
