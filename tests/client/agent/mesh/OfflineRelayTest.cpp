/*
 * Pins the JSON form of an offline relay and the rules that decide whether a received one is
 * valid. Both tests start from one valid data relay built by a helper. The first writes relays to
 * datagrams, compares the exact text, then reads them back. The second edits the written JSON
 * object before reading it, so fromJson and isValid are exercised together, as they would be on
 * input from a peer.
 */
#include "client/agent/mesh/OfflineRelay.h"

#include "client/agent/mesh/OfflineDatagram.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// The client ids are the same a and c that dataRelay() uses. Copying this message's members over
// the envelope therefore leaves its source and target as they were, which the validity table
// relies on.
MeshV2SignalMessage relayedReadyMessage()
{
    MeshV2SignalMessage message;
    message.action = MeshV2SignalAction::SessionReady;
    message.sourceClientId = "a";
    message.targetClientId = "c";
    message.sessionId = "s1";
    message.keyVersion = 2;
    return message;
}

// The valid baseline for both tests. Its ttl of 3 differs from the 4 that is read when the member
// is absent, so a ttl lost in writing or reading would show up.
OfflineRelay dataRelay()
{
    OfflineRelay relay;
    relay.groupHash = "gh";
    relay.relayId = "00112233445566778899aabbccddeeff";
    relay.sourceClientId = "a";
    relay.targetClientId = "c";
    relay.previousHopClientId = "b";
    relay.ttl = 3;
    relay.payloadKind = "data";
    relay.dataFrameBase64 = "SE0yRA==";
    return relay;
}

}  // namespace

