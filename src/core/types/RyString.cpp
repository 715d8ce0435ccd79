/*
 * Holds text as plain bytes in one std::string and builds formatting, number parsing, searching,
 * splitting and trimming on it. Integer formatting funnels into formatMagnitude, which writes
 * digits backwards into a stack buffer. Parsing runs in stages: numberBody cleans the text,
 * parseIntegerBody and readStrtod read it, and the public conversions add range checks, the
 * success flag and the log line. Case handling works byte by byte on ASCII letters, so multi-byte
 * UTF-8 sequences pass through unchanged.
 */
#include "core/types/RyString.h"

#include "core/platform/text/Utf16.h"
#include "core/base/RyLogStream.h"
#include "core/types/RyByteArray.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>

namespace {

constexpr const char* kLogCategory = "ry.core.types.rystring";

// Character classes of the C locale, spelled out so that no locale set by a
// library elsewhere in the process can change them.
constexpr bool isCSpace(char c) noexcept
{
    // The range '\t' to '\r' is the five codes 9 to 13, so it includes \v and \f, which isTrimChar
    // leaves out. trim() uses this set; trimmed() and numberBody use the narrower one.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool isTrimChar(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool isAsciiDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

constexpr char asciiLower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// On the byte value, so no negative char ever reaches a table lookup.
constexpr unsigned char asciiLowerByte(unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Sensitivity 1 means exact bytes and any other value folds ASCII case. The length test comes
// first because the loop indexes b with a's length.
bool bytesEqual(std::string_view a, std::string_view b, int sensitivity) noexcept
{
    if (a.size() != b.size())
        return false;
    if (sensitivity == 1)
        return a == b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

// The log site names the public method, not this helper, so a reader of
// the log sees which conversion failed.
void logConversionFailure(const char* function, int line, const char* message, const std::string& text)
{
    // Tested before the stream is built, so a disabled level costs no message formatting.
    if (!isLogEnabled(kLogCategory, RyLogLevel::Error))
        return;
    RyLogStream(RyLogContext{__FILE__, line, function, RyLogLevel::Error, kLogCategory}) << message << text;
}

// Trimmed (trim set only) with every '_' removed: the common first step of
// both number rules.
std::string numberBody(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimChar(text[begin]))
        ++begin;
    while (end > begin && isTrimChar(text[end - 1]))
        --end;
    std::string body;
    body.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        // Underscores go wherever they stand, so " 1_000 " becomes "1000" and "_" becomes an empty
        // body, which both parsers reject. White space inside the text stays and ends the number
        // there: "1 2" reads as 1.
        if (text[i] != '_')
            body += text[i];
    }
    return body;
}

// Integer text rules on a prepared body (sign, "0b" binary, else strtoll
// base 0). Answers false when the text is not an integer or out of range.
bool parseIntegerBody(const std::string& body, long long& out)
{
    if (body.empty())
        return false;
    std::size_t i = 0;
    bool negative = false;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        i = 1;
        if (body.size() == 1)
            return false;
    }
    // The size test guards both index reads, with i already past a sign. Unlike the strtoll path,
    // this branch requires each remaining character to be a digit: "0b12" fails, while "12abc"
    // gives 12.
    if (body.size() >= i + 2 && body[i] == '0' && (body[i + 1] == 'b' || body[i + 1] == 'B')) {
        i += 2;
        if (i == body.size())
            return false;
        // The negative side reaches one further than the positive side, so "-0b1" followed by 63
        // zeros is accepted as the minimum and the same text without the sign is rejected.
        const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
        unsigned long long magnitude = 0;
        for (; i < body.size(); ++i) {
            if (body[i] != '0' && body[i] != '1')
                return false;
            const unsigned bit = body[i] == '1' ? 1u : 0u;
            // Checks before multiplying, so the unsigned value can't pass the limit. With limit
            // 9223372036854775807 and bit 1, the largest magnitude let through is
            // 4611686018427387903, which becomes exactly the limit.
            if (magnitude > (limit - bit) / 2)
                return false;
            magnitude = magnitude * 2 + bit;
        }
        // Negate in unsigned arithmetic so that 2^63 becomes the minimum
        // without signed overflow.
        out = negative ? static_cast<long long>(0ull - magnitude) : static_cast<long long>(magnitude);
        return true;
    }
    // strtoll sets errno on a range error but doesn't clear it on success, so a leftover ERANGE
    // from an earlier call would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(body.c_str(), &end, 0);
    // An end pointer still at the start means no digits were read, as with "abc"; without this
    // test such a text would pass as 0.
    if (end == body.c_str() || errno == ERANGE)
        return false;
    out = value;
    return true;
}

// Three outcomes rather than a bool, because parseNumber treats them differently: NotRead lets the
// integer rules try, while Overflow must end the parse. The output value is written only for Read.
enum class StrtodResult { NotRead, Overflow, Read };

// strtod in the C locale. An underflow (ERANGE with a value no larger than
// the smallest normal) keeps strtod's value, 0 or a subnormal; only a
// result too large to represent is an overflow.
StrtodResult readStrtod(const std::string& body, double& out)
{
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(body.c_str(), &end);
    if (end == body.c_str())
        return StrtodResult::NotRead;
    // ERANGE alone isn't enough, since an underflow may set it too. The infinity test needs ERANGE
    // beside it, because the text "inf" gives an infinite value without a range error.
    if (errno == ERANGE && std::isinf(value))
        return StrtodResult::Overflow;
    out = value;
    return StrtodResult::Read;
}

// Number text rules; answers false on failure.
bool parseNumber(const std::string& text, double& out)
{
    const std::string body = numberBody(text);
    if (body.empty())
        return false;
    // These characters choose the rules, which matters for a leading zero: "010" goes to the
    // integer rules and is octal 8, while "010.0" goes to strtod and is 10.
    if (body.find_first_of(".eE") != std::string::npos) {
        switch (readStrtod(body, out)) {
        case StrtodResult::Read:
            return true;
        case StrtodResult::Overflow:
            // Falling through to the integer rules would read "1e400" as 1.
            return false;
        case StrtodResult::NotRead:
            break;
        }
    }
    long long integer = 0;
    // An integer too large for long long fails here and is read by the strtod call below, so
    // "9223372036854775808" still converts, as a double.
    if (parseIntegerBody(body, integer)) {
        out = static_cast<double>(integer);
        return true;
    }
    // Reached only by texts the integer rules reject; strtod still reads the
    // infinity and NaN spellings ("inf", "NaN", "infinity").
    return readStrtod(body, out) == StrtodResult::Read;
}

template <typename Unsigned>
RyString formatMagnitude(Unsigned magnitude, bool negative, int base)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Also protects the loop below: base 0 would divide by zero, and base 1 would never bring the
    // magnitude down to 0.
    if (base < 2 || base > 36)
        base = 10;
    // The longest result for a 64-bit value is 64 binary digits plus a sign, 65 characters, so 72
    // is enough. No terminator is written, so the length must be passed to fromChars.
    char buffer[72];
    char* end = buffer + sizeof buffer;
    char* p = end;
    const auto b = static_cast<Unsigned>(base);
    // Remainders come out lowest digit first, so they're stored from the end of the buffer towards
    // the front. The body runs before the test, so 0 still yields one digit.
    do {
        *--p = kDigits[magnitude % b];
        magnitude /= b;
    } while (magnitude != 0);
    if (negative)
        *--p = '-';
    return RyString::fromChars(p, end - p);
}

