/*
 * Tests a memo that remembers the outcome of bundle signature checks. The fixture puts a counting
 * provider behind MeshV2Crypto, so the call count tells whether an answer came from the memo or
 * from a new check. Definite answers, valid or mismatched, are kept; failures to check are not.
 * The last test runs the memo through isCacheablePeer, where other conditions still apply on top
 * of a remembered signature.
 */
#include "client/agent/mesh/MeshSignatureMemo.h"

#include "client/agent/mesh/OfflineCache.h"
#include "core/platform/crypto/PeerCryptoProvider.h"
#include "core/types/RyBase64.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "support/mesh/TestOfflineSigner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts the signature checks that reach the library; can answer every
// check itself (valid) or fail like a broken library.
class CountingVerifyProvider : public ry::plat::ForwardingPeerCryptoProvider {
public:
    enum class Mode { Real, AlwaysValid, LibraryError };

    ry::plat::VerifyResult verify(const ry::plat::CurveKey& key, const std::uint8_t* message, std::size_t size,
                                  const std::uint8_t* signature, std::size_t signatureSize) noexcept override
    {
        // Counted before the mode is looked at, so faked answers count as calls too.
        ++calls;
        if (mode == Mode::AlwaysValid)
            return ry::plat::VerifyResult::Valid;
        if (mode == Mode::LibraryError)
            return ry::plat::VerifyResult::Error;
        // The qualified name calls the base version directly; a plain verify call would come back
        // to this override and recurse.
        return ForwardingPeerCryptoProvider::verify(key, message, size, signature, signatureSize);
    }

    int calls = 0;
    Mode mode = Mode::Real;
};

// GoogleTest builds a new fixture object for each test, so every test starts with zero calls and
// Real mode.
class MeshSignatureMemoTest : public ::testing::Test {
protected:
    void SetUp() override { MeshV2Crypto::TEST_setProvider(&provider_); }
    // The installed pointer refers to a member of this fixture. It must be taken out before the
    // fixture is destroyed, or MeshV2Crypto would keep a dangling pointer for the next test.
    void TearDown() override { MeshV2Crypto::TEST_setProvider(nullptr); }

    CountingVerifyProvider provider_;
    TestOfflineSigner signer_;
};

}  // namespace

TEST_F(MeshSignatureMemoTest, RepeatedChecksVerifyOnce)
{
    const MeshOfflineBundle bundle = signer_.signedBundle();
    MeshSignatureMemo memo;
    for (int i = 0; i < 1000; ++i) {
        // Reset in each round, so the hits as well as the first miss must clear the error.
        RyString error = "stale";
        ASSERT_TRUE(memo.verify(bundle, signer_.publicKey(), &error)) << i;
        ASSERT_EQ(error, "");
    }
    EXPECT_EQ(provider_.calls, 1);
    EXPECT_EQ(memo.hits(), 999u);
    EXPECT_EQ(memo.misses(), 1u);
    EXPECT_EQ(memo.size(), 1u);
}

