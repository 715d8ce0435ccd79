/*
 * Builds a device's offline bundle from its hotspot and device records, signs it with the
 * hotspot's sealed key and saves it through the store. issue gets the key from currentKey_, which
 * falls back to makeKey_ when the hotspot has no usable one; rotate goes to makeKey_ directly. A
 * key is sealed in makeKey_ and opened in issue, and both must pass the same sealEntropy text. The
 * private key is opened only after the bundle's content and epoch are settled, and nothing is
 * saved until the signed bundle has verified and read back from its JSON.
 */
#include "server/coord/signer/BundleSigner.h"

#include "server/coord/store/CoordStore.h"

#include "core/base/RyLogStream.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/types/RyBase64.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "mesh/wire/MeshE2eeInfo.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2KeyPair.h"

#include <string_view>

namespace {

constexpr const char* kCategory = "coord.signer";

// Both eligible and issue build the identity here, so the one judged usable has the same form as
// the one that is signed. The verification and revocation times come from the device record, the
// other fields from its identity.
MeshE2eeInfo identityOf(const DeviceRecord& device)
{
    MeshE2eeInfo info;
    info.capable = device.identity.capable;
    info.identityPublicKey = RyString(device.identity.identityPublicKey);
    info.staticEncryptionPublicKey = RyString(device.identity.staticEncryptionPublicKey);
    info.fingerprint = RyString(device.identity.fingerprint);
    info.verifiedAt = RyString(device.verifiedAt);
    info.revokedAt = RyString(device.revokedAt);
    info.dataTransportPreference = RyString(device.identity.dataTransportPreference);
    info.supportedTransports = RyString(device.identity.supportedTransports);
    info.keyVersion = device.identity.keyVersion;
    return info;
}

// The signed text with the two times and the epoch set aside: what decides
// whether the epoch moves.
RyString contentText(MeshOfflineBundle bundle)
{
    // The parameter is a copy, so the caller's bundle keeps its own times and epoch. The values
    // set here matter only in being the same for both bundles compared.
    bundle.issuedAt = 1;
    bundle.expiresAt = 2;
    bundle.epoch = 0;
    return bundle.canonicalText();
}

// Wipes a key text's bytes when it goes out of scope.
struct WipedText {
    std::string text;
    ~WipedText() { ry::plat::secureWipe(text); }
};

}  // namespace

BundleSigner::BundleSigner(CoordStore& store, Options options)
    : BundleSigner(store, std::move(options), ry::plat::SecretProtector::system())
{
}

// Keeps references to the store and the protector, so both must outlive the signer.
BundleSigner::BundleSigner(CoordStore& store, Options options, ry::plat::SecretProtector& protector)
    : store_(store), options_(std::move(options)), protector_(protector)
{
}

std::string BundleSigner::sealEntropy(const std::string& hotspotId, const std::string& keyId)
{
    // Keys already stored open only with the text they were sealed with, so changing the prefix or
    // the order of the parts would make them unusable. For the first key of hotspot h1 the text
    // ends in "|h1|h1:1".
    return "HalvoCoordService signer|" + hotspotId + "|" + keyId;
}

bool BundleSigner::eligible(const HotspotRecord& hotspot, const DeviceRecord& device)
{
    // Both times are tested only for being present, not for their value. The identity comes last,
    // so it is built only for a device that passes the field tests.
    return device.hotspotId == hotspot.id && !device.verifiedAt.empty() && device.revokedAt.empty()
        && !device.leaseIp.empty() && identityOf(device).isUsable();
}

void BundleSigner::reportUnavailable_()
{
    // exchange sets the flag and returns its old value in one step, so when several threads arrive
    // together just one of them logs. Nothing resets the flag.
    if (!unavailableReported_.exchange(true)) {
        RY_LOG_ERROR(kCategory) << "[BundleSigner] no offline bundles: the master key " << options_.dataDir
                                << "/RyVolt/master.key is missing, unreadable or not private to this user (0600)";
    }
}

