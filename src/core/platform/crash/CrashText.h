// Text pieces of crash reports, built without heap, locale or stdio.
//
// Everything here is async-signal-safe and may run in a signal handler:
// `CrashText` appends into a buffer it does not own and silently truncates
// when full (the terminating NUL always fits). The free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ry::plat {

class CrashText {
public:
    CrashText(char* buffer, std::size_t capacity) noexcept;

    CrashText& text(const char* s) noexcept;
    CrashText& text(const char* s, std::size_t n) noexcept;
    CrashText& ch(char c) noexcept;
    // Unsigned decimal, left-padded with '0' to at least `minDigits`.
    CrashText& dec(std::uint64_t value, int minDigits = 1) noexcept;
    CrashText& decSigned(std::int64_t value) noexcept;
    // Hex digits without prefix, at least `minDigits` wide.
    CrashText& hex(std::uint64_t value, int minDigits = 1, bool upper = false) noexcept;

    const char* data() const noexcept { return buffer_; }
    std::size_t size() const noexcept { return size_; }
    bool truncated() const noexcept { return truncated_; }
    void clear() noexcept;

private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    bool truncated_ = false;
};

// Length of a NUL-terminated text (strlen is not on the signal-safe list).
std::size_t crashTextLength(const char* s) noexcept;

// Writes "%04d%02d%02d_%02d%02d%02d" of the local time `utcSeconds` +
// `utcOffsetSeconds` into `out` (at least 16 bytes, NUL-terminated) and
// returns the text length (15 for years 0..9999). Proleptic Gregorian, so
// any 64-bit instant after 1970 works, 2038 and beyond included.
std::size_t formatCrashTimeStamp(char* out, std::size_t capacity, std::int64_t utcSeconds,
                                 std::int32_t utcOffsetSeconds) noexcept;

// The Windows-style exception code for a fault signal. A SIGSEGV whose fault
// address lies within 64 KiB of the stack pointer is a stack overflow into a
// guard page (0xc00000fd). Unknown signals give 0xc0000005.
std::uint32_t crashExceptionCode(int signal, int siCode, std::uint64_t faultAddress,
                                 std::uint64_t stackPointer) noexcept;

}  // namespace ry::plat
