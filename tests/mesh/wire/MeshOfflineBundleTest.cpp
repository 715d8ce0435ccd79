/*
 * Pins the canonical text, hashes, JSON form, validity rules, expiry and signatures of
 * MeshOfflineBundle. The golden tests compare a fixed bundle with literal texts, so a change of
 * field order, length prefix or normalisation shows up at once. The other tests mostly take a
 * bundle from TestOfflineSigner, change one thing in its JSON or its members and look at isValid
 * or verifySignature. These two are separate checks: isValid accepts edited bundles whose
 * signature no longer fits, so a caller needs both, and isExpired as well.
 */
#include "mesh/wire/MeshOfflineBundle.h"

#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "support/mesh/TestOfflineSigner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

namespace {

// Its 44 characters appear as the "44:" part that ends the golden canonical text. Another key
// would change the group hash and with it the canonical text and the bundle hash.
constexpr const char* kGoldenSignerKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Every field set, the hotspot with a two-byte character, the transport
// fields in forms that only their normalised texts make equal.
MeshOfflineBundle goldenBundle()
{
    // The rights and revokedAt are left at their defaults, so the golden texts also pin those:
    // "15:mesh-v2-offline" and "0:".
    MeshOfflineBundle bundle;
    bundle.hotspot = "h\xC3\xA9";
    bundle.signerPublicKey = kGoldenSignerKey;
    // Computed from the two fields set just before, so it has to follow them.
    bundle.groupHash = meshOfflineGroupHash(bundle.hotspot, bundle.signerPublicKey);
    bundle.clientId = "client-1";
    bundle.reservedIp = "10.8.0.5";
    bundle.subnet = "10.8.0.0/24";
    bundle.gateway = "10.8.0.1";
    bundle.prefix = 24;
    bundle.mtu = 1400;
    bundle.meshV2.capable = true;
    bundle.meshV2.identityPublicKey = "idkey";
    bundle.meshV2.staticEncryptionPublicKey = "statickey";
    bundle.meshV2.fingerprint = "fp01";
    bundle.meshV2.verifiedAt = "2026-03-01";
    // Written as "udp" in both golden texts, and the list below, "udp, WSS", as "udp,wss"; hence
    // the parts "3:udp" and "7:udp,wss".
    bundle.meshV2.dataTransportPreference = " UDP ";
    bundle.meshV2.supportedTransports = "udp, WSS";
    bundle.meshV2.keyVersion = 2;
    bundle.issuedAt = 1700000000;
    bundle.expiresAt = 1800000000;
    bundle.epoch = 7;
    bundle.signerKeyId = "key-7";
    // Appears in the signed JSON only; the canonical text has no part for it, since a signature
    // cannot cover itself.
    bundle.signature = "c2lnbmF0dXJl";
    return bundle;
}

MeshOfflineBundle reread(const RyJsonObject& object)
{
    return MeshOfflineBundle::fromJson(object);
}

}  // namespace

