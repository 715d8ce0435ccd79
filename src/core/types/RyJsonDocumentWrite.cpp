// The JSON writer of RyJsonDocument.

#include "core/types/RyJsonDocument.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonBytes.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonTextRoom.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace {

// For each byte: 0 when it is written as is, else the letter of its short
// escape, or 'u' for the \u00XX form.
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[static_cast<std::size_t>(c)] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    return table;
}();

// Room for any double in the %.17g form and any 64-bit integer.
constexpr std::size_t kNumberRoom = 32;

std::size_t formatG(double value, int precision, char* buffer)
{
    // The general format with a precision is defined as printf's %.*g.
    const auto result = std::to_chars(buffer, buffer + kNumberRoom, value, std::chars_format::general, precision);
    return static_cast<std::size_t>(result.ptr - buffer);
}

// The text of a finite, non-integral value as %.6g or %.15g would write it,
// when it is a normal double whose shortest exact text has at most 15
// significant digits; else 0, with the digits of that text in *digitCount.
// Built from that shortest text: a normal value lies within half a unit in
// its last place, far inside half a unit of the 6th or 15th digit, so
// rounding it to 6 or 15 digits gives the same digits (not so for a
// subnormal, whose last place is coarser); and with no more digits than the
// precision, a value with a fraction is written in the fixed form unless its
// exponent is below -4, where %g's scientific form is the shortest text as
// it stands.
std::size_t shortGText(double value, char* buffer, int* digitCount)
{
    char shortest[kNumberRoom];
    const auto result = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
    const char* at = shortest;
    const char* const end = result.ptr;
    const bool negative = *at == '-';
    if (negative)
        ++at;
    char digits[kNumberRoom];
    int count = 0;
    for (; at != end && *at != 'e'; ++at) {
        if (*at != '.')
            digits[count++] = *at;
    }
    *digitCount = count;
    if (count > 15 || at == end || std::fabs(value) < std::numeric_limits<double>::min())
        return 0;
    ++at;  // 'e', then the exponent's sign and at least two digits
    const bool negativeExponent = *at == '-';
    ++at;
    int exponent = 0;
    for (; at != end; ++at)
        exponent = exponent * 10 + (*at - '0');
    if (negativeExponent)
        exponent = -exponent;
    if (exponent < -4) {
        const std::size_t length = static_cast<std::size_t>(end - shortest);
        std::memcpy(buffer, shortest, length);
        return length;
    }
    char* out = buffer;
    if (negative)
        *out++ = '-';
    if (exponent >= 0) {
        // A fraction means more digits than the whole part holds.
        std::memcpy(out, digits, static_cast<std::size_t>(exponent) + 1);
        out += exponent + 1;
        *out++ = '.';
        const int rest = count - exponent - 1;
        std::memcpy(out, digits + exponent + 1, static_cast<std::size_t>(rest));
        out += rest;
    } else {
        *out++ = '0';
        *out++ = '.';
        for (int zero = 1; zero < -exponent; ++zero)
            *out++ = '0';
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        out += count;
    }
    return static_cast<std::size_t>(out - buffer);
}

// The text of a finite, non-integral value that is the double nearest to
// D = m / 10^k for some m below 10^15 and k of 1 to 8 decimals, with
// 10^-4 <= |value| (most measured values: "12.5", "0.25", "-3.1416",
// "12345.678"); else 0. D reads back to the value, and no decimal with
// fewer significant digits does (two decimals that far apart never round
// to one double), so D without trailing zeros is the shortest exact text:
// with up to 6 digits %.6g writes it, else %.15g does, both in the fixed
// form since 10^-4 <= |D| < 10^14. The nearest double to m / 10^k is what
// one division gives, both operands being exact.
std::size_t fewDecimalsText(double value, char* buffer)
{
    constexpr int kMostDecimals = 8;
    constexpr double kMantissaLimit = 1e15;
    constexpr double kSmallest = 1e-4;
    static constexpr double kScales[kMostDecimals + 1] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const double magnitude = std::fabs(value);
    if (!(magnitude >= kSmallest && magnitude < kMantissaLimit))
        return 0;
    for (int decimals = 1; decimals <= kMostDecimals; ++decimals) {
        const double scaled = std::nearbyint(magnitude * kScales[decimals]);
        if (scaled >= kMantissaLimit)
            return 0;
        if (scaled / kScales[decimals] != magnitude)
            continue;
        auto mantissa = static_cast<std::uint64_t>(scaled);
        char digits[kMostDecimals];
        for (int i = decimals - 1; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + mantissa % 10);
            mantissa /= 10;
        }
        char* out = buffer;
        if (std::signbit(value))
            *out++ = '-';
        out = std::to_chars(out, out + kNumberRoom, mantissa).ptr;
        *out++ = '.';
        int kept = decimals;
        while (kept > 1 && digits[kept - 1] == '0')
            --kept;
        std::memcpy(out, digits, static_cast<std::size_t>(kept));
        out += kept;
        return static_cast<std::size_t>(out - buffer);
    }
    return 0;
}

