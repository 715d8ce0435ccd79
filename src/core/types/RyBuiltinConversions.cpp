/*
 * Fills the variant type's registries with the built-in storage types and conversions, and turns
 * JSON values into variants. One entry function runs three registration steps: storage, then the
 * text forms of the enumerations, then the plain conversions, which are small lambdas without
 * captures. The JSON bridge is separate from that sequence and simply picks the variant's content
 * by the value's type tag.
 */
#include "core/types/RyBuiltinConversions.h"

#include "core/types/RyAny.h"
#include "core/types/RyEnums.h"
#include "core/types/RyFlagSet.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using StringList = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// The aliases are the vector types themselves, so registering StringList covers
// std::vector<std::string> under any spelling.
void registerStorage()
{
    registerMetaType<RyString>();
    registerMetaType<RyJsonValue>();
    registerMetaType<RyJsonObject>();
    registerMetaType<RyJsonArray>();
    registerMetaType<RyJsonDocument>();
    registerMetaType<StringList>();
    registerMetaType<RyFlagSet<DrawTextFormat>>();
    registerMetaType<RyFlagSet<WindowFlag>>();
    registerMetaType<RyFlagSet<EntryType>>();
    registerMetaType<CursorType>();
    registerMetaType<FocusPolicyEnum>();
    registerMetaType<EchoModeEnum>();
}

// Each enumeration hands over a pair of functions, one per direction, so the treatment of unknown
// text is decided in those functions and not here.
void registerEnumerations()
{
    registerEnumConverters<CursorType>(&cursorTypeToText, &cursorTypeFromText);
    registerEnumConverters<FocusPolicyEnum>(&focusPolicyToText, &focusPolicyFromText);
    registerEnumConverters<EchoModeEnum>(&echoModeToText, &echoModeFromText);
}

// Each entry covers one direction. A two-way conversion therefore needs two registrations, and
// changing one side, such as the number format, leaves its counterpart as it was.
void registerPlainConversions()
{
    registerConverter<const char*, RyString>([](const char* text) { return RyString(text); });
    registerConverter<std::string, RyString>([](const std::string& text) { return RyString(text); });
    registerConverter<RyString, std::string>([](const RyString& text) { return text.toStdString(); });
    registerConverter<RyString, const char*>([](const RyString& text) {
        // The caller reads the characters right away on this thread.
        thread_local std::string buffer;
        // Overwrites the text behind any pointer handed out earlier on this thread, so two results
        // cannot be held side by side.
        buffer = text.toStdString();
        return buffer.c_str();
    });
    registerConverter<RyString, Bytes>([](const RyString& text) { return Bytes(text.begin(), text.end()); });
    registerConverter<RyString, int>([](const RyString& text) { return text.toInt(); });
    registerConverter<int, RyString>([](int value) { return RyString::number(value); });
    registerConverter<RyString, long long>([](const RyString& text) { return text.toLongLong(); });
    registerConverter<long long, RyString>([](long long value) { return RyString::number(value); });
    registerConverter<int, long long>([](int value) { return static_cast<long long>(value); });
    // An out-of-range value becomes 0 instead of wrapping: 2147483648 gives 0, which a caller
    // cannot tell from a real 0.
    registerConverter<long long, int>(
        [](long long value) { return value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0; });
    registerConverter<RyString, float>([](const RyString& text) { return text.toFloat(); });
    // Widening to double is exact, so ten digits expose the float's own rounding: 0.1f becomes
    // "0.1000000015".
    registerConverter<float, RyString>(
        [](float value) { return RyString::number(static_cast<double>(value), 'g', 10); });
    registerConverter<RyString, double>([](const RyString& text) { return text.toDouble(); });
    registerConverter<double, RyString>([](double value) { return RyString::number(value, 'g', 15); });
    registerConverter<RyString, bool>([](const RyString& text) { return text == "true"; });
    registerConverter<bool, RyString>([](bool value) { return RyString(value ? "true" : "false"); });
    // Trimming applies to each piece after the split, so "a, b" gives "a" and "b".
    registerConverter<RyString, StringList>([](const RyString& text) {
        StringList pieces;
        for (const RyString& piece : text.split(','))
            pieces.push_back(piece.trimmed().toStdString());
        return pieces;
    });
    // Elements are joined without quoting or escaping, so one that contains a comma comes back
    // from the opposite conversion as several pieces.
    registerConverter<StringList, RyString>([](const StringList& list) {
        std::string joined;
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The separator depends on the index and not on the text so far, so empty elements
            // keep their place: "a", "", "b" gives "a,,b".
            if (i != 0)
                joined += ',';
            joined += list[i];
        }
        return RyString(std::move(joined));
    });
}

}  // namespace

// Keeps no "already done" flag of its own, and the result is the constant true, not a report of
// success.
bool registerBuiltinAnyTypes()
{
    registerStorage();
    registerEnumerations();
    registerPlainConversions();
    return true;
}

RyAny fromJsonValue(const RyJsonValue& value)
{
    switch (value.type()) {
    case RyJsonValue::Bool:
        return RyAny(value.toBool());
    case RyJsonValue::Integer:
    case RyJsonValue::Double:
        // Integers come back as doubles; the settings readers expect that.
        return RyAny(value.toDouble());
    case RyJsonValue::String:
        return RyAny(value.toString());
    case RyJsonValue::Object:
        return RyAny(value.toObject());
    case RyJsonValue::Array:
        return RyAny(value.toArray());
    // Null lands here, as does any type without a case above, and gives an empty variant.
    default:
        return RyAny();
    }
}
