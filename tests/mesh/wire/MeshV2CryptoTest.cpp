#include "mesh/wire/MeshV2Crypto.h"

#include "core/platform/crypto/CurveKey.h"
#include "core/platform/crypto/PeerCryptoProvider.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/fake/crypto/FaultyPeerCryptoProvider.h"
#include "core/types/RyBase64.h"
#include "mesh/wire/MeshTestBytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

using ry::test::bytesFromHex;
using ry::test::bytesOf;
using ry::test::hexOf;
using ry::test::repeatedByte;
using Fault = ry::plat::fake::FaultyPeerCryptoProvider::Fault;

static_assert(!std::is_copy_constructible_v<MeshV2KeyPair>, "a private key text is moved, never copied");

namespace {

RyString b64(const RyByteArray& bytes)
{
    return RyString(base64EncodeBytes(bytes.data(), static_cast<std::size_t>(bytes.size())));
}

RyString b64Hex(std::string_view hex)
{
    return b64(bytesFromHex(hex));
}

RyString publicOf(MeshV2KeyAlgorithm algorithm, const RyString& privateText)
{
    const ry::plat::CurveKey key = MeshV2Crypto::loadPrivateKey(algorithm, privateText);
    std::vector<std::uint8_t> raw;
    if (key.isNull() || !ry::plat::PeerCryptoProvider::system().publicOf(key, raw))
        return RyString();
    return RyString(base64EncodeBytes(raw));
}

RyByteArray key32(char seed)
{
    RyByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(static_cast<char>(seed + i));
    return key;
}

// Routes MeshV2Crypto through a provider for one scope.
class ScopedProvider {
public:
    explicit ScopedProvider(ry::plat::PeerCryptoProvider& provider) { MeshV2Crypto::TEST_setProvider(&provider); }
    ~ScopedProvider() { MeshV2Crypto::TEST_setProvider(nullptr); }
};

// Leaves a library error queued on this thread, as a failed TLS read would.
void queueStaleLibraryError()
{
    const std::vector<std::uint8_t> shortKey(31, 7);
    const ry::plat::CurveKey refused =
        ry::plat::PeerCryptoProvider::system().loadPublic(ry::plat::CurveKind::X25519, shortKey.data(), shortKey.size());
    ASSERT_TRUE(refused.isNull());
}

}  // namespace

// RFC 7748 section 6.1 (X25519 of Alice and Bob).
TEST(MeshV2CryptoTest, Rfc7748X25519Vector)
{
    const RyString alicePrivate = b64Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const RyString bobPrivate = b64Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const RyString alicePublic = b64Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const RyString bobPublic = b64Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    EXPECT_EQ(publicOf(MeshV2KeyAlgorithm::X25519, alicePrivate), alicePublic);
    EXPECT_EQ(publicOf(MeshV2KeyAlgorithm::X25519, bobPrivate), bobPublic);
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    RyByteArray out;
    RyString error("stale");
    ASSERT_TRUE(MeshV2Crypto::x25519(alicePrivate, bobPublic, out, &error));
    EXPECT_EQ(hexOf(out), shared);
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(MeshV2Crypto::x25519(bobPrivate, alicePublic, out, &error));
    EXPECT_EQ(hexOf(out), shared);

    // The overload with a key loaded once gives the same secret.
    const ry::plat::CurveKey loaded = MeshV2Crypto::loadPrivateKey(MeshV2KeyAlgorithm::X25519, alicePrivate);
    ASSERT_TRUE(MeshV2Crypto::x25519(loaded, bobPublic, out, &error));
    EXPECT_EQ(hexOf(out), shared);
    // An Ed25519 key in its place is refused.
    const ry::plat::CurveKey wrongKind = MeshV2Crypto::loadPrivateKey(MeshV2KeyAlgorithm::Ed25519, alicePrivate);
    error.clear();
    EXPECT_FALSE(MeshV2Crypto::x25519(wrongKind, bobPublic, out, &error));
    EXPECT_EQ(error, "Invalid private key");
    EXPECT_TRUE(out.isEmpty());
}