template <typename Signed>
RyString formatSigned(Signed value, int base)
{
    using Unsigned = std::make_unsigned_t<Signed>;
    // The sign is split off here because formatMagnitude takes unsigned types only. For the int
    // -2147483648 the cast gives 2147483648, and 0 minus that modulo 2^32 is 2147483648 again, the
    // right magnitude.
    const bool negative = value < 0;
    // 0 - u is the magnitude in modular arithmetic, exact for the minimum.
    const Unsigned magnitude = negative ? static_cast<Unsigned>(Unsigned{0} - static_cast<Unsigned>(value))
                                        : static_cast<Unsigned>(value);
    return formatMagnitude(magnitude, negative, base);
}

}  // namespace

RyString::RyString(const RyByteArray& bytes)
{
    const char* data = bytes.data();
    // Returning early leaves text_ as its default, the empty string.
    if (bytes.isNull() || data == nullptr || bytes.size() == 0)
        return;
    text_.assign(data, static_cast<std::size_t>(bytes.size()));
}

RyString RyString::fromChars(const char* chars, std::ptrdiff_t length)
{
    if (!chars)
        return RyString();
    // The const char* constructor finds the length by scanning for a NUL, so a negative length
    // requires terminated input. With an explicit length no terminator is needed.
    if (length < 0)
        return RyString(chars);
    return RyString(std::string(chars, static_cast<std::size_t>(length)));
}

