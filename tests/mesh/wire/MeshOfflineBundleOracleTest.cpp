// MeshOfflineBundle against a second implementation written from the field
// list alone (tests/peers/mesh_oracle.py, on Debian's python3-cryptography):
// random bundles give the same canonical text, bundle hash and group hash
// byte for byte, and signatures made on either side verify on the other.
#include "mesh/wire/MeshOfflineBundle.h"

#include "core/types/RyBase64.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2KeyPair.h"
#include "support/net/PeerProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Each round makes two exchanges with the oracle, so this test costs 600 of them.
constexpr int kRandomBundles = 300;
// Lower than above because each round also makes a key pair and signs on both sides, with three
// exchanges a round.
constexpr int kSignedBundles = 40;

// Pieces the random texts are made of: blanks of every trimmed kind, JSON
// specials, two- and three-byte characters, a separator.
const char* const kTextPieces[] = {"a", "Z", "7", " ", "\t", "\n", "\r", "|", ":", "\"", "\\", "/",
                                   "\xC3\xA9", "\xE2\x82\xAC", "\xD0\x96", "-", ".", "hs", "10.0.0.1"};
// Mixes spellings that need trimming or lower-casing with an unlisted transport and the empty
// text, so both sides have to normalise them to the same result.
const char* const kPreferences[] = {"auto", "wss", "udp", " UDP ", "Wss", "tcp", "", "  auto\t"};
// Adds what only lists can have: entries in another order, repeated entries, empty entries and
// blanks around the commas.
const char* const kSupportedLists[] = {"wss", "udp", "wss,udp", "UDP, wss", " udp ,udp,auto", "", "tcp",
                                       "auto", ",,", "Wss,\tUDP,wss"};

class MeshOfflineBundleOracleTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one gets its own seed and its own
    // oracle process. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        // The seed differs from run to run. It is printed at once and kept for the failure traces;
        // to repeat a failing run, assign the reported number here.
        seed_ = std::random_device{}();
        std::printf("MeshOfflineBundleOracleTest seed %u\n", seed_);
        random_.seed(seed_);
        oracle_ = std::make_unique<ry::test::PeerProcess>(RY_TEST_PEERS_DIR "/mesh_oracle.py",
                                                          std::vector<std::string>{});
        ASSERT_GT(oracle_->pid(), 0) << "the oracle did not start";
    }

    // Sends one request line and waits for one reply line, so requests and replies pair up
    // strictly in turn. A reply with an "error" member fails the test but is still returned, and
    // the caller goes on with it.
    RyJsonObject ask(const RyJsonObject& request)
    {
        // The random texts may hold line breaks. JSON escapes them, so the request stays on one
        // line, which the line-based exchange depends on.
        const RyString line = RyJsonDocument(request).toJson(0);
        EXPECT_TRUE(oracle_->writeLine(line.toStdString()));
        const std::string reply = oracle_->readLine();
        const RyJsonObject answer = RyJsonDocument::fromJson(RyString(reply)).object();
        EXPECT_FALSE(answer.contains("error")) << line.toStdString() << " -> " << reply;
        return answer;
    }

    // Joins zero to six pieces. Multi-byte characters are whole pieces, so the result is always
    // valid UTF-8 and can travel in JSON, while blanks can land at either end or in the middle.
    RyString randomText()
    {
        const int pieces = static_cast<int>(random_() % 7);  // 0: the empty text
        std::string text;
        for (int i = 0; i < pieces; ++i)
            text += kTextPieces[random_() % std::size(kTextPieces)];
        return RyString(text);
    }

    // One draw in four gives zero, one in four a value from -999 to 0, and the rest use all 32
    // bits, so small, negative and extreme numbers all turn up.
    std::int32_t randomInt32()
    {
        switch (random_() % 4) {
        case 0:
            return 0;
        case 1:
            return -static_cast<std::int32_t>(random_() % 1000);
        default:
            return static_cast<std::int32_t>(random_());
        }
    }

    // Half of the values use all 64 bits, negative ones included; the others lie between 0 and
    // 3999999999, which still passes the 32-bit signed limit of 2147483647. Values beyond 2^53
    // would lose digits if either side passed them through a double.
    std::int64_t randomInt64()
    {
        const std::uint64_t raw = (static_cast<std::uint64_t>(random_()) << 32) | random_();
        return random_() % 2 ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw % 4000000000ULL);
    }

    // Fills the fields independently, so most bundles make no sense as real ones. That is
    // intended: the canonical text and the hashes are compared for whatever the fields hold, not
    // only for valid bundles.
    MeshOfflineBundle randomBundle()
    {
        MeshOfflineBundle bundle;
        bundle.hotspot = randomText();
        bundle.signerPublicKey = randomText();
        // Must come after the hotspot and the signer key, from which the real hash is computed.
        // The other half of the bundles carry a text that does not match them.
        bundle.groupHash = random_() % 2 ? meshOfflineGroupHash(bundle.hotspot, bundle.signerPublicKey) : randomText();
        bundle.clientId = randomText();
        bundle.reservedIp = randomText();
        bundle.subnet = randomText();
        bundle.gateway = randomText();
        bundle.prefix = randomInt32();
        bundle.mtu = randomInt32();
        bundle.meshV2.capable = random_() % 2 == 0;
        bundle.meshV2.identityPublicKey = randomText();
        bundle.meshV2.staticEncryptionPublicKey = randomText();
        bundle.meshV2.fingerprint = randomText();
        bundle.meshV2.verifiedAt = randomText();
        bundle.meshV2.revokedAt = randomText();
        bundle.meshV2.dataTransportPreference = kPreferences[random_() % std::size(kPreferences)];
        bundle.meshV2.supportedTransports = kSupportedLists[random_() % std::size(kSupportedLists)];
        bundle.meshV2.keyVersion = randomInt32();
        bundle.rights = random_() % 2 ? RyString("mesh-v2-offline") : randomText();
        bundle.issuedAt = randomInt64();
        bundle.expiresAt = randomInt64();
        bundle.epoch = randomInt32();
        bundle.signerKeyId = randomText();
        // Only a filler: the canonical text leaves the signature out, and the signing test
        // replaces it.
        bundle.signature = randomText();
        return bundle;
    }

    unsigned seed_ = 0;
    std::mt19937 random_;
    std::unique_ptr<ry::test::PeerProcess> oracle_;
};

