/*
 * Exercises the sealing, key agreement, signature and HMAC calls of the system provider, which
 * works through OpenSSL, and a faulty provider that fails a chosen step. Raw key bytes are loaded
 * into CurveKey handles, which the later calls take. Results keep a mismatch in the data apart
 * from a call that could not run. lastErrorText speaks for the latest operation, so it has to be
 * read before the next one.
 */
#include "core/platform/crypto/PeerCryptoProvider.h"
#include "core/platform/fake/crypto/FaultyPeerCryptoProvider.h"

#include <gtest/gtest.h>

#include <vector>

using ry::plat::AeadContext;
using ry::plat::AeadOpenResult;
using ry::plat::CurveKey;
using ry::plat::CurveKind;
using ry::plat::PeerCryptoProvider;
using ry::plat::SecretBytes;
using ry::plat::VerifyResult;

namespace {

using CryptoBytes = std::vector<std::uint8_t>;

// Steps by 7 and wraps at 256, so pattern(40, 9) starts 9, 16, 23. As 7 is odd, no value repeats
// within 256 bytes, and shifted or swapped data shows up in a comparison.
CryptoBytes pattern(std::size_t size, std::uint8_t start)
{
    CryptoBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(start + i * 7);
    return bytes;
}

// Seals with a context used for this one message, as the reference for contexts that are used
// again. The result is as long as the plain text plus the 16-byte tag.
CryptoBytes sealOnce(const CryptoBytes& key, const CryptoBytes& nonce, const CryptoBytes& aad, const CryptoBytes& plain)
{
    std::unique_ptr<AeadContext> context = PeerCryptoProvider::system().createAead();
    CryptoBytes out(plain.size() + AeadContext::kTagSize);
    EXPECT_TRUE(context->setKey(key.data(), key.size()));
    EXPECT_TRUE(context->seal(nonce.data(), nonce.size(), aad.data(), aad.size(), plain.data(), plain.size(),
                              out.data()));
    return out;
}

}  // namespace

// setKey is called once and must hold for every later seal and open. State left over from one
// nonce would make the next result differ from that of a fresh context.
TEST(PeerCryptoProviderTest, ContextKeyedOnceSealsLikeFreshContextsForEachNonce)
{
    PeerCryptoProvider& crypto = PeerCryptoProvider::system();
    const CryptoBytes key = pattern(32, 1);
    const CryptoBytes aad = pattern(40, 9);
    const CryptoBytes plain = pattern(300, 3);
    std::unique_ptr<AeadContext> context = crypto.createAead();
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->setKey(key.data(), key.size()));
    for (std::uint8_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(static_cast<int>(n));
        CryptoBytes nonce(12, 0);
        // Only the last nonce byte changes, and no value is used twice: under one key a nonce must
        // not repeat for different messages.
        nonce[11] = n;
        CryptoBytes sealed(plain.size() + 16);
        ASSERT_TRUE(context->seal(nonce.data(), nonce.size(), aad.data(), aad.size(), plain.data(), plain.size(),
                                  sealed.data()));
        EXPECT_EQ(sealed, sealOnce(key, nonce, aad, plain));
        // The same context opens between seals.
        CryptoBytes opened(plain.size());
        EXPECT_EQ(context->open(nonce.data(), nonce.size(), aad.data(), aad.size(), sealed.data(), sealed.size(),
                                opened.data()),
                  AeadOpenResult::Ok);
        EXPECT_EQ(opened, plain);
    }
}

TEST(PeerCryptoProviderTest, FlippedTagIsAuthFailedNotErrorAndQueuesNothing)
{
    PeerCryptoProvider& crypto = PeerCryptoProvider::system();
    const CryptoBytes key = pattern(32, 5);
    const CryptoBytes nonce(12, 0);
    const CryptoBytes plain = pattern(20, 1);
    CryptoBytes sealed = sealOnce(key, nonce, {}, plain);
    // The tag is the end of the sealed data, bytes 20 to 35 of the 36 here, so this flips one tag
    // bit and leaves the encrypted text intact.
    sealed.back() ^= 0x01;
    std::unique_ptr<AeadContext> context = crypto.createAead();
    ASSERT_TRUE(context->setKey(key.data(), key.size()));
    CryptoBytes opened(plain.size());
    EXPECT_EQ(context->open(nonce.data(), nonce.size(), nullptr, 0, sealed.data(), sealed.size(), opened.data()),
              AeadOpenResult::AuthFailed);
    // On a failed check the output must hold no decrypted bytes, since the caller has no proof of
    // where they came from.
    EXPECT_EQ(opened, CryptoBytes(plain.size(), 0));
    // The plain fallback text shows that the failed check left nothing in the library's error
    // queue.
    EXPECT_EQ(crypto.lastErrorText(), "OpenSSL error");
    // A nonce of the wrong size is an error of the call, not a mismatch.
    EXPECT_EQ(context->open(nonce.data(), 8, nullptr, 0, sealed.data(), sealed.size(), opened.data()),
              AeadOpenResult::Error);
}