TEST_F(MeshSignatureMemoTest, AnyChangedInputMissesAndMismatchesAreKept)
{
    const MeshOfflineBundle bundle = signer_.signedBundle();
    TestOfflineSigner other("signer-2");
    MeshSignatureMemo memo;
    ASSERT_TRUE(memo.verify(bundle, signer_.publicKey()));

    MeshOfflineBundle changedSignature = bundle;
    std::vector<std::uint8_t> raw = base64DecodeBytes(bundle.signature.view());
    // Flips one bit of the decoded bytes and encodes them again, so the text stays valid base64 of
    // the same length and the failure is a mismatch, not a decoding error.
    raw[10] ^= 0x01;
    changedSignature.signature = RyString(base64EncodeBytes(raw));
    MeshOfflineBundle changedCanonical = bundle;
    // The signature still belongs to the old epoch, so the bundle no longer matches it.
    changedCanonical.epoch += 1;

    struct Row {
        const char* name;
        const MeshOfflineBundle* bundle;
        RyString key;
    };
    const Row rows[] = {
        {"one signature byte", &changedSignature, signer_.publicKey()},
        {"one canonical field", &changedCanonical, signer_.publicKey()},
        {"another signer key", &bundle, other.publicKey()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = provider_.calls;
        RyString error;
        EXPECT_FALSE(memo.verify(*row.bundle, row.key, &error));
        EXPECT_EQ(error, "Invalid Mesh V2 signature");
        EXPECT_EQ(provider_.calls, before + 1) << "a changed input must reach the verifier";
        // The mismatch is a fact about the inputs: asked again, it is a hit.
        error.clear();
        EXPECT_FALSE(memo.verify(*row.bundle, row.key, &error));
        EXPECT_EQ(error, "Invalid Mesh V2 signature");
        EXPECT_EQ(provider_.calls, before + 1);
    }
    // One valid result plus three mismatches make 4 entries and 4 misses; the second question in
    // each row makes the 3 hits.
    EXPECT_EQ(memo.size(), 4u);
    EXPECT_EQ(memo.misses(), 4u);
    EXPECT_EQ(memo.hits(), 3u);
}

TEST_F(MeshSignatureMemoTest, FailuresThatMayPassLaterAreNotKept)
{
    const MeshOfflineBundle bundle = signer_.signedBundle();
    MeshSignatureMemo memo;
    provider_.mode = CountingVerifyProvider::Mode::LibraryError;
    for (int i = 0; i < 2; ++i) {
        RyString error;
        EXPECT_FALSE(memo.verify(bundle, signer_.publicKey(), &error));
        EXPECT_FALSE(error.isEmpty());
        // The text must differ from the mismatch text, so a caller can tell a check that could not
        // run from a bad signature.
        EXPECT_NE(error, "Invalid Mesh V2 signature");
    }
    // Both rounds reached the provider, which shows that the first error was not remembered.
    EXPECT_EQ(provider_.calls, 2);
    EXPECT_EQ(memo.size(), 0u);

    // The library is back: the same inputs now verify.
    provider_.mode = CountingVerifyProvider::Mode::Real;
    EXPECT_TRUE(memo.verify(bundle, signer_.publicKey()));
    EXPECT_EQ(provider_.calls, 3);

    // A key that does not load never reaches the verifier and is not kept.
    RyString error;
    EXPECT_FALSE(memo.verify(bundle, "", &error));
    EXPECT_EQ(error, "Invalid public key");
    EXPECT_EQ(memo.size(), 1u);
}

TEST_F(MeshSignatureMemoTest, LeastRecentlyUsedEntryGoesFirst)
{
    // The copies below change the epoch but keep the old signature, which a real check would
    // reject.
    provider_.mode = CountingVerifyProvider::Mode::AlwaysValid;
    MeshSignatureMemo memo;
    ASSERT_EQ(memo.capacity(), 4096u);
    MeshOfflineBundle bundle = signer_.signedBundle();
    auto withEpoch = [&](int epoch) {
        MeshOfflineBundle copy = bundle;
        copy.epoch = epoch;
        return copy;
    };
    // Fills the memo exactly to capacity with epochs 0 to 4095, leaving 0 as the least recently
    // used.
    for (int i = 0; i < 4096; ++i)
        ASSERT_TRUE(memo.verify(withEpoch(i), signer_.publicKey()));
    ASSERT_EQ(memo.size(), 4096u);
    ASSERT_EQ(provider_.calls, 4096);

    ASSERT_TRUE(memo.verify(withEpoch(0), signer_.publicKey()));  // 0 is now the most recent
    ASSERT_EQ(provider_.calls, 4096);
    ASSERT_TRUE(memo.verify(withEpoch(4096), signer_.publicKey()));  // evicts 1
    EXPECT_EQ(memo.size(), 4096u);
    EXPECT_EQ(provider_.calls, 4097);

    // Epochs 0 and 2 must be asked for before 1. Asking for 1 is a miss that inserts it again and
    // evicts the oldest entry, which at this point would be 2.
    ASSERT_TRUE(memo.verify(withEpoch(0), signer_.publicKey()));
    ASSERT_TRUE(memo.verify(withEpoch(2), signer_.publicKey()));
    EXPECT_EQ(provider_.calls, 4097) << "0 and 2 must still be held";
    ASSERT_TRUE(memo.verify(withEpoch(1), signer_.publicKey()));
    EXPECT_EQ(provider_.calls, 4098) << "1 was the least recently used";
}

TEST_F(MeshSignatureMemoTest, IdentityChecksRunEveryTime)
{
    const MeshOfflineBundle bundle = signer_.signedBundle();
    MeshSignatureMemo memo;
    RyJsonObject member = TestOfflineSigner::memberObject(bundle);
    ASSERT_TRUE(ry_mesh_offline::isCacheablePeer(member, "hs-1", &memo));
    // Answered from the memo that the first call filled, hence one provider call for two checks.
    ASSERT_TRUE(ry_mesh_offline::isCacheablePeer(member, "hs-1", &memo));
    EXPECT_EQ(provider_.calls, 1);

    RyJsonObject identity = member.at("meshV2").toObject();
    // Adds a revocation to the identity while the remembered signature result stays in the memo.
    // The peer must still be refused.
    identity.insert("e2eeRevokedAt", RyJsonValue("2026-05-01T00:00:00Z"));
    member.insert("meshV2", RyJsonValue(identity));
    EXPECT_FALSE(ry_mesh_offline::isCacheablePeer(member, "hs-1", &memo));
    // Uses a fresh member object without the revocation, so "hs-2" alone causes the refusal.
    EXPECT_FALSE(ry_mesh_offline::isCacheablePeer(TestOfflineSigner::memberObject(bundle), "hs-2", &memo));
    // Still 1, so neither refusal came from a new signature check.
    EXPECT_EQ(provider_.calls, 1);
}
