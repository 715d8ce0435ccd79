/*
 * Reads, writes, signs and checks offline bundles. The cryptographic steps meet in canonicalText:
 * sign and verifySignature work on its bytes and bundleHash extends it with the signature, so
 * changing its parts, their order or their form invalidates signatures already issued. The other
 * fields, groupHash and signerPublicKey among them, must be final before sign is called. isValid
 * covers structure, isExpired time and verifySignature the signature; none of them calls another,
 * so a caller needs all three for a full check.
 */
#include "mesh/wire/MeshOfflineBundle.h"

#include "core/types/RyByteArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshHashes.h"
#include "mesh/wire/MeshJsonNumbers.h"
#include "mesh/wire/MeshJsonText.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2Transport.h"

#include <string>

namespace {

constexpr int kMinimumMtu = 576;

// A text part: its byte length, ":" and the trimmed text, so a "|" inside a
// field cannot shift the parts that follow.
void appendText(std::string& out, const RyString& text)
{
    // Trimming comes before the length is taken, so blanks around a field do not change the signed
    // text. "a|b" is written as "3:a|b|" and an empty field as "0:|".
    const RyString trimmed = text.trimmed();
    out += std::to_string(trimmed.size());
    out += ':';
    out += trimmed.toStdString();
    out += '|';
}

void appendNumber(std::string& out, long long value)
{
    // Decimal digits and a minus sign cannot contain the separator, so a number needs no length in
    // front.
    out += std::to_string(value);
    out += '|';
}

}  // namespace

RyString meshOfflineGroupHash(const RyString& hotspot, const RyString& signerPublicKey)
{
    const RyString hotspotText = hotspot.trimmed();
    const RyString keyText = signerPublicKey.trimmed();
    if (hotspotText.isEmpty() || keyText.isEmpty())
        return RyString();
    // The fixed label sets this input apart from the canonical text, which begins with a different
    // one.
    return sha256Hex("halvo-mesh-offline-group|" + hotspotText + "|" + keyText);
}

MeshOfflineBundle MeshOfflineBundle::fromJson(const RyJsonObject& object)
{
    MeshOfflineBundle bundle;
    bundle.hotspot = jsonTrimmedText(object, "hotspot");
    bundle.groupHash = jsonTrimmedText(object, "groupHash");
    bundle.clientId = jsonTrimmedText(object, "clientId");
    bundle.reservedIp = jsonTrimmedText(object, "reservedIp");
    bundle.subnet = jsonTrimmedText(object, "subnet");
    bundle.gateway = jsonTrimmedText(object, "gateway");
    bundle.prefix = jsonIntValue(object, "prefix");
    bundle.mtu = jsonIntValue(object, "mtu");
    const RyJsonValue& identity = object.at("meshV2");
    bundle.meshV2 = MeshE2eeInfo::fromJson(identity.isObject() ? identity.toObject() : object);
    bundle.rights = jsonTrimmedText(object, "rights");
    // Only a blank right is filled in. Another text is kept as received, so that isValid can
    // refuse it.
    if (bundle.rights.isEmpty())
        bundle.rights = kOfflineBundleRights;
    bundle.issuedAt = jsonInt64Value(object, "issuedAt");
    bundle.expiresAt = jsonInt64Value(object, "expiresAt");
    bundle.epoch = jsonIntValue(object, "epoch");
    bundle.signerKeyId = jsonTrimmedText(object, "signerKeyId");
    bundle.signerPublicKey = jsonTrimmedText(object, "signerPublicKey");
    bundle.signature = jsonTrimmedText(object, "signature");
    return bundle;
}

RyJsonObject MeshOfflineBundle::toJson() const
{
    RyJsonObject object;
    // The same version number enters canonicalText as "1|"; the two have to change together.
    object.insert("version", RyJsonValue(1));
    object.insert("hotspot", RyJsonValue(hotspot));
    object.insert("groupHash", RyJsonValue(groupHash));
    object.insert("clientId", RyJsonValue(clientId));
    object.insert("reservedIp", RyJsonValue(reservedIp));
    object.insert("subnet", RyJsonValue(subnet));
    object.insert("gateway", RyJsonValue(gateway));
    object.insert("prefix", RyJsonValue(static_cast<int>(prefix)));
    object.insert("mtu", RyJsonValue(static_cast<int>(mtu)));
    object.insert("meshV2", RyJsonValue(meshV2.toJson()));
    object.insert("rights", RyJsonValue(rights));
    object.insert("issuedAt", RyJsonValue(static_cast<long long>(issuedAt)));
    object.insert("expiresAt", RyJsonValue(static_cast<long long>(expiresAt)));
    object.insert("epoch", RyJsonValue(static_cast<int>(epoch)));
    object.insert("signerKeyId", RyJsonValue(signerKeyId));
    object.insert("signerPublicKey", RyJsonValue(signerPublicKey));
    return object;
}

