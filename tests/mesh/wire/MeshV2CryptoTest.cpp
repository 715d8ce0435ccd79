/*
 * Drives the mesh crypto calls through round trips, malformed inputs and injected failures, and
 * checks the returned flag, the output and the error text together. Most outputs and texts are
 * filled with old content first, so a call that forgets to clear them is caught. Helpers build
 * fixed keys, put a failing provider in place for one scope, or leave an unrelated library error
 * on the thread. Packet seals are also compared with a seal made directly on the provider. The
 * provider override is shared by all of MeshV2Crypto, so a test that sets it has to take it back
 * before it ends.
 */
#include "mesh/wire/MeshV2Crypto.h"

#include "core/platform/crypto/CurveKey.h"
#include "core/platform/crypto/PeerCryptoProvider.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/fake/crypto/FaultyPeerCryptoProvider.h"
#include "core/types/RyBase64.h"
#include "mesh/wire/MeshTestBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

using ry::test::bytesFromHex;
using ry::test::bytesOf;
using ry::test::hexOf;
using ry::test::repeatedByte;
using Fault = ry::plat::fake::FaultyPeerCryptoProvider::Fault;

// Checked at compile time: giving the pair a copy constructor stops this test from building.
static_assert(!std::is_copy_constructible_v<MeshV2KeyPair>, "a private key text is moved, never copied");

namespace {

// Turns raw bytes into the key text the API takes, for keys that are wrong on purpose, such as one
// of 31 bytes.
RyString b64(const RyByteArray& bytes)
{
    return RyString(base64EncodeBytes(bytes.data(), static_cast<std::size_t>(bytes.size())));
}

// Asks the provider for the public key instead of calling derivePublicKey, so a generated pair is
// checked without that method. An empty text means the key did not load or had no public half.
RyString publicOf(MeshV2KeyAlgorithm algorithm, const RyString& privateText)
{
    const ry::plat::CurveKey key = MeshV2Crypto::loadPrivateKey(algorithm, privateText);
    std::vector<std::uint8_t> raw;
    if (key.isNull() || !ry::plat::PeerCryptoProvider::system().publicOf(key, raw))
        return RyString();
    return RyString(base64EncodeBytes(raw));
}

// Gives the bytes seed, seed + 1 and so on up to seed + 31: key32('a') runs from 0x61 to 0x80.
// Keys from neighbouring seeds differ at every position, and the same seed gives the same key on
// every run.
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
    // Only a pointer is handed over, so the provider must outlive this object. The tests declare
    // the provider first, which makes it the last to be destroyed.
    explicit ScopedProvider(ry::plat::PeerCryptoProvider& provider) { MeshV2Crypto::TEST_setProvider(&provider); }
    // Sets null instead of bringing back an earlier provider, so two of these scopes must not be
    // nested.
    ~ScopedProvider() { MeshV2Crypto::TEST_setProvider(nullptr); }
};

// Leaves a library error queued on this thread, as a failed TLS read would.
void queueStaleLibraryError()
{
    // One byte short of an X25519 public key, so loading it is refused. The byte value plays no
    // part.
    const std::vector<std::uint8_t> shortKey(31, 7);
    const ry::plat::CurveKey refused =
        ry::plat::PeerCryptoProvider::system().loadPublic(ry::plat::CurveKind::X25519, shortKey.data(), shortKey.size());
    // A fatal failure here leaves this helper only, and the calling test goes on, marked as
    // failed.
    ASSERT_TRUE(refused.isNull());
}

}  // namespace

