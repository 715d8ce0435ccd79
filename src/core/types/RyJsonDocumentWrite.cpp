// The JSON writer of RyJsonDocument.

#include "core/types/RyJsonDocument.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonBytes.h"
#include "core/types/RyJsonObject.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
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

// The significant digits of the shortest text that reads back as value.
int shortestDigits(double value)
{
    char buffer[kNumberRoom];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    int digits = 0;
    for (const char* at = buffer; at != result.ptr && *at != 'e'; ++at) {
        if (*at >= '0' && *at <= '9')
            ++digits;
    }
    return digits;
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
    const int digits = shortestDigits(d);
    return formatG(d, digits <= 6 ? 6 : digits <= 15 ? 15 : 17, buffer);
}

}  // namespace

// The output text with its length kept apart from the string's size: the
// string is grown ahead (doubling), bytes are stored straight into it, and
// the size is cut to the length once at the end.
struct RyJsonDocument::WriteBuffer {
    std::string& text;
    std::size_t length = 0;

    // Room for n more bytes, answered as the place to write them.
    char* room(std::size_t n)
    {
        if (text.size() - length < n) [[unlikely]]
            grow(n);
        return text.data() + length;
    }
    [[gnu::noinline]] void grow(std::size_t n)
    {
        const std::size_t needed = length + n;
        std::size_t size = text.size() < 256 ? 256 : text.size() * 2;
        while (size < needed)
            size *= 2;
        text.resize(size);
    }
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
        writeString_(value.text_.view(), out, key);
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
            out.quoted(member->key.view());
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
    WriteBuffer buffer{out};
    writeValue_(root_, buffer, format == 1, 0, key);
    out.resize(buffer.length);
    return RyString(std::move(out));
}
