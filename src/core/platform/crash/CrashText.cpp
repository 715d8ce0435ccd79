/*
 * Builds the text of crash reports by hand and maps fault signals to exception codes. Numbers and
 * strings are broken into single characters that all pass through `ch`, so the bounds check and
 * the terminating NUL are handled in one place. Appending calls return the object and can be
 * chained. The time stamp is computed with integer arithmetic alone, from a day count and the
 * seconds of that day, then written through the same buffer class.
 */
#include "core/platform/crash/CrashText.h"

#include <csignal>

namespace ry::plat {

CrashText::CrashText(char* buffer, std::size_t capacity) noexcept : buffer_(buffer), capacity_(capacity)
{
    if (capacity_ > 0)
        buffer_[0] = '\0';
}

void CrashText::clear() noexcept
{
    size_ = 0;
    truncated_ = false;
    if (capacity_ > 0)
        buffer_[0] = '\0';
}

CrashText& CrashText::ch(char c) noexcept
{
    // One byte stays reserved for the NUL: a capacity of 16 takes 15 characters. Adding to `size_`
    // rather than subtracting from `capacity_` keeps a capacity of 0 from wrapping. Once full,
    // every later character is dropped until `clear`.
    if (size_ + 1 < capacity_) {
        buffer_[size_++] = c;
        buffer_[size_] = '\0';
    } else {
        truncated_ = true;
    }
    return *this;
}

CrashText& CrashText::text(const char* s, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        ch(s[i]);
    return *this;
}

CrashText& CrashText::text(const char* s) noexcept
{
    if (s != nullptr)
        text(s, crashTextLength(s));
    return *this;
}

CrashText& CrashText::dec(std::uint64_t value, int minDigits) noexcept
{
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are replayed backwards below. The loop body runs at least
    // once, so 0 prints as "0"; the largest 64-bit value needs 20 digits.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 24);
    for (int i = n; i < minDigits; ++i)
        ch('0');
    while (n > 0)
        ch(digits[--n]);
    return *this;
}

CrashText& CrashText::decSigned(std::int64_t value) noexcept
{
    if (value < 0) {
        ch('-');
        // Negating through unsigned keeps INT64_MIN defined.
        return dec(0 - static_cast<std::uint64_t>(value));
    }
    return dec(static_cast<std::uint64_t>(value));
}

CrashText& CrashText::hex(std::uint64_t value, int minDigits, bool upper) noexcept
{
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
        digits[n++] = set[value & 0xF];
        value >>= 4;
    } while (value != 0 && n < 16);
    for (int i = n; i < minDigits; ++i)
        ch('0');
    while (n > 0)
        ch(digits[--n]);
    return *this;
}

std::size_t crashTextLength(const char* s) noexcept
{
    std::size_t n = 0;
    if (s != nullptr) {
        while (s[n] != '\0')
            ++n;
    }
    return n;
}

namespace {

// Civil date of a day count since 1970-01-01 (Gregorian, any era).
void civilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) noexcept
{
    // Moves the origin to 0000-03-01. With years starting in March, the leap day falls at the end
    // of a year and month lengths follow one formula.
    days += 719468;
    // An era is 400 years, 146097 days; the adjustment makes the division round down for negative
    // days.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March, 0 to 11. Day count 0 gives era 4, `yoe` 369, `doy` 306 and `mp`
    // 10, hence January 1; January and February then add one to the year, giving 1970.
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::size_t formatCrashTimeStamp(char* out, std::size_t capacity, std::int64_t utcSeconds,
                                 std::int32_t utcOffsetSeconds) noexcept
{
    const std::int64_t local = utcSeconds + utcOffsetSeconds;
    std::int64_t days = local / 86400;
    std::int64_t secondsOfDay = local % 86400;
    // Division truncates towards zero, so a local time of -1 gives day 0 and second -1; this turns
    // it into day -1, second 86399.
    if (secondsOfDay < 0) {
        secondsOfDay += 86400;
        --days;
    }
    std::int64_t year = 0;
    int month = 1;
    int day = 1;
    civilFromDays(days, year, month, day);

    CrashText t(out, capacity);
    if (year < 0)
        t.ch('-').dec(static_cast<std::uint64_t>(-year), 4);
    else
        t.dec(static_cast<std::uint64_t>(year), 4);
    t.dec(static_cast<std::uint64_t>(month), 2).dec(static_cast<std::uint64_t>(day), 2).ch('_');
    t.dec(static_cast<std::uint64_t>(secondsOfDay / 3600), 2);
    t.dec(static_cast<std::uint64_t>(secondsOfDay / 60 % 60), 2);
    t.dec(static_cast<std::uint64_t>(secondsOfDay % 60), 2);
    return t.size();
}

std::uint32_t crashExceptionCode(int signal, int siCode, std::uint64_t faultAddress,
                                 std::uint64_t stackPointer) noexcept
{
    constexpr std::uint64_t kOverflowReach = 64 * 1024;
    switch (signal) {
    case SIGSEGV: {
        // Subtracts the smaller from the larger, since an unsigned difference would otherwise
        // wrap. A distance of exactly 65536 still counts as overflow.
        const std::uint64_t distance =
            faultAddress > stackPointer ? faultAddress - stackPointer : stackPointer - faultAddress;
        return distance <= kOverflowReach ? 0xc00000fdu : 0xc0000005u;
    }
    case SIGBUS:
        return siCode == BUS_ADRALN ? 0x80000002u : 0xc0000006u;
    case SIGILL:
        return siCode == ILL_PRVOPC ? 0xc0000096u : 0xc000001du;
    case SIGFPE:
        switch (siCode) {
        case FPE_INTDIV: return 0xc0000094u;
        case FPE_INTOVF: return 0xc0000095u;
        case FPE_FLTDIV: return 0xc000008eu;
        case FPE_FLTOVF: return 0xc0000091u;
        case FPE_FLTUND: return 0xc0000093u;
        case FPE_FLTRES: return 0xc000008fu;
        default: return 0xc0000090u;
        }
    case SIGTRAP:
        return siCode == TRAP_TRACE ? 0x80000004u : 0x80000003u;
    case SIGSYS:
        return 0xc0000096u;
    case SIGABRT:
        return 0x40000015u;
    default:
        return 0xc0000005u;
    }
}

}  // namespace ry::plat
