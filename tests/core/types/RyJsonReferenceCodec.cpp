// The JSON parser and writer as they were before the compact value model,
// kept verbatim (only renamed) as the reference the differential tests hold
// the new code to: same values, same error texts, same bytes.

#include "core/types/RyJsonReferenceCodec.h"

#include "core/types/RyCrypto.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

namespace {

// Each level costs two stack frames; 128 levels stay well inside the 128 KiB
// stacks that pooled work items run on, whatever the input.
constexpr int kMaximumDepth = 128;

// Accepts vertical tab and form feed besides the four JSON blanks. parseEncryptedToken_ uses the
// same set to find where a token ends.
bool isJsonSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A plain range test does not depend on the locale and is defined for negative char values, which
// std::isdigit is not.
bool isDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

bool isLetter(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Gives 0 to 15 for either letter case, for example 11 for 'b', and -1 for anything else, which
// readUnit in parseString_ takes as the error signal.
int hexValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Encodes one code point in one to four bytes: the lead byte carries the top bits and each
// following byte six more. 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98 80. Surrogates are not
// checked here; parseString_ has to combine or reject them first.
void appendUtf8(std::string& out, std::uint32_t codePoint)
{
    if (codePoint <= 0x7F) {
        out += static_cast<char>(codePoint);
    } else if (codePoint <= 0x7FF) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint <= 0xFFFF) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// strtod of a validated number text. Only overflow fails: an underflow keeps
// glibc's subnormal, or a zero with the text's sign, since the writer can
// produce such values and they must read back.
bool readDouble(const std::string& text, double& value)
{
    // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise be
    // mistaken for this call's result.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be consumed; a leftover character, or an embedded NUL that stops the
    // conversion early, counts as failure.
    if (end != text.c_str() + text.size())
        return false;
    if (errno == ERANGE && std::isinf(v))
        return false;
    value = (v == 0.0 && !text.empty() && text[0] == '-') ? -0.0 : v;
    return true;
}

// Succeeds only when the entire text is a number within long long: 9223372036854775807 passes and
// 9223372036854775808 fails with ERANGE. The empty text needs its own test because strtoll then
// stops at the start, which is also the end. The output is left untouched on failure.
bool readInteger(const std::string& text, long long& value)
{
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE)
        return false;
    value = v;
    return true;
}

// "0" followed by a digit after an optional '-': such quoted numbers are ids
// or codes, not numbers.
bool hasLeadingZero(const std::string& text) noexcept
{
    // "-05" starts its check at index 1 and is caught. "0" has no second digit and "0.5" has a
    // point there, so both remain numbers.
    const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > first + 1 && text[first] == '0' && isDigit(text[first + 1]);
}

}  // namespace

namespace writer {

// With at most 17 significant digits the longest result, such as -1.7976931348623157e+308, fits
// the buffer with room to spare.
std::string formatG(double value, int precision)
{
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

bool readsBackAs(const std::string& text, double value)
{
    return std::strtod(text.c_str(), nullptr) == value;
}

// The text of a number, or "null" for NaN and infinities (JSON has no form
// for them). An integral value below 2^63 is written as an integer; other
// values with 6 significant digits when that reads back exactly, else with the
// fewest of 15 or 17 that do, so writing never loses precision.
std::string numberText(const RyJsonValue& value)
{
    if (value.isInteger())
        return std::to_string(value.toLongLong());
    const double d = value.toDouble();
    if (!std::isfinite(d))
        return "null";
    if (std::trunc(d) == d) {
        // Casting a double outside the range of long long is undefined, so the magnitude is
        // checked first. 2.0 is written as 2 and so reads back as an integer.
        if (std::fabs(d) < 9223372036854775808.0)
            return std::to_string(static_cast<long long>(d));
        // Values this large have a decimal exponent of at least 18, beyond the precision of 17, so
        // %g uses the exponent form, as in 1e+20. The 'e' makes parseNumber_ read them as doubles
        // instead of failing on integer overflow.
        return formatG(d, 17);
    }
    // 0.1 is settled here. 3.14159265 loses digits at 6 and is settled at 15, while one third
    // needs all 17 and gives 0.33333333333333331.
    std::string text = formatG(d, 6);
    if (readsBackAs(text, d))
        return text;
    text = formatG(d, 15);
    if (readsBackAs(text, d))
        return text;
    return formatG(d, 17);
}

}  // namespace

// Cursor shared by the recursive parse methods. The text, key and error are references, so they
// must outlive the parse. An empty key means the input is not encrypted. Positions are byte
// offsets into the full text, including a skipped byte order mark.
struct RyJsonReferenceCodec::ParseState {
    const std::string& text;
    std::uint64_t position;
    const RyString& key;
    RyString& error;
    int depth;