// The text of a number into buffer (its length answered), or 0 for NaN and
// infinities (JSON has no form for them: the caller writes null). An integral
// value below 2^63 is written as an integer; other values with 6 significant
// digits when that reads back exactly, else with the fewest of 15 or 17 that
// do, so writing never loses precision. The %.Ng text reads back exactly
// when the shortest exact text has at most N digits: the N-digit rounding
// of the value lies nearer to it than that shortest text does.
std::size_t numberText(const RyJsonValue& value, char* buffer)
{
    if (value.isInteger()) {
        const auto result = std::to_chars(buffer, buffer + kNumberRoom, value.toLongLong());
        return static_cast<std::size_t>(result.ptr - buffer);
    }
    const double d = value.toDouble();
    if (!std::isfinite(d))
        return 0;
    if (std::trunc(d) == d) {
        if (std::fabs(d) < 9223372036854775808.0) {
            const auto result = std::to_chars(buffer, buffer + kNumberRoom, static_cast<long long>(d));
            return static_cast<std::size_t>(result.ptr - buffer);
        }
        return formatG(d, 17, buffer);
    }
    const std::size_t few = fewDecimalsText(d, buffer);
    if (few != 0)
        return few;
    int digits = 17;
    const std::size_t length = shortGText(d, buffer, &digits);
    return length != 0 ? length : formatG(d, digits <= 6 ? 6 : digits <= 15 ? 15 : 17, buffer);
}

}  // namespace

// The output text, stored straight into the string ahead of its size (see
// RyJsonTextRoom), which is cut to the length once at the end.
struct RyJsonDocument::WriteBuffer : RyJsonTextRoom {
    void put(char c)
    {
        *room(1) = c;
        ++length;
    }
    void put(std::string_view bytes)
    {
        if (bytes.empty())
            return;
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        length += bytes.size();
    }
    template <std::size_t N>
    void put(const char (&literal)[N])
    {
        std::memcpy(room(N - 1), literal, N - 1);
        length += N - 1;
    }
    void indent(int level)
    {
        const std::size_t n = static_cast<std::size_t>(level) * 2;
        std::memset(room(n), ' ', n);
        length += n;
    }
    // A key or string value between quotes, escaped. An inline text is
    // tested and copied as its two words: the bytes past its length are
    // masked off, and a flag can only be false above a true one, so no flag
    // in the masked words means no byte to escape.
    void quoted(const RyJsonText& text)
    {
        if constexpr (std::endian::native == std::endian::little) {
            if (text.isInline()) {
                const std::string_view bytes = text.view();
                constexpr std::size_t kWord = sizeof(std::uint64_t);
                std::uint64_t words[2];
                std::memcpy(words, bytes.data(), sizeof words);
                const std::size_t size = bytes.size();
                const std::uint64_t lowMask = size >= kWord ? ~std::uint64_t{0}
                                                            : (std::uint64_t{1} << (size * 8)) - 1;
                const std::uint64_t highMask = size <= kWord ? 0 : (std::uint64_t{1} << ((size - kWord) * 8)) - 1;
                if (((jsonSpecialFlags(words[0]) & lowMask) | (jsonSpecialFlags(words[1]) & highMask)) == 0) {
                    char* at = room(sizeof words + 2);
                    at[0] = '"';
                    std::memcpy(at + 1, words, sizeof words);
                    at[size + 1] = '"';
                    length += size + 2;
                    return;
                }
                quoted(bytes);
                return;
            }
        }
        quoted(text.view());
    }
    // text between quotes, escaped: runs of plain bytes are copied whole.
    void quoted(std::string_view bytes)
    {
        static const char kHex[] = "0123456789ABCDEF";
        // The common case: every byte plain.
        char* at = room(bytes.size() + 2);
        const char* run = bytes.data();
        const char* const end = run + bytes.size();
        const char* scan = findJsonSpecialByte(run, end);
        if (scan == end) {
            at[0] = '"';
            if (!bytes.empty())
                std::memcpy(at + 1, bytes.data(), bytes.size());
            at[bytes.size() + 1] = '"';
            length += bytes.size() + 2;
            return;
        }
        put('"');
        while (scan != end) {
            const char escape = kEscapes[static_cast<unsigned char>(*scan)];
            if (escape == 0) {
                scan = findJsonSpecialByte(scan, end);
                continue;
            }
            put(std::string_view(run, static_cast<std::size_t>(scan - run)));
            if (escape == 'u') {
                const auto byte = static_cast<unsigned char>(*scan);
                const char unit[6] = {'\\', 'u', '0', '0', kHex[(byte >> 4) & 0xF], kHex[byte & 0xF]};
                put(std::string_view(unit, sizeof unit));
            } else {
                const char pair[2] = {'\\', escape};
                put(std::string_view(pair, sizeof pair));
            }
            run = ++scan;
        }
        put(std::string_view(run, static_cast<std::size_t>(end - run)));
        put('"');
    }
};