// RFC 8032 section 7.1, TEST 1 to TEST 3 (Ed25519).
TEST(MeshV2CryptoTest, Rfc8032Ed25519Vectors)
{
    struct Row {
        const char* name;
        const char* secret;
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    const Row rows[] = {
        {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RyString secret = b64Hex(row.secret);
        const RyString publicKey = b64Hex(row.publicKey);
        const RyByteArray message = bytesFromHex(row.message);
        EXPECT_EQ(publicOf(MeshV2KeyAlgorithm::Ed25519, secret), publicKey);
        RyString signature;
        RyString error;
        ASSERT_TRUE(MeshV2Crypto::sign(secret, message, signature, &error)) << error;
        EXPECT_EQ(signature, b64Hex(row.signature));
        EXPECT_EQ(signature.size(), 88u);
        EXPECT_TRUE(MeshV2Crypto::verify(publicKey, message, signature, &error)) << error;
    }
}

// RFC 8439 section 2.8.2 (seal) and appendix A.5 (open).
TEST(MeshV2CryptoTest, Rfc8439ChaChaPolyVectors)
{
    const RyByteArray key = bytesFromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const RyByteArray nonce = bytesFromHex("070000004041424344454647");
    const RyByteArray aad = bytesFromHex("50515253c0c1c2c3c4c5c6c7");
    const RyByteArray plain = bytesOf("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                                      "the future, sunscreen would be it.");
    RyByteArray sealed;
    ASSERT_TRUE(MeshV2Crypto::seal(key, nonce, aad, plain, sealed));
    EXPECT_EQ(hexOf(sealed),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
              "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");

    const RyByteArray a5Key = bytesFromHex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    const RyByteArray a5Nonce = bytesFromHex("000000000102030405060708");
    const RyByteArray a5Aad = bytesFromHex("f33388860000000000004e91");
    const RyByteArray a5Sealed = bytesFromHex(
        "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b01"
        "00d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e2b35"
        "06383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f8"
        "3fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a67276"
        "27097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
        "eead9d67890cbb22392336fea1851f38");
    RyByteArray opened;
    ASSERT_TRUE(MeshV2Crypto::open(a5Key, a5Nonce, a5Aad, a5Sealed, opened));
    EXPECT_EQ(hexOf(opened),
              "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f722061206d"
              "6178696d756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c207265706c61636564"
              "2c206f72206f62736f6c65746564206279206f7468657220646f63756d656e747320617420616e792074696d652e204974"
              "20697320696e617070726f70726961746520746f2075736520496e7465726e65742d447261667473206173207265666572"
              "656e6365206d6174657269616c206f7220746f2063697465207468656d206f74686572207468616e206173202fe2809c77"
              "6f726b20696e2070726f67726573732e2fe2809d");
}

// RFC 5869 appendix A.1 to A.3 (HKDF-SHA256).
TEST(MeshV2CryptoTest, Rfc5869HkdfVectors)
{
    auto range = [](int from, int count) {
        RyByteArray bytes;
        for (int i = 0; i < count; ++i)
            bytes.append(static_cast<char>(from + i));
        return bytes;
    };
    struct Row {
        const char* name;
        RyByteArray ikm;
        RyByteArray salt;
        RyByteArray info;
        int length;
        const char* prk;
        const char* okm;
    };
    const Row rows[] = {
        {"A.1", repeatedByte(0x0b, 22), range(0x00, 13), range(0xf0, 10), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2", range(0x00, 80), range(0x60, 80), range(0xb0, 80), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3", repeatedByte(0x0b, 22), RyByteArray(), RyByteArray(), 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RyByteArray prk = MeshV2Crypto::hkdfExtract(row.salt, row.ikm);
        EXPECT_EQ(hexOf(prk), row.prk);
        RyByteArray okm;
        RyString error("stale");
        ASSERT_TRUE(MeshV2Crypto::hkdfExpand(prk, row.info, row.length, okm, &error));
        EXPECT_EQ(hexOf(okm), row.okm);
        EXPECT_TRUE(error.isEmpty());
    }
}

// RFC 4231 test cases 1 to 4, 6 and 7 (HMAC-SHA256).
TEST(MeshV2CryptoTest, Rfc4231HmacVectors)
{
    RyByteArray key4;
    for (int i = 1; i <= 25; ++i)
        key4.append(static_cast<char>(i));
    struct Row {
        const char* name;
        RyByteArray key;
        RyByteArray data;
        const char* mac;
    };
    const Row rows[] = {
        {"1", repeatedByte(0x0b, 20), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeatedByte(static_cast<char>(0xaa), 20), repeatedByte(static_cast<char>(0xdd), 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", key4, repeatedByte(static_cast<char>(0xcd), 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", repeatedByte(static_cast<char>(0xaa), 131), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeatedByte(static_cast<char>(0xaa), 131),
         bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                 "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyString error("kept");
        EXPECT_EQ(hexOf(MeshV2Crypto::hmacSha256(row.key, row.data, &error)), row.mac);
        // hmacSha256 leaves the text alone on success.
        EXPECT_EQ(error, "kept");
    }
}

TEST(MeshV2CryptoTest, SealAndOpenEdgeCases)
{
    const RyByteArray key = key32('k');
    const RyByteArray aad = bytesOf("header and identifiers");
    const RyByteArray plain = bytesOf("an IPv4 packet, more or less");
    RyByteArray sealed;
    ASSERT_TRUE(MeshV2Crypto::sealPacket(key, 7, aad, plain, sealed));
    ASSERT_EQ(sealed.size(), plain.size() + 16);

    struct Row {
        const char* name;
        std::function<bool(RyByteArray&, RyString&)> run;
        const char* error;
    };
    auto flipped = [](RyByteArray bytes, std::uint64_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    const Row rows[] = {
        {"round trip", [&](RyByteArray& out, RyString& e) { return MeshV2Crypto::openPacket(key, 7, aad, sealed, out, &e); }, ""},
        {"flipped ciphertext bit",
         [&](RyByteArray& out, RyString& e) { return MeshV2Crypto::openPacket(key, 7, aad, flipped(sealed, 3), out, &e); },
         "Mesh V2 packet authentication failed"},
        {"flipped tag bit",
         [&](RyByteArray& out, RyString& e) {
             return MeshV2Crypto::openPacket(key, 7, aad, flipped(sealed, sealed.size() - 1), out, &e);
         },
         "Mesh V2 packet authentication failed"},
        {"flipped associated data bit",
         [&](RyByteArray& out, RyString& e) { return MeshV2Crypto::openPacket(key, 7, flipped(aad, 0), sealed, out, &e); },
         "Mesh V2 packet authentication failed"},
        {"other counter",
         [&](RyByteArray& out, RyString& e) { return MeshV2Crypto::openPacket(key, 8, aad, sealed, out, &e); },
         "Mesh V2 packet authentication failed"},
        {"15 bytes through open",
         [&](RyByteArray& out, RyString& e) {
             return MeshV2Crypto::open(key, MeshV2Crypto::packetNonce(7), aad, sealed.left(15), out, &e);
         },
         "Invalid ChaCha20-Poly1305 ciphertext"},
        {"15 bytes through openPacket",
         [&](RyByteArray& out, RyString& e) { return MeshV2Crypto::openPacket(key, 7, aad, sealed.left(15), out, &e); },
         "Invalid Mesh V2 ciphertext"},
        {"31-byte key through openPacket",
         [&](RyByteArray& out, RyString& e) { return MeshV2Crypto::openPacket(key.left(31), 7, aad, sealed, out, &e); },
         "Invalid Mesh V2 ciphertext"},
        {"11-byte nonce through seal",
         [&](RyByteArray& out, RyString& e) {
             return MeshV2Crypto::seal(key, MeshV2Crypto::packetNonce(7).left(11), aad, plain, out, &e);
         },
         "Invalid ChaCha20-Poly1305 key or nonce"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyByteArray out = bytesOf("previous");
        RyString error("stale text");
        if (std::string(row.error).empty()) {
            error.clear();
            ASSERT_TRUE(row.run(out, error));
            EXPECT_EQ(RyString(out), RyString(plain));
            continue;
        }
        error.clear();
        EXPECT_FALSE(row.run(out, error));
        EXPECT_EQ(error, row.error);
        EXPECT_TRUE(out.isEmpty());
        EXPECT_FALSE(out.isNull());
    }
}

TEST(MeshV2CryptoTest, EmptyPlaintextSealsToTheTagAlone)
{
    const RyByteArray key = key32('a');
    RyByteArray sealed;
    ASSERT_TRUE(MeshV2Crypto::sealPacket(key, 1, RyByteArray(), RyByteArray(), sealed));
    EXPECT_EQ(sealed.size(), 16u);
    RyByteArray opened = bytesOf("x");
    ASSERT_TRUE(MeshV2Crypto::openPacket(key, 1, RyByteArray(), sealed, opened));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_FALSE(opened.isNull());
}

TEST(MeshV2CryptoTest, PacketNonceIsTheCounterBigEndianAfterFourZeros)
{
    EXPECT_EQ(hexOf(MeshV2Crypto::packetNonce(0x0102030405060708ull)), "000000000102030405060708");
    EXPECT_EQ(hexOf(MeshV2Crypto::packetNonce(1)), "000000000000000000000001");
}

TEST(MeshV2CryptoTest, GeneratedPairsAreTwoPaddedTextsThatAgree)
{
    MeshV2KeyPair a;
    MeshV2KeyPair b;
    RyString error("stale");
    ASSERT_TRUE(MeshV2Crypto::generateX25519KeyPair(a, &error));
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(MeshV2Crypto::generateX25519KeyPair(b));
    for (const MeshV2KeyPair* pair : {&a, &b}) {
        EXPECT_TRUE(pair->isValid());
        EXPECT_EQ(pair->publicKey.size(), 44u);
        EXPECT_EQ(pair->privateKey.size(), 44u);
        EXPECT_TRUE(pair->publicKey.endsWith('='));
        EXPECT_TRUE(pair->privateKey.endsWith('='));
    }
    RyByteArray ab;
    RyByteArray ba;
    ASSERT_TRUE(MeshV2Crypto::x25519(a.privateKey, b.publicKey, ab));
    ASSERT_TRUE(MeshV2Crypto::x25519(b.privateKey, a.publicKey, ba));
    EXPECT_EQ(ab.size(), 32u);
    EXPECT_EQ(hexOf(ab), hexOf(ba));

    MeshV2KeyPair signer;
    ASSERT_TRUE(MeshV2Crypto::generateEd25519KeyPair(signer));
    EXPECT_EQ(signer.publicKey.size(), 44u);
    EXPECT_EQ(publicOf(MeshV2KeyAlgorithm::Ed25519, signer.privateKey), signer.publicKey);

    MeshV2KeyPair moved(std::move(signer));
    EXPECT_TRUE(signer.publicKey.isEmpty());
    EXPECT_TRUE(signer.privateKey.isEmpty());
    EXPECT_TRUE(moved.isValid());
    moved.reset();
    EXPECT_FALSE(moved.isValid());
}

TEST(MeshV2CryptoTest, TripleDhAgreesAcrossRoles)
{
    MeshV2KeyPair ie;
    MeshV2KeyPair is;
    MeshV2KeyPair re;
    MeshV2KeyPair rs;
    for (MeshV2KeyPair* pair : {&ie, &is, &re, &rs})
        ASSERT_TRUE(MeshV2Crypto::generateX25519KeyPair(*pair));
    RyByteArray initiator;
    RyByteArray responder;
    ASSERT_TRUE(MeshV2Crypto::tripleDh(ie.privateKey, re.publicKey, is.privateKey, rs.publicKey, true, initiator));
    ASSERT_TRUE(MeshV2Crypto::tripleDh(re.privateKey, ie.publicKey, rs.privateKey, is.publicKey, false, responder));
    ASSERT_EQ(initiator.size(), 96u);
    EXPECT_EQ(hexOf(initiator), hexOf(responder));
    // The order is DH(e, E), DH(e_i, S_r), DH(s_i, E_r).
    RyByteArray part;
    ASSERT_TRUE(MeshV2Crypto::x25519(ie.privateKey, rs.publicKey, part));
    EXPECT_EQ(hexOf(initiator.mid(32, 32)), hexOf(part));

    RyString error;
    EXPECT_FALSE(MeshV2Crypto::tripleDh(ie.privateKey, re.publicKey, "", rs.publicKey, true, initiator, &error));
    EXPECT_EQ(error, "Invalid private key");
    EXPECT_TRUE(initiator.isEmpty());
}

TEST(MeshV2CryptoTest, HkdfAndSessionKeyEdges)
{
    const RyByteArray ikm = bytesOf("input key material");
    // An empty salt is 32 zero bytes.
    EXPECT_EQ(hexOf(MeshV2Crypto::hkdfExtract(RyByteArray(), ikm)),
              hexOf(MeshV2Crypto::hmacSha256(repeatedByte(0, 32), ikm)));
    const RyByteArray prk = MeshV2Crypto::hkdfExtract(bytesOf("salt"), ikm);
    RyByteArray out = bytesOf("previous");
    RyString error("stale");
    ASSERT_TRUE(MeshV2Crypto::hkdfExpand(prk, bytesOf("info"), 0, out, &error));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(out.isNull());
    EXPECT_TRUE(error.isEmpty());

    // Length 64 is exactly two blocks: T(1) = HMAC(PRK, info | 1), T(2) = HMAC(PRK, T(1) | info | 2).
    ASSERT_TRUE(MeshV2Crypto::hkdfExpand(prk, bytesOf("info"), 64, out));
    RyByteArray t1Input = bytesOf("info");
    t1Input.append('\x01');
    const RyByteArray t1 = MeshV2Crypto::hmacSha256(prk, t1Input);
    RyByteArray t2Input = t1;
    t2Input.append("info", 4);
    t2Input.append('\x02');
    EXPECT_EQ(hexOf(out), hexOf(t1) + hexOf(MeshV2Crypto::hmacSha256(prk, t2Input)));

    EXPECT_FALSE(MeshV2Crypto::hkdfExpand(prk, RyByteArray(), 255 * 32 + 1, out, &error));
    EXPECT_EQ(error, "Invalid HKDF output length");

    RyByteArray i1;
    RyByteArray i2;
    RyByteArray r1;
    RyByteArray r2;
    const RyByteArray shared = key32('s');
    ASSERT_TRUE(MeshV2Crypto::deriveSessionKeys(shared, bytesOf("salt"), true, i1, i2));
    ASSERT_TRUE(MeshV2Crypto::deriveSessionKeys(shared, bytesOf("salt"), false, r1, r2));
    EXPECT_EQ(i1.size(), 32u);
    EXPECT_EQ(hexOf(i1), hexOf(r2));
    EXPECT_EQ(hexOf(i2), hexOf(r1));
    EXPECT_NE(hexOf(i1), hexOf(i2));
    // The info is the 20 bytes of "mesh-v2-session-keys".
    RyByteArray okm;
    ASSERT_TRUE(MeshV2Crypto::hkdfExpand(MeshV2Crypto::hkdfExtract(bytesOf("salt"), shared),
                                         bytesOf("mesh-v2-session-keys"), 64, okm));
    EXPECT_EQ(hexOf(okm), hexOf(i1) + hexOf(i2));

    error.clear();
    EXPECT_FALSE(MeshV2Crypto::deriveSessionKeys(RyByteArray(), bytesOf("salt"), true, i1, i2, &error));
    EXPECT_EQ(error, "Empty Mesh V2 shared secret");
    EXPECT_TRUE(i1.isEmpty());
    EXPECT_TRUE(i2.isEmpty());
}

TEST(MeshV2CryptoTest, KeyAndSignatureTextEdges)
{
    MeshV2KeyPair signer;
    ASSERT_TRUE(MeshV2Crypto::generateEd25519KeyPair(signer));
    const RyByteArray message = bytesOf("signed text");
    RyString signature;
    ASSERT_TRUE(MeshV2Crypto::sign(signer.privateKey, message, signature));

    RyString error;
    EXPECT_TRUE(MeshV2Crypto::loadPublicKey(MeshV2KeyAlgorithm::X25519, "", &error).isNull());
    EXPECT_EQ(error, "Invalid public key");
    error.clear();
    EXPECT_TRUE(MeshV2Crypto::loadPrivateKey(MeshV2KeyAlgorithm::X25519, " \t\n", &error).isNull());
    EXPECT_EQ(error, "Invalid private key");

    error.clear();
    const RyString key31 = b64(repeatedByte(9, 31));
    EXPECT_TRUE(MeshV2Crypto::loadPublicKey(MeshV2KeyAlgorithm::X25519, key31, &error).isNull());
    EXPECT_EQ(error.view().rfind("error:", 0), 0u) << error;

    // Key texts are trimmed before decoding.
    error = "untouched";
    EXPECT_FALSE(MeshV2Crypto::loadPublicKey(MeshV2KeyAlgorithm::Ed25519, "  " + signer.publicKey + "\r\n", &error)
                     .isNull());
    EXPECT_EQ(error, "untouched");

    error = "untouched";
    EXPECT_FALSE(MeshV2Crypto::verify(signer.publicKey, message, "", &error));
    EXPECT_EQ(error, "untouched");
    // The signature text is not trimmed: a leading blank ends decoding.
    EXPECT_FALSE(MeshV2Crypto::verify(signer.publicKey, message, " " + signature, &error));
    EXPECT_EQ(error, "untouched");

    error.clear();
    EXPECT_FALSE(MeshV2Crypto::verify(signer.publicKey, bytesOf("other text"), signature, &error));
    EXPECT_EQ(error, "Invalid Mesh V2 signature");
    error = "Earlier reason";
    EXPECT_FALSE(MeshV2Crypto::verify(signer.publicKey, bytesOf("other text"), signature, &error));
    EXPECT_EQ(error, "Earlier reason");
    EXPECT_TRUE(MeshV2Crypto::verify(signer.publicKey, message, signature, &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST(MeshV2CryptoTest, LenientBase64AndLowOrderKeys)
{
    RyByteArray out;
    RyString error("stale");
    ASSERT_TRUE(MeshV2Crypto::decodeBase64("Zm9v\nYmFy", out, &error));
    EXPECT_EQ(RyString(out), "foo");
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(MeshV2Crypto::decodeBase64("!", out));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(out.isNull());

    // Bytes after the padding are ignored, so two texts name one key.
    MeshV2KeyPair a;
    MeshV2KeyPair b;
    ASSERT_TRUE(MeshV2Crypto::generateX25519KeyPair(a));
    ASSERT_TRUE(MeshV2Crypto::generateX25519KeyPair(b));
    RyByteArray plain;
    RyByteArray tailed;
    ASSERT_TRUE(MeshV2Crypto::x25519(a.privateKey, b.publicKey, plain));
    ASSERT_TRUE(MeshV2Crypto::x25519(a.privateKey, b.publicKey + "AAAA", tailed));
    EXPECT_EQ(hexOf(plain), hexOf(tailed));

    // A low-order peer key gives an all-zero secret, which fails closed.
    error.clear();
    EXPECT_FALSE(MeshV2Crypto::x25519(a.privateKey, b64(repeatedByte(0, 32)), out, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(out.isEmpty());
}

TEST(MeshV2CryptoTest, RandomBytesAndDigests)
{
    RyByteArray out = bytesOf("previous");
    RyString error("stale");
    ASSERT_TRUE(MeshV2Crypto::randomBytes(0, out, &error));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(out.isNull());
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(MeshV2Crypto::randomBytes(16, out));
    EXPECT_EQ(out.size(), 16u);
    EXPECT_EQ(hexOf(MeshV2Crypto::sha256(bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A leftover library error on the thread (a TLS socket shares it) is never
// reported as the cause of a mesh failure.
TEST(MeshV2CryptoTest, StaleLibraryErrorNeverNamesAMeshFailure)
{
    const RyByteArray key = key32('q');
    RyByteArray sealed;
    ASSERT_TRUE(MeshV2Crypto::sealPacket(key, 3, RyByteArray(), bytesOf("payload"), sealed));
    sealed[sealed.size() - 1] = static_cast<char>(sealed[sealed.size() - 1] ^ 0x80);

    queueStaleLibraryError();
    RyByteArray out;
    RyString error;
    EXPECT_FALSE(MeshV2Crypto::openPacket(key, 3, RyByteArray(), sealed, out, &error));
    EXPECT_EQ(error, "Mesh V2 packet authentication failed");

    queueStaleLibraryError();
    {
        ry::plat::ScopedRandomSource failing([](void*, std::size_t) { return false; });
        error.clear();
        EXPECT_FALSE(MeshV2Crypto::randomBytes(16, out, &error));
    }
    EXPECT_EQ(error, "OpenSSL error");
    EXPECT_TRUE(out.isEmpty());

    queueStaleLibraryError();
    {
        ry::plat::fake::FaultyPeerCryptoProvider faulty(Fault::Derive);
        ScopedProvider routed(faulty);
        MeshV2KeyPair a;
        ASSERT_TRUE(MeshV2Crypto::generateX25519KeyPair(a));
        queueStaleLibraryError();
        error.clear();
        EXPECT_FALSE(MeshV2Crypto::x25519(a.privateKey, a.publicKey, out, &error));
        EXPECT_EQ(error, "OpenSSL error");
    }
}

TEST(MeshV2CryptoTest, InjectedFailuresAnswerFalseWithEmptyOutputs)
{
    const RyByteArray key = key32('f');
    {
        ry::plat::fake::FaultyPeerCryptoProvider faulty(Fault::Generate);
        ScopedProvider routed(faulty);
        MeshV2KeyPair pair;
        pair.publicKey = "old";
        pair.privateKey = "old";
        RyString error;
        EXPECT_FALSE(MeshV2Crypto::generateX25519KeyPair(pair, &error));
        EXPECT_EQ(error, "OpenSSL error");
        EXPECT_TRUE(pair.publicKey.isEmpty());
        EXPECT_TRUE(pair.privateKey.isEmpty());
    }
    {
        // The second block's HMAC fails.
        ry::plat::fake::FaultyPeerCryptoProvider faulty(Fault::Hmac, 1);
        ScopedProvider routed(faulty);
        RyByteArray out = bytesOf("previous");
        RyString error;
        EXPECT_FALSE(MeshV2Crypto::hkdfExpand(key, bytesOf("info"), 64, out, &error));
        EXPECT_EQ(faulty.calls(), 2);
        EXPECT_EQ(error, "OpenSSL error");
        EXPECT_TRUE(out.isEmpty());
        RyByteArray first;
        RyByteArray second;
        EXPECT_FALSE(MeshV2Crypto::deriveSessionKeys(key, RyByteArray(), true, first, second, &error));
        EXPECT_TRUE(first.isEmpty());
        EXPECT_TRUE(second.isEmpty());
    }
    {
        ry::plat::fake::FaultyPeerCryptoProvider faulty(Fault::Seal);
        ScopedProvider routed(faulty);
        RyByteArray out = bytesOf("previous");
        RyString error;
        EXPECT_FALSE(MeshV2Crypto::sealPacket(key, 1, RyByteArray(), bytesOf("packet"), out, &error));
        EXPECT_EQ(error, "OpenSSL error");
        EXPECT_TRUE(out.isEmpty());
    }
    {
        ry::plat::fake::FaultyPeerCryptoProvider faulty(Fault::Sign);
        ScopedProvider routed(faulty);
        MeshV2KeyPair signer;
        ASSERT_TRUE(MeshV2Crypto::generateEd25519KeyPair(signer));
        RyString signature("previous");
        RyString error;
        EXPECT_FALSE(MeshV2Crypto::sign(signer.privateKey, bytesOf("m"), signature, &error));
        EXPECT_TRUE(signature.isEmpty());
        EXPECT_EQ(error, "OpenSSL error");
    }
}