TEST(PeerCryptoProviderTest, AllZeroX25519PublicKeyFailsDerive)
{
    PeerCryptoProvider& crypto = PeerCryptoProvider::system();
    SecretBytes privateRaw;
    CryptoBytes publicRaw;
    ASSERT_TRUE(crypto.generate(CurveKind::X25519, privateRaw, publicRaw));
    const CurveKey own = crypto.loadPrivate(CurveKind::X25519, privateRaw.data(), privateRaw.size());
    const CryptoBytes zero(32, 0);
    // The load succeeds, as the raw form has the right length; the refusal comes only from derive.
    // Two loaded keys are therefore no promise of a shared secret, and derive's result has to be
    // checked.
    const CurveKey peer = crypto.loadPublic(CurveKind::X25519, zero.data(), zero.size());
    ASSERT_FALSE(own.isNull());
    ASSERT_FALSE(peer.isNull());
    SecretBytes shared;
    EXPECT_FALSE(crypto.derive(own, peer, shared));
    EXPECT_TRUE(shared.empty());
}

// Follows one Ed25519 key from generation through its raw form and back, then uses the public half
// alone to verify what the private half signed.
TEST(PeerCryptoProviderTest, KeysRoundTripThroughRawFormsAndSignaturesVerify)
{
    PeerCryptoProvider& crypto = PeerCryptoProvider::system();
    SecretBytes privateRaw;
    CryptoBytes publicRaw;
    ASSERT_TRUE(crypto.generate(CurveKind::Ed25519, privateRaw, publicRaw));
    ASSERT_EQ(privateRaw.size(), 32u);
    ASSERT_EQ(publicRaw.size(), 32u);
    const CurveKey key = crypto.loadPrivate(CurveKind::Ed25519, privateRaw.data(), privateRaw.size());
    CryptoBytes derivedPublic;
    // Computed again from the loaded private key, so equality shows that the two raw forms belong
    // together.
    ASSERT_TRUE(crypto.publicOf(key, derivedPublic));
    EXPECT_EQ(derivedPublic, publicRaw);

    const CryptoBytes message = pattern(50, 2);
    CryptoBytes signature;
    ASSERT_TRUE(crypto.sign(key, message.data(), message.size(), signature));
    ASSERT_EQ(signature.size(), 64u);
    const CurveKey verifier = crypto.loadPublic(CurveKind::Ed25519, publicRaw.data(), publicRaw.size());
    EXPECT_EQ(crypto.verify(verifier, message.data(), message.size(), signature.data(), signature.size()),
              VerifyResult::Valid);
    // One flipped bit keeps the signature at its valid length of 64 bytes, so the answer is
    // Mismatch and not Error.
    signature[10] ^= 0x40;
    EXPECT_EQ(crypto.verify(verifier, message.data(), message.size(), signature.data(), signature.size()),
              VerifyResult::Mismatch);
    // A key of the other kind cannot verify at all.
    const CurveKey wrongKind = crypto.loadPublic(CurveKind::X25519, publicRaw.data(), publicRaw.size());
    EXPECT_EQ(crypto.verify(wrongKind, message.data(), message.size(), signature.data(), signature.size()),
              VerifyResult::Error);
}

TEST(PeerCryptoProviderTest, RefusedLoadQueuesTheLibraryTextAndTheNextCallClearsIt)
{
    PeerCryptoProvider& crypto = PeerCryptoProvider::system();
    // One byte short of the 32 that a raw X25519 key has.
    const CryptoBytes shortKey(31, 1);
    EXPECT_TRUE(crypto.loadPublic(CurveKind::X25519, shortKey.data(), shortKey.size()).isNull());
    // Left queued on purpose: the next operation must not report it.
    CryptoBytes out(32);
    EXPECT_TRUE(crypto.hmacSha256(nullptr, 0, nullptr, 0, out.data()));
    // The HMAC call succeeded and dropped the queued load error, so only the fallback text is
    // left.
    EXPECT_EQ(crypto.lastErrorText(), "OpenSSL error");

    // Repeated so that the failure is now the latest operation and its text can be read.
    EXPECT_TRUE(crypto.loadPublic(CurveKind::X25519, shortKey.data(), shortKey.size()).isNull());
    const std::string text = crypto.lastErrorText();
    // rfind with position 0 tests for a prefix: text from the OpenSSL queue starts with "error:",
    // the fallback does not.
    EXPECT_EQ(text.rfind("error:", 0), 0u) << text;
}

// The 2 is the number of calls let through: the first and second HMAC succeed and the third fails.
// calls() counts the failed one as well, and steps other than the chosen one go on working.
TEST(PeerCryptoProviderTest, FaultyProviderFailsTheChosenStepAfterItsPasses)
{
    ry::plat::fake::FaultyPeerCryptoProvider faulty(ry::plat::fake::FaultyPeerCryptoProvider::Fault::Hmac, 2);
    CryptoBytes out(32);
    EXPECT_TRUE(faulty.hmacSha256(nullptr, 0, nullptr, 0, out.data()));
    EXPECT_TRUE(faulty.hmacSha256(nullptr, 0, nullptr, 0, out.data()));
    EXPECT_FALSE(faulty.hmacSha256(nullptr, 0, nullptr, 0, out.data()));
    EXPECT_EQ(faulty.calls(), 3);
    SecretBytes privateRaw;
    CryptoBytes publicRaw;
    EXPECT_TRUE(faulty.generate(CurveKind::X25519, privateRaw, publicRaw));
}