void RyJsonDocument::writeString_(std::string_view text, WriteBuffer& out, const RyString& key)
{
    if (key.isEmpty())
        out.quoted(text);
    else
        out.quoted(RyString(text).encryptAES(key).view());
}

void RyJsonDocument::writeString_(const RyJsonText& text, WriteBuffer& out, const RyString& key)
{
    if (key.isEmpty())
        out.quoted(text);
    else
        writeString_(text.view(), out, key);
}

void RyJsonDocument::writeValue_(const RyJsonValue& value, WriteBuffer& out, bool indented, int level,
                                 const RyString& key)
{
    auto scalar = [&out, &key](std::string_view text) {
        if (key.isEmpty())
            out.put(text);
        else
            out.put(RyString(text).encryptAES(key).view());
    };
    switch (value.type()) {
    case RyJsonValue::String:
        writeString_(value.text_, out, key);
        return;
    case RyJsonValue::Bool:
        if (key.isEmpty()) {
            if (value.bool_)
                out.put("true");
            else
                out.put("false");
        } else {
            scalar(value.bool_ ? "true" : "false");
        }
        return;
    case RyJsonValue::Integer:
    case RyJsonValue::Double: {
        if (key.isEmpty()) {
            const std::size_t length = numberText(value, out.room(kNumberRoom));
            if (length == 0)
                out.put("null");
            else
                out.length += length;
            return;
        }
        char buffer[kNumberRoom];
        const std::size_t length = numberText(value, buffer);
        if (length == 0)
            out.put("null");
        else
            scalar(std::string_view(buffer, length));
        return;
    }
    case RyJsonValue::Null:
        out.put("null");
        return;
    case RyJsonValue::Object: {
        const RyJsonObject* members = value.object_.get();
        if (members == nullptr || members->isEmpty()) {
            out.put("{}");
            return;
        }
        out.put(indented ? std::string_view("{\n") : std::string_view("{"));
        bool first = true;
        for (const RyJsonObject::Member* member : members->index_) {
            if (!first)
                out.put(indented ? std::string_view(",\n") : std::string_view(","));
            first = false;
            if (indented)
                out.indent(level + 1);
            out.quoted(member->key);
            out.put(": ");
            writeValue_(member->value, out, indented, level + 1, key);
        }
        if (indented) {
            out.put('\n');
            out.indent(level);
        }
        out.put('}');
        return;
    }
    case RyJsonValue::Array: {
        const RyJsonArray* values = value.array_.get();
        if (values == nullptr || values->isEmpty()) {
            out.put("[]");
            return;
        }
        out.put(indented ? std::string_view("[\n") : std::string_view("["));
        bool first = true;
        for (const RyJsonValue& element : *values) {
            if (!first)
                out.put(indented ? std::string_view(",\n") : std::string_view(","));
            first = false;
            if (indented)
                out.indent(level + 1);
            writeValue_(element, out, indented, level + 1, key);
        }
        if (indented) {
            out.put('\n');
            out.indent(level);
        }
        out.put(']');
        return;
    }
    }
}

RyString RyJsonDocument::toJson(int format, const RyString& key) const
{
    std::string out;
    WriteBuffer buffer{{out}};
    writeValue_(root_, buffer, format == 1, 0, key);
    out.resize(buffer.length);
    return RyString(std::move(out));
}
