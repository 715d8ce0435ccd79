// MeshV2Crypto against an independent implementation (tests/peers/
// mesh_oracle.py, on Debian's python3-cryptography), both directions: what
// we make, the oracle checks, and what the oracle makes, we check. The oracle
// sits on the same libcrypto, so this pins byte orders, nonce layouts and key
// export; the published vectors in MeshV2CryptoTest pin the primitives.
#include "mesh/wire/MeshV2Crypto.h"

#include "core/platform/crypto/CurveKey.h"
#include "core/platform/crypto/PeerCryptoProvider.h"
#include "core/types/RyBase64.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "mesh/wire/MeshTestBytes.h"
#include "support/net/PeerProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

using ry::test::hexOf;

namespace {

// Every round waits on one to three request and reply pairs, so this number sets how long each of
// the four tests takes.
constexpr int kCasesPerOperation = 200;

// A request is one line of JSON, which can't carry raw bytes, so keys, messages and ciphertexts
// cross as base64. Most results are compared in that form too.
RyString oracleBase64(const RyByteArray& bytes)
{
    return RyString(base64EncodeBytes(bytes.data(), static_cast<std::size_t>(bytes.size())));
}

// The way back from oracleBase64, needed where the oracle's ciphertext has to go into openPacket
// as raw bytes. The length is passed along, so zero bytes inside the data survive.
RyByteArray unb64(const RyString& text)
{
    const std::vector<std::uint8_t> raw = base64DecodeBytes(text.view());
    RyByteArray bytes;
    bytes.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    return bytes;
}

// gtest builds a new fixture for each test, so each test has its own oracle process, seed and
// generator, and no test depends on the draws of another.
class MeshV2CryptoOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The seed is new on every run, so it is printed here and put in each test's trace. To
        // replay a failure, set the printed value here: mt19937 gives a fixed sequence for a seed.
        seed_ = std::random_device{}();
        std::printf("MeshV2CryptoOracleTest seed %u\n", seed_);
        random_.seed(seed_);
        oracle_ = std::make_unique<ry::test::PeerProcess>(RY_TEST_PEERS_DIR "/mesh_oracle.py",
                                                          std::vector<std::string>{});
        // A fatal failure in SetUp keeps gtest from running the test body, so ask() is not reached
        // without a running oracle.
        ASSERT_GT(oracle_->pid(), 0) << "the oracle did not start";
    }

    // Size 0 is a normal draw. The loop then adds nothing, and the call before it makes the result
    // an empty array instead of a null one.
    RyByteArray randomBytes(std::size_t size)
    {
        RyByteArray bytes;
        bytes.ensureNotNull_();
        for (std::size_t i = 0; i < size; ++i)
            bytes.append(static_cast<char>(random_() & 0xFF));
        return bytes;
    }

    // The limit is included: randomSize(200) gives 0 to 200, so empty messages and empty
    // associated data turn up among the cases.
    std::size_t randomSize(std::size_t limit) { return random_() % (limit + 1); }

    // One line out, one line back, in strict turn. A reply left unread would be taken for the
    // answer to the next request.
    RyJsonObject ask(const RyJsonObject& request)
    {
        const RyString line = RyJsonDocument(request).toJson(0);
        EXPECT_TRUE(oracle_->writeLine(line.toStdString()));
        const std::string reply = oracle_->readLine();
        const RyJsonObject answer = RyJsonDocument::fromJson(RyString(reply)).object();
        // An "auth" error is let through, for it is the oracle's answer about a ciphertext and not
        // a broken request. Any other error fails the test with both lines shown. The check is an
        // EXPECT because gtest's fatal ASSERT can't be used in a function that returns a value.
        EXPECT_FALSE(answer.contains("error") && answer.at("error").toString() != "auth")
            << line << " -> " << reply;
        return answer;
    }

    unsigned seed_ = 0;
    std::mt19937 random_;
    std::unique_ptr<ry::test::PeerProcess> oracle_;
};

// Goes through loadPrivateKey and the provider. A failure gives an empty text, which then shows up
// as a mismatch with the oracle's public key.
RyString ourPublicOf(MeshV2KeyAlgorithm algorithm, const RyString& privateKey)
{
    const ry::plat::CurveKey key = MeshV2Crypto::loadPrivateKey(algorithm, privateKey);
    std::vector<std::uint8_t> raw;
    if (key.isNull() || !ry::plat::PeerCryptoProvider::system().publicOf(key, raw))
        return RyString();
    return RyString(base64EncodeBytes(raw));
}

}  // namespace

TEST_F(MeshV2CryptoOracleTest, X25519)
{
    SCOPED_TRACE("seed " + std::to_string(seed_));
    for (int i = 0; i < kCasesPerOperation; ++i) {
        // Any 32 bytes will do as a private key: X25519 clamps the scalar itself, so no draw has
        // to be thrown away.
        const RyString own = oracleBase64(randomBytes(32));
        const RyString other = oracleBase64(randomBytes(32));
        const RyString otherPublic = ourPublicOf(MeshV2KeyAlgorithm::X25519, other);
        const RyJsonObject publicAnswer = ask({{"op", "public-of"}, {"kind", "x25519"}, {"private", other}});
        // The public keys are compared first, so a shared secret that differs further down can't
        // be blamed on a different public key.
        ASSERT_EQ(publicAnswer.at("public").toString(), otherPublic);
        RyByteArray shared;
        ASSERT_TRUE(MeshV2Crypto::x25519(own, otherPublic, shared));
        const RyJsonObject answer = ask({{"op", "x25519"}, {"private", own}, {"public", otherPublic}});
        ASSERT_EQ(answer.at("shared").toString(), oracleBase64(shared)) << i;
    }
}

