/*
 * Covers the JSON form of the mesh signalling messages: how action names are read, how loosely
 * typed fields are converted, which fields each action needs, and what text is produced for
 * signing. Messages are parsed from JSON text or filled by hand, then compared by member or by
 * their compact text. Reading does not reject a bad message; it yields one whose isValid is false,
 * so callers have to ask.
 */
#include "mesh/wire/MeshV2SignalMessage.h"

#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "support/json/JsonTestText.h"

#include <gtest/gtest.h>

namespace {

using ry::test::parsedObject;

// The golden strings depend on this exact output: keys in alphabetical order, a space after each
// colon and none after a comma.
RyString compact(const MeshV2SignalMessage& message)
{
    return RyJsonDocument(message.toJson()).toJson(0);
}

// A piece of an object without braces, holding everything an ack needs except its action and key
// version. Each use adds the opening part with a comma, and a closing brace.
const char* kAckTail =
    R"("sourceClientId":"dev-b","targetClientId":"dev-a","sessionId":"s1","ephemeralPubKey":"E","staticKeyCiphertext":"S","payloadCiphertext":"P")";

}  // namespace

TEST(MeshV2SignalMessageTest, ActionNames)
{
    // Parsing ignores outer blanks and letter case, but the hyphen is part of the name, so
    // "session_open" gives None.
    EXPECT_EQ(parseMeshV2SignalAction(" Session-Ack "), MeshV2SignalAction::SessionAck);
    EXPECT_EQ(parseMeshV2SignalAction("session-rekey"), MeshV2SignalAction::SessionRekey);
    EXPECT_EQ(parseMeshV2SignalAction("session_open"), MeshV2SignalAction::None);
    EXPECT_EQ(normalizeMeshV2SignalAction("Session-OPEN"), "session-open");
    EXPECT_EQ(normalizeMeshV2SignalAction("hello"), "");
    // A value outside the enumeration gets the empty name, the same as None, so a bad cast cannot
    // yield a valid action name.
    EXPECT_EQ(meshV2SignalActionName(static_cast<MeshV2SignalAction>(7)), "");
    EXPECT_EQ(meshV2SignalActionName(MeshV2SignalAction::None), "");
    EXPECT_EQ(meshV2SignalActionName(MeshV2SignalAction::SessionFinalize), "session-finalize");
}