RyString RyString::fromBytes(const void* bytes, std::size_t length)
{
    if (!bytes || length == 0)
        return RyString();
    return RyString(std::string(static_cast<const char*>(bytes), length));
}

RyString& RyString::append(const char* text)
{
    if (text)
        text_.append(text);
    return *this;
}

RyString& RyString::append(const RyString& text)
{
    text_.append(text.text_);
    return *this;
}

RyString& RyString::append(char ch)
{
    text_.push_back(ch);
    return *this;
}

RyString operator+(const RyString& left, const RyString& right)
{
    std::string out;
    out.reserve(left.size() + right.size());
    out.append(left.text_).append(right.text_);
    return RyString(std::move(out));
}

RyString operator+(const RyString& left, const char* right)
{
    RyString out(left);
    out.append(right);
    return out;
}

RyString operator+(const char* left, const RyString& right)
{
    // The constructor turns a null left operand into the empty text, matching what append does for
    // a null on the right.
    RyString out(left);
    out.append(right);
    return out;
}

// Grows the expiring left operand and moves it out, so in a chain such as a + b + c the second
// step reuses the first result's buffer. Returning by value keeps the result independent of that
// temporary.
RyString operator+(RyString&& left, const RyString& right)
{
    left.append(right);
    return std::move(left);
}

RyString operator+(RyString&& left, const char* right)
{
    left.append(right);
    return std::move(left);
}

RyString RyString::number(int value, int base)
{
    return formatSigned(value, base);
}

RyString RyString::number(unsigned value, int base)
{
    return formatMagnitude(value, false, base);
}

RyString RyString::number(long value, int base)
{
    return formatSigned(value, base);
}

RyString RyString::number(unsigned long value, int base)
{
    return formatMagnitude(value, false, base);
}

RyString RyString::number(long long value, int base)
{
    return formatSigned(value, base);
}

RyString RyString::number(unsigned long long value, int base)
{
    return formatMagnitude(value, false, base);
}

RyString RyString::number(double value, char format, int precision)
{
    std::ostringstream out;
    // A new stream takes the global C++ locale, which could bring in a decimal comma or digit
    // grouping; the classic locale rules out both.
    out.imbue(std::locale::classic());
    out.precision(precision < 0 ? 6 : precision);
    switch (format) {
    case 'f':
    case 'F':
        out << std::fixed;
        break;
    case 'e':
    case 'E':
        out << std::scientific;
        break;
    // With neither fixed nor scientific set, the stream uses general notation, where precision
    // counts significant digits rather than decimals.
    default:
        break;
    }
    if (format == 'E' || format == 'G')
        out << std::uppercase;
    out << value;
    return RyString(std::move(out).str());
}

RyString RyString::arg(const RyString& value) const
{
    RyString result(*this);
    const std::size_t n = text_.size();
    // Stopping at i + 1 < n keeps the look-ahead in range, so a '%' in last place is never taken
    // as a marker.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (text_[i] != '%' || !isAsciiDigit(text_[i + 1]))
            continue;
        std::size_t end = i + 1;
        while (end < n && isAsciiDigit(text_[end]))
            ++end;
        // The scan reads text_ while only the copy changes, and it stops after one marker, so
        // markers inside value aren't expanded in this call. A chained call does see them: "%1
        // %2".arg("%3").arg("x") gives "%3 %2", then "x %2".
        result.replace(RyString(text_.substr(i, end - i)), value);
        break;
    }
    return result;
}

int RyString::toInt(bool* ok) const
{
    long long value = 0;
    // Parsed as long long and then narrowed, so "3000000000" is read correctly but rejected as an
    // int. The range tests count only when parsing succeeded.
    const bool parsed = parseIntegerBody(numberBody(text_), value) && value >= std::numeric_limits<int>::min() &&
                        value <= std::numeric_limits<int>::max();
    if (ok)
        *ok = parsed;
    if (!parsed) {
        // Logged even when the caller passes ok, unlike toLongLong.
        logConversionFailure("RyString::toInt", __LINE__, "Invalid int conversion in RyString: ", text_);
        return 0;
    }
    return static_cast<int>(value);
}

long long RyString::toLongLong(bool* ok) const
{
    long long value = 0;
    const bool parsed = parseIntegerBody(numberBody(text_), value);
    if (ok)
        *ok = parsed;
    if (!parsed) {
        // A caller asking for the flag handles the failure itself.
        if (!ok)
            logConversionFailure("RyString::toLongLong", __LINE__, "Invalid long long conversion in RyString: ",
                                 text_);
        return 0;
    }
    return value;
}