CoordResult<SignerKeyRecord> BundleSigner::makeKey_(const std::string& hotspotId, std::int64_t number,
                                                    std::int64_t nowMs)
{
    MeshV2KeyPair pair;
    RyString error;
    if (!MeshV2Crypto::generateEd25519KeyPair(pair, &error))
        return CoordResult<SignerKeyRecord>::failure(CoordCode::Failed, "Signer key generation failed");
    SignerKeyRecord key;
    // With two keys already listed for h1, number is 3 and the id "h1:3". Two callers that read
    // the same list form the same id. It must be set before sealing, because it is part of the
    // entropy.
    key.id = hotspotId + ":" + std::to_string(number);
    key.instance = options_.instance;
    key.publicKey = pair.publicKey.toStdString();
    key.createdAtMs = nowMs;
    WipedText privateKey{pair.privateKey.toStdString()};
    pair.privateKey = RyString();
    std::string blob;
    const ry::plat::SecretOutcome sealed =
        protector_.protect(options_.dataDir, privateKey.text, sealEntropy(hotspotId, key.id), blob);
    if (sealed != ry::plat::SecretOutcome::Ok) {
        // Only Unavailable is put down to the master key and logged; the caller gets the same code
        // for any other failed outcome.
        if (sealed == ry::plat::SecretOutcome::Unavailable)
            reportUnavailable_();
        return CoordResult<SignerKeyRecord>::failure(CoordCode::Unavailable, "Signer key cannot be sealed");
    }
    // The sealed blob is raw bytes, so it is kept as Base64 text; issue decodes it before opening
    // the key.
    key.sealedPrivateKey = base64EncodeBytes(blob.data(), blob.size());
    // The store's result goes back unchanged, because currentKey_ needs to see a Conflict to know
    // that it should read the list again.
    return store_.addSignerKey(hotspotId, key);
}

CoordResult<SignerKeyRecord> BundleSigner::currentKey_(const std::string& hotspotId, std::int64_t nowMs)
{
    // The second round serves the loser of a race: two instances both find no key and both try
    // h1:1, one gets Conflict, reads again and returns the key the other made.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CoordResult<std::vector<SignerKeyRecord>> keys = store_.listSignerKeys(hotspotId);
        if (!keys.ok())
            return CoordResult<SignerKeyRecord>::failure(keys.code, keys.message);
        // Only the last entry is looked at, so this relies on the store listing the newest key
        // last.
        if (!keys.value.empty() && !keys.value.back().retired)
            return CoordResult<SignerKeyRecord>::success(keys.value.back());
        // Retired keys in the list count too, so their numbers are not used again: with only h1:1
        // listed and retired, the new key is h1:2.
        CoordResult<SignerKeyRecord> made = makeKey_(hotspotId, static_cast<std::int64_t>(keys.value.size()) + 1, nowMs);
        // Another instance made it first: read again.
        if (made.code != CoordCode::Conflict)
            return made;
    }
    // Reached only when both rounds ended in Conflict.
    return CoordResult<SignerKeyRecord>::failure(CoordCode::Unavailable, "Signer key unavailable");
}

CoordResult<SignerKeyRecord> BundleSigner::rotate(const std::string& hotspotId, std::int64_t nowMs)
{
    CoordResult<std::vector<SignerKeyRecord>> keys = store_.listSignerKeys(hotspotId);
    if (!keys.ok())
        return CoordResult<SignerKeyRecord>::failure(keys.code, keys.message);
    // Unlike currentKey_, this does not try again: a Conflict goes to the caller. Later bundles
    // use the new key once it is the last one listed.
    return makeKey_(hotspotId, static_cast<std::int64_t>(keys.value.size()) + 1, nowMs);
}