// Known-answer checks of the primitives come from the oracle test (an
// independent implementation, both directions); these cover what only this
// layer adds: the loaded-key overload and the error-text contract.
TEST(MeshV2CryptoTest, LoadedKeyOverloadAgreesAndRefusesTheWrongKind)
{
    MeshV2KeyPair alice;
    MeshV2KeyPair bob;
    ASSERT_TRUE(MeshV2Crypto::generateX25519KeyPair(alice));
    ASSERT_TRUE(MeshV2Crypto::generateX25519KeyPair(bob));
    RyByteArray fromText;
    RyByteArray fromPeer;
    // Starts with old text, so the check after the call proves that success clears it.
    RyString error("stale");
    ASSERT_TRUE(MeshV2Crypto::x25519(alice.privateKey, bob.publicKey, fromText, &error));
    EXPECT_TRUE(error.isEmpty());
    // The same exchange from the other side: X25519 gives both peers one secret, whichever private
    // key is used.
    ASSERT_TRUE(MeshV2Crypto::x25519(bob.privateKey, alice.publicKey, fromPeer, &error));
    EXPECT_EQ(hexOf(fromText), hexOf(fromPeer));
    EXPECT_EQ(fromText.size(), 32);

    // The overload with a key loaded once gives the same secret.
    const ry::plat::CurveKey loaded = MeshV2Crypto::loadPrivateKey(MeshV2KeyAlgorithm::X25519, alice.privateKey);
    RyByteArray out;
    ASSERT_TRUE(MeshV2Crypto::x25519(loaded, bob.publicKey, out, &error));
    EXPECT_EQ(hexOf(out), hexOf(fromText));
    // An Ed25519 key in its place is refused.
    const ry::plat::CurveKey wrongKind = MeshV2Crypto::loadPrivateKey(MeshV2KeyAlgorithm::Ed25519, alice.privateKey);
    // Any 32 bytes can serve as an Ed25519 seed, so Alice's private text has nothing wrong in its
    // form. What must be refused is the kind of the loaded key.
    error.clear();
    EXPECT_FALSE(MeshV2Crypto::x25519(wrongKind, bob.publicKey, out, &error));
    EXPECT_EQ(error, "Invalid private key");
    // This array still held the secret of the successful call above, so being empty now shows that
    // the refusal cleared it.
    EXPECT_TRUE(out.isEmpty());
}

TEST(MeshV2CryptoTest, SuccessfulDerivationsClearOrKeepTheErrorText)
{
    const RyByteArray prk = MeshV2Crypto::hkdfExtract(bytesOf("salt"), repeatedByte(0x0b, 22));
    EXPECT_EQ(prk.size(), 32);
    RyByteArray okm;
    RyString error("stale");
    // 82 bytes take three 32-byte blocks: two whole ones and 18 bytes of the third.
    ASSERT_TRUE(MeshV2Crypto::hkdfExpand(prk, bytesOf("info"), 82, okm, &error));
    EXPECT_EQ(okm.size(), 82);
    EXPECT_TRUE(error.isEmpty());

    // hmacSha256 leaves the text alone on success.
    error = RyString("kept");
    // A key of 131 bytes is longer than SHA-256's 64-byte block, so HMAC hashes it down first. The
    // result is 32 bytes whatever the key length.
    EXPECT_EQ(MeshV2Crypto::hmacSha256(repeatedByte(static_cast<char>(0xaa), 131), bytesOf("data"), &error).size(), 32);
    EXPECT_EQ(error, "kept");
}

// Seals one packet, then runs a table in which each failing row spoils a single input. The last
// row goes through seal, the others through open or openPacket.
TEST(MeshV2CryptoTest, SealAndOpenEdgeCases)
{
    const RyByteArray key = key32('k');
    const RyByteArray aad = bytesOf("header and identifiers");
    const RyByteArray plain = bytesOf("an IPv4 packet, more or less");
    RyByteArray sealed;
    ASSERT_TRUE(MeshV2Crypto::sealPacket(key, 7, aad, plain, sealed));
    // The ciphertext is as long as the plaintext, and the 16-byte Poly1305 tag follows it: 28
    // bytes become 44.
    ASSERT_EQ(sealed.size(), plain.size() + 16);

    // A row is a call and the error text it must leave. An empty text marks the row that must
    // succeed.
    struct Row {
        const char* name;
        std::function<bool(RyByteArray&, RyString&)> run;
        const char* error;
    };
    // Takes the bytes by value, so the shared packet and associated data stay whole for the rows
    // that follow.
    auto flipped = [](RyByteArray bytes, std::uint64_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    // In the 44-byte packet, offset 3 lies in the ciphertext and offset 43 in the tag. Both flips
    // must give the same text as wrong associated data or a wrong counter, so the text doesn't
    // tell which input was wrong.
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
             // 15 bytes can't even hold the tag. open and openPacket each refuse this with a text
             // of their own, so the two rows expect different words.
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
             // A ChaCha20-Poly1305 nonce has 12 bytes. Cutting one off has to be refused before
             // anything is sealed.
             return MeshV2Crypto::seal(key, MeshV2Crypto::packetNonce(7).left(11), aad, plain, out, &e);
         },
         "Invalid ChaCha20-Poly1305 key or nonce"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Old content in the output shows whether a refused call clears it.
        RyByteArray out = bytesOf("previous");
        RyString error("stale text");
        if (std::string(row.error).empty()) {
            error.clear();
            ASSERT_TRUE(row.run(out, error));
            EXPECT_EQ(RyString(out), RyString(plain));
            continue;
        }
        // Cleared before the call so that the text compared below can only come from this row.
        error.clear();
        EXPECT_FALSE(row.run(out, error));
        EXPECT_EQ(error, row.error);
        EXPECT_TRUE(out.isEmpty());
        // A refusal leaves an empty array, not a null one. Callers can tell the two apart, so this
        // is part of the contract.
        EXPECT_FALSE(out.isNull());
    }
}

