/*
 * Checks how an offline negotiate message is written to a datagram and read back, and when it
 * counts as valid. The message wraps a signalling message together with a group hash. Reading
 * accepts the signalling members either in a nested control object or at the top level, and
 * validity depends on both parts.
 */
#include "client/agent/mesh/OfflineNegotiate.h"

#include "client/agent/mesh/OfflineDatagram.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

MeshV2SignalMessage negotiateOpenMessage()
{
    MeshV2SignalMessage message;
    message.action = MeshV2SignalAction::SessionOpen;
    message.sourceClientId = "a";
    message.targetClientId = "b";
    message.sessionId = "s1";
    message.ephemeralPubKey = "ek";
    message.keyVersion = 1;
    return message;
}

}  // namespace

TEST(OfflineNegotiateTest, GoldenDatagramAndReadBack)
{
    const OfflineNegotiate negotiate{"gh", negotiateOpenMessage()};
    const RyByteArray datagram = encodeOfflineDatagram(negotiate.toJson());
    // The whole text is compared, so member order and spacing count too; members are written in
    // alphabetical order at both levels.
    EXPECT_EQ(std::string(datagram.data(), static_cast<std::size_t>(datagram.size())),
              "{\"control\": {\"action\": \"session-open\",\"ephemeralPubKey\": \"ek\",\"keyVersion\": 1,"
              "\"sessionId\": \"s1\",\"sourceClientId\": \"a\",\"targetClientId\": \"b\",\"type\": \"mesh-v2\"},"
              "\"groupHash\": \"gh\",\"protocolVersion\": 2,\"type\": \"mesh-v2-offline-negotiate\"}");
    const RyJsonObject received = RyJsonDocument::fromJsonBytes(datagram).object();
    EXPECT_TRUE(isOfflineNegotiate(received));
    const OfflineNegotiate reread = OfflineNegotiate::fromJson(received);
    EXPECT_EQ(reread.groupHash, "gh");
    // Comparing the serialised forms covers each member the message writes, without naming them
    // one by one.
    EXPECT_EQ(RyJsonDocument(reread.control.toJson()).toJson(0), RyJsonDocument(negotiate.control.toJson()).toJson(0));
    EXPECT_TRUE(reread.isValid());
}

TEST(OfflineNegotiateTest, ReadingAndValidityTable)
{
    // The signalling members at the top level of the negotiate.
    RyJsonObject flat = negotiateOpenMessage().toJson();
    // The signalling message brings its own type, "mesh-v2", which has to be replaced for the
    // object to be a negotiate.
    flat.insert("type", RyJsonValue("mesh-v2-offline-negotiate"));
    flat.insert("groupHash", RyJsonValue("gh"));
    RyJsonObject textControl = flat;
    textControl.insert("control", RyJsonValue("not an object"));
    RyJsonObject blankGroup = OfflineNegotiate{" ", negotiateOpenMessage()}.toJson();
    MeshV2SignalMessage noKey = negotiateOpenMessage();
    // The group hash stays good here, so the row built from this message fails on the missing key
    // alone.
    noKey.ephemeralPubKey.clear();
    const RyJsonObject invalidControl = OfflineNegotiate{"gh", noKey}.toJson();

    struct Row {
        const char* name;
        RyJsonObject object;
        bool valid;
    };
    const Row rows[] = {
        {"top-level signalling members", flat, true},
        {"a text control falls back to the top level", textControl, true},
        {"blank group hash", blankGroup, false},
        {"invalid signalling message", invalidControl, false},
        {"empty object", RyJsonObject(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const OfflineNegotiate negotiate = OfflineNegotiate::fromJson(row.object);
        EXPECT_EQ(negotiate.isValid(), row.valid);
    }
    // Validity alone would not show where the values came from, so the members read from the top
    // level are checked as well.
    EXPECT_EQ(OfflineNegotiate::fromJson(flat).control.sessionId, "s1");
    EXPECT_EQ(OfflineNegotiate::fromJson(flat).control.action, MeshV2SignalAction::SessionOpen);
}
