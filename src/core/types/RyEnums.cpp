/*
 * Converts three widget enumerations to text and back through constant tables. Each enumeration
 * has one table for writing and one for reading, and the public functions only pair a table with
 * the shared templates toText and fromText. Values without a name travel as decimal numbers, so
 * they survive the trip in both directions. A new enumerator needs an entry in both tables, or it
 * is written and read as its number.
 */
#include "core/types/RyEnums.h"

#include <string>

namespace {

template <typename E>
struct EnumName {
    E value;
    const char* written;
};

// Several entries may map to one value, which is how alternative spellings are accepted. The text
// must be lower case, because the input is lower-cased before it is compared.
template <typename E>
struct EnumRead {
    const char* text;
    E value;
};

// The table size N is deduced from the array, so entries can be added without a count to update.
template <typename E, std::size_t N>
RyString toText(E value, const EnumName<E> (&names)[N])
{
    for (const auto& name : names) {
        if (name.value == value)
            return RyString(name.written);
    }
    return RyString::number(static_cast<int>(value));
}

template <typename E, std::size_t N>
E fromText(const RyString& text, const EnumRead<E> (&reads)[N], E fallback)
{
    const RyString lowered(toLowerCopy(text.trimmed()));
    for (const auto& read : reads) {
        if (lowered == read.text)
            return read.value;
    }
    // Reached only when no name matched, so the number conversion is not tried on known names.
    bool ok = false;
    const int number = lowered.toInt(&ok);
    // The number is cast without a range check: "1" reads as CursorType::Hand, and "42" becomes a
    // value with no name, which toText writes as "42" again.
    return ok ? static_cast<E>(number) : fallback;
}

const EnumName<CursorType> kCursorNames[] = {
    {CursorType::Arrow, "Arrow"},       {CursorType::Hand, "Hand"},         {CursorType::IBeam, "IBeam"},
    {CursorType::Cross, "Cross"},       {CursorType::Wait, "Wait"},         {CursorType::SizeAll, "SizeAll"},
    {CursorType::SizeNS, "SizeNS"},     {CursorType::SizeWE, "SizeWE"},     {CursorType::SizeNWSE, "SizeNWSE"},
    {CursorType::SizeNESW, "SizeNESW"}, {CursorType::Default, "Default"},
};
// Holds one more entry than the written names, for the second spelling of IBeam.
const EnumRead<CursorType> kCursorReads[] = {
    {"arrow", CursorType::Arrow},       {"hand", CursorType::Hand},         {"ibeam", CursorType::IBeam},
    {"i-beam", CursorType::IBeam},      {"cross", CursorType::Cross},       {"wait", CursorType::Wait},
    {"sizeall", CursorType::SizeAll},   {"sizens", CursorType::SizeNS},     {"sizewe", CursorType::SizeWE},
    {"sizenwse", CursorType::SizeNWSE}, {"sizenesw", CursorType::SizeNESW}, {"default", CursorType::Default},
};

const EnumName<FocusPolicyEnum> kFocusNames[] = {
    {FocusPolicyEnum::Accept, "Accept"},
    {FocusPolicyEnum::Strong, "Strong"},
    {FocusPolicyEnum::NoFocus, "NoFocus"},
};
// The three NoFocus spellings all come back out of toText as "NoFocus".
const EnumRead<FocusPolicyEnum> kFocusReads[] = {
    {"accept", FocusPolicyEnum::Accept},    {"strong", FocusPolicyEnum::Strong},
    {"nofocus", FocusPolicyEnum::NoFocus},  {"no_focus", FocusPolicyEnum::NoFocus},
    {"no-focus", FocusPolicyEnum::NoFocus},
};

const EnumName<EchoModeEnum> kEchoNames[] = {
    {EchoModeEnum::NormalEcho, "NormalEcho"},
    {EchoModeEnum::NoEcho, "NoEcho"},
    {EchoModeEnum::PasswordEcho, "PasswordEcho"},
    {EchoModeEnum::PasswordEchoOnEdit, "PasswordEchoOnEdit"},
};
// Entries are compared whole, so "passwordecho" does not catch "passwordechoonedit" and their
// order is free.
const EnumRead<EchoModeEnum> kEchoReads[] = {
    {"normalecho", EchoModeEnum::NormalEcho},
    {"noecho", EchoModeEnum::NoEcho},
    {"passwordecho", EchoModeEnum::PasswordEcho},
    {"passwordechoonedit", EchoModeEnum::PasswordEchoOnEdit},
};

}  // namespace

RyString cursorTypeToText(CursorType value)
{
    return toText(value, kCursorNames);
}

RyString focusPolicyToText(FocusPolicyEnum value)
{
    return toText(value, kFocusNames);
}

RyString echoModeToText(EchoModeEnum value)
{
    return toText(value, kEchoNames);
}

CursorType cursorTypeFromText(const RyString& text)
{
    return fromText(text, kCursorReads, CursorType::Default);
}

FocusPolicyEnum focusPolicyFromText(const RyString& text)
{
    return fromText(text, kFocusReads, FocusPolicyEnum::Accept);
}

EchoModeEnum echoModeFromText(const RyString& text)
{
    return fromText(text, kEchoReads, EchoModeEnum::NormalEcho);
}
