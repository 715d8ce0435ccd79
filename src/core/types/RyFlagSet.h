// A set of flags of one 32-bit enumeration E, held in 4 bytes; used as a
// property and variant value (RyFlagSet<DrawTextFormat> and others).
//
// A plain value, safe to copy and to read from several threads.
#pragma once

#include <cstdint>
#include <type_traits>

template <typename E>
class RyFlagSet {
    static_assert(sizeof(E) == 4, "RyFlagSet holds a 32-bit enumeration");

public:
    using Bits = std::uint32_t;

    // No flag set.
    constexpr RyFlagSet() noexcept = default;
    constexpr RyFlagSet(E flag) noexcept : bits_(static_cast<Bits>(flag)) {}
    // The flags of a raw bit pattern (e.g. the Win32 value 36).
    static constexpr RyFlagSet fromBits(Bits bits) noexcept
    {
        RyFlagSet set;
        set.bits_ = bits;
        return set;
    }

    constexpr Bits bits() const noexcept { return bits_; }
    constexpr int toInt() const noexcept { return static_cast<int>(bits_); }
    // True when the set and `flag` share at least one bit (a flag of value 0
    // is therefore never set).
    constexpr bool testFlag(E flag) const noexcept { return (bits_ & static_cast<Bits>(flag)) != 0; }
    // Sets every bit of `flag` when `on`, clears them otherwise.
    constexpr RyFlagSet& setFlag(E flag, bool on = true) noexcept
    {
        bits_ = on ? bits_ | static_cast<Bits>(flag) : bits_ & ~static_cast<Bits>(flag);
        return *this;
    }

    constexpr RyFlagSet& operator|=(RyFlagSet other) noexcept
    {
        bits_ |= other.bits_;
        return *this;
    }
    constexpr RyFlagSet& operator&=(RyFlagSet other) noexcept
    {
        bits_ &= other.bits_;
        return *this;
    }
    friend constexpr RyFlagSet operator|(RyFlagSet a, RyFlagSet b) noexcept { return a |= b; }
    friend constexpr RyFlagSet operator&(RyFlagSet a, RyFlagSet b) noexcept { return a &= b; }
    friend constexpr bool operator==(RyFlagSet a, RyFlagSet b) noexcept { return a.bits_ == b.bits_; }

private:
    Bits bits_ = 0;
};
