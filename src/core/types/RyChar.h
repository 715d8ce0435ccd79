// One UTF-16 code unit, as handed out by RyString::at and taken by the
// widget and text layers.
//
// A plain value: no state beyond the 16-bit unit, safe to copy and read from
// any thread. Built from an 8-bit character (char, signed char or unsigned
// char) it holds the byte's unsigned value 0-255, never a sign-extended one,
// so RyChar(char(0xE9)) holds 0x00E9. Built from an int or unsigned it keeps
// the low 16 bits.
#pragma once

#include <compare>
#include <cstdint>

class RyChar {
public:
    constexpr RyChar() noexcept = default;
    constexpr RyChar(char c) noexcept : unit_(static_cast<unsigned char>(c)) {}
    constexpr RyChar(signed char c) noexcept : unit_(static_cast<unsigned char>(c)) {}
    constexpr RyChar(unsigned char c) noexcept : unit_(c) {}
    constexpr RyChar(char16_t unit) noexcept : unit_(unit) {}
    constexpr RyChar(unsigned short unit) noexcept : unit_(static_cast<char16_t>(unit)) {}
    constexpr RyChar(int code) noexcept : unit_(static_cast<char16_t>(code & 0xFFFF)) {}
    constexpr RyChar(unsigned code) noexcept : unit_(static_cast<char16_t>(code & 0xFFFFu)) {}

    // The code unit.
    constexpr char16_t unicode() const noexcept { return unit_; }
    constexpr bool isNull() const noexcept { return unit_ == 0; }

    // Below 256: C white space of the byte (space, \t, \n, \v, \f, \r; never
    // 0x80-0xFF, so not 0x00A0 or 0x0085). Above: exactly 0x1680,
    // 0x2000-0x200A, 0x2028, 0x2029, 0x202F, 0x205F and 0x3000.
    bool isSpace() const noexcept;

    // True for 0xD800-0xDFFF.
    constexpr bool isSurrogate() const noexcept { return unit_ >= 0xD800 && unit_ <= 0xDFFF; }

    friend constexpr bool operator==(RyChar a, RyChar b) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(RyChar a, RyChar b) noexcept = default;

private:
    char16_t unit_ = 0;
};