double RyString::toDouble(bool* ok) const
{
    double value = 0;
    const bool parsed = parseNumber(text_, value);
    if (ok)
        *ok = parsed;
    if (!parsed) {
        logConversionFailure("RyString::toDouble", __LINE__, "Invalid double conversion in RyString: ", text_);
        return 0;
    }
    return value;
}

float RyString::toFloat(bool* ok) const
{
    double value = 0;
    const bool parsed = parseNumber(text_, value);
    if (ok)
        *ok = parsed;
    if (!parsed) {
        logConversionFailure("RyString::toFloat", __LINE__, "Invalid float conversion in RyString: ", text_);
        return 0;
    }
    // Conversions beyond the float range are spelled out rather than left to
    // a C++ narrowing: from halfway between FLT_MAX and 2^128 on,
    // round-to-nearest gives infinity, below that FLT_MAX.
    if (std::isfinite(value)) {
        // This is 2^128 - 2^103, the midpoint between FLT_MAX (2^128 - 2^104) and 2^128. A tie
        // rounds to infinity, hence the >= below. "3.4028235e38" lies between FLT_MAX and this
        // midpoint and so becomes FLT_MAX.
        constexpr double kFloatOverflow = 0x1.ffffffp127;
        constexpr float kFloatMax = std::numeric_limits<float>::max();
        const double magnitude = std::fabs(value);
        if (magnitude >= kFloatOverflow)
            return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        if (magnitude > static_cast<double>(kFloatMax))
            return value < 0 ? -kFloatMax : kFloatMax;
    }
    return static_cast<float>(value);
}

RyString RyString::left(int n) const
{
    if (n <= 0)
        return RyString();
    const auto count = static_cast<std::size_t>(n);
    return RyString(text_.substr(0, count < text_.size() ? count : text_.size()));
}

RyString RyString::mid(int position, int length) const
{
    // Also keeps substr from throwing, as the start is now inside the text. For "abcde", mid(3, 5)
    // asks for 8 bytes of 5 and returns "de", while mid(5) is empty.
    if (position < 0 || static_cast<std::size_t>(position) >= text_.size())
        return RyString();
    const auto start = static_cast<std::size_t>(position);
    // 64-bit sum: position + length may exceed INT_MAX.
    if (length < 0 || static_cast<long long>(position) + length > static_cast<long long>(text_.size()))
        return RyString(text_.substr(start));
    return RyString(text_.substr(start, static_cast<std::size_t>(length)));
}

RyChar RyString::at(int position) const noexcept
{
    if (position < 0 || static_cast<std::size_t>(position) >= text_.size())
        return RyChar();
    return RyChar(text_[static_cast<std::size_t>(position)]);
}

bool RyString::startsWith(const RyString& text, int sensitivity) const noexcept
{
    if (text.size() > text_.size())
        return false;
    return bytesEqual(std::string_view(text_).substr(0, text.size()), text.text_, sensitivity);
}

bool RyString::endsWith(const RyString& text, int sensitivity) const noexcept
{
    // Must come before the subtraction below: a longer text would wrap the unsigned offset, and
    // the exception from substr would end the program in this noexcept method.
    if (text.size() > text_.size())
        return false;
    return bytesEqual(std::string_view(text_).substr(text_.size() - text.size()), text.text_, sensitivity);
}

bool RyString::endsWith(char ch, int sensitivity) const noexcept
{
    // back() is undefined on an empty string.
    if (text_.empty())
        return false;
    const char last = text_.back();
    return sensitivity == 1 ? last == ch : asciiLower(last) == asciiLower(ch);
}

bool RyString::contains(const char* text, int sensitivity) const
{
    // Needed because the constructor would turn null into the empty text, which the other overload
    // reports as contained.
    if (!text)
        return false;
    return contains(RyString(text), sensitivity);
}

bool RyString::contains(const RyString& text, int sensitivity) const
{
    if (text.isEmpty())
        return true;
    if (sensitivity == 1)
        return text_.find(text.text_) != std::string::npos;
    return toLowerCopy(text_).find(toLowerCopy(text.text_)) != std::string::npos;
}

