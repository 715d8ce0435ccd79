/*
 * Gives the offline messages their common ground: lenient reading of JSON members, telling the
 * four kinds apart, and conversion between objects, bytes and text. The kind tests all go through
 * offlineMessageType and so share its trimming. Errors show only as empty, short or default
 * results, which the callers have to check for.
 */
#include "client/agent/mesh/OfflineDatagram.h"

#include "core/types/RyBase64.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshJsonNumbers.h"
#include "mesh/wire/MeshV2Crypto.h"

#include <string>
#include <vector>

RyString offlineTextMember(const RyJsonObject& object, std::string_view key)
{
    const std::string name(key);
    return object.contains(name) ? object.at(name).toString().trimmed() : RyString();
}

std::int32_t offlineIntMember(const RyJsonObject& object, std::string_view key, std::int32_t absentValue)
{
    // The default covers absence only: with absentValue 5, a missing member gives 5, but a member
    // holding the string "7" gives 0.
    return object.contains(std::string(key)) ? jsonIntValue(object, key) : absentValue;
}

RyString offlineMessageType(const RyJsonObject& object)
{
    return offlineTextMember(object, "type");
}

bool isOfflineAnnounce(const RyJsonObject& object)
{
    return offlineMessageType(object) == kOfflineAnnounceType;
}

bool isOfflineGossip(const RyJsonObject& object)
{
    return offlineMessageType(object) == kOfflineGossipType;
}

bool isOfflineNegotiate(const RyJsonObject& object)
{
    return offlineMessageType(object) == kOfflineNegotiateType;
}

bool isOfflineRelay(const RyJsonObject& object)
{
    return offlineMessageType(object) == kOfflineRelayType;
}

RyByteArray encodeOfflineDatagram(const RyJsonObject& object)
{
    return RyByteArray(RyJsonDocument(object).toJson(0));
}

RyString randomHexText(int byteCount)
{
    RyByteArray bytes;
    if (!MeshV2Crypto::randomBytes(byteCount, bytes))
        return RyString();
    return bytesToLowerHex(bytes);
}

RyByteArray decodeOfflineDataFrame(const RyString& text)
{
    RyByteArray bytes;
    if (text.isEmpty())
        return bytes;
    const std::vector<std::uint8_t> raw = base64DecodeBytes(text.view());
    // Damaged text shows only as fewer bytes, or none; no error is reported.
    bytes.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    return bytes;
}

RyString bytesToLowerHex(const RyByteArray& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * static_cast<std::size_t>(bytes.size()));
    const char* data = bytes.data();
    for (std::uint64_t i = 0; i < bytes.size(); ++i) {
        // Made unsigned before the shift, because char may be signed: 0xA7 would be -89, and -89
        // >> 4 is -6, an index before the table. As unsigned it gives 10 and 7, so "a7".
        const auto byte = static_cast<std::uint8_t>(data[i]);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return RyString(std::move(hex));
}
