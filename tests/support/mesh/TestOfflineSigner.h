// TestOfflineSigner: a coordination-service stand-in for the offline tests.
// It holds one freshly generated Ed25519 signer and turns a bundle's fields
// into a valid, signed offline bundle, and a bundle into the member object a
// service would list for that device.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"
#include "mesh/wire/MeshOfflineBundle.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2KeyPair.h"

#include <gtest/gtest.h>

class TestOfflineSigner {
public:
    explicit TestOfflineSigner(RyString keyId = "signer-1") : keyId_(std::move(keyId))
    {
        EXPECT_TRUE(MeshV2Crypto::generateEd25519KeyPair(pair_)) << "no signer key";
    }

    const RyString& publicKey() const { return pair_.publicKey; }
    const RyString& privateKey() const { return pair_.privateKey; }
    const RyString& keyId() const { return keyId_; }

    // A filled, valid but unsigned bundle for `clientId` at `reservedIp` in
    // `hotspot`, valid from 1000 to 2000000000.
    static MeshOfflineBundle fields(const RyString& clientId = "client-a", const RyString& reservedIp = "10.7.0.2",
                                    const RyString& hotspot = "hs-1")
    {
        MeshOfflineBundle bundle;
        bundle.hotspot = hotspot;
        bundle.clientId = clientId;
        bundle.reservedIp = reservedIp;
        bundle.subnet = "10.7.0.0/24";
        bundle.gateway = "10.7.0.1";
        bundle.prefix = 24;
        bundle.mtu = 1280;
        bundle.meshV2.capable = true;
        bundle.meshV2.identityPublicKey = "id-" + clientId;
        bundle.meshV2.staticEncryptionPublicKey = "static-" + clientId;
        bundle.meshV2.fingerprint = "fp-" + clientId;
        bundle.meshV2.verifiedAt = "2026-01-01T00:00:00Z";
        bundle.meshV2.keyVersion = 1;
        bundle.issuedAt = 1000;
        bundle.expiresAt = 2000000000;
        bundle.epoch = 3;
        return bundle;
    }

    // The fields with this signer's key id, key and group hash, signed.
    MeshOfflineBundle signedBundle(MeshOfflineBundle bundle) const
    {
        bundle.signerKeyId = keyId_;
        bundle.signerPublicKey = pair_.publicKey;
        bundle.groupHash = meshOfflineGroupHash(bundle.hotspot, bundle.signerPublicKey);
        RyString error;
        EXPECT_TRUE(bundle.sign(pair_.privateKey, &error)) << error.toStdString();
        return bundle;
    }
    MeshOfflineBundle signedBundle() const { return signedBundle(fields()); }

    // The member object of the bundle's device: id, address, names, its E2EE
    // block under "meshV2" and the signed bundle under "offlineBundle".
    static RyJsonObject memberObject(const MeshOfflineBundle& bundle)
    {
        RyJsonObject member;
        member.insert("clientId", RyJsonValue(bundle.clientId));
        member.insert("reservedIp", RyJsonValue(bundle.reservedIp));
        member.insert("machineName", RyJsonValue("machine-" + bundle.clientId));
        member.insert("meshV2", RyJsonValue(bundle.meshV2.toJson()));
        member.insert("offlineBundle", RyJsonValue(bundle.toSignedJson()));
        return member;
    }

private:
    RyString keyId_;
    MeshV2KeyPair pair_;
};