int RyString::compare(const RyString& other, int sensitivity) const noexcept
{
    const std::size_t common = text_.size() < other.text_.size() ? text_.size() : other.text_.size();
    for (std::size_t i = 0; i < common; ++i) {
        const auto a = static_cast<unsigned char>(text_[i]);
        const auto b = static_cast<unsigned char>(other.text_[i]);
        // The two modes can order the same pair differently. 'A' (65) sorts before '_' (95) with
        // exact bytes, but after it once lowered to 'a' (97). Byte 0xC3 is 195 in the exact mode
        // and -61 in the other.
        if (sensitivity == 1) {
            if (a != b)
                return a < b ? -1 : 1;
            continue;
        }
        // Signed on purpose: sort orders the views show depend on bytes
        // 0x80 and above coming before the ASCII letters.
        const auto la = static_cast<signed char>(asciiLowerByte(a));
        const auto lb = static_cast<signed char>(asciiLowerByte(b));
        if (la != lb)
            return la < lb ? -1 : 1;
    }
    if (text_.size() == other.text_.size())
        return 0;
    return text_.size() < other.text_.size() ? -1 : 1;
}

RyList<RyString> RyString::split(char separator) const
{
    RyList<RyString> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] == separator) {
            pieces.append(RyString(text_.substr(start, i - start)));
            start = i + 1;
        }
    }
    // After a final separator start equals the size, so no empty piece is added at the end: "a,"
    // sets start to 2 and yields only "a".
    if (start < text_.size())
        pieces.append(RyString(text_.substr(start)));
    return pieces;
}

RyList<RyString> RyString::split(const char* separator) const
{
    RyList<RyString> pieces;
    // An empty separator would match at start without moving it forward, and the loop below would
    // never end.
    if (!separator || *separator == '\0')
        return pieces;
    const std::string_view sep(separator);
    const std::string_view all(text_);
    auto add = [&pieces](std::string_view piece) {
        // When there is no NUL, find returns npos and substr keeps the whole piece. The cut
        // happens after splitting, so a NUL in one piece doesn't hide the pieces after it.
        pieces.append(RyString(piece.substr(0, piece.find('\0'))));
    };
    std::size_t start = 0;
    for (std::size_t hit = all.find(sep); hit != std::string_view::npos; hit = all.find(sep, start)) {
        add(all.substr(start, hit - start));
        start = hit + sep.size();
    }
    if (start < all.size())
        add(all.substr(start));
    return pieces;
}

RyString& RyString::replace(const RyString& before, const RyString& after)
{
    if (before.isEmpty())
        return *this;
    // Either argument may be this string; work on stable copies then.
    const std::string search = before.text_;
    const std::string insert = after.text_;
    std::size_t pos = 0;
    while ((pos = text_.find(search, pos)) != std::string::npos) {
        text_.replace(pos, search.size(), insert);
        // Skipping the inserted text ensures the loop ends even when the replacement contains the
        // search text, as when "a" becomes "aa".
        pos += insert.size();
    }
    return *this;
}

RyString& RyString::trim()
{
    std::size_t begin = 0;
    std::size_t end = text_.size();
    while (begin < end && isCSpace(text_[begin]))
        ++begin;
    // The begin bound stops this scan on text that is all white space, where the first loop has
    // already moved begin to the end; the result is then empty.
    while (end > begin && isCSpace(text_[end - 1]))
        --end;
    text_ = text_.substr(begin, end - begin);
    return *this;
}

RyString RyString::trimmed() const
{
    std::size_t begin = 0;
    std::size_t end = text_.size();
    while (begin < end && isTrimChar(text_[begin]))
        ++begin;
    while (end > begin && isTrimChar(text_[end - 1]))
        --end;
    return RyString(text_.substr(begin, end - begin));
}

RyString& RyString::toLowerInPlace()
{
    for (char& c : text_)
        c = asciiLower(c);
    return *this;
}

std::u16string RyString::toStdWString() const
{
    if (text_.empty())
        return std::u16string();
    return ry::plat::utf8ToUtf16(text_);
}

RyString RyString::fromWide(const char16_t* text)
{
    // Building the view below scans for the terminating NUL, which a null pointer doesn't allow.
    if (!text)
        return RyString();
    return RyString(ry::plat::utf16ToUtf8(std::u16string_view(text)));
}

RyString RyString::fromWide(const std::u16string& text)
{
    const std::u16string_view units(text);
    // Cuts at the first NUL so both overloads agree on the same text; without one, find gives npos
    // and the whole string is converted.
    return RyString(ry::plat::utf16ToUtf8(units.substr(0, units.find(u'\0'))));
}

std::ostream& operator<<(std::ostream& out, const RyString& text)
{
    // Goes through std::string's own inserter, so embedded NULs are written and a field width set
    // on the stream applies.
    return out << text.toStdString();
}