    bool atEnd() const noexcept { return position >= text.size(); }
    char current() const noexcept { return text[position]; }
    // The error text doubles as the failure flag. Parse methods return a null value on failure,
    // which looks like a parsed null, so callers must ask here before using a result.
    bool failed() const noexcept { return !error.isEmpty(); }
    void skipSpace() noexcept
    {
        while (!atEnd() && isJsonSpace(current()))
            ++position;
    }
    void fail(std::uint64_t at, const char* message) { setJsonParseError(error, text, at, message); }
};

// Parses one value and then demands that only space follows it. Returns true with the error empty,
// or false with the error set.
bool RyJsonReferenceCodec::parse(const RyString& text, RyString& error, const RyString& key, RyJsonValue& root)
{
    // A message left over from an earlier call would make failed() true from the start.
    error.clear();
    const std::string& bytes = text.toStdString();
    std::uint64_t start = 0;
    // Skips a UTF-8 byte order mark. The casts matter where char is signed, since a byte such as
    // 0xEF would then be negative and never match.
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        start = 3;
    ParseState state{bytes, start, key, error, 0};
    root = parseValue_(state);
    if (!state.failed()) {
        state.skipSpace();
        if (!state.atEnd()) {
            // This message carries no position, and root keeps the value parsed so far, whereas
            // the failure path below resets it to null.
            error = RyString("Unexpected characters at the end of JSON.");
            return false;
        }
        return true;
    }
    root = RyJsonValue();
    return false;
}

// Chooses the parser by the first character after any space and leaves the position just past the
// value. Objects and arrays come back here for their contents, so this is the centre of the
// recursion.
RyJsonValue RyJsonReferenceCodec::parseValue_(ParseState& state)
{
    state.skipSpace();
    if (state.atEnd()) {
        state.fail(state.position, "Unexpected end of JSON input");
        return RyJsonValue();
    }
    const char c = state.current();
    if (c == '{')
        return parseObject_(state);
    if (c == '[')
        return parseArray_(state);
    if (c == '"') {
        RyString text = parseString_(state);
        if (state.failed())
            return RyJsonValue();
        // With a key, the string's content is ciphertext in base64. Any exception from decrypting
        // becomes an ordinary parse error, so it does not escape from the parser.
        if (!state.key.isEmpty()) {
            try {
                text = RyString(RyCrypto::decryptFromBase64(text.view(), state.key.view()));
            } catch (const std::exception&) {
                state.fail(state.position, "Unable to decrypt string value");
                return RyJsonValue();
            }
        }
        // Typing comes after decryption, so it is the plain text that decides: a quoted 42 becomes
        // an integer and a quoted true a boolean.
        return typeQuotedText_(text);
    }
    const bool keyed = !state.key.isEmpty();
    // With a key, an unquoted token may be ciphertext beginning with any character, so the check
    // on the first character is waived.
    if (isDigit(c) || c == '-' || c == 'f' || c == 'n' || c == 't' || keyed) {
        if (keyed) {
            RyJsonValue decrypted;
            // If decryption fails the position has not moved, and the same characters are read as
            // a plain literal or number. This lets a keyed document also contain unencrypted
            // scalars, such as the bare null that writeValue_ emits.
            if (parseEncryptedToken_(state, decrypted))
                return decrypted;
        }
        if (c == 't' || c == 'f' || c == 'n') {
            const std::uint64_t start = state.position;
            // Taking the whole run of letters makes "nullable" one bad word instead of null
            // followed by stray text.
            while (!state.atEnd() && isLetter(state.current()))
                ++state.position;
            const std::string word = state.text.substr(start, state.position - start);
            if (c == 'n') {
                if (word == "null")
                    return RyJsonValue();
                state.fail(state.position, "Invalid literal, expected 'null'");
                return RyJsonValue();
            }
            if (word == "true")
                return RyJsonValue(true);
            if (word == "false")
                return RyJsonValue(false);
            state.fail(state.position, "Invalid boolean literal");
            return RyJsonValue();
        }
        return parseNumber_(state);
    }
    state.fail(state.position, "Invalid JSON token");
    return RyJsonValue();
}

// Expects the position on the opening brace and leaves it after the closing one. Member names go
// straight through parseString_, so they are neither decrypted nor typed, matching the writer,
// which leaves names in plain text.
RyJsonValue RyJsonReferenceCodec::parseObject_(ParseState& state)
{
    // Tested before the increment, so 128 nested levels pass and the 129th fails at its opening
    // bracket. Objects and arrays share the counter.
    if (state.depth >= kMaximumDepth) {
        state.fail(state.position, "Maximum nesting depth exceeded");
        return RyJsonValue();
    }
    ++state.depth;
    ++state.position;
    RyJsonObject members;
    while (true) {
        state.skipSpace();
        if (state.atEnd()) {
            state.fail(state.position, "Unterminated JSON object");
            return RyJsonValue();
        }
        // Reached for an empty object and again after a comma, so {"a": 1,} ends here as well.
        if (state.current() == '}')
            break;
        if (state.current() != '"') {
            state.fail(state.position, "Expected string key in object");
            return RyJsonValue();
        }
        RyString key = parseString_(state);
        if (state.failed())
            return RyJsonValue();
        state.skipSpace();
        if (state.atEnd() || state.current() != ':') {
            state.fail(state.position, "Expected ':' after object key");
            return RyJsonValue();
        }
        ++state.position;
        RyJsonValue value = parseValue_(state);
        if (state.failed())
            return RyJsonValue();
        members.insert(key, std::move(value));
        state.skipSpace();
        if (state.atEnd()) {
            state.fail(state.position, "Unterminated JSON object");
            return RyJsonValue();
        }
        if (state.current() == ',') {
            ++state.position;
            continue;
        }
        if (state.current() == '}')
            break;
        state.fail(state.position, "Expected ',' or '}' in object");
        return RyJsonValue();
    }
    ++state.position;
    // Only the success path lowers the depth. A failure ends the whole parse, so the counter no
    // longer matters there.
    --state.depth;
    return RyJsonValue(std::move(members));
}

// Follows the same pattern as parseObject_: position on the opening bracket at entry, past the
// closing one at exit, with failure checked after each element before it is stored.
RyJsonValue RyJsonReferenceCodec::parseArray_(ParseState& state)
{
    if (state.depth >= kMaximumDepth) {
        state.fail(state.position, "Maximum nesting depth exceeded");
        return RyJsonValue();
    }
    ++state.depth;
    ++state.position;
    RyJsonArray values;
    while (true) {
        state.skipSpace();
        if (state.atEnd()) {
            state.fail(state.position, "Unterminated JSON array");
            return RyJsonValue();
        }
        // As with objects, this test also runs after a comma, so [1,] gives one element.
        if (state.current() == ']')
            break;
        RyJsonValue value = parseValue_(state);
        if (state.failed())
            return RyJsonValue();
        values.append(std::move(value));
        state.skipSpace();
        if (state.atEnd()) {
            state.fail(state.position, "Unterminated JSON array");
            return RyJsonValue();
        }
        if (state.current() == ',') {
            ++state.position;
            continue;
        }
        if (state.current() == ']')
            break;
        state.fail(state.position, "Expected ',' or ']' in array");
        return RyJsonValue();
    }
    ++state.position;
    --state.depth;
    return RyJsonValue(std::move(values));
}

// Expects the position on the opening quote and leaves it past the closing one. Escapes are
// decoded to UTF-8; other bytes from 0x20 up are copied without checking that they form valid
// UTF-8. An empty result can also mean failure, so callers check failed().
RyString RyJsonReferenceCodec::parseString_(ParseState& state)
{
    const std::string& text = state.text;
    ++state.position;
    std::string out;
    // Reads four hex digits at the position into unit; false after recording
    // the error.
    auto readUnit = [&state, &text](std::uint32_t& unit) {
        // The position never passes the end of the text, so this unsigned subtraction cannot wrap.
        if (text.size() - state.position < 4) {
            state.fail(state.position, "Incomplete Unicode escape sequence");
            return false;
        }
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(text[state.position]);
            if (digit < 0) {
                state.fail(state.position, "Invalid hex digit in Unicode escape");
                return false;
            }
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
            // Advancing digit by digit makes an error point at the offending character, not at the
            // start of the escape.
            ++state.position;
        }
        return true;
    };
    while (true) {
        if (state.atEnd()) {
            state.fail(state.position, "Unterminated string literal");
            return RyString();
        }
        const char c = state.current();
        if (c == '"') {
            ++state.position;
            return RyString(std::move(out));
        }
        // Without the cast, a signed char of 0x80 or above would be negative and every non-ASCII
        // byte would be refused as a control character.
        if (static_cast<unsigned char>(c) < 0x20) {
            state.fail(state.position, "Unescaped control character in string");
            return RyString();
        }
        if (c != '\\') {
            // Copy the run of plain bytes at once.
            std::uint64_t end = state.position + 1;
            while (end < text.size() && text[end] != '"' && text[end] != '\\' &&
                   static_cast<unsigned char>(text[end]) >= 0x20)
                ++end;
            out.append(text, state.position, end - state.position);
            state.position = end;
            continue;
        }
        ++state.position;
        if (state.atEnd()) {
            state.fail(state.position, "Invalid escape sequence in string");
            return RyString();
        }
        const char escape = state.current();
        switch (escape) {
        case '"':
        case '/':
        case '\\':
            out += escape;
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            ++state.position;
            std::uint32_t unit = 0;
            if (!readUnit(unit))
                return RyString();
            std::uint32_t codePoint = unit;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (text.size() - state.position < 2 || text[state.position] != '\\' ||
                    text[state.position + 1] != 'u') {
                    state.fail(state.position, "Missing low surrogate after high surrogate");
                    return RyString();
                }
                state.position += 2;
                std::uint32_t low = 0;
                if (!readUnit(low))
                    return RyString();
                if (low < 0xDC00 || low > 0xDFFF) {
                    state.fail(state.position, "Invalid low surrogate in Unicode escape");
                    return RyString();
                }
                // Each half supplies ten bits above 0x10000. For D83D and DE00 that is 0xF400 +
                // 0x200 + 0x10000 = 0x1F600.
                codePoint = ((unit - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                state.fail(state.position, "Unexpected low surrogate without leading high surrogate");
                return RyString();
            }
            appendUtf8(out, codePoint);
            // readUnit has already moved past the digits, so this skips the increment after the
            // switch, which would swallow the next character.
            continue;
        }
        default:
            state.fail(state.position, "Invalid escape character in string");
            return RyString();
        }
        ++state.position;
    }
}

