/*
 * Checks, converts and splits the small pieces of text that HTTP messages and URLs are made of,
 * byte by byte and with no shared state. Where a result goes into an output argument, it is built
 * in a local first and stored only on success, so a failed call leaves the caller's value alone.
 * parseAbsoluteUrl relies on httpStartsWithNoCase for the scheme and readDecimal for the port.
 * readChunkSizeLine relies on isCleanFieldValue and httpHexDigit.
 */
#include "core/io/http/RyHttpText.h"

std::string toUpperCopy(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = httpAsciiUpper(c);
    return out;
}

bool isHttpTokenChar(char c) noexcept
{
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
        return true;
    switch (u) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isHttpToken(std::string_view text) noexcept
{
    // The loop below would accept an empty text, so it is refused here.
    if (text.empty())
        return false;
    for (char c : text) {
        if (!isHttpTokenChar(c))
            return false;
    }
    return true;
}

RyString normalizeRoutePath(const RyString& path)
{
    const std::string& in = path.toStdString();
    std::string out;
    out.reserve(in.size() + 1);
    if (in.empty() || in[0] != '/')
        out.push_back('/');
    for (char c : in) {
        // Comparing with the last byte written keeps one slash of a run: "a//b/" becomes "/a/b/".
        // The empty check protects back() when the path itself starts with a slash.
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    return RyString(std::move(out));
}

bool isCleanFieldValue(std::string_view text) noexcept
{
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control bytes;
        // the cast lets them pass.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

bool readDecimal(std::string_view text, std::uint64_t max, std::uint64_t& value) noexcept
{
    if (text.empty())
        return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v never passes the limit. With max 65535 and v at 6553, a
        // next digit 5 is taken and a 6 is refused.
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

std::int64_t readContentLengthSaturating(std::string_view text) noexcept
{
    if (text.empty())
        return -1;
    constexpr std::int64_t kMax = INT64_MAX;
    std::int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        const int d = c - '0';
        // Once v is kMax it stays there, but the loop runs on, so a later non-digit still gives
        // -1.
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    }
    return v;
}

bool hasLineBreak(std::string_view text) noexcept
{
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
    // before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

namespace {

bool hasUnsafeUrlByte(std::string_view text) noexcept
{
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b == 0x7F)
            return true;
    }
    return false;
}

}  // namespace

bool parseAbsoluteUrl(std::string_view url, std::string_view plainScheme, std::string_view secureScheme,
                      HttpUrlParts& out)
{
    HttpUrlParts result;
    const auto schemeAt = [&](std::string_view scheme) {
        // The prefix test must come first: substr throws when its start lies past the end of a
        // shorter url.
        return httpStartsWithNoCase(url, scheme) && url.substr(scheme.size(), 3) == "://";
    };
    std::string_view rest;
    if (schemeAt(plainScheme)) {
        result.scheme = toLowerCopy(plainScheme);
        result.port = 80;
        rest = url.substr(plainScheme.size() + 3);
    } else if (schemeAt(secureScheme)) {
        result.scheme = toLowerCopy(secureScheme);
        result.port = 443;
        result.secure = true;
        rest = url.substr(secureScheme.size() + 3);
    } else {
        return false;
    }
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    // substr(npos) would throw, so a URL without a slash gets its "/" here.
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::uint64_t port = 0;
        // The 65535 cap makes the cast below lossless. "host:" with nothing after the colon fails
        // too, as readDecimal refuses an empty text.
        if (!readDecimal(authority.substr(colon + 1), 65535, port) || port == 0)
            return false;
        result.port = static_cast<std::uint16_t>(port);
    }
    if (host.empty() || hasUnsafeUrlByte(host) || hasUnsafeUrlByte(path))
        return false;
    result.host = std::string(host);
    result.path = std::string(path);
    out = std::move(result);
    return true;
}

bool readContentLength(std::string_view text, std::uint64_t& value) noexcept
{
    // Leading zeros count towards the 19 digits. The largest value, 9999999999999999999, fits 64
    // unsigned bits but exceeds INT64_MAX.
    if (text.empty() || text.size() > 19)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits never wrap
    }
    value = v;
    return true;
}

bool readChunkSizeLine(std::string_view line, std::uint64_t& size) noexcept
{
    // Covers the whole line up front, because the digit loop stops at ";" and never looks at the
    // extensions.
    if (!isCleanFieldValue(line))
        return false;
    std::size_t begin = 0;
    std::size_t end = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (begin < end && blank(line[begin]))
        ++begin;
    while (end > begin && blank(line[end - 1]))
        --end;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (std::size_t i = begin; i < end && line[i] != ';'; ++i) {
        const int digit = httpHexDigit(line[i]);
        if (digit < 0)
            return false;
        const auto d = static_cast<std::uint64_t>(digit);
        // Fifteen F digits and a sixteenth give exactly UINT64_MAX; one more digit is refused.
        // Leading zeros do no harm.
        if (v > (UINT64_MAX - d) / 16)
            return false;
        v = v * 16 + d;
        ++digits;
    }
    // Counting digits tells a real size of "0" from a line with none, such as ";x", since v is 0
    // in both.
    if (digits == 0)
        return false;
    size = v;
    return true;
}

// The result points into the caller's storage and must not outlive it; a text of blanks only comes
// back empty.
std::string_view httpTrimView(std::string_view text) noexcept
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

int httpHexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool httpStartsWithNoCase(std::string_view text, std::string_view lowerPrefix) noexcept
{
    if (text.size() < lowerPrefix.size())
        return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (httpAsciiLower(text[i]) != lowerPrefix[i])
            return false;
    }
    return true;
}