TEST(MeshV2SignalMessageTest, ReadingTable)
{
    struct Row {
        const char* name;
        std::string json;
        MeshV2SignalAction action;
        int keyVersion;
        bool valid;
    };
    // Key version 2.9 is cut to 2, true counts as 1, and a missing one reads as 0, which makes a
    // ready message invalid. A close needs only its action and three identifiers, and an
    // identifier of blanks counts as missing. Finalize is valid without an ephemeral key, while
    // open is not.
    const Row rows[] = {
        {"ack with blanks and capitals", std::string(R"({"type":"mesh-v2","action":" Session-Ack ",)") + kAckTail + R"(,"keyVersion":2})",
         MeshV2SignalAction::SessionAck, 2, true},
        {"key version 2.9", std::string(R"({"action": "session-ack",)") + kAckTail + R"(,"keyVersion":2.9})",
         MeshV2SignalAction::SessionAck, 2, true},
        {"bare close", R"({"action": "session-close","sourceClientId": "a","targetClientId": "b","sessionId": "s"})",
         MeshV2SignalAction::SessionClose, 0, true},
        {"close with a blank session id",
         R"({"action": "session-close","sourceClientId": "a","targetClientId": "b","sessionId": "  "})",
         MeshV2SignalAction::SessionClose, 0, false},
        {"ready without key version", R"({"action": "session-ready","sourceClientId": "a","targetClientId": "b","sessionId": "s"})",
         MeshV2SignalAction::SessionReady, 0, false},
        {"open without ephemeral key",
         R"({"action": "session-open","sourceClientId": "a","targetClientId": "b","sessionId": "s","keyVersion": 1})",
         MeshV2SignalAction::SessionOpen, 1, false},
        {"finalize", R"({"action": "session-finalize","sourceClientId": "a","targetClientId": "b","sessionId": "s","staticKeyCiphertext": "S","payloadCiphertext": "P","keyVersion": true})",
         MeshV2SignalAction::SessionFinalize, 1, true},
        {"unknown action", R"({"action": "session-hello","sourceClientId": "a","targetClientId": "b","sessionId": "s"})",
         MeshV2SignalAction::None, 0, false},
        {"action as a number", R"({"action": 1,"sourceClientId": "a","targetClientId": "b","sessionId": "s"})",
         MeshV2SignalAction::None, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const MeshV2SignalMessage message = MeshV2SignalMessage::fromJson(parsedObject(row.json));
        EXPECT_EQ(message.action, row.action);
        EXPECT_EQ(message.keyVersion, row.keyVersion);
        EXPECT_EQ(message.isValid(), row.valid);
    }

    // A key version given as text reads 0 (built directly: the framework's
    // JSON reader types a quoted numeral as a number).
    RyJsonObject quoted = parsedObject(std::string(R"({"action":"session-ack",)") + kAckTail + "}");
    // The ack is complete apart from the version, so the refusal below comes from the text "2"
    // reading as 0.
    quoted.insert("keyVersion", RyJsonValue("2"));
    const MeshV2SignalMessage quotedVersion = MeshV2SignalMessage::fromJson(quoted);
    EXPECT_EQ(quotedVersion.keyVersion, 0);
    EXPECT_FALSE(quotedVersion.isValid());

    // Text members accept other JSON types: 42 becomes "42", null becomes the word "null", 1.5 is
    // written with six decimals, and an object gives empty text. The blanks around the signature
    // are removed.
    const MeshV2SignalMessage odd = MeshV2SignalMessage::fromJson(
        parsedObject(R"({"sourceClientId":42,"targetClientId":null,"sessionId":{"a":1},"error":1.5,"signature":" sig== "})"));
    EXPECT_EQ(odd.sourceClientId, "42");
    EXPECT_EQ(odd.targetClientId, "null");
    EXPECT_EQ(odd.sessionId, "");
    EXPECT_EQ(odd.error, "1.500000");
    EXPECT_EQ(odd.signature, "sig==");
}

TEST(MeshV2SignalMessageTest, GoldenCompactJsonPerAction)
{
    // Fills only the action and the three identifiers, so each message below shows which further
    // fields its action carries.
    auto base = [](MeshV2SignalAction action) {
        MeshV2SignalMessage message;
        message.action = action;
        message.sourceClientId = "dev-a";
        message.targetClientId = "dev-b";
        message.sessionId = "0f0e";
        return message;
    };
    MeshV2SignalMessage open = base(MeshV2SignalAction::SessionOpen);
    open.ephemeralPubKey = "E=";
    open.keyVersion = 1;
    MeshV2SignalMessage ack = base(MeshV2SignalAction::SessionAck);
    ack.ephemeralPubKey = "E=";
    ack.staticKeyCiphertext = "S=";
    ack.payloadCiphertext = "P=";
    ack.keyVersion = 2;
    MeshV2SignalMessage finalize = base(MeshV2SignalAction::SessionFinalize);
    finalize.staticKeyCiphertext = "S=";
    finalize.payloadCiphertext = "P=";
    finalize.keyVersion = 1;
    MeshV2SignalMessage ready = base(MeshV2SignalAction::SessionReady);
    ready.keyVersion = 3;
    MeshV2SignalMessage close = base(MeshV2SignalAction::SessionClose);
    close.error = "decrypt-failed";
    MeshV2SignalMessage rekey = base(MeshV2SignalAction::SessionRekey);
    rekey.ephemeralPubKey = "E=";
    rekey.keyVersion = 1;
    rekey.signature = "carried";
    MeshV2SignalMessage unknown = base(MeshV2SignalAction::None);

    struct Row {
        const char* name;
        // Rows point at the messages above, which lets the validity check pick out the unknown one
        // by its address.
        const MeshV2SignalMessage* message;
        const char* json;
    };
    // Empty optional texts and a zero key version are left out of the JSON. The action is written
    // even when it has no name, as the last row shows with an empty string.
    const Row rows[] = {
        {"open", &open,
         R"({"action": "session-open","ephemeralPubKey": "E=","keyVersion": 1,"sessionId": "0f0e","sourceClientId": "dev-a","targetClientId": "dev-b","type": "mesh-v2"})"},
        {"ack", &ack,
         R"({"action": "session-ack","ephemeralPubKey": "E=","keyVersion": 2,"payloadCiphertext": "P=","sessionId": "0f0e","sourceClientId": "dev-a","staticKeyCiphertext": "S=","targetClientId": "dev-b","type": "mesh-v2"})"},
        {"finalize", &finalize,
         R"({"action": "session-finalize","keyVersion": 1,"payloadCiphertext": "P=","sessionId": "0f0e","sourceClientId": "dev-a","staticKeyCiphertext": "S=","targetClientId": "dev-b","type": "mesh-v2"})"},
        {"ready", &ready,
         R"({"action": "session-ready","keyVersion": 3,"sessionId": "0f0e","sourceClientId": "dev-a","targetClientId": "dev-b","type": "mesh-v2"})"},
        {"close", &close,
         R"({"action": "session-close","error": "decrypt-failed","sessionId": "0f0e","sourceClientId": "dev-a","targetClientId": "dev-b","type": "mesh-v2"})"},
        {"rekey", &rekey,
         R"({"action": "session-rekey","ephemeralPubKey": "E=","keyVersion": 1,"sessionId": "0f0e","signature": "carried","sourceClientId": "dev-a","targetClientId": "dev-b","type": "mesh-v2"})"},
        {"unknown", &unknown,
         R"({"action": "","sessionId": "0f0e","sourceClientId": "dev-a","targetClientId": "dev-b","type": "mesh-v2"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(compact(*row.message), row.json);
        // Each message carries just the fields its action needs, plus an error or signature in two
        // cases, so only the one without an action is invalid.
        EXPECT_EQ(row.message->isValid(), row.message != &unknown);
        // Reading the text back gives the same message.
        EXPECT_EQ(compact(MeshV2SignalMessage::fromJson(parsedObject(row.json))), row.json);
    }
    // A close keeps the session id but has no key version and no key.
    MeshV2SignalMessage bare = base(MeshV2SignalAction::SessionClose);
    // An emptied session id separates the fields that are written regardless of content from those
    // that are dropped when unset.
    bare.sessionId = "";
    const RyJsonObject object = bare.toJson();
    EXPECT_TRUE(object.contains("sessionId"));
    EXPECT_FALSE(object.contains("keyVersion"));
    EXPECT_FALSE(object.contains("ephemeralPubKey"));
}

// Signer and verifier must build the same text, so any change of order, separator or trimming
// would break existing signatures.
TEST(MeshV2SignalMessageTest, SigningTextKeepsFieldsAsStored)
{
    MeshV2SignalMessage message;
    message.action = MeshV2SignalAction::SessionAck;
    message.sourceClientId = " dev a ";
    message.targetClientId = "dev-b";
    message.sessionId = "s 1";
    message.keyVersion = 12;
    message.ephemeralPubKey = "E=";
    message.payloadCiphertext = "P=";
    // Nine parts are joined by bars in a fixed order. The static key ciphertext is unset but keeps
    // its place, which gives the double bar before "P=", and the blanks in the source and session
    // ids stay.
    EXPECT_EQ(meshV2SignalSigningText(message), "mesh-v2|session-ack| dev a |dev-b|s 1|12|E=||P=");
    // An empty message still yields all nine parts, with the key version written as 0.
    EXPECT_EQ(meshV2SignalSigningText(MeshV2SignalMessage()), "mesh-v2|||||0|||");
}