// Checks the grammar by hand before converting, since strtod and strtoll accept forms that JSON
// does not, such as a leading plus sign or blanks. A fraction or an exponent makes the result a
// double; anything else is an integer.
RyJsonValue RyJsonReferenceCodec::parseNumber_(ParseState& state)
{
    const std::string& text = state.text;
    const std::uint64_t start = state.position;
    auto digitAt = [&](std::uint64_t at) { return at < text.size() && isDigit(text[at]); };
    if (!state.atEnd() && state.current() == '-')
        ++state.position;
    if (!digitAt(state.position)) {
        state.fail(state.position, "Expected digit in number literal");
        return RyJsonValue();
    }
    // A lone 0, or 0 before a point or exponent, passes. For 01 the error points at the second
    // digit.
    if (text[state.position] == '0' && digitAt(state.position + 1)) {
        state.fail(state.position + 1, "Leading zeros are not allowed in JSON numbers");
        return RyJsonValue();
    }
    while (digitAt(state.position))
        ++state.position;
    bool floating = false;
    if (!state.atEnd() && state.current() == '.') {
        floating = true;
        ++state.position;
        if (!digitAt(state.position)) {
            state.fail(state.position, "Expected digit after decimal point");
            return RyJsonValue();
        }
        while (digitAt(state.position))
            ++state.position;
    }
    if (!state.atEnd() && (state.current() == 'e' || state.current() == 'E')) {
        floating = true;
        ++state.position;
        if (!state.atEnd() && (state.current() == '+' || state.current() == '-'))
            ++state.position;
        if (!digitAt(state.position)) {
            state.fail(state.position, "Expected digit in exponent");
            return RyJsonValue();
        }
        while (digitAt(state.position))
            ++state.position;
    }
    const std::string number = text.substr(start, state.position - start);
    if (floating) {
        double value = 0.0;
        if (!readDouble(number, value)) {
            state.fail(start, "Invalid floating-point number");
            return RyJsonValue();
        }
        return RyJsonValue(value);
    }
    long long value = 0;
    // An integer too large for long long is an error and does not fall back to double:
    // 9223372036854775808 fails, while 9223372036854775808.0 is read as a double.
    if (!readInteger(number, value)) {
        state.fail(start, "Invalid integer number");
        return RyJsonValue();
    }
    return RyJsonValue(value);
}

