/*
 * Feeds JSON peer lists to a MeshPeerDirectory and checks what it then answers by client id, by
 * address and by route. The helpers write the JSON text, so a test spells out just the ids,
 * addresses and routes that matter to it. The flow is the same throughout: parse a list, call
 * rebuild with the local id "self", then query. Entries are found by id, while addresses go first
 * to the reserved addresses and then to the longest matching site route. Pointers to entries are
 * used before the next rebuild or clear.
 */
#include "client/agent/mesh/MeshPeerDirectory.h"

#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Uses EXPECT because ASSERT needs a function that returns void. Text that is no array therefore
// marks the test as failed, and the caller carries on with whatever array() gives.
RyJsonArray parseArray(const std::string& text)
{
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(text));
    EXPECT_TRUE(document.isArray()) << text;
    return document.array();
}

// A usable end-to-end block, so isUsable depends only on what a row changes.
std::string usableMeta(const std::string& verifiedAt = "2026-01-01")
{
    // The result is a bare "meshV2" member without outer braces, to be placed inside an object by
    // the caller. Passing a blank verifiedAt keeps the keys in place but leaves the peer
    // unverified.
    return R"("meshV2": {"e2eeCapable": true, "e2eeIdentityPubKey": "I", "e2eeStaticEncPubKey": "S",
              "e2eeFingerprint": "F", "e2eeKeyVersion": 1, "e2eeVerifiedAt": ")"
        + verifiedAt + R"(", "e2eeSupportedTransports": "udp,wss"})";
}

std::string device(const std::string& id, const std::string& reservedIp, const std::string& routes,
                   const std::string& extra = "")
{
    std::string text = R"({"id": ")" + id + R"(", "reservedIp": ")" + reservedIp + R"(", "siteRoutes": [)";
    bool first = true;
    std::string rest = routes;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string cidr = rest.substr(0, comma);
        text += (first ? "" : ",") + std::string(R"({"cidr": ")") + cidr + R"("})";
        first = false;
        // The last route has no comma after it, so find gave npos. That case needs its own branch:
        // npos + 1 wraps to 0, substr(0) would return the same text, and the loop would not end.
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    text += "], " + usableMeta() + extra + "}";
    return text;
}

RyString ownerOf(const MeshPeerDirectory& directory, const char* address)
{
    const MeshPeerEntry* entry = directory.findForAddress(address);
    return entry == nullptr ? RyString("<none>") : entry->clientId;
}

}  // namespace

// Five elements go in and two entries come out. The local id, the object without an id and the
// plain string are dropped. The fourth element has a blank id, so its clientId is used, trimmed.
// The last one has a meshV2 that is no object, so its end-to-end fields are read from the device
// object itself.
TEST(MeshPeerDirectoryTest, RebuildSkipsLocalIdlessAndNonObjectElements)
{
    MeshPeerDirectory directory;
    directory.rebuild(parseArray(R"([
        {"id": "self", "reservedIp": "10.0.0.1"},
        {"reservedIp": "10.0.0.2", "machineName": "no id"},
        "a string",
        {"id": "  ", "clientId": " peer-b ", "reservedIp": "10.0.0.3"},
        {"id": "peer-c", "reservedIp": "10.0.0.4", "meshV2": "not an object",
         "e2eeCapable": true, "e2eeIdentityPubKey": "IC", "e2eeStaticEncPubKey": "SC",
         "e2eeFingerprint": "FC", "e2eeKeyVersion": 3}
    ])"), "self");

    ASSERT_EQ(directory.entries().size(), 2u);
    EXPECT_EQ(directory.find("self"), nullptr);
    EXPECT_EQ(directory.findForAddress("10.0.0.1"), nullptr);
    EXPECT_EQ(directory.findForAddress("10.0.0.2"), nullptr);

    // The id asked for is trimmed as well, so the spaces here do not prevent the match.
    const MeshPeerEntry* b = directory.find("  peer-b ");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->clientId, RyString("peer-b"));
    EXPECT_EQ(ownerOf(directory, "10.0.0.3"), RyString("peer-b"));

    const MeshPeerEntry* c = directory.find("peer-c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->meshV2.identityPublicKey, RyString("IC"));
    EXPECT_EQ(c->meshV2.keyVersion, 3);
    EXPECT_TRUE(c->meshV2.isUsable());
    // The entry keeps the element as it arrived, including the meshV2 string that could not be
    // used.
    EXPECT_TRUE(c->raw.contains("meshV2"));
}

