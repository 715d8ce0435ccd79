// What an offline bundle check costs with and without the signature memo:
// "direct" verifies the Ed25519 signature every time, "memo" answers a
// bundle met before, which still builds the canonical text and its digest.
// Items are bundle checks.
#include "client/agent/mesh/MeshSignatureMemo.h"
#include "mesh/wire/MeshOfflineBundle.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2KeyPair.h"

#include <benchmark/benchmark.h>

namespace {

// Checks one signed offline bundle over and over, with and without a memo. The fixture makes a
// fresh signing key, fills in the bundle and signs it, all before the timed loop starts. Both
// benchmarks then pass the same kind of bundle and key to the same verify call and differ only in
// its last argument.
struct SignedBenchBundle {
    MeshV2KeyPair signer;
    MeshOfflineBundle bundle;

    SignedBenchBundle()
    {
        MeshV2Crypto::generateEd25519KeyPair(signer);
        bundle.hotspot = "hs-bench";
        bundle.clientId = "client-bench";
        bundle.reservedIp = "10.9.0.2";
        bundle.subnet = "10.9.0.0/24";
        bundle.gateway = "10.9.0.1";
        bundle.prefix = 24;
        bundle.mtu = 1280;
        bundle.meshV2.capable = true;
        bundle.meshV2.identityPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
        bundle.meshV2.staticEncryptionPublicKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
        bundle.meshV2.fingerprint = "3b5f0d2c9a8e7f6b5a4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a";
        bundle.meshV2.verifiedAt = "2026-01-01T00:00:00Z";
        bundle.meshV2.keyVersion = 1;
        bundle.issuedAt = 1700000000;
        bundle.expiresAt = 1900000000;
        bundle.signerKeyId = "bench";
        bundle.signerPublicKey = signer.publicKey;
        // The group hash is derived from the hotspot and the signer's public key, so both must be
        // set by now. Signing comes last, once the other fields have their final values.
        bundle.groupHash = meshOfflineGroupHash(bundle.hotspot, bundle.signerPublicKey);
        bundle.sign(signer.privateKey);
    }
};

void BundleCheckDirect(benchmark::State& state)
{
    // Built anew for each run, so key generation and signing stay outside the measurement.
    const SignedBenchBundle fixture;
    for (auto _ : state)
        benchmark::DoNotOptimize(verifyOfflineBundleSignature(fixture.bundle, fixture.signer.publicKey, nullptr));
    state.SetItemsProcessed(state.iterations());
}

void BundleCheckMemo(benchmark::State& state)
{
    const SignedBenchBundle fixture;
    // Lives across the iterations: the first check finds it empty and pays for a full
    // verification, and later ones can be answered from it. With many iterations that first miss
    // hardly shows in the average.
    MeshSignatureMemo memo;
    for (auto _ : state)
        benchmark::DoNotOptimize(verifyOfflineBundleSignature(fixture.bundle, fixture.signer.publicKey, &memo));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BundleCheckDirect);
BENCHMARK(BundleCheckMemo);

}  // namespace
