// Enumerations of the widget layer that the variant registry knows by name,
// with their text forms (registered as variant conversions), and the flag
// enumerations whose RyFlagSet is a variant type.
//
// Plain values; every function here is pure and safe on any thread.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

// Mouse cursor shapes. Texts: "Arrow", "Hand", "IBeam", ... as named.
enum class CursorType : std::int32_t {
    Arrow = 0,
    Hand = 1,
    IBeam = 2,
    Cross = 3,
    Wait = 4,
    SizeAll = 5,
    SizeNS = 6,
    SizeWE = 7,
    SizeNWSE = 8,
    SizeNESW = 9,
    Default = 10,
};

// How a widget takes keyboard focus.
enum class FocusPolicyEnum : std::int32_t {
    Accept = 0,
    Strong = 1,
    NoFocus = 2,
};

// How a line edit shows what is typed.
enum class EchoModeEnum : std::int32_t {
    NormalEcho = 0,
    NoEcho = 1,
    PasswordEcho = 2,
    PasswordEchoOnEdit = 3,
};

// Flag enumerations; the painting, window and file layers define their
// enumerators.
enum class DrawTextFormat : std::uint32_t;
enum class WindowFlag : std::uint32_t;
enum class EntryType : std::uint32_t;

// The written name of a known value, else its decimal digits (42 -> "42").
RyString cursorTypeToText(CursorType value);
RyString focusPolicyToText(FocusPolicyEnum value);
RyString echoModeToText(EchoModeEnum value);

// The text trimmed (blank, tab, line feed, carriage return) and lower-cased,
// matched against the read names ("i-beam" and "ibeam" both read IBeam;
// "nofocus", "no_focus", "no-focus" read NoFocus); else the integer the text
// spells (RyString::toInt, which logs "Invalid int conversion in RyString: "
// when it is none); else the default: CursorType::Default,
// FocusPolicyEnum::Accept, EchoModeEnum::NormalEcho.
CursorType cursorTypeFromText(const RyString& text);
FocusPolicyEnum focusPolicyFromText(const RyString& text);
EchoModeEnum echoModeFromText(const RyString& text);