TEST_F(MeshV2CryptoOracleTest, Ed25519)
{
    SCOPED_TRACE("seed " + std::to_string(seed_));
    for (int i = 0; i < kCasesPerOperation; ++i) {
        const RyString secret = oracleBase64(randomBytes(32));
        // From 0 to 200 bytes, so signing an empty message is covered as well.
        const RyByteArray message = randomBytes(randomSize(200));
        const RyString publicKey = ourPublicOf(MeshV2KeyAlgorithm::Ed25519, secret);
        ASSERT_EQ(ask({{"op", "public-of"}, {"kind", "ed25519"}, {"private", secret}}).at("public").toString(),
                  publicKey);
        RyString ours;
        ASSERT_TRUE(MeshV2Crypto::sign(secret, message, ours));
        // Our signature goes to the oracle, then the oracle's signature of the same message comes
        // to us.
        ASSERT_TRUE(ask({{"op", "ed25519-verify"}, {"public", publicKey}, {"message", oracleBase64(message)}, {"signature", ours}})
                        .at("valid")
                        .toBool())
            << i;
        const RyString theirs =
            ask({{"op", "ed25519-sign"}, {"private", secret}, {"message", oracleBase64(message)}}).at("signature").toString();
        ASSERT_TRUE(MeshV2Crypto::verify(publicKey, message, theirs)) << i;
        // Ed25519 is deterministic: both signatures are the same bytes.
        ASSERT_EQ(theirs, ours);
    }
}

TEST_F(MeshV2CryptoOracleTest, PacketSealAndOpen)
{
    SCOPED_TRACE("seed " + std::to_string(seed_));
    for (int i = 0; i < kCasesPerOperation; ++i) {
        const RyByteArray key = randomBytes(32);
        // Two 32-bit draws fill all 64 bits. Small counters would leave the upper nonce bytes zero
        // and hide a wrong byte order there.
        const std::uint64_t counter = (static_cast<std::uint64_t>(random_()) << 32) | random_();
        const RyByteArray aad = randomBytes(randomSize(64));
        const RyByteArray plain = randomBytes(randomSize(300));
        // The oracle is given the nonce, not the counter. It can open the packet only if
        // sealPacket turned the counter into the same nonce as packetNonce does.
        const RyString nonce = oracleBase64(MeshV2Crypto::packetNonce(counter));
        RyByteArray sealed;
        ASSERT_TRUE(MeshV2Crypto::sealPacket(key, counter, aad, plain, sealed));
        const RyJsonObject opened = ask(
            {{"op", "aead-open"}, {"key", oracleBase64(key)}, {"nonce", nonce}, {"aad", oracleBase64(aad)}, {"ciphertext", oracleBase64(sealed)}});
        ASSERT_EQ(opened.at("plaintext").toString(), oracleBase64(plain)) << i;
        const RyByteArray theirs = unb64(
            ask({{"op", "aead-seal"}, {"key", oracleBase64(key)}, {"nonce", nonce}, {"aad", oracleBase64(aad)}, {"plaintext", oracleBase64(plain)}})
                .at("ciphertext")
                .toString());
        RyByteArray back;
        ASSERT_TRUE(MeshV2Crypto::openPacket(key, counter, aad, theirs, back)) << i;
        ASSERT_EQ(hexOf(back), hexOf(plain));
        // With key, nonce, associated data and plaintext equal, ChaCha20-Poly1305 has one possible
        // output, so the two seals must match to the byte, tag included.
        ASSERT_EQ(hexOf(theirs), hexOf(sealed));
    }
}

TEST_F(MeshV2CryptoOracleTest, Hkdf)
{
    SCOPED_TRACE("seed " + std::to_string(seed_));
    for (int i = 0; i < kCasesPerOperation; ++i) {
        const RyByteArray salt = randomBytes(randomSize(40));
        // The input key material has 1 to 65 bytes, while salt and info may be empty.
        const RyByteArray ikm = randomBytes(1 + randomSize(64));
        const RyByteArray info = randomBytes(randomSize(40));
        // From 1 to 200 bytes. At 200 the expansion takes seven 32-byte blocks, the last one cut
        // to 8 bytes.
        const int length = 1 + static_cast<int>(randomSize(199));
        RyByteArray ours;
        ASSERT_TRUE(MeshV2Crypto::hkdfExpand(MeshV2Crypto::hkdfExtract(salt, ikm), info, length, ours));
        // The oracle does extract and expand in one operation, so a fault in either of our two
        // steps shows as a different result.
        const RyJsonObject answer =
            ask({{"op", "hkdf"}, {"salt", oracleBase64(salt)}, {"ikm", oracleBase64(ikm)}, {"info", oracleBase64(info)}, {"length", length}});
        ASSERT_EQ(answer.at("okm").toString(), oracleBase64(ours)) << i;
    }
}
