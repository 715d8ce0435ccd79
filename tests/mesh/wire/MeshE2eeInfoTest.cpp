/*
 * Checks how MeshE2eeInfo is read from JSON, judged usable and written back. The first test feeds
 * parsed texts to readDeviceMetadata and hand-built or flat objects to fromJson. The later tests
 * start from one usable block and change a copy, so a failure points at the changed field. The
 * last one fixes the exact output of toJson and reads it back through fromJson.
 */
#include "mesh/wire/MeshE2eeInfo.h"

#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "support/json/JsonTestText.h"

#include <gtest/gtest.h>

namespace {

using ry::test::parsedObject;

// Gives the smallest block these tests treat as usable. It leaves the verification and revocation
// times and both transport fields at their defaults, so isUsable must not depend on those being
// filled in.
MeshE2eeInfo usableBlock()
{
    MeshE2eeInfo info;
    info.capable = true;
    info.identityPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    info.staticEncryptionPublicKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
    info.fingerprint = "ab";
    info.keyVersion = 1;
    return info;
}

}  // namespace

TEST(MeshE2eeInfoTest, ReaderTable)
{
    struct Row {
        const char* name;
        const char* json;
        // "auto" is expected when the JSON names no preference, the empty text when it names an
        // unknown one.
        const char* preference;
        const char* supported;
        int keyVersion;
        bool capable;
    };
    // Transport names are trimmed, lowercased and listed once in first-seen order, so "UDP, Wss,
    // udp, auto" becomes "udp,wss"; "auto" is no transport and drops out. The list falls back to
    // "wss" when nothing is given or the array is empty. An unknown e2eeDataTransportPreference
    // still blocks the fallback to the other preference keys. Numbers are truncated, 2.9 to 2, and
    // a nonzero number counts as true for the capable flag.
    const Row rows[] = {
        {"nested list with blanks and repeats",
         R"({"meshV2":{"e2eeSupportedTransports":"UDP, Wss, udp, auto","e2eeCapable":true}})", "auto", "udp,wss", 0,
         true},
        {"preference in capitals", R"({"e2eeDataTransportPreference":" UDP "})", "udp", "wss", 0, false},
        {"unknown preference is not replaced",
         R"({"e2eeDataTransportPreference":"tcp","preferred":"udp","transport":{"preferred":"udp"}})", "", "wss", 0,
         false},
        {"only a transport object", R"({"transport":{"preferred":"wss","supportsUdp":true}})", "wss", "udp", 0, false},
        {"top-level preferred beats the transport object",
         R"({"preferred":"udp","transport":{"preferred":"wss"}})", "udp", "wss", 0, false},
        {"empty supported array", R"({"supported":[]})", "auto", "wss", 0, false},
        {"supported array with repeats and a number", R"({"supported":["udp","UDP",7]})", "auto", "udp", 0, false},
        {"key version as a double", R"({"e2eeKeyVersion":2.9})", "auto", "wss", 2, false},
        {"key version as a boolean, capable as a number", R"({"e2eeKeyVersion":true,"e2eeCapable":2})", "auto", "wss",
         1, true},
        {"no flags at all", R"({})", "auto", "wss", 0, false},
        {"string meshV2 reads the top level", R"({"meshV2":"x","e2eeKeyVersion":4})", "auto", "wss", 4, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const MeshE2eeInfo info = readDeviceMetadata(parsedObject(row.json));
        EXPECT_EQ(info.dataTransportPreference, row.preference);
        EXPECT_EQ(info.supportedTransports, row.supported);
        EXPECT_EQ(info.keyVersion, row.keyVersion);
        EXPECT_EQ(info.capable, row.capable);
    }

    // Text values count as neither flag nor number. The framework's JSON
    // reader types a quoted numeral as a number, so they are built directly.
    RyJsonObject quoted;
    quoted.insert("e2eeKeyVersion", RyJsonValue("3"));
    quoted.insert("e2eeCapable", RyJsonValue("true"));
    const MeshE2eeInfo fromTexts = MeshE2eeInfo::fromJson(quoted);
    EXPECT_EQ(fromTexts.keyVersion, 0);
    EXPECT_FALSE(fromTexts.capable);

    // One object covers four kinds of value in text fields: padded text, a number, null and an
    // object.
    const MeshE2eeInfo texts = MeshE2eeInfo::fromJson(
        parsedObject(R"({"e2eeIdentityPubKey":"  key \n","e2eeFingerprint":42,"e2eeVerifiedAt":null,"e2eeRevokedAt":{}})"));
    EXPECT_EQ(texts.identityPublicKey, "key");
    EXPECT_EQ(texts.fingerprint, "42");
    // A JSON null turns into the four-letter text "null", while the object below gives an empty
    // text. Code that tests these fields for emptiness sees the two differently.
    EXPECT_EQ(texts.verifiedAt, "null");
    EXPECT_EQ(texts.revokedAt, "");
}

TEST(MeshE2eeInfoTest, UsableNeedsEveryPartAndNoRevocation)
{
    // The unchanged block must pass first; otherwise the refusals below would prove nothing about
    // the field each one changes.
    EXPECT_TRUE(usableBlock().isUsable());
    MeshE2eeInfo revoked = usableBlock();
    revoked.revokedAt = "2026-01-01T00:00:00Z";
    EXPECT_FALSE(revoked.isUsable());
    MeshE2eeInfo blankRevocation = usableBlock();
    // Revocation is judged after trimming, so a time made of blanks counts as not revoked. Any
    // check on this field has to ignore whitespace the same way.
    blankRevocation.revokedAt = " \t";
    EXPECT_TRUE(blankRevocation.isUsable());
    MeshE2eeInfo versionZero = usableBlock();
    versionZero.keyVersion = 0;
    EXPECT_FALSE(versionZero.isUsable());
    MeshE2eeInfo notCapable = usableBlock();
    notCapable.capable = false;
    EXPECT_FALSE(notCapable.isUsable());
    MeshE2eeInfo blankFingerprint = usableBlock();
    // Here trimming works the other way: a fingerprint of blanks counts as missing and makes the
    // block unusable.
    blankFingerprint.fingerprint = "  ";
    EXPECT_FALSE(blankFingerprint.isUsable());
}

TEST(MeshE2eeInfoTest, LocalBlockWritesTheGoldenText)
{
    MeshE2eeInfo local = usableBlock();
    local.fingerprint = "5c7d";
    local.dataTransportPreference = "udp";
    local.supportedTransports = "udp";
    const RyJsonObject object = local.toJson();
    // The count includes the two unset times: they are written as empty texts, not left out.
    EXPECT_EQ(object.size(), 9u);
    // Compares the whole text, so key names, their alphabetical order and the spacing after colons
    // are all fixed. A renamed or added key breaks this.
    EXPECT_EQ(RyJsonDocument(object).toJson(0),
              R"({"e2eeCapable": true,"e2eeDataTransportPreference": "udp","e2eeFingerprint": "5c7d",)"
              R"("e2eeIdentityPubKey": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","e2eeKeyVersion": 1,)"
              R"("e2eeRevokedAt": "","e2eeStaticEncPubKey": "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",)"
              R"("e2eeSupportedTransports": "udp","e2eeVerifiedAt": ""})");

    // An unknown stored preference is written as the empty text, the list
    // normalised; reading the output gives the block back.
    MeshE2eeInfo odd = local;
    odd.dataTransportPreference = "tcp";
    odd.supportedTransports = "UDP,wss,udp";
    const RyJsonObject written = odd.toJson();
    EXPECT_EQ(written.at("e2eeDataTransportPreference").toString(), "");
    EXPECT_EQ(written.at("e2eeSupportedTransports").toString(), "udp,wss");
    // Uses local and not odd, because "tcp" is lost on writing and could not come back. Comparing
    // the two written texts covers the nine fields at once.
    const MeshE2eeInfo back = MeshE2eeInfo::fromJson(local.toJson());
    EXPECT_EQ(RyJsonDocument(back.toJson()).toJson(0), RyJsonDocument(local.toJson()).toJson(0));
}
