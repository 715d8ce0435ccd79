/*
 * Text helpers that scan views or build new strings, with no state kept between calls. The small
 * helpers in the unnamed namespace compare against ASCII literals, so classifying digits and
 * mapping case do not depend on the process locale. The two path functions treat slashes
 * differently: joinConfigPath leaves runs inside the prefix alone, while normalizeConfigPath
 * collapses them.
 */
#include "core/types/RyStringFunctions.h"

#include <cstring>

namespace {

constexpr bool isDigitChar(char c) noexcept
{
    return c >= '0' && c <= '9';
}

constexpr char lowerAsciiChar(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool isPathTrimChar(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string formatHex64(std::uint64_t value)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Filled from the right, lowest nibble first, and for all 16 places: 0x2A puts 'a' at index
    // 15, '2' at index 14 and '0' in the rest.
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return out;
}

std::string copyCString(const char* text)
{
    // Building a std::string from a null pointer is undefined, hence the test first.
    return text ? std::string(text) : std::string();
}

void copyToFixedBuffer(char* destination, std::size_t size, std::string_view text) noexcept
{
    if (!destination || size == 0)
        return;
    // One byte stays reserved for the NUL: with size 4, "abc" and "abcd" both copy 3 bytes. The
    // cut counts bytes, so it can split a multi-byte character.
    const std::size_t n = text.size() < size ? text.size() : size - 1;
    // An empty view may hold a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0)
        std::memcpy(destination, text.data(), n);
    destination[n] = '\0';
}

bool isIntegerText(std::string_view text) noexcept
{
    std::size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
    // Catches both "" (0 == 0) and a lone "-" (1 == 1).
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (!isDigitChar(text[i]))
            return false;
    }
    return true;
}

bool isDecimalText(std::string_view text) noexcept
{
    std::size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (i == text.size())
        return false;
    std::size_t dots = 0;
    std::size_t digits = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '.')
            ++dots;
        else if (isDigitChar(text[i]))
            ++digits;
        else
            return false;
    }
    // Only the counts matter, not where the dot stands: "-.5" has one dot and one digit and
    // passes.
    return dots == 1 && digits > 0;
}

std::string joinConfigPath(std::string_view prefix, std::string_view key)
{
    std::string head(prefix);
    for (char& c : head) {
        if (c == '\\')
            c = '/';
    }
    const std::size_t first = head.find_first_not_of('/');
    if (first == std::string::npos)
        return std::string(key);
    // A non-slash character is known to exist, so this search cannot fail. "/a/b/" gives first 1
    // and last 3, hence the 3 characters "a/b".
    const std::size_t last = head.find_last_not_of('/');
    std::string out = head.substr(first, last - first + 1);
    out += '/';
    out.append(key);
    return out;
}

std::string joinConfigPathWithName(std::string_view prefix, std::string_view key, std::string_view name)
{
    std::string out = joinConfigPath(prefix, key);
    out += '#';
    out.append(name);
    return out;
}

std::string toLowerCopy(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = lowerAsciiChar(c);
    return out;
}

std::string normalizeConfigPath(std::string_view path)
{
    std::size_t begin = 0;
    std::size_t end = path.size();
    // Blanks go before slashes are looked at, so one behind a leading slash stays: "/ a" gives "
    // a".
    while (begin < end && isPathTrimChar(path[begin]))
        ++begin;
    while (end > begin && isPathTrimChar(path[end - 1]))
        --end;

    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        const char c = path[i] == '\\' ? '/' : path[i];
        // A slash is never written first or after another slash, so leading
        // slashes and runs vanish here; a trailing one is dropped below.
        if (c == '/') {
            if (!out.empty() && out.back() != '/')
                out += '/';
            continue;
        }
        out += c;
    }
    // One pop is enough, since the loop never writes two slashes in a row.
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}
