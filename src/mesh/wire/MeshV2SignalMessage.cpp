/*
 * Converts session signalling messages between JSON and a typed record, checks that a record
 * carries what its action needs, and builds the text its signature covers. Action names pass
 * through one table in both directions, so parsing, writing and signing share the same spelling.
 * Reading does not reject anything: an unknown action becomes None and validity is a separate
 * question, so callers have to ask isValid before relying on a parsed message.
 */
#include "mesh/wire/MeshV2SignalMessage.h"

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyStringFunctions.h"
#include "mesh/wire/MeshE2eeInfo.h"
#include "mesh/wire/MeshJsonText.h"

namespace {

// The order is tied to the enum: entry i is the name of the action with value i + 1, as both
// conversions below rely on. A new action needs its place here and a change to the bounds of 6.
constexpr const char* kActionNames[] = {"session-open",  "session-ack",   "session-finalize",
                                        "session-ready", "session-close", "session-rekey"};

void insertIfPresent(RyJsonObject& object, const char* key, const RyString& text)
{
    if (!text.isEmpty())
        object.insert(key, RyJsonValue(text));
}

}  // namespace

MeshV2SignalAction parseMeshV2SignalAction(const RyString& text)
{
    // Case and outer blanks are ignored, so " Session-Open " matches entry 0 and gives the action
    // with value 1.
    const std::string lowered = toLowerCopy(text.trimmed().view());
    for (int i = 0; i < 6; ++i) {
        if (lowered == kActionNames[i])
            return static_cast<MeshV2SignalAction>(i + 1);
    }
    return MeshV2SignalAction::None;
}

RyString meshV2SignalActionName(MeshV2SignalAction action)
{
    const auto value = static_cast<std::int32_t>(action);
    // Guards the table index: None, or a value cast from outside the enum, gives an empty name.
    if (value < 1 || value > 6)
        return RyString();
    return kActionNames[value - 1];
}

// Going through the enum and back yields the table's spelling, or an empty text for an unknown
// action.
RyString normalizeMeshV2SignalAction(const RyString& text)
{
    return meshV2SignalActionName(parseMeshV2SignalAction(text));
}

MeshV2SignalMessage MeshV2SignalMessage::fromJson(const RyJsonObject& object)
{
    MeshV2SignalMessage message;
    if (object.contains("action"))
        message.action = parseMeshV2SignalAction(object.at("action").toString());
    message.sourceClientId = jsonTrimmedText(object, "sourceClientId");
    message.targetClientId = jsonTrimmedText(object, "targetClientId");
    message.sessionId = jsonTrimmedText(object, "sessionId");
    message.ephemeralPubKey = jsonTrimmedText(object, "ephemeralPubKey");
    message.staticKeyCiphertext = jsonTrimmedText(object, "staticKeyCiphertext");
    message.payloadCiphertext = jsonTrimmedText(object, "payloadCiphertext");
    message.signature = jsonTrimmedText(object, "signature");
    message.error = jsonTrimmedText(object, "error");
    message.keyVersion = readMeshKeyVersion(object.at("keyVersion"));
    return message;
}

// The action and the three identifiers are written even when empty, while the optional texts and a
// key version of 0 or less are left out.
RyJsonObject MeshV2SignalMessage::toJson() const
{
    RyJsonObject object;
    object.insert("type", RyJsonValue("mesh-v2"));
    object.insert("action", RyJsonValue(meshV2SignalActionName(action)));
    object.insert("sourceClientId", RyJsonValue(sourceClientId));
    object.insert("targetClientId", RyJsonValue(targetClientId));
    object.insert("sessionId", RyJsonValue(sessionId));
    insertIfPresent(object, "ephemeralPubKey", ephemeralPubKey);
    insertIfPresent(object, "staticKeyCiphertext", staticKeyCiphertext);
    insertIfPresent(object, "payloadCiphertext", payloadCiphertext);
    insertIfPresent(object, "signature", signature);
    insertIfPresent(object, "error", error);
    if (keyVersion > 0)
        object.insert("keyVersion", RyJsonValue(static_cast<int>(keyVersion)));
    return object;
}

bool MeshV2SignalMessage::isValid() const
{
    if (action == MeshV2SignalAction::None || isBlankText(sourceClientId) || isBlankText(targetClientId) || isBlankText(sessionId))
        return false;
    // Each action needs only the fields its step carries: an open or rekey brings an ephemeral
    // key, an ack adds both ciphertexts to it, and a finalize brings the ciphertexts alone. A
    // close needs no more than the identifiers checked above, so it works without any key version.
    switch (action) {
    case MeshV2SignalAction::SessionOpen:
    case MeshV2SignalAction::SessionRekey:
        return !isBlankText(ephemeralPubKey) && keyVersion > 0;
    case MeshV2SignalAction::SessionAck:
        return !isBlankText(ephemeralPubKey) && !isBlankText(staticKeyCiphertext) && !isBlankText(payloadCiphertext) && keyVersion > 0;
    case MeshV2SignalAction::SessionFinalize:
        return !isBlankText(staticKeyCiphertext) && !isBlankText(payloadCiphertext) && keyVersion > 0;
    case MeshV2SignalAction::SessionReady:
        return keyVersion > 0;
    case MeshV2SignalAction::SessionClose:
        return true;
    case MeshV2SignalAction::None:
        break;
    }
    return false;
}

// Signer and verifier must build identical bytes, so the field order and separators are fixed.
// Empty fields keep their separator, which holds later fields in position: a close from a to b in
// session s with version 0 gives "mesh-v2|session-close|a|b|s|0|||". Texts enter exactly as
// stored, without trimming, whereas fromJson trims them; a sender whose fields have outer blanks
// would therefore sign a different text than the receiver rebuilds.
RyString meshV2SignalSigningText(const MeshV2SignalMessage& message)
{
    RyString text("mesh-v2|");
    text += meshV2SignalActionName(message.action);
    for (const RyString* field : {&message.sourceClientId, &message.targetClientId, &message.sessionId}) {
        text += '|';
        text += *field;
    }
    text += '|';
    text += RyString::number(static_cast<int>(message.keyVersion));
    for (const RyString* field : {&message.ephemeralPubKey, &message.staticKeyCiphertext, &message.payloadCiphertext}) {
        text += '|';
        text += *field;
    }
    return text;
}