CoordResult<MeshOfflineBundle> BundleSigner::issue(const HotspotRecord& hotspot, const DeviceRecord& device,
                                                   std::int64_t nowMs)
{
    // Checked first, so that a device that does not qualify never causes a signer key to be made.
    if (!eligible(hotspot, device))
        return CoordResult<MeshOfflineBundle>::failure(CoordCode::NotFound, "Not eligible");
    CoordResult<SignerKeyRecord> key = currentKey_(hotspot.id, nowMs);
    if (!key.ok())
        return CoordResult<MeshOfflineBundle>::failure(key.code, key.message);

    MeshOfflineBundle bundle;
    bundle.hotspot = RyString(hotspot.id);
    bundle.signerKeyId = RyString(key.value.id);
    bundle.signerPublicKey = RyString(key.value.publicKey);
    // Computed from two fields of the bundle itself, so the hotspot and the signer's public key
    // must be set before this line.
    bundle.groupHash = meshOfflineGroupHash(bundle.hotspot, bundle.signerPublicKey);
    bundle.clientId = RyString(device.id);
    bundle.reservedIp = RyString(device.leaseIp);
    bundle.subnet = RyString(hotspot.subnet + "/" + std::to_string(hotspot.prefix));
    bundle.gateway = RyString(hotspot.gateway);
    bundle.prefix = hotspot.prefix;
    bundle.mtu = hotspot.mtu;
    bundle.meshV2 = identityOf(device);
    bundle.rights = RyString(kOfflineBundleRights);
    // Whole seconds, rounded down: nowMs 5999 gives issuedAt 5 and, with the default lifetime of
    // 259200 seconds, expiresAt 259205.
    bundle.issuedAt = nowMs / 1000;
    bundle.expiresAt = bundle.issuedAt + options_.lifetimeS;
    // Stands for a first bundle, and also when the stored body is not a JSON object.
    bundle.epoch = 1;
    CoordResult<BundleRecord> previous = store_.findBundle(hotspot.id, device.id);
    if (previous.ok()) {
        const RyJsonDocument doc = RyJsonDocument::fromJson(RyString(previous.value.bodyJson));
        if (doc.isObject()) {
            const MeshOfflineBundle last = MeshOfflineBundle::fromJson(doc.object());
            // The comparison reads the new bundle as filled so far, so every signed field other
            // than the times and the epoch must be set above. After epoch 4, equal content keeps 4
            // and changed content gives 5.
            bundle.epoch = contentText(last) == contentText(bundle) ? last.epoch : last.epoch + 1;
            // A stored epoch below 1 is not carried on: 0 with equal content becomes 1.
            if (bundle.epoch < 1)
                bundle.epoch = 1;
        }
    }

    // Declared outside the block, so the key text lasts until signing while the decoded blob goes
    // at the block's end. Every return from here on wipes it.
    WipedText privateKey;
    {
        const std::vector<std::uint8_t> blob = base64DecodeBytes(key.value.sealedPrivateKey);
        const ry::plat::SecretOutcome opened =
            protector_.unprotect(options_.dataDir, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
                                 sealEntropy(hotspot.id, key.value.id), privateKey.text);
        if (opened != ry::plat::SecretOutcome::Ok) {
            // A refused master key is logged once per signer, but a blob that does not open is
            // logged on each attempt, since it concerns this one key.
            if (opened == ry::plat::SecretOutcome::Unavailable) {
                reportUnavailable_();
            } else {
                RY_LOG_ERROR(kCategory) << "[BundleSigner] the sealed key of signer " << key.value.id
                                        << " does not open with this machine's master key";
            }
            return CoordResult<MeshOfflineBundle>::failure(CoordCode::Unavailable, "Signer key unavailable");
        }
    }
    RyString privateText(privateKey.text);
    RyString error;
    const bool signedOk = bundle.sign(privateText, &error);
    std::string wipeCopy = privateText.toStdString();
    privateText = RyString();
    ry::plat::secureWipe(wipeCopy);
    // Verifying against the public key from the signer's row catches a private key that does not
    // belong to it before the bundle leaves.
    if (!signedOk || !bundle.isValid() || !bundle.verifySignature(bundle.signerPublicKey, &error)) {
        RY_LOG_ERROR(kCategory) << "[BundleSigner] bundle of device " << device.id << " in " << hotspot.id
                                << " left out: it does not check (" << error << ")";
        return CoordResult<MeshOfflineBundle>::failure(CoordCode::Failed, "Bundle does not check");
    }
    // Agents and peers read the bundle back from its JSON text; a field the
    // JSON reader would not give back as written (the framework's reader
    // takes a quoted text of digits with one dot, such as a client id
    // "2026.1", for a number) would make a bundle nobody can verify.
    const std::string body = RyJsonDocument(bundle.toSignedJson()).toJson().toStdString();
    const RyJsonDocument reread = RyJsonDocument::fromJson(RyString(body));
    if (!reread.isObject()
        || MeshOfflineBundle::fromJson(reread.object()).canonicalText() != bundle.canonicalText()) {
        RY_LOG_ERROR(kCategory) << "[BundleSigner] bundle of device " << device.id << " in " << hotspot.id
                                << " left out: its JSON form does not read back as written";
        return CoordResult<MeshOfflineBundle>::failure(CoordCode::Failed, "Bundle does not read back");
    }
    // Stores the very text that passed the read-back; the next issue for this device parses it to
    // choose the epoch.
    BundleRecord record{hotspot.id, device.id, key.value.id, body, bundle.issuedAt, bundle.expiresAt};
    CoordResult<> saved = store_.saveBundle(record);
    // When saving fails the signed bundle is withheld, so no caller gets one from here whose save
    // was reported as failed.
    if (!saved.ok())
        return CoordResult<MeshOfflineBundle>::failure(saved.code, saved.message);
    return CoordResult<MeshOfflineBundle>::success(std::move(bundle));
}