// These literals are the wire contract: a bundle signed by a peer verifies only while both sides
// build the same bytes. If one of them has to change, signatures made over the old text stop
// verifying.
TEST(MeshOfflineBundleTest, GoldenCanonicalTextHashAndSignedJson)
{
    const MeshOfflineBundle bundle = goldenBundle();
    EXPECT_EQ(bundle.groupHash, "9292db61aefcf17196f3b09b460f9327b9bb271cca474bb03e734c9a6508eb3a");
    // Each text is written as its byte length, a colon and its bytes, while numbers and the
    // capable flag stand bare. The hotspot has two characters but three bytes, so it becomes
    // "3:h\xC3\xA9". The length keeps a "|" inside a text from passing for a separator: "a|b"
    // would be "3:a|b".
    EXPECT_EQ(bundle.canonicalText(),
              "halvo-mesh-offline-bundle|1|3:h\xC3\xA9|"
              "64:9292db61aefcf17196f3b09b460f9327b9bb271cca474bb03e734c9a6508eb3a|8:client-1|8:10.8.0.5|"
              "11:10.8.0.0/24|8:10.8.0.1|24|1400|1|5:idkey|9:statickey|4:fp01|10:2026-03-01|0:|3:udp|7:udp,wss|2|"
              "15:mesh-v2-offline|1700000000|1800000000|7|5:key-7|44:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    EXPECT_EQ(bundle.bundleHash(), "d0f763aee45982ed4ffb893269dcfc20081da0e5b145e816711e0cceb75d2c37");
    // The keys come out in alphabetical order at both levels, the transport fields in normalised
    // form, and the empty e2eeRevokedAt is written rather than left out.
    EXPECT_EQ(RyJsonDocument(bundle.toSignedJson()).toJson(0),
              "{\"bundleHash\": \"d0f763aee45982ed4ffb893269dcfc20081da0e5b145e816711e0cceb75d2c37\","
              "\"clientId\": \"client-1\",\"epoch\": 7,\"expiresAt\": 1800000000,\"gateway\": \"10.8.0.1\","
              "\"groupHash\": \"9292db61aefcf17196f3b09b460f9327b9bb271cca474bb03e734c9a6508eb3a\","
              "\"hotspot\": \"h\xC3\xA9\",\"issuedAt\": 1700000000,"
              "\"meshV2\": {\"e2eeCapable\": true,\"e2eeDataTransportPreference\": \"udp\","
              "\"e2eeFingerprint\": \"fp01\",\"e2eeIdentityPubKey\": \"idkey\",\"e2eeKeyVersion\": 2,"
              "\"e2eeRevokedAt\": \"\",\"e2eeStaticEncPubKey\": \"statickey\",\"e2eeSupportedTransports\": "
              "\"udp,wss\",\"e2eeVerifiedAt\": \"2026-03-01\"},\"mtu\": 1400,\"prefix\": 24,"
              "\"reservedIp\": \"10.8.0.5\",\"rights\": \"mesh-v2-offline\",\"signature\": \"c2lnbmF0dXJl\","
              "\"signerKeyId\": \"key-7\",\"signerPublicKey\": \"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\","
              "\"subnet\": \"10.8.0.0/24\",\"version\": 1}");
    // The unsigned form is the same object without the two signed members.
    RyJsonObject unsignedForm = bundle.toSignedJson();
    unsignedForm.remove("signature");
    unsignedForm.remove("bundleHash");
    EXPECT_EQ(RyJsonDocument(bundle.toJson()).toJson(0), RyJsonDocument(unsignedForm).toJson(0));
}

// An empty field keeps its place as "0:", so the parts after it never move up into another field's
// position.
TEST(MeshOfflineBundleTest, EmptyTextsAreZeroLengthParts)
{
    MeshOfflineBundle bundle = goldenBundle();
    // Blanks only: the length is taken after trimming, so this gives "0:" and not "2:  ".
    bundle.subnet = "  ";
    const std::string text = bundle.canonicalText().toStdString();
    EXPECT_NE(text.find("|8:10.8.0.5|0:|8:10.8.0.1|"), std::string::npos) << text;

    // A default bundle still has texts in three places: the preference "auto", the transport list
    // "wss" and the offline right. The numbers and the capable flag are 0.
    const MeshOfflineBundle empty;
    EXPECT_EQ(empty.canonicalText(),
              "halvo-mesh-offline-bundle|1|0:|0:|0:|0:|0:|0:|0|0|0|0:|0:|0:|0:|0:|4:auto|3:wss|0|"
              "15:mesh-v2-offline|0|0|0|0:|0:");
    // The default is held in the member itself and is not merely filled in while the canonical
    // text is built.
    EXPECT_EQ(MeshOfflineBundle().rights, "mesh-v2-offline");
}

// Either input being blank gives an empty hash instead of the hash of an empty text, so two
// incomplete bundles cannot seem to share a group.
TEST(MeshOfflineBundleTest, GroupHash)
{
    const RyString hash = meshOfflineGroupHash("h\xC3\xA9", kGoldenSignerKey);
    EXPECT_EQ(hash, "9292db61aefcf17196f3b09b460f9327b9bb271cca474bb03e734c9a6508eb3a");
    // Both inputs are trimmed before hashing, so blanks picked up from a file or a form do not
    // lead to another group.
    EXPECT_EQ(meshOfflineGroupHash(" h\xC3\xA9\t", RyString(" ") + kGoldenSignerKey + "\n"), hash);
    EXPECT_EQ(meshOfflineGroupHash("hs", ""), "");
    EXPECT_EQ(meshOfflineGroupHash("  ", kGoldenSignerKey), "");
    EXPECT_NE(meshOfflineGroupHash("hs-2", kGoldenSignerKey), hash);
}

// Each row edits the signed JSON, reads it back and checks isValid. Nothing is signed again, so
// the rows expected to be valid after a change to a signed field, such as mtu 576, show that
// isValid does not verify the signature.
TEST(MeshOfflineBundleTest, ReadingAndValidityEdgeTable)
{
    TestOfflineSigner signer;
    const MeshOfflineBundle base = signer.signedBundle();
    // Without a valid starting point, the rows expected to fail would pass for the wrong reason.
    ASSERT_TRUE(base.isValid());
    struct Row {
        const char* name;
        std::function<void(RyJsonObject&)> edit;
        bool valid;
    };
    const Row rows[] = {
        {"as signed", [](RyJsonObject&) {}, true},
        {"no rights reads the offline right", [](RyJsonObject& o) { o.remove("rights"); }, true},
        {"blank rights read the offline right", [](RyJsonObject& o) { o.insert("rights", RyJsonValue("  ")); },
         true},
        {"another right", [](RyJsonObject& o) { o.insert("rights", RyJsonValue("mesh-v2-admin")); }, false},
        {"a text meshV2 takes the top-level e2ee keys",
         [](RyJsonObject& o) {
             // Lifts the e2ee keys to the top level before meshV2 is overwritten with a text. The
             // reader falls back to them when meshV2 is not an object; the next row shows that
             // without them the bundle is invalid.
             const RyJsonObject identity = o.at("meshV2").toObject();
             for (auto it = identity.begin(); it != identity.end(); ++it)
                 o.insert(it.key(), it.value());
             o.insert("meshV2", RyJsonValue("not an object"));
         },
         true},
        {"a text meshV2 without top-level keys", [](RyJsonObject& o) { o.insert("meshV2", RyJsonValue("x")); },
         false},
        {"issuedAt equal to expiresAt",
         [](RyJsonObject& o) {
             // The validity period must not be empty: expiresAt has to be greater than issuedAt,
             // and 100 against 100 fails.
             o.insert("issuedAt", RyJsonValue(100));
             o.insert("expiresAt", RyJsonValue(100));
         },
         false},
        {"issuedAt 0", [](RyJsonObject& o) { o.insert("issuedAt", RyJsonValue(0)); }, false},
        {"issued in the future is still valid",
         [](RyJsonObject& o) {
             // isValid does not hold issuedAt against the current time. Both numbers also exceed
             // the signed 32-bit range, so they must be read as 64-bit values.
             o.insert("issuedAt", RyJsonValue(3000000000LL));
             o.insert("expiresAt", RyJsonValue(4000000000LL));
         },
         true},
        {"epoch -1", [](RyJsonObject& o) { o.insert("epoch", RyJsonValue(-1)); }, false},
        {"epoch 0", [](RyJsonObject& o) { o.insert("epoch", RyJsonValue(0)); }, true},
        {"mtu 575", [](RyJsonObject& o) { o.insert("mtu", RyJsonValue(575)); }, false},
        {"mtu 576", [](RyJsonObject& o) { o.insert("mtu", RyJsonValue(576)); }, true},
        {"prefix 0", [](RyJsonObject& o) { o.insert("prefix", RyJsonValue(0)); }, false},
        {"no reserved address", [](RyJsonObject& o) { o.remove("reservedIp"); }, false},
        {"blank client id", [](RyJsonObject& o) { o.insert("clientId", RyJsonValue(" ")); }, false},
        {"upper-case group hash",
         [](RyJsonObject& o) {
             // The same digits in upper case are refused, so the stored group hash is compared as
             // text, case included. The cast to unsigned char is needed because toupper is
             // undefined for negative char values.
             std::string hash = o.at("groupHash").toString().toStdString();
             for (char& c : hash)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             o.insert("groupHash", RyJsonValue(RyString(hash)));
         },
         false},
        {"group hash of another hotspot",
         [&](RyJsonObject& o) { o.insert("groupHash", RyJsonValue(meshOfflineGroupHash("other", signer.publicKey()))); },
         false},
        {"empty signer key", [](RyJsonObject& o) { o.insert("signerPublicKey", RyJsonValue("")); }, false},
        {"no signer key id", [](RyJsonObject& o) { o.remove("signerKeyId"); }, false},
        {"blank signature", [](RyJsonObject& o) { o.insert("signature", RyJsonValue(" \t")); }, false},
        {"revoked identity",
         [](RyJsonObject& o) {
             // A non-empty revocation text is enough to make the bundle invalid; the identity is
             // otherwise left as signed.
             RyJsonObject identity = o.at("meshV2").toObject();
             identity.insert("e2eeRevokedAt", RyJsonValue("2026-02-02"));
             o.insert("meshV2", RyJsonValue(identity));
         },
         false},
        {"unverified identity",
         [](RyJsonObject& o) {
             // The opposite rule to revocation: verifiedAt has to be present, and an empty text
             // counts as not verified.
             RyJsonObject identity = o.at("meshV2").toObject();
             identity.insert("e2eeVerifiedAt", RyJsonValue(""));
             o.insert("meshV2", RyJsonValue(identity));
         },
         false},
        {"identity without key version",
         [](RyJsonObject& o) {
             RyJsonObject identity = o.at("meshV2").toObject();
             identity.remove("e2eeKeyVersion");
             o.insert("meshV2", RyJsonValue(identity));
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new object for each row, so no edit carries over into the next one.
        RyJsonObject object = base.toSignedJson();
        row.edit(object);
        const MeshOfflineBundle bundle = reread(object);
        EXPECT_EQ(bundle.isValid(), row.valid);
        // Holds for every row, invalid ones too: missing or blank rights are replaced while
        // reading, so a reader never sees them empty.
        EXPECT_FALSE(bundle.rights.isEmpty());
    }
    RyJsonObject noRights = base.toSignedJson();
    noRights.remove("rights");
    EXPECT_EQ(reread(noRights).rights, "mesh-v2-offline");
    // Reading an empty object fills in the defaults and still returns a bundle, so callers learn
    // that it is unusable from isValid.
    EXPECT_EQ(reread(RyJsonObject()).meshV2.supportedTransports, "wss");
    EXPECT_FALSE(reread(RyJsonObject()).isValid());
}

// The bundle expires at expiresAt itself: with 1000, time 999 is still inside and 1000 is already
// out.
TEST(MeshOfflineBundleTest, ExpiryComparesExpiresAtOnly)
{
    MeshOfflineBundle bundle = TestOfflineSigner::fields();
    bundle.issuedAt = 500;
    bundle.expiresAt = 1000;
    EXPECT_FALSE(bundle.isExpired(999));
    EXPECT_TRUE(bundle.isExpired(1000));
    EXPECT_TRUE(bundle.isExpired(1001));
    // Time 10 lies before issuedAt 500, so isExpired alone does not tell that a bundle has not
    // started yet.
    EXPECT_FALSE(bundle.isExpired(10)) << "before issuedAt is not expired";
}

// Changes one field at a time while keeping the old signature. A field added to the canonical text
// needs a row here, or nothing in this test would notice it dropping out again.
TEST(MeshOfflineBundleTest, SignatureCoversEveryListedField)
{
    TestOfflineSigner signer;
    const MeshOfflineBundle base = signer.signedBundle();
    ASSERT_TRUE(base.verifySignature(signer.publicKey()));
    struct Row {
        const char* name;
        std::function<void(MeshOfflineBundle&)> edit;
    };
    // Each value must differ from what TestOfflineSigner signs, and for the transport fields it
    // must differ after normalisation too. Otherwise the canonical text stays the same and the row
    // fails.
    const Row rows[] = {
        {"hotspot", [](MeshOfflineBundle& b) { b.hotspot = "hs-2"; }},
        {"group hash", [](MeshOfflineBundle& b) { b.groupHash = "00"; }},
        {"client id", [](MeshOfflineBundle& b) { b.clientId = "client-b"; }},
        {"reserved address", [](MeshOfflineBundle& b) { b.reservedIp = "10.7.0.3"; }},
        {"subnet", [](MeshOfflineBundle& b) { b.subnet = "10.7.0.0/16"; }},
        {"gateway", [](MeshOfflineBundle& b) { b.gateway = "10.7.0.254"; }},
        {"prefix", [](MeshOfflineBundle& b) { b.prefix = 16; }},
        {"mtu", [](MeshOfflineBundle& b) { b.mtu = 1281; }},
        {"capable", [](MeshOfflineBundle& b) { b.meshV2.capable = false; }},
        {"identity key", [](MeshOfflineBundle& b) { b.meshV2.identityPublicKey = "other"; }},
        {"static key", [](MeshOfflineBundle& b) { b.meshV2.staticEncryptionPublicKey = "other"; }},
        {"fingerprint", [](MeshOfflineBundle& b) { b.meshV2.fingerprint = "other"; }},
        {"verifiedAt", [](MeshOfflineBundle& b) { b.meshV2.verifiedAt = "2027"; }},
        {"revokedAt", [](MeshOfflineBundle& b) { b.meshV2.revokedAt = "2027"; }},
        {"transport preference", [](MeshOfflineBundle& b) { b.meshV2.dataTransportPreference = "udp"; }},
        {"supported transports", [](MeshOfflineBundle& b) { b.meshV2.supportedTransports = "wss,udp"; }},
        {"key version", [](MeshOfflineBundle& b) { b.meshV2.keyVersion = 2; }},
        {"rights", [](MeshOfflineBundle& b) { b.rights = "x"; }},
        {"issuedAt", [](MeshOfflineBundle& b) { b.issuedAt = 1001; }},
        {"expiresAt", [](MeshOfflineBundle& b) { b.expiresAt = -1; }},
        {"epoch", [](MeshOfflineBundle& b) { b.epoch = 4; }},
        {"signer key id", [](MeshOfflineBundle& b) { b.signerKeyId = "signer-2"; }},
        {"signer key", [](MeshOfflineBundle& b) { b.signerPublicKey = "other"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeshOfflineBundle changed = base;
        row.edit(changed);
        // Compared first, so a failing row tells whether the field is absent from the canonical
        // text or the verification itself is at fault.
        EXPECT_NE(changed.canonicalText(), base.canonicalText());
        RyString error;
        EXPECT_FALSE(changed.verifySignature(signer.publicKey(), &error));
        EXPECT_EQ(error, "Invalid Mesh V2 signature");
    }

    // The written extras and blanks around texts are not signed.
    RyJsonObject object = base.toSignedJson();
    // version and bundleHash are ignored when reading: the values 9 and "feed" leave the canonical
    // text unchanged, and bundleHash() is computed from the fields again.
    object.insert("version", RyJsonValue(9));
    object.insert("bundleHash", RyJsonValue("feed"));
    object.insert("hotspot", RyJsonValue("  " + base.hotspot.toStdString() + " \t"));
    // This variable hides the helper function of the same name, so fromJson is called directly
    // here.
    const MeshOfflineBundle reread = MeshOfflineBundle::fromJson(object);
    EXPECT_EQ(reread.canonicalText(), base.canonicalText());
    EXPECT_TRUE(reread.verifySignature(signer.publicKey()));
    EXPECT_EQ(reread.bundleHash(), base.bundleHash());
    EXPECT_TRUE(reread.isValid());
}

TEST(MeshOfflineBundleTest, SignAndVerifyFailures)
{
    TestOfflineSigner signer;
    TestOfflineSigner other("signer-2");
    MeshOfflineBundle bundle = signer.signedBundle();
    ASSERT_FALSE(bundle.signature.isEmpty());
    // Preset so that the check after the call shows a successful verification clearing an earlier
    // message.
    RyString error = "stale";
    EXPECT_TRUE(bundle.verifySignature(signer.publicKey(), &error));
    EXPECT_EQ(error, "");

    // A missing key has its own message, while a foreign key, an undecodable signature and an
    // empty one all give the same one. Callers can therefore tell a configuration problem from a
    // bad signature, but not the kinds of bad signature apart.
    const struct {
        const char* name;
        RyString key;
        RyString signature;
        const char* error;
    } rows[] = {
        {"another signer", other.publicKey(), bundle.signature, "Invalid Mesh V2 signature"},
        {"no key", "", bundle.signature, "Invalid public key"},
        {"a signature of no byte", signer.publicKey(), "!!!!", "Invalid Mesh V2 signature"},
        {"an empty signature", signer.publicKey(), "", "Invalid Mesh V2 signature"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MeshOfflineBundle copy = bundle;
        copy.signature = row.signature;
        error = "stale";
        EXPECT_FALSE(copy.verifySignature(row.key, &error));
        EXPECT_EQ(error, row.error);
    }

    error.clear();
    // A failed sign empties the signature the bundle already had. Code that wants to keep the old
    // one has to copy it before calling.
    EXPECT_FALSE(bundle.sign("", &error));
    EXPECT_EQ(bundle.signature, "") << "a failed signing leaves no stale signature";
    EXPECT_EQ(error, "Invalid private key");

    // Signing again gives a signature that verifies (Ed25519 is deterministic).
    ASSERT_TRUE(bundle.sign(signer.privateKey(), &error));
    // The failed attempt changed none of the signed fields, so signing with the same key gives
    // back the same signature.
    EXPECT_EQ(bundle.signature, signer.signedBundle().signature);
}

TEST(MeshOfflineBundleTest, SignedJsonRoundTrip)
{
    TestOfflineSigner signer;
    MeshOfflineBundle fields = TestOfflineSigner::fields();
    // Neither this nor the list below is a default. If the JSON lost them, reading would give
    // "auto" and "wss", and the canonical texts would differ.
    fields.meshV2.dataTransportPreference = "udp";
    fields.meshV2.supportedTransports = "udp,wss";
    // Above 4294967295, so a 32-bit step anywhere in writing or reading would change the value.
    fields.expiresAt = 5000000000LL;
    const MeshOfflineBundle bundle = signer.signedBundle(fields);
    // Goes through the serialised text rather than handing the object over, so number formatting
    // and parsing are covered as well.
    const RyString text = RyJsonDocument(bundle.toSignedJson()).toJson(0);
    const MeshOfflineBundle reread = MeshOfflineBundle::fromJson(RyJsonDocument::fromJson(text).object());
    EXPECT_EQ(reread.canonicalText(), bundle.canonicalText());
    EXPECT_EQ(reread.signature, bundle.signature);
    EXPECT_EQ(reread.expiresAt, 5000000000LL);
    EXPECT_TRUE(reread.isValid());
    EXPECT_TRUE(reread.verifySignature(signer.publicKey()));
}