// Tries to read an unquoted token as ciphertext. False means it was empty or did not decrypt, with
// the position unchanged and no error recorded, so parseValue_ can go on to the plain forms.
bool RyJsonReferenceCodec::parseEncryptedToken_(ParseState& state, RyJsonValue& value)
{
    const std::string& text = state.text;
    std::uint64_t end = state.position;
    // The token runs to the next comma, closing bracket, closing brace or space, none of which
    // occurs in base64.
    while (end < text.size() && text[end] != ',' && text[end] != ']' && text[end] != '}' && !isJsonSpace(text[end]))
        ++end;
    if (end == state.position)
        return false;
    std::string plain;
    try {
        plain = RyCrypto::decryptFromBase64(std::string_view(text).substr(state.position, end - state.position),
                                            state.key.view());
    } catch (const std::exception&) {
        return false;
    }
    value = valueFromPlainText_(plain);
    // Moved only after decryption has succeeded, which is what keeps the fallback in parseValue_
    // possible.
    state.position = end;
    return true;
}

// Recovers the type of a decrypted unquoted token from its text. There is no leading-zero rule as
// in typeQuotedText_, so 007 becomes the integer 7 here. Text that fits no other type is kept as a
// string.
RyJsonValue RyJsonReferenceCodec::valueFromPlainText_(const std::string& text)
{
    if (text == "true")
        return RyJsonValue(true);
    if (text == "false")
        return RyJsonValue(false);
    if (text == "null")
        return RyJsonValue();
    if (text.empty())
        return RyJsonValue(RyString());
    // A point or an exponent letter marks a possible double. Without one, only an integer is
    // tried, so digits too long for long long end up as a string.
    if (text.find_first_of(".eE") == std::string::npos) {
        long long integer = 0;
        if (readInteger(text, integer))
            return RyJsonValue(integer);
    } else {
        double number = 0.0;
        if (readDouble(text, number))
            return RyJsonValue(number);
    }
    return RyJsonValue(RyString(text));
}