// The fields as held in memory, before any trimming or normalising.
RyJsonObject oracleFields(const MeshOfflineBundle& bundle)
{
    // The meshV2 members are laid flat beside the others, under the oracle's own key names, such
    // as identityPublicKey where the signed JSON has e2eeIdentityPubKey. A field added to the
    // canonical text has to be added here and in the oracle too.
    return RyJsonObject{
        {"hotspot", RyJsonValue(bundle.hotspot)},
        {"groupHash", RyJsonValue(bundle.groupHash)},
        {"clientId", RyJsonValue(bundle.clientId)},
        {"reservedIp", RyJsonValue(bundle.reservedIp)},
        {"subnet", RyJsonValue(bundle.subnet)},
        {"gateway", RyJsonValue(bundle.gateway)},
        {"prefix", RyJsonValue(static_cast<int>(bundle.prefix))},
        {"mtu", RyJsonValue(static_cast<int>(bundle.mtu))},
        {"capable", RyJsonValue(bundle.meshV2.capable)},
        {"identityPublicKey", RyJsonValue(bundle.meshV2.identityPublicKey)},
        {"staticEncryptionPublicKey", RyJsonValue(bundle.meshV2.staticEncryptionPublicKey)},
        {"fingerprint", RyJsonValue(bundle.meshV2.fingerprint)},
        {"verifiedAt", RyJsonValue(bundle.meshV2.verifiedAt)},
        {"revokedAt", RyJsonValue(bundle.meshV2.revokedAt)},
        {"dataTransportPreference", RyJsonValue(bundle.meshV2.dataTransportPreference)},
        {"supportedTransports", RyJsonValue(bundle.meshV2.supportedTransports)},
        {"keyVersion", RyJsonValue(static_cast<int>(bundle.meshV2.keyVersion))},
        {"rights", RyJsonValue(bundle.rights)},
        {"issuedAt", RyJsonValue(static_cast<long long>(bundle.issuedAt))},
        {"expiresAt", RyJsonValue(static_cast<long long>(bundle.expiresAt))},
        {"epoch", RyJsonValue(static_cast<int>(bundle.epoch))},
        {"signerKeyId", RyJsonValue(bundle.signerKeyId)},
        {"signerPublicKey", RyJsonValue(bundle.signerPublicKey)},
        {"signature", RyJsonValue(bundle.signature)},
    };
}