TEST(OfflineRelayTest, GoldenDatagramsAndReadBack)
{
    OfflineRelay control = dataRelay();
    // The data frame from dataRelay() stays set here, yet the expected control text has no
    // dataFrameBase64: the kind alone selects which payload is written.
    control.payloadKind = "control";
    control.control = relayedReadyMessage();
    struct Row {
        const char* name;
        OfflineRelay relay;
        const char* text;
    };
    const Row rows[] = {
        {"data", dataRelay(),
         "{\"dataFrameBase64\": \"SE0yRA==\",\"groupHash\": \"gh\",\"payloadKind\": \"data\","
         "\"previousHopClientId\": \"b\",\"protocolVersion\": 2,\"relayId\": \"00112233445566778899aabbccddeeff\","
         "\"sourceClientId\": \"a\",\"targetClientId\": \"c\",\"ttl\": 3,\"type\": \"mesh-v2-offline-relay\"}"},
        {"control", control,
         "{\"control\": {\"action\": \"session-ready\",\"keyVersion\": 2,\"sessionId\": \"s1\","
         "\"sourceClientId\": \"a\",\"targetClientId\": \"c\",\"type\": \"mesh-v2\"},\"groupHash\": \"gh\","
         "\"payloadKind\": \"control\",\"previousHopClientId\": \"b\",\"protocolVersion\": 2,"
         "\"relayId\": \"00112233445566778899aabbccddeeff\",\"sourceClientId\": \"a\",\"targetClientId\": \"c\","
         "\"ttl\": 3,\"type\": \"mesh-v2-offline-relay\"}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RyByteArray datagram = encodeOfflineDatagram(row.relay.toJson());
        // The comparison is on exact bytes, so it also fixes the member order (by key) and the
        // spacing. The string is built from pointer and size, so it covers the whole datagram and
        // nothing past it.
        EXPECT_EQ(std::string(datagram.data(), static_cast<std::size_t>(datagram.size())), row.text);
        const RyJsonObject received = RyJsonDocument::fromJsonBytes(datagram).object();
        EXPECT_TRUE(isOfflineRelay(received));
        const OfflineRelay reread = OfflineRelay::fromJson(received);
        // Comparing the two as JSON text covers the members toJson writes. The control row passes
        // although its unwritten data frame cannot come back from the datagram.
        EXPECT_EQ(RyJsonDocument(reread.toJson()).toJson(0), RyJsonDocument(row.relay.toJson()).toJson(0));
        EXPECT_TRUE(reread.isValid());
    }
    // With a kind that is neither data nor control, no payload member is written, even though the
    // frame is set.
    OfflineRelay other = dataRelay();
    other.payloadKind = "mystery";
    const RyJsonObject written = other.toJson();
    EXPECT_FALSE(written.contains("control"));
    EXPECT_FALSE(written.contains("dataFrameBase64"));
}

TEST(OfflineRelayTest, ReadingAndValidityTable)
{
    struct Row {
        const char* name;
        // Changes the freshly written JSON in place. The loop rebuilds the object for each row, so
        // edits never add up.
        std::function<void(RyJsonObject&)> edit;
        bool valid;
    };
    // The ttl rows fix the accepted range at 1 to 4, where an absent ttl counts as 4. Ids are
    // compared trimmed, so " a " equals the source "a". A relay id that is not a string is turned
    // into text, so 42 and null both count as non-blank, while the kind is case-sensitive.
    const Row rows[] = {
        {"as written", [](RyJsonObject&) {}, true},
        {"no ttl reads 4", [](RyJsonObject& o) { o.remove("ttl"); }, true},
        {"ttl 0", [](RyJsonObject& o) { o.insert("ttl", RyJsonValue(0)); }, false},
        {"ttl 1", [](RyJsonObject& o) { o.insert("ttl", RyJsonValue(1)); }, true},
        {"ttl 5", [](RyJsonObject& o) { o.insert("ttl", RyJsonValue(5)); }, false},
        {"source equal to target", [](RyJsonObject& o) { o.insert("targetClientId", RyJsonValue(" a ")); }, false},
        {"blank relay id", [](RyJsonObject& o) { o.insert("relayId", RyJsonValue("  ")); }, false},
        {"relay id 42", [](RyJsonObject& o) { o.insert("relayId", RyJsonValue(42)); }, true},
        {"relay id null reads \"null\"", [](RyJsonObject& o) { o.insert("relayId", RyJsonValue()); }, true},
        {"no group hash", [](RyJsonObject& o) { o.remove("groupHash"); }, false},
        {"no source", [](RyJsonObject& o) { o.remove("sourceClientId"); }, false},
        {"data with a blank frame", [](RyJsonObject& o) { o.insert("dataFrameBase64", RyJsonValue(" \t")); },
         false},
        {"kind Data", [](RyJsonObject& o) { o.insert("payloadKind", RyJsonValue("Data")); }, false},
        {"kind control without a control object",
         [](RyJsonObject& o) { o.insert("payloadKind", RyJsonValue("control")); }, false},
        {"kind control with top-level signalling members only",
         [](RyJsonObject& o) {
             const RyJsonObject message = relayedReadyMessage().toJson();
             for (auto it = message.begin(); it != message.end(); ++it) {
                 // Copying "type" as well would replace the envelope's own type, and the row could
                 // then fail for a reason other than the missing control object.
                 if (it.key() != "type")
                     o.insert(it.key(), it.value());
             }
             o.insert("payloadKind", RyJsonValue("control"));
         },
         false},
        {"kind control with a valid control",
         [](RyJsonObject& o) {
             o.insert("payloadKind", RyJsonValue("control"));
             o.insert("control", RyJsonValue(relayedReadyMessage().toJson()));
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyJsonObject object = dataRelay().toJson();
        row.edit(object);
        EXPECT_EQ(OfflineRelay::fromJson(object).isValid(), row.valid);
    }
    // The table only shows that these inputs are valid; here the values they turn into are
    // checked.
    RyJsonObject object = dataRelay().toJson();
    object.remove("ttl");
    object.insert("relayId", RyJsonValue());
    EXPECT_EQ(OfflineRelay::fromJson(object).ttl, 4);
    EXPECT_EQ(OfflineRelay::fromJson(object).relayId, "null");
    object.insert("relayId", RyJsonValue(42));
    EXPECT_EQ(OfflineRelay::fromJson(object).relayId, "42");
    // The frame is read whatever the kind says.
    object.insert("payloadKind", RyJsonValue("control"));
    EXPECT_EQ(OfflineRelay::fromJson(object).dataFrameBase64, "SE0yRA==");
}