TEST(MeshPeerDirectoryTest, DuplicateIdResolvesBothAddressesToTheNewestEntry)
{
    MeshPeerDirectory directory;
    directory.rebuild(parseArray("[" + device("peer", "10.0.0.5", "172.16.0.0/16", R"(, "machineName": "old")") + ","
                                 + device("peer", "10.0.0.6", "", R"(, "machineName": "new")") + "]"),
                      "self");
    ASSERT_EQ(directory.entries().size(), 1u);
    for (const char* address : {"10.0.0.5", "10.0.0.6", "172.16.3.3"}) {
        const MeshPeerEntry* entry = directory.findForAddress(address);
        ASSERT_NE(entry, nullptr) << address;
        EXPECT_EQ(entry->machineName, RyString("new")) << address;
    }
    // The replaced entry's route is still listed: it is what the agent installs.
    EXPECT_EQ(directory.siteRoutes().size(), 1u);
}

TEST(MeshPeerDirectoryTest, LongestPrefixTable)
{
    struct Row {
        const char* name;
        std::string peers;
        const char* address;
        const char* owner;
    };
    const Row rows[] = {
        {"the /24 wins inside it", device("a", "10.9.0.1", "10.20.0.0/16") + "," + device("b", "10.9.0.2", "10.20.5.0/24"),
         "10.20.5.7", "b"},
        {"the /16 owns the rest", device("a", "10.9.0.1", "10.20.0.0/16") + "," + device("b", "10.9.0.2", "10.20.5.0/24"),
         "10.20.6.7", "a"},
        {"a tie between two peers owns nothing",
         device("a", "10.9.0.1", "10.30.1.0/24") + "," + device("b", "10.9.0.2", "10.30.1.0/24"), "10.30.1.9", "<none>"},
        {"a longer prefix breaks the tie",
         device("a", "10.9.0.1", "10.30.1.0/24") + "," + device("b", "10.9.0.2", "10.30.1.0/24,10.30.1.0/25"),
         "10.30.1.9", "b"},
        {"the tie stays outside the longer prefix",
         device("a", "10.9.0.1", "10.30.1.0/24") + "," + device("b", "10.9.0.2", "10.30.1.0/24,10.30.1.0/25"),
         "10.30.1.200", "<none>"},
        {"one peer twice is no tie", device("a", "10.9.0.1", "10.30.1.0/24,10.30.1.0/24"), "10.30.1.9", "a"},
        {"a reserved address beats a covering route",
         device("a", "10.9.0.1", "") + "," + device("b", "10.9.0.2", "10.9.0.0/24"), "10.9.0.1", "a"},
        {"an unusable peer's more specific route still wins",
         device("a", "10.9.0.1", "10.40.0.0/16") + R"(,{"id": "b", "siteRoutes": [{"cidr": "10.40.2.0/24"}]})",
         "10.40.2.2", "b"},
        {"no route covers it", device("a", "10.9.0.1", "10.40.0.0/16"), "192.168.0.1", "<none>"},
        {"not an address", device("a", "10.9.0.1", "10.40.0.0/16"), "10.40.0.x", "<none>"},
    };
    for (const Row& row : rows) {
        // A new directory per row, so no row can be answered from the routes of an earlier one.
        MeshPeerDirectory directory;
        directory.rebuild(parseArray("[" + row.peers + "]"), "self");
        EXPECT_EQ(ownerOf(directory, row.address), RyString(row.owner)) << row.name;
    }
}

TEST(MeshPeerDirectoryTest, ExactIndexMatchesOnlyTheStoredText)
{
    MeshPeerDirectory directory;
    directory.rebuild(parseArray("[" + device("a", "10.0.0.08", "") + "]"), "self");
    EXPECT_EQ(ownerOf(directory, "10.0.0.08"), RyString("a"));
    EXPECT_EQ(ownerOf(directory, "10.0.0.8"), RyString("<none>"));
}

TEST(MeshPeerDirectoryTest, InvalidRoutesAreNotStored)
{
    MeshPeerDirectory directory;
    directory.rebuild(parseArray(R"([{"id": "a", "reservedIp": "10.0.0.2", "siteRoutes": [
        {"cidr": "10.0.0.0/7"}, {"cidr": "10.0.0.0/31"}, {"cidr": "10.0.0.1/24"}, {"cidr": "10.0.0.0"},
        "10.1.0.0/16", {"cidr": "10.0.0.0 / 24", "natEnabled": true}]}])"),
                      "self");
    const MeshPeerEntry* entry = directory.find("a");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->siteRoutes.size(), 1u);
    EXPECT_EQ(entry->siteRoutes.at(0).cidr, RyString("10.0.0.0/24"));
    EXPECT_TRUE(entry->siteRoutes.at(0).natEnabled);
    EXPECT_EQ(directory.routeList().size(), 1u);
}