TEST(MeshV2CryptoTest, EmptyPlaintextSealsToTheTagAlone)
{
    const RyByteArray key = key32('a');
    RyByteArray sealed;
    // With no associated data and no plaintext there is still a tag, which proves the key and the
    // counter.
    ASSERT_TRUE(MeshV2Crypto::sealPacket(key, 1, RyByteArray(), RyByteArray(), sealed));
    EXPECT_EQ(sealed.size(), 16u);
    // Filled beforehand, so the empty result below has to come from the open itself.
    RyByteArray opened = bytesOf("x");
    ASSERT_TRUE(MeshV2Crypto::openPacket(key, 1, RyByteArray(), sealed, opened));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_FALSE(opened.isNull());
}

TEST(MeshV2CryptoTest, PacketNonceIsTheCounterBigEndianAfterFourZeros)
{
    // Eight different bytes make any swap inside the counter visible. The value 1 below shows that
    // the lowest byte comes last.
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
        // 32 bytes are ten groups of three and two bytes over, so base64 gives eleven groups of
        // four characters, 44 in all, ending in a single "=".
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
    // The two generated texts belong together: the public one can be computed again from the
    // private one.
    EXPECT_EQ(publicOf(MeshV2KeyAlgorithm::Ed25519, signer.privateKey), signer.publicKey);

    // Reading the source after the move is intended. The pair promises to leave both texts empty
    // there, which a plain string move does not, so no second copy of the private key stays
    // behind.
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
    // The arguments are one's own ephemeral private key, the peer's ephemeral public key, one's
    // own static private key, the peer's static public key, and whether one is the initiator.
    ASSERT_TRUE(MeshV2Crypto::tripleDh(ie.privateKey, re.publicKey, is.privateKey, rs.publicKey, true, initiator));
    // What the initiator computes from its ephemeral and the peer's static key, the responder
    // computes from its static and the peer's ephemeral key. The role flag makes both sides put
    // these secrets in the same order; without it, the second and third would trade places.
    ASSERT_TRUE(MeshV2Crypto::tripleDh(re.privateKey, ie.publicKey, rs.privateKey, is.publicKey, false, responder));
    // Three secrets of 32 bytes, one after another.
    ASSERT_EQ(initiator.size(), 96u);
    EXPECT_EQ(hexOf(initiator), hexOf(responder));
    // The order is DH(e, E), DH(e_i, S_r), DH(s_i, E_r).
    RyByteArray part;
    ASSERT_TRUE(MeshV2Crypto::x25519(ie.privateKey, rs.publicKey, part));
    // Bytes 32 to 63 are the second secret. Two sides that agreed on a different order would still
    // match each other, so the order is pinned here against a separate exchange.
    EXPECT_EQ(hexOf(initiator.mid(32, 32)), hexOf(part));

    RyString error;
    // One missing key fails the whole derivation. The output still held 96 bytes from above and
    // must come back empty, without the secrets that could be computed.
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
    // Asking for zero bytes is a success: the old content goes and the result is empty but not
    // null.
    ASSERT_TRUE(MeshV2Crypto::hkdfExpand(prk, bytesOf("info"), 0, out, &error));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(out.isNull());
    EXPECT_TRUE(error.isEmpty());

    // Length 64 is exactly two blocks: T(1) = HMAC(PRK, info | 1), T(2) = HMAC(PRK, T(1) | info | 2).
    ASSERT_TRUE(MeshV2Crypto::hkdfExpand(prk, bytesOf("info"), 64, out));
    // The two blocks are built by hand from hmacSha256, so the chaining and the counter byte at
    // the end are checked, not just the length.
    RyByteArray t1Input = bytesOf("info");
    t1Input.append('\x01');
    const RyByteArray t1 = MeshV2Crypto::hmacSha256(prk, t1Input);
    RyByteArray t2Input = t1;
    t2Input.append("info", 4);
    t2Input.append('\x02');
    EXPECT_EQ(hexOf(out), hexOf(t1) + hexOf(MeshV2Crypto::hmacSha256(prk, t2Input)));

    // HKDF numbers its blocks with one byte starting at 1, so 255 blocks of 32 bytes, or 8160, is
    // the most it can give. This asks for 8161.
    EXPECT_FALSE(MeshV2Crypto::hkdfExpand(prk, RyByteArray(), 255 * 32 + 1, out, &error));
    EXPECT_EQ(error, "Invalid HKDF output length");

    RyByteArray i1;
    RyByteArray i2;
    RyByteArray r1;
    RyByteArray r2;
    const RyByteArray shared = key32('s');
    // Both roles derive the same 64 bytes. The role only decides which half comes out first, so
    // one side's first key is the other side's second.
    ASSERT_TRUE(MeshV2Crypto::deriveSessionKeys(shared, bytesOf("salt"), true, i1, i2));
    ASSERT_TRUE(MeshV2Crypto::deriveSessionKeys(shared, bytesOf("salt"), false, r1, r2));
    EXPECT_EQ(i1.size(), 32u);
    EXPECT_EQ(hexOf(i1), hexOf(r2));
    EXPECT_EQ(hexOf(i2), hexOf(r1));
    // The two halves must differ, or both directions would run under one key and equal counters
    // would repeat a nonce.
    EXPECT_NE(hexOf(i1), hexOf(i2));
    // The info is the 20 bytes of "mesh-v2-session-keys".
    RyByteArray okm;
    ASSERT_TRUE(MeshV2Crypto::hkdfExpand(MeshV2Crypto::hkdfExtract(bytesOf("salt"), shared),
                                         bytesOf("mesh-v2-session-keys"), 64, okm));
    // Pins which half is which: the initiator's first key is bytes 0 to 31, its second is bytes 32
    // to 63.
    EXPECT_EQ(hexOf(okm), hexOf(i1) + hexOf(i2));

    error.clear();
    // Both keys were filled by the derivation above, so this also shows that a refusal clears
    // them.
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
    // Trimming leaves nothing of this text, so it is answered like an empty one.
    EXPECT_TRUE(MeshV2Crypto::loadPrivateKey(MeshV2KeyAlgorithm::X25519, " \t\n", &error).isNull());
    EXPECT_EQ(error, "Invalid private key");

    error.clear();
    // This is sound base64 of the wrong length, so the refusal comes from a later step than for an
    // empty text.
    const RyString key31 = b64(repeatedByte(9, 31));
    EXPECT_TRUE(MeshV2Crypto::loadPublicKey(MeshV2KeyAlgorithm::X25519, key31, &error).isNull());
    // Tests that the text starts with "error:". The rest is the library's own wording and is left
    // open.
    EXPECT_EQ(error.view().rfind("error:", 0), 0u) << error;

    // Key texts are trimmed before decoding.
    error = "untouched";
    EXPECT_FALSE(MeshV2Crypto::loadPublicKey(MeshV2KeyAlgorithm::Ed25519, "  " + signer.publicKey + "\r\n", &error)
                     .isNull());
    // On success loadPublicKey leaves the text alone, while x25519, hkdfExpand and verify clear
    // it.
    EXPECT_EQ(error, "untouched");

    error = "untouched";
    // An empty signature is refused without a reason being written, so a caller can't rely on the
    // text alone to notice a failure.
    EXPECT_FALSE(MeshV2Crypto::verify(signer.publicKey, message, "", &error));
    EXPECT_EQ(error, "untouched");
    // The signature text is not trimmed: a leading blank ends decoding.
    EXPECT_FALSE(MeshV2Crypto::verify(signer.publicKey, message, " " + signature, &error));
    EXPECT_EQ(error, "untouched");

    error.clear();
    EXPECT_FALSE(MeshV2Crypto::verify(signer.publicKey, bytesOf("other text"), signature, &error));
    EXPECT_EQ(error, "Invalid Mesh V2 signature");
    // The mismatch text is written only where no text stands yet, so a reason left from an earlier
    // call survives. Clear the text first when the cause of this very call matters.
    error = "Earlier reason";
    EXPECT_FALSE(MeshV2Crypto::verify(signer.publicKey, bytesOf("other text"), signature, &error));
    EXPECT_EQ(error, "Earlier reason");
    // A valid signature clears the text, including the reason kept just above.
    EXPECT_TRUE(MeshV2Crypto::verify(signer.publicKey, message, signature, &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST(MeshV2CryptoTest, LenientBase64AndLowOrderKeys)
{
    RyByteArray out;
    RyString error("stale");
    // Decoding stops at the line break: "Zm9v" gives "foo", the rest is dropped, and the call
    // still answers true.
    ASSERT_TRUE(MeshV2Crypto::decodeBase64("Zm9v\nYmFy", out, &error));
    EXPECT_EQ(RyString(out), "foo");
    EXPECT_TRUE(error.isEmpty());
    // Here the very first character ends decoding. The call succeeds with no bytes at all, so code
    // that needs a certain length has to check it.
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
    // The public text already ends in padding, so the added characters come after it. Because both
    // texts load as one key, comparing texts can't prove that two keys differ.
    ASSERT_TRUE(MeshV2Crypto::x25519(a.privateKey, b.publicKey + "AAAA", tailed));
    EXPECT_EQ(hexOf(plain), hexOf(tailed));

    // A low-order peer key gives an all-zero secret, which fails closed.
    error.clear();
    EXPECT_FALSE(MeshV2Crypto::x25519(a.privateKey, b64(repeatedByte(0, 32)), out, &error));
    // Only the presence of a text is required here, not its wording.
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(out.isEmpty());
}

TEST(MeshV2CryptoTest, RandomBytesAndDigests)
{
    RyByteArray out = bytesOf("previous");
    RyString error("stale");
    // Zero bytes is a valid request: it succeeds, drops the old content and clears the text.
    ASSERT_TRUE(MeshV2Crypto::randomBytes(0, out, &error));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(out.isNull());
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(MeshV2Crypto::randomBytes(16, out));
    EXPECT_EQ(out.size(), 16u);
    // The well-known SHA-256 digest of "abc".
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
    // The last byte belongs to the tag, so the open must fail on authentication, with no library
    // error of its own needed to explain it.
    sealed[sealed.size() - 1] = static_cast<char>(sealed[sealed.size() - 1] ^ 0x80);

    queueStaleLibraryError();
    RyByteArray out;
    RyString error;
    EXPECT_FALSE(MeshV2Crypto::openPacket(key, 3, RyByteArray(), sealed, out, &error));
    EXPECT_EQ(error, "Mesh V2 packet authentication failed");

    queueStaleLibraryError();
    {
        // Makes the random source fail for this block only. The block must end before the key
        // generation further down, which needs random bytes again.
        ry::plat::ScopedRandomSource failing([](void*, std::size_t) { return false; });
        error.clear();
        EXPECT_FALSE(MeshV2Crypto::randomBytes(16, out, &error));
    }
    // The general text, with nothing of the queued key-loading error in it.
    EXPECT_EQ(error, "OpenSSL error");
    EXPECT_TRUE(out.isEmpty());

    queueStaleLibraryError();
    {
        // The fault hits the shared-secret step alone, so generating a key pair under the same
        // provider still works.
        ry::plat::fake::FaultyPeerCryptoProvider faulty(Fault::Derive);
        ScopedProvider routed(faulty);
        MeshV2KeyPair a;
        ASSERT_TRUE(MeshV2Crypto::generateX25519KeyPair(a));
        // Queued again right before the call, so that the error is there whatever key generation
        // did to the queue.
        queueStaleLibraryError();
        error.clear();
        // The pair's own public key serves as the peer. Which keys are used doesn't matter, as the
        // derivation is made to fail.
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
        // Old texts in both fields show that a failed generation empties the pair and does not
        // leave a key that looks usable.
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
        // One HMAC call is let through and the next one fails. 64 bytes need two blocks, so the
        // call count ends at 2, and the finished first block must not reach the caller.
        ScopedProvider routed(faulty);
        RyByteArray out = bytesOf("previous");
        RyString error;
        EXPECT_FALSE(MeshV2Crypto::hkdfExpand(key, bytesOf("info"), 64, out, &error));
        EXPECT_EQ(faulty.calls(), 2);
        EXPECT_EQ(error, "OpenSSL error");
        EXPECT_TRUE(out.isEmpty());
        RyByteArray first;
        RyByteArray second;
        // The same provider stays in place with no reset, and session keys fail under it as well.
        // Both must be empty; one key without the other would be of no use.
        EXPECT_FALSE(MeshV2Crypto::deriveSessionKeys(key, RyByteArray(), true, first, second, &error));
        EXPECT_TRUE(first.isEmpty());
        EXPECT_TRUE(second.isEmpty());
    }
    {
        ry::plat::fake::FaultyPeerCryptoProvider faulty(Fault::Seal);
        ScopedProvider routed(faulty);
        RyByteArray out = bytesOf("previous");
        RyString error;
        // Key and nonce are well formed here, so the failure comes from the provider and carries
        // the general text, not the one about key or nonce.
        EXPECT_FALSE(MeshV2Crypto::sealPacket(key, 1, RyByteArray(), bytesOf("packet"), out, &error));
        EXPECT_EQ(error, "OpenSSL error");
        EXPECT_TRUE(out.isEmpty());
    }
    {
        ry::plat::fake::FaultyPeerCryptoProvider faulty(Fault::Sign);
        ScopedProvider routed(faulty);
        MeshV2KeyPair signer;
        // The fault is limited to signing, so this pair can be made under the faulty provider.
        ASSERT_TRUE(MeshV2Crypto::generateEd25519KeyPair(signer));
        RyString signature("previous");
        RyString error;
        EXPECT_FALSE(MeshV2Crypto::sign(signer.privateKey, bytesOf("m"), signature, &error));
        EXPECT_TRUE(signature.isEmpty());
        EXPECT_EQ(error, "OpenSSL error");
    }
}

// Runs the same checks for both algorithms, since one method serves them both.
TEST(MeshV2CryptoTest, DerivePublicKeyMatchesTheGeneratedPair)
{
    for (const MeshV2KeyAlgorithm algorithm : {MeshV2KeyAlgorithm::X25519, MeshV2KeyAlgorithm::Ed25519}) {
        RyString publicKey;
        RyString privateKey;
        ASSERT_TRUE(MeshV2Crypto::generateKeyPair(algorithm, publicKey, privateKey));
        RyString derived = "stale";
        RyString error = "stale";
        // The blanks around the private text must be trimmed, and both old values replaced: the
        // key by the right one, the error by nothing.
        ASSERT_TRUE(MeshV2Crypto::derivePublicKey(algorithm, "  " + privateKey + " ", derived, &error)) << error;
        EXPECT_EQ(derived, publicKey);
        EXPECT_TRUE(error.isEmpty());

        // The output now holds the key derived above, so the check below shows that the refusal
        // removes it.
        EXPECT_FALSE(MeshV2Crypto::derivePublicKey(algorithm, "", derived, &error));
        EXPECT_TRUE(derived.isEmpty());
        EXPECT_EQ(error, RyString("Invalid private key"));
        error.clear();
        // Sixteen bytes: the library refuses a key that is not 32.
        EXPECT_FALSE(MeshV2Crypto::derivePublicKey(algorithm, "AAAAAAAAAAAAAAAAAAAAAA==", derived, &error));
        EXPECT_TRUE(derived.isEmpty());
        EXPECT_FALSE(error.isEmpty());
    }
}

namespace {

// The seal of one packet under a context made for it alone.
RyByteArray freshSeal(const RyByteArray& key, std::uint64_t counter, const RyByteArray& aad, const RyByteArray& plain)
{
    // Goes around MeshV2Crypto's own sealing and the contexts it keeps per thread, straight to the
    // provider. The nonce still comes from packetNonce, so a wrong nonce layout would not show
    // here; the nonce test pins that.
    std::unique_ptr<ry::plat::AeadContext> context = ry::plat::PeerCryptoProvider::system().createAead();
    const RyByteArray nonce = MeshV2Crypto::packetNonce(counter);
    RyByteArray out;
    // The context writes through a bare pointer, so the array must have room for the ciphertext
    // and the tag before the call.
    out.resize(plain.size() + ry::plat::AeadContext::kTagSize);
    const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
    // A failure gives an empty array. A real seal has at least the 16 tag bytes, so the comparison
    // in the test then fails.
    if (!context || !context->setKey(k, key.size())
        || !context->seal(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size(),
                          reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                          reinterpret_cast<std::uint8_t*>(out.data())))
        return RyByteArray();
    return out;
}

}  // namespace

// Packets of many sessions interleaved on one thread (more keys than a
// thread keeps contexts for, so some are dropped and made again), and one
// session's run of full-size packets: every seal is the bytes a context made
// for that packet alone gives, and every open gives the packet back.
TEST(MeshV2CryptoTest, PacketSealsUnderManyKeysMatchAFreshContext)
{
    constexpr std::size_t kPacketBytes = 1320;
    std::vector<RyByteArray> keys;
    // Twenty keys, from the seeds 'a' to 't'. Each round visits all of them once before any comes
    // up again.
    for (char seed = 'a'; seed < 'a' + 20; ++seed)
        keys.push_back(key32(seed));
    const RyByteArray aad = bytesOf("header and identifiers");
    RyByteArray plain = repeatedByte('p', kPacketBytes);
    for (std::uint64_t round = 1; round <= 3; ++round) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            SCOPED_TRACE("key " + std::to_string(k) + " round " + std::to_string(round));
            // With fewer than 100 keys no counter comes twice in these rounds: key 5 in round 2
            // has 205.
            const std::uint64_t counter = round * 100 + k;
            // The first byte follows the counter, so neighbouring packets differ in content as
            // well as in key.
            plain[0] = static_cast<char>(counter);
            RyByteArray sealed;
            ASSERT_TRUE(MeshV2Crypto::sealPacket(keys[k], counter, aad, plain, sealed));
            ASSERT_EQ(hexOf(sealed), hexOf(freshSeal(keys[k], counter, aad, plain)));
            RyByteArray back;
            ASSERT_TRUE(MeshV2Crypto::openPacket(keys[k], counter, aad, sealed, back));
            ASSERT_EQ(hexOf(back), hexOf(plain));
            // Another key's context must not open it.
            RyString error;
            // The next key in the list, with the last one wrapping round to the first. If a kept
            // context were picked by anything but its key, this open could succeed.
            EXPECT_FALSE(MeshV2Crypto::openPacket(keys[(k + 1) % keys.size()], counter, aad, sealed, back, &error));
            EXPECT_EQ(error, "Mesh V2 packet authentication failed");
        }
    }
    // Now one key a thousand times in a row, so a context that is used again must take the new
    // counter for every packet.
    for (std::uint64_t counter = 1; counter <= 1000; ++counter) {
        plain[1] = static_cast<char>(counter);
        RyByteArray sealed;
        ASSERT_TRUE(MeshV2Crypto::sealPacket(keys[0], counter, aad, plain, sealed));
        RyByteArray back;
        ASSERT_TRUE(MeshV2Crypto::openPacket(keys[0], counter, aad, sealed, back));
        ASSERT_EQ(back, plain) << counter;
    }
}

// The seal and open into the caller's memory, as a frame is built: the
// header and the sealed packet in one buffer, the header the associated data
// right before the output. The bytes are those of a context made for the
// packet alone; an open that fails leaves no plaintext behind.
TEST(MeshV2CryptoTest, PacketSealsIntoTheCallersMemoryAsAFrameIsBuilt)
{
    const RyByteArray key = key32('m');
    const RyByteArray header = bytesOf("HM2D header and three identifiers");
    const auto headerSize = static_cast<std::size_t>(header.size());
    // An empty packet, a single byte, a full-size packet, and one far larger that is no multiple
    // of the 64-byte cipher block.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1320}, std::size_t{9001}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        RyByteArray plain = repeatedByte('q', size);
        // As 31 is odd, the bytes run through all 256 values before they repeat. Neighbouring
        // 64-byte cipher blocks thus hold different data, and a swapped or shifted block would
        // show.
        for (std::size_t i = 0; i < size; ++i)
            plain[static_cast<std::int64_t>(i)] = static_cast<char>(i * 31);
        // One key serves all four sizes, so the counter changes with the size: 40, 41, 1360 and
        // 9041.
        const std::uint64_t counter = 40 + size;
        // Header, ciphertext and tag in one piece. The caller must provide the 16 bytes beyond the
        // plaintext size, since this overload gets no output length it could check.
        std::vector<std::uint8_t> frame(headerSize + size + ry::plat::AeadContext::kTagSize, 0xEE);
        std::memcpy(frame.data(), header.data(), headerSize);
        RyString error = "stale";
        // The associated data is read from the same buffer that is written to, and the output
        // starts exactly where the header ends. A write even one byte too early would change the
        // header, which is compared below.
        ASSERT_TRUE(MeshV2Crypto::sealPacket(key, counter, frame.data(), headerSize,
                                             reinterpret_cast<const std::uint8_t*>(plain.data()), size,
                                             frame.data() + headerSize, &error));
        EXPECT_TRUE(error.isEmpty());
        const RyByteArray expected = freshSeal(key, counter, header, plain);
        ASSERT_EQ(static_cast<std::int64_t>(frame.size() - headerSize), expected.size());
        EXPECT_EQ(std::memcmp(frame.data() + headerSize, expected.data(), frame.size() - headerSize), 0);
        EXPECT_EQ(std::memcmp(frame.data(), header.data(), headerSize), 0) << "the header was written over";

        // One byte more than the plaintext, as a guard that must keep its 0xAA. It also gives the
        // empty packet a buffer with a real address.
        std::vector<std::uint8_t> back(size + 1, 0xAA);
        ASSERT_TRUE(MeshV2Crypto::openPacket(key, counter, frame.data(), headerSize, frame.data() + headerSize,
                                             frame.size() - headerSize, back.data(), &error));
        EXPECT_EQ(std::memcmp(back.data(), plain.data(), size), 0);
        EXPECT_EQ(back[size], 0xAA) << "opened past the plaintext's end";

        // A flipped tag byte: refused, and nothing of the plaintext stays.
        frame.back() ^= 1;
        // Wipes out the plaintext of the open above. Zeros found after the refusal must then have
        // been written by it, and are not left from before.
        std::fill(back.begin(), back.end(), 0xAA);
        EXPECT_FALSE(MeshV2Crypto::openPacket(key, counter, frame.data(), headerSize, frame.data() + headerSize,
                                              frame.size() - headerSize, back.data(), &error));
        EXPECT_EQ(error, "Mesh V2 packet authentication failed");
        // Each plaintext byte must be zero, not just unlike the original. For size 0 the range is
        // empty and the check holds by itself.
        EXPECT_TRUE(std::all_of(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(size),
                                [](std::uint8_t b) { return b == 0; }))
            << "a refused plaintext was left in the output";
    }
    // These rows are refused for their sizes alone. A null sealText means that the row has nothing
    // to try with seal.
    struct Row {
        const char* name;
        RyByteArray key;
        std::size_t ciphertextSize;
        const char* sealText;
        const char* openText;
    };
    // In the first row 20 bytes are enough for a tag, so only the 31-byte key is wrong. In the
    // second the key is right and the 15 bytes are too few.
    const Row rows[] = {
        {"short key", key32('m').left(31), 20, "Invalid ChaCha20-Poly1305 key or nonce", "Invalid Mesh V2 ciphertext"},
        {"ciphertext shorter than the tag", key32('m'), 15, nullptr, "Invalid Mesh V2 ciphertext"},
    };
    // Big enough for the places named below: 4 bytes to seal at 0 with their output at 8, and the
    // output of the open at 32. The content doesn't matter.
    std::vector<std::uint8_t> buffer(64, 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyString error;
        if (row.sealText != nullptr) {
            // Null associated data with length 0 stands for none, so the refusal has to come from
            // the key.
            EXPECT_FALSE(MeshV2Crypto::sealPacket(row.key, 1, nullptr, 0, buffer.data(), 4, buffer.data() + 8, &error));
            EXPECT_EQ(error, row.sealText);
        }
        error.clear();
        EXPECT_FALSE(MeshV2Crypto::openPacket(row.key, 1, nullptr, 0, buffer.data(), row.ciphertextSize,
                                              buffer.data() + 32, &error));
        EXPECT_EQ(error, row.openText);
    }
}