// Gives a quoted string the type its text suggests: "true" becomes a boolean, "null" a null and
// "42" an integer. "007" stays text because of its leading zero.
RyJsonValue RyJsonReferenceCodec::typeQuotedText_(const RyString& text)
{
    const std::string& bytes = text.toStdString();
    if (bytes == "true")
        return RyJsonValue(true);
    if (bytes == "false")
        return RyJsonValue(false);
    if (bytes == "null")
        return RyJsonValue();
    // The silent forms of the conversions: a quoted number that does not fit
    // is text, not an error.
    if (isIntegerText(bytes) && !hasLeadingZero(bytes)) {
        long long integer = 0;
        if (readInteger(bytes, integer))
            return RyJsonValue(integer);
    } else if (isDecimalText(bytes) && !hasLeadingZero(bytes)) {
        double number = 0.0;
        if (readDouble(bytes, number))
            return RyJsonValue(number);
    }
    return RyJsonValue(text);
}

// Only format 1 indents; every other value gives the compact form. A non-empty key encrypts scalar
// values.
RyString RyJsonReferenceCodec::write(const RyJsonValue& root, int format, const RyString& key)
{
    std::string out;
    writeValue_(root, out, format == 1, 0, key);
    return RyString(std::move(out));
}

// Appends to the output without the surrounding quotes. The slash and bytes from 0x7F up pass
// through unchanged, so UTF-8 text stays readable.
void RyJsonReferenceCodec::escapeString_(const std::string& text, std::string& out)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                out += kHex[static_cast<unsigned char>(c) & 0xF];
            } else {
                out += c;
            }
        }
    }
}