// clearRoutes takes away both ways of reaching a peer by address, the reserved address included,
// while lookup by id goes on working. The second rebuild fills the directory again, so that clear
// has something to empty.
TEST(MeshPeerDirectoryTest, ClearRoutesKeepsEntriesAndClearEmptiesEverything)
{
    MeshPeerDirectory directory;
    directory.rebuild(parseArray("[" + device("a", "10.0.0.2", "10.50.0.0/16") + "]"), "self");
    directory.clearRoutes();
    EXPECT_NE(directory.find("a"), nullptr);
    EXPECT_EQ(directory.findForAddress("10.0.0.2"), nullptr);
    EXPECT_EQ(directory.findForAddress("10.50.1.1"), nullptr);
    EXPECT_TRUE(directory.siteRoutes().isEmpty());

    directory.rebuild(parseArray("[" + device("a", "10.0.0.2", "10.50.0.0/16") + "]"), "self");
    directory.clear();
    EXPECT_EQ(directory.find("a"), nullptr);
    EXPECT_TRUE(directory.entries().empty());
    EXPECT_TRUE(directory.addressIndex().empty());
    EXPECT_TRUE(directory.routeList().isEmpty());
}

// Each row fails for a different reason. "unverified" has a blank verification date, which matters
// to isUsable(true) alone. "no-address" is verified but has no reserved address, so it is unusable
// either way. The session kind is trimmed but compared with case: " web-runtime " counts and
// "Web-Runtime" does not.
TEST(MeshPeerDirectoryTest, UsabilityAndKindTable)
{
    MeshPeerDirectory directory;
    directory.rebuild(parseArray("[" + device("verified", "10.0.0.2", "") + ","
                                 + R"({"id": "unverified", "reservedIp": "10.0.0.3", )" + usableMeta("  ") + "},"
                                 + R"({"id": "no-address", )" + usableMeta() + "},"
                                 + R"({"id": "no-keys", "reservedIp": "10.0.0.5", "sessionKind": " web-runtime "},)"
                                 + R"({"id": "web-upper", "reservedIp": "10.0.0.6", "sessionKind": "Web-Runtime"}])"),
                      "self");
    struct Row {
        const char* id;
        bool usableVerified;
        bool usableAny;
        bool verified;
        bool webRuntime;
    };
    const Row rows[] = {
        {"verified", true, true, true, false},
        {"unverified", false, true, false, false},
        {"no-address", false, false, true, false},
        {"no-keys", false, false, false, true},
        {"web-upper", false, false, false, false},
    };
    for (const Row& row : rows) {
        const MeshPeerEntry* entry = directory.find(row.id);
        ASSERT_NE(entry, nullptr) << row.id;
        EXPECT_EQ(entry->isUsable(true), row.usableVerified) << row.id;
        EXPECT_EQ(entry->isUsable(false), row.usableAny) << row.id;
        EXPECT_EQ(entry->isVerified(), row.verified) << row.id;
        EXPECT_EQ(entry->isWebRuntime(), row.webRuntime) << row.id;
    }
}

// The expected values come from selectDataTransport itself, so these checks cover the arguments
// the directory derives and not the choice made from them. After the preference come own wss, own
// udp, peer wss and peer udp: the wss-only peer turns the last flag false, and an own list of
// "wss" turns the third argument false. An unknown peer or one without keys gives None.
TEST(MeshPeerDirectoryTest, ChooseDataTransport)
{
    MeshPeerDirectory directory;
    directory.rebuild(parseArray("[" + device("both", "10.0.0.2", "") + R"(, {"id": "wss-only", "reservedIp": "10.0.0.3",
        "meshV2": {"e2eeCapable": true, "e2eeIdentityPubKey": "I", "e2eeStaticEncPubKey": "S",
                   "e2eeFingerprint": "F", "e2eeKeyVersion": 1, "e2eeSupportedTransports": "wss"}},
        {"id": "no-keys", "reservedIp": "10.0.0.4"}])"),
                      "self");
    EXPECT_EQ(directory.chooseDataTransport("unknown", "auto", "udp,wss"), MeshV2DataTransport::None);
    EXPECT_EQ(directory.chooseDataTransport("no-keys", "auto", "udp,wss"), MeshV2DataTransport::None);
    EXPECT_EQ(directory.chooseDataTransport("wss-only", "udp", "udp,wss"),
              selectDataTransport(MeshV2DataTransport::Udp, true, true, true, false));
    // An unknown preference counts as auto.
    EXPECT_EQ(directory.chooseDataTransport("both", "carrier pigeon", "udp,wss"),
              selectDataTransport(MeshV2DataTransport::Auto, true, true, true, true));
    EXPECT_EQ(directory.chooseDataTransport("both", "wss", "wss"),
              selectDataTransport(MeshV2DataTransport::Wss, true, false, true, true));
}
