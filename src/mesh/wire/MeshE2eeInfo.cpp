/*
 * Converts a device's encryption block between JSON and a plain struct and judges whether it can
 * be used. readDeviceMetadata picks the object to read and hands it to fromJson, which puts
 * defaults in place of unsuitable members; isUsable is a separate step that the caller has to
 * take. Transport fields are normalised on reading and again on writing, since the public fields
 * can be changed in between.
 */
#include "mesh/wire/MeshE2eeInfo.h"

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshJsonText.h"
#include "mesh/wire/MeshV2Transport.h"

MeshE2eeInfo MeshE2eeInfo::fromJson(const RyJsonObject& object)
{
    MeshE2eeInfo info;
    const RyJsonValue& transportValue = object.at("transport");
    const RyJsonObject transport = transportValue.isObject() ? transportValue.toObject() : RyJsonObject();

    info.capable = jsonFlag(object.at("e2eeCapable"));
    info.identityPublicKey = jsonTrimmedText(object, "e2eeIdentityPubKey");
    info.staticEncryptionPublicKey = jsonTrimmedText(object, "e2eeStaticEncPubKey");
    info.fingerprint = jsonTrimmedText(object, "e2eeFingerprint");
    info.verifiedAt = jsonTrimmedText(object, "e2eeVerifiedAt");
    info.revokedAt = jsonTrimmedText(object, "e2eeRevokedAt");

    // The presence of a key ends the search, not its content: an unknown name here hides a valid
    // "preferred" next to it.
    if (object.contains("e2eeDataTransportPreference"))
        info.dataTransportPreference = normalizeDataTransport(jsonTrimmedText(object, "e2eeDataTransportPreference"));
    else if (object.contains("preferred"))
        info.dataTransportPreference = normalizeDataTransport(jsonTrimmedText(object, "preferred"));
    else if (transport.contains("preferred"))
        info.dataTransportPreference = normalizeDataTransport(jsonTrimmedText(transport, "preferred"));
    else
        info.dataTransportPreference = "auto";

    RyString supported = supportedTransportsFromJson(object);
    // The list, unlike the preference, falls through on an empty result, so the nested object is
    // asked whenever the outer one yields no transport.
    if (supported.isEmpty() && !transport.isEmpty())
        supported = supportedTransportsFromJson(transport);
    info.supportedTransports = supported.isEmpty() ? RyString("wss") : supported;

    info.keyVersion = readMeshKeyVersion(object.at("e2eeKeyVersion"));
    return info;
}

RyJsonObject MeshE2eeInfo::toJson() const
{
    RyJsonObject object;
    object.insert("e2eeCapable", RyJsonValue(capable));
    object.insert("e2eeIdentityPubKey", RyJsonValue(identityPublicKey));
    object.insert("e2eeStaticEncPubKey", RyJsonValue(staticEncryptionPublicKey));
    object.insert("e2eeFingerprint", RyJsonValue(fingerprint));
    object.insert("e2eeVerifiedAt", RyJsonValue(verifiedAt));
    object.insert("e2eeRevokedAt", RyJsonValue(revokedAt));
    object.insert("e2eeDataTransportPreference",
                  RyJsonValue(dataTransportName(parseDataTransport(dataTransportPreference))));
    object.insert("e2eeSupportedTransports", RyJsonValue(normalizeSupportedTransports(supportedTransports)));
    object.insert("e2eeKeyVersion", RyJsonValue(static_cast<int>(keyVersion)));
    return object;
}

bool MeshE2eeInfo::isUsable() const
{
    // The revocation stamp is not parsed as a time: any non-blank text counts as revoked.
    return capable && !identityPublicKey.trimmed().isEmpty() && !staticEncryptionPublicKey.trimmed().isEmpty()
        && !fingerprint.trimmed().isEmpty() && revokedAt.trimmed().isEmpty() && keyVersion > 0;
}

std::int32_t readMeshKeyVersion(const RyJsonValue& value)
{
    // The kind is tested before converting, so a text such as "3" gives 0, a version that isUsable
    // refuses.
    if (!value.isBool() && !value.isNumber())
        return 0;
    return static_cast<std::int32_t>(value.toInt(0));
}

MeshE2eeInfo readDeviceMetadata(const RyJsonObject& device)
{
    const RyJsonValue& nested = device.at("meshV2");
    // The two places are not merged: once "meshV2" is an object, e2ee keys beside it are ignored.
    if (nested.isObject())
        return MeshE2eeInfo::fromJson(nested.toObject());
    return MeshE2eeInfo::fromJson(device);
}