RyJsonObject MeshOfflineBundle::toSignedJson() const
{
    RyJsonObject object = toJson();
    object.insert("signature", RyJsonValue(signature));
    // Computed from the current fields on each call, so sign has to run before this for the hash
    // to cover the new signature.
    object.insert("bundleHash", RyJsonValue(bundleHash()));
    return object;
}

RyString MeshOfflineBundle::canonicalText() const
{
    std::string out = "halvo-mesh-offline-bundle|";
    out += "1|";
    appendText(out, hotspot);
    appendText(out, groupHash);
    appendText(out, clientId);
    appendText(out, reservedIp);
    appendText(out, subnet);
    appendText(out, gateway);
    appendNumber(out, prefix);
    appendNumber(out, mtu);
    out += meshV2.capable ? "1|" : "0|";
    appendText(out, meshV2.identityPublicKey);
    appendText(out, meshV2.staticEncryptionPublicKey);
    appendText(out, meshV2.fingerprint);
    appendText(out, meshV2.verifiedAt);
    appendText(out, meshV2.revokedAt);
    // Normalising here gives equivalent spellings of the transport fields the same signed text.
    // Signer and verifier must therefore share the same normalising rules, or the signature no
    // longer matches.
    appendText(out, normalizeDataTransport(meshV2.dataTransportPreference));
    appendText(out, normalizeSupportedTransports(meshV2.supportedTransports));
    appendNumber(out, meshV2.keyVersion);
    appendText(out, rights);
    appendNumber(out, issuedAt);
    appendNumber(out, expiresAt);
    appendNumber(out, epoch);
    appendText(out, signerKeyId);
    appendText(out, signerPublicKey);
    out.pop_back();  // the last part carries no separator
    return RyString(std::move(out));
}

RyString MeshOfflineBundle::bundleHash() const
{
    // The signature is trimmed here as in verifySignature, so blanks around it affect neither
    // result.
    return sha256Hex(canonicalText() + "|" + signature.trimmed());
}

bool MeshOfflineBundle::isValid() const
{
    if (isBlankText(hotspot) || isBlankText(groupHash))
        return false;
    // Recomputed from the bundle's own hotspot and signer key, so replacing either one breaks the
    // match. A blank signer key makes the function return the empty text, which cannot equal a
    // groupHash already known to be non-blank.
    if (groupHash != meshOfflineGroupHash(hotspot, signerPublicKey))
        return false;
    if (isBlankText(clientId))
        return false;
    if (isBlankText(reservedIp) || prefix <= 0 || mtu < kMinimumMtu)
        return false;
    if (!meshV2.isUsable())
        return false;
    // isUsable does not ask for a verification stamp, so an otherwise usable identity still fails
    // here when verifiedAt is blank.
    if (isBlankText(meshV2.verifiedAt) || !isBlankText(meshV2.revokedAt))
        return false;
    if (rights.trimmed() != kOfflineBundleRights)
        return false;
    // The window must span at least one second: issued 100 and expiring 100 fails, 100 and 101
    // passes. Epoch 0 is allowed.
    if (issuedAt <= 0 || issuedAt >= expiresAt || epoch < 0)
        return false;
    return !isBlankText(signerKeyId) && !isBlankText(signerPublicKey) && !isBlankText(signature);
}

bool MeshOfflineBundle::isExpired(std::int64_t now) const
{
    // The expiry second itself is already outside the window: with expiresAt 1000, 999 is still
    // accepted and 1000 is not.
    return now >= expiresAt;
}

bool MeshOfflineBundle::sign(const RyString& signerPrivateKey, RyString* error)
{
    // The canonical text leaves the signature out, so an earlier signature does not influence a
    // new one. Changing a covered field afterwards calls for signing again.
    return MeshV2Crypto::sign(signerPrivateKey, RyByteArray(canonicalText()), signature, error);
}

bool MeshOfflineBundle::verifySignature(const RyString& signerPublicKeyText, RyString* error) const
{
    // Cleared first because an empty text is what the test after a failed verify looks for; a
    // message left from an earlier call would be mistaken for this one's.
    if (error)
        error->clear();
    if (MeshV2Crypto::verify(signerPublicKeyText, RyByteArray(canonicalText()), signature.trimmed(), error))
        return true;
    // A signature text that decodes to no byte can never verify: it is a
    // mismatch like any other, not a library failure.
    if (error && error->isEmpty())
        *error = "Invalid Mesh V2 signature";
    return false;
}