// The oracle sends its canonical text as base64, so the comparison is made on the exact bytes and
// does not depend on JSON escaping.
std::string decodedText(const RyString& base64)
{
    const std::vector<std::uint8_t> raw = base64DecodeBytes(base64.view());
    return std::string(raw.begin(), raw.end());
}

}  // namespace

// The assertions are fatal, so the test stops at the first bundle that differs; the seed and the
// index i identify it.
TEST_F(MeshOfflineBundleOracleTest, CanonicalTextAndHashesAgree)
{
    SCOPED_TRACE("seed " + std::to_string(seed_));
    for (int i = 0; i < kRandomBundles; ++i) {
        const MeshOfflineBundle bundle = randomBundle();
        const RyJsonObject answer = ask({{"op", "bundle-canonical"}, {"bundle", RyJsonValue(oracleFields(bundle))}});
        ASSERT_EQ(decodedText(answer.at("canonical").toString()), bundle.canonicalText().toStdString()) << i;
        ASSERT_EQ(answer.at("bundleHash").toString(), bundle.bundleHash()) << i;
        // Asked for separately because the canonical text carries the groupHash field as the
        // bundle holds it, which is random text in about half of the rounds and so says nothing
        // about meshOfflineGroupHash.
        const RyJsonObject group =
            ask({{"op", "group-hash"}, {"hotspot", bundle.hotspot}, {"signerPublicKey", bundle.signerPublicKey}});
        ASSERT_EQ(group.at("groupHash").toString(), meshOfflineGroupHash(bundle.hotspot, bundle.signerPublicKey))
            << i;
    }
}

// Each round signs here and verifies in the oracle, signs in the oracle and verifies here, then
// checks that both reject the signature once the bundle has changed.
TEST_F(MeshOfflineBundleOracleTest, SignaturesVerifyBothWays)
{
    SCOPED_TRACE("seed " + std::to_string(seed_));
    for (int i = 0; i < kSignedBundles; ++i) {
        MeshV2KeyPair signer;
        ASSERT_TRUE(MeshV2Crypto::generateEd25519KeyPair(signer));
        MeshOfflineBundle bundle = randomBundle();
        // The key and the group hash are both part of the signed text, so they have to be final
        // before sign is called.
        bundle.signerPublicKey = signer.publicKey;
        bundle.groupHash = meshOfflineGroupHash(bundle.hotspot, bundle.signerPublicKey);
        // The added letter makes the id non-empty and ends it with a character that trimming
        // cannot remove, which the one-byte change further down relies on.
        bundle.signerKeyId = randomText() + "a";
        RyString error;
        ASSERT_TRUE(bundle.sign(signer.privateKey, &error)) << error.toStdString();

        // Built once from the signed bundle, so the oracle verifies and signs exactly the same
        // field values.
        const RyJsonValue fields(oracleFields(bundle));
        EXPECT_TRUE(ask({{"op", "bundle-verify"}, {"bundle", fields}, {"public", signer.publicKey},
                         {"signature", bundle.signature}})
                        .at("valid")
                        .toBool())
            << i;
        const RyString theirs =
            ask({{"op", "bundle-sign"}, {"bundle", fields}, {"private", signer.privateKey}}).at("signature").toString();
        MeshOfflineBundle signedByOracle = bundle;
        signedByOracle.signature = theirs;
        EXPECT_TRUE(signedByOracle.verifySignature(signer.publicKey, &error)) << i << " " << error.toStdString();
        // The same key over the same bytes gives the same signature, so equality also shows that
        // both sides signed the same canonical text.
        EXPECT_EQ(theirs, bundle.signature) << "Ed25519 is deterministic";

        // One byte of the canonical text changed: the key id's last letter.
        MeshOfflineBundle flipped = bundle;
        // Replacing the letter keeps the length, so an id such as "hsa" becomes "hsb" and its
        // length prefix stays 3.
        std::string keyId = bundle.signerKeyId.toStdString();
        keyId.back() = 'b';
        flipped.signerKeyId = RyString(keyId);
        // If both texts were equal, the old signature would rightly verify and the two rejections
        // below would prove nothing.
        ASSERT_NE(flipped.canonicalText(), bundle.canonicalText());
        EXPECT_FALSE(flipped.verifySignature(signer.publicKey)) << i;
        EXPECT_FALSE(ask({{"op", "bundle-verify"}, {"bundle", RyJsonValue(oracleFields(flipped))},
                          {"public", signer.publicKey}, {"signature", bundle.signature}})
                         .at("valid")
                         .toBool())
            << i;
    }
}
