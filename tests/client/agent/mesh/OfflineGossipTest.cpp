/*
 * Checks how a gossip message is read, judged and encoded. A valid message is turned into JSON,
 * edited one member at a time and read back, which separates what reading tolerates from what
 * isValid then rejects. A second test fixes the exact bytes of a nearly empty message.
 */
#include "client/agent/mesh/OfflineGossip.h"

#include "client/agent/mesh/OfflineDatagram.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "support/mesh/TestOfflineSigner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

TEST(OfflineGossipTest, ReadingAndSenderValidityTable)
{
    TestOfflineSigner signer;
    const MeshOfflineBundle bundle = signer.signedBundle();
    // The group hash is taken from the source bundle because isValid requires the two to match.
    OfflineGossip sent;
    sent.groupHash = bundle.groupHash;
    sent.sourceBundle = bundle;
    sent.peers.append(RyJsonValue(signer.signedBundle(TestOfflineSigner::fields("client-b", "10.7.0.3")).toSignedJson()));
    // Stops here if the starting message is already invalid, since the table's rejections would
    // then prove nothing.
    ASSERT_TRUE(sent.isValid());

    struct Row {
        const char* name;
        std::function<void(RyJsonObject&)> edit;
        // Expected values after reading, before any verdict: a hopLimit of 5 is still read as 5
        // and only then rejected.
        std::int32_t hopLimit;
        std::size_t peers;
        bool valid;
    };
    // A hopLimit from 0 to 4 is valid, and a missing one reads 1. Other kinds are converted: 2.9
    // gives 2, true gives 1 and the text "3" gives 0. Peers are kept unexamined, so the list [1,
    // "x"] still counts two entries and does not spoil validity, while peers given as an object
    // read as none.
    const Row rows[] = {
        {"as sent", [](RyJsonObject&) {}, 1, 1, true},
        {"no hopLimit reads 1", [](RyJsonObject& o) { o.remove("hopLimit"); }, 1, 1, true},
        {"hopLimit 0", [](RyJsonObject& o) { o.insert("hopLimit", RyJsonValue(0)); }, 0, 1, true},
        {"hopLimit 4", [](RyJsonObject& o) { o.insert("hopLimit", RyJsonValue(4)); }, 4, 1, true},
        {"hopLimit 5", [](RyJsonObject& o) { o.insert("hopLimit", RyJsonValue(5)); }, 5, 1, false},
        {"hopLimit -1", [](RyJsonObject& o) { o.insert("hopLimit", RyJsonValue(-1)); }, -1, 1, false},
        {"hopLimit 2.9 reads 2", [](RyJsonObject& o) { o.insert("hopLimit", RyJsonValue(2.9)); }, 2, 1, true},
        {"hopLimit true reads 1", [](RyJsonObject& o) { o.insert("hopLimit", RyJsonValue(true)); }, 1, 1, true},
        {"hopLimit text reads 0", [](RyJsonObject& o) { o.insert("hopLimit", RyJsonValue("3")); }, 0, 1, true},
        {"array sourceBundle reads an empty bundle",
         [](RyJsonObject& o) { o.insert("sourceBundle", RyJsonValue(RyJsonArray{RyJsonValue(1)})); }, 1, 1, false},
        {"object peers reads no peer",
         [](RyJsonObject& o) { o.insert("peers", RyJsonValue(RyJsonObject{{"a", RyJsonValue(1)}})); }, 1, 0, true},
        {"peers of any kind kept",
         [](RyJsonObject& o) { o.insert("peers", RyJsonValue(RyJsonArray{RyJsonValue(1), RyJsonValue("x")})); }, 1,
         2, true},
        {"another group hash than the bundle's",
         [](RyJsonObject& o) { o.insert("groupHash", RyJsonValue(std::string(64, 'e'))); }, 1, 1, false},
        {"blank group hash", [](RyJsonObject& o) { o.insert("groupHash", RyJsonValue("  ")); }, 1, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyJsonObject object = sent.toJson();
        // The edit works on the JSON, not on the struct, so that wrong kinds reach fromJson.
        row.edit(object);
        const OfflineGossip gossip = OfflineGossip::fromJson(object);
        EXPECT_EQ(gossip.hopLimit, row.hopLimit);
        EXPECT_EQ(gossip.peers.size(), row.peers);
        EXPECT_EQ(gossip.isValid(), row.valid);
    }
    const OfflineGossip reread = OfflineGossip::fromJson(sent.toJson());
    // Equal canonical text and a signature that still verifies show that the signed fields came
    // through the JSON form unchanged.
    EXPECT_EQ(reread.sourceBundle.canonicalText(), bundle.canonicalText());
    EXPECT_TRUE(reread.sourceBundle.verifySignature(signer.publicKey()));
    EXPECT_TRUE(OfflineGossip().peers.isEmpty());
    EXPECT_EQ(OfflineGossip().hopLimit, 1);
}

TEST(OfflineGossipTest, GoldenDatagramAndReadBack)
{
    // The source bundle stays at its defaults. Such a message would not pass isValid, but toJson
    // and the encoder write it all the same.
    OfflineGossip gossip;
    gossip.groupHash = "gh";
    const RyByteArray datagram = encodeOfflineDatagram(gossip.toJson());
    // Empty fields are written out, not omitted, and keys are in alphabetical order at each level,
    // including the nested bundle and its meshV2 object. Any change to a default value or a key
    // name therefore breaks this text.
    EXPECT_EQ(std::string(datagram.data(), static_cast<std::size_t>(datagram.size())),
              "{\"groupHash\": \"gh\",\"hopLimit\": 1,\"peers\": [],\"protocolVersion\": 2,"
              "\"sourceBundle\": {\"bundleHash\": \"c5817e24d338f8d25f8ffb29ec9517d2892cbb03d8978ac233de23623f6bb2e2\","
              "\"clientId\": \"\",\"epoch\": 0,\"expiresAt\": 0,\"gateway\": \"\",\"groupHash\": \"\",\"hotspot\": \"\","
              "\"issuedAt\": 0,\"meshV2\": {\"e2eeCapable\": false,\"e2eeDataTransportPreference\": \"auto\","
              "\"e2eeFingerprint\": \"\",\"e2eeIdentityPubKey\": \"\",\"e2eeKeyVersion\": 0,\"e2eeRevokedAt\": \"\","
              "\"e2eeStaticEncPubKey\": \"\",\"e2eeSupportedTransports\": \"wss\",\"e2eeVerifiedAt\": \"\"},"
              "\"mtu\": 0,\"prefix\": 0,\"reservedIp\": \"\",\"rights\": \"mesh-v2-offline\",\"signature\": \"\","
              "\"signerKeyId\": \"\",\"signerPublicKey\": \"\",\"subnet\": \"\",\"version\": 1},"
              "\"type\": \"mesh-v2-offline-gossip\"}");
    const RyJsonObject received = RyJsonDocument::fromJsonBytes(datagram).object();
    EXPECT_TRUE(isOfflineGossip(received));
    const OfflineGossip reread = OfflineGossip::fromJson(received);
    EXPECT_EQ(reread.groupHash, "gh");
    EXPECT_EQ(reread.hopLimit, 1);
    EXPECT_TRUE(reread.peers.isEmpty());
    // Reading the written defaults must give a bundle with the same canonical text as a newly
    // constructed one.
    EXPECT_EQ(reread.sourceBundle.canonicalText(), MeshOfflineBundle().canonicalText());
}