void RyJsonReferenceCodec::writeString_(const RyString& text, std::string& out, const RyString& key)
{
    out += '"';
    // Encryption comes before escaping, the reverse of reading, where parseString_ undoes the
    // escapes before parseValue_ decrypts.
    escapeString_(key.isEmpty() ? text.toStdString() : text.encryptAES(key).toStdString(), out);
    out += '"';
}

// Writes a value at the current end of the output; the caller has already written any indentation
// in front of it. The level counts enclosing containers and only affects the indentation, two
// blanks per level.
void RyJsonReferenceCodec::writeValue_(const RyJsonValue& value, std::string& out, bool indented, int level,
                                 const RyString& key)
{
    const std::string indent = indented ? std::string(static_cast<std::size_t>(level) * 2, ' ') : std::string();
    const std::string innerIndent = indented ? indent + "  " : std::string();
    // Encrypted scalars are written without quotes, the form parseEncryptedToken_ looks for.
    // Encrypted strings keep theirs, so the two kinds can be told apart on reading.
    auto scalar = [&out, &key](const std::string& text) {
        out += key.isEmpty() ? text : RyString(text).encryptAES(key).toStdString();
    };
    switch (value.type()) {
    case RyJsonValue::String:
        writeString_(value.toString(), out, key);
        return;
    case RyJsonValue::Bool:
        scalar(value.toBool() ? "true" : "false");
        return;
    case RyJsonValue::Integer:
    case RyJsonValue::Double: {
        const std::string text = writer::numberText(value);
        // NaN and infinities arrive here as the word null and stay unencrypted, just like a real
        // null below.
        if (text == "null")
            out += text;
        else
            scalar(text);
        return;
    }
    case RyJsonValue::Null:
        out += "null";
        return;
    case RyJsonValue::Object: {
        const RyJsonObject* members = value.objectPointer().get();
        // A container value without an object behind it is written like an empty one, on one line
        // even when indenting.
        if (members == nullptr || members->isEmpty()) {
            out += "{}";
            return;
        }
        out += indented ? "{\n" : "{";
        bool first = true;
        for (auto it = members->begin(); it != members->end(); ++it) {
            if (!first)
                out += indented ? ",\n" : ",";
            first = false;
            out += innerIndent;
            out += '"';
            // Names are escaped but never encrypted, even with a key, because parseObject_ reads
            // them without decrypting.
            escapeString_(it.key().toStdString(), out);
            // The blank after the colon is written in the compact form too, so byte comparisons
            // depend on it.
            out += "\": ";
            writeValue_(*it, out, indented, level + 1, key);
        }
        if (indented) {
            out += '\n';
            out += indent;
        }
        out += '}';
        return;
    }
    case RyJsonValue::Array: {
        const RyJsonArray* values = value.arrayPointer().get();
        if (values == nullptr || values->isEmpty()) {
            out += "[]";
            return;
        }
        out += indented ? "[\n" : "[";
        bool first = true;
        // Elements keep their order, and the separator goes before every element but the first, so
        // no comma trails the last one.
        for (const RyJsonValue& element : *values) {
            if (!first)
                out += indented ? ",\n" : ",";
            first = false;
            out += innerIndent;
            writeValue_(element, out, indented, level + 1, key);
        }
        if (indented) {
            out += '\n';
            out += indent;
        }
        out += ']';
        return;
    }
    }
}
