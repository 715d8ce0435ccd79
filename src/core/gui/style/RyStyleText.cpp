/*
 * Scans style text byte by byte with small state machines and keeps nothing between calls. Both
 * splitters drive one nesting tracker, so commas in selector lists and white space in values are
 * ignored under the same quote and bracket conditions. Trimming returns views into the caller's
 * text, while lists and selectors hold strings of their own. Selector parsing peels state words
 * off the right end before it looks for the object name. The length reader cuts off the unit, then
 * relies on the integer reader, which reports failure by code and never by exception.
 */
#include "core/gui/style/RyStyleText.h"

#include <charconv>
#include <limits>

namespace {

bool isStyleTextBlank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The C white-space set; the integer reader skips it like the standard
// conversion does, and value tokens end at it.
bool isStyleTextSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isStyleTextAsciiLetter(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Quote flags and bracket depth shared by the splitters; a bracket counts
// only outside quotes and the depth never goes below zero.
struct StyleTextNesting {
    bool single = false;
    bool dbl = false;
    std::size_t depth = 0;

    // A quote character inside the other kind of quotes is plain text, so at most one flag is set:
    // the apostrophe in "it's" within double quotes leaves `single` false.
    void step(char c) noexcept
    {
        if (c == '\'' && !dbl)
            single = !single;
        else if (c == '"' && !single)
            dbl = !dbl;
        else if (!single && !dbl) {
            // A stray ")" at depth 0 is ignored; decrementing the unsigned depth there would wrap
            // it, and no later separator would count as outside.
            if (c == '(')
                ++depth;
            else if (c == ')' && depth > 0)
                --depth;
        }
    }
    bool outside() const noexcept { return !single && !dbl && depth == 0; }
};

// Dropping empty pieces here is what makes runs of separators collapse: "a,,b" gives two selectors
// and "1px  2px" two tokens.
void appendStyleTextPiece(RyList<RyString>& out, std::string_view piece)
{
    const std::string_view trimmed = trimStyleView(piece);
    if (!trimmed.empty())
        out.append(RyString(trimmed));
}

} // namespace

// The result points into `text` and is valid only while that buffer lives. For all-blank input the
// second loop stops at `begin`, giving an empty view.
std::string_view trimStyleView(std::string_view text) noexcept
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isStyleTextBlank(text[begin]))
        ++begin;
    while (end > begin && isStyleTextBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

RyString trimStyleText(std::string_view text)
{
    return RyString(trimStyleView(text));
}

// Only the bytes A to Z change, whatever the locale, so the length stays the same and the bytes of
// multi-byte characters survive.
RyString lowerStyleText(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return RyString(std::move(out));
}

RyString stripStyleComments(std::string_view text)
{
    return stripStyleComments(text, nullptr);
}

RyString stripStyleComments(std::string_view text, std::size_t* unterminatedAt)
{
    std::string out;
    out.reserve(text.size());
    // At most one of these four flags is set at a time. Comment text is skipped before the quote
    // toggles are reached, so an apostrophe in a comment does not open quoted text.
    bool single = false;
    bool dbl = false;
    bool block = false;
    bool line = false;
    std::size_t openedAt = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (block) {
            if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
                block = false;
                // Skips the closing slash, which would otherwise be copied to the output or start
                // another comment.
                ++i;
            }
            continue;
        }
        if (line) {
            if (c == '\n') {
                line = false;
                out.push_back(c);
            }
            continue;
        }
        if (!single && !dbl && c == '/' && i + 1 < text.size() && (text[i + 1] == '*' || text[i + 1] == '/')) {
            if (text[i + 1] == '*') {
                block = true;
                openedAt = out.size();
            } else {
                line = true;
            }
            ++i;
            continue;
        }
        out.push_back(c);
        if (c == '\'' && !dbl)
            single = !single;
        else if (c == '"' && !single)
            dbl = !dbl;
    }
    if (unterminatedAt)
        *unterminatedAt = block ? openedAt : std::string_view::npos;
    return RyString(std::move(out));
}

RyList<RyString> splitStyleSelectors(std::string_view text)
{
    RyList<RyString> out;
    StyleTextNesting nesting;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ',' && nesting.outside()) {
            appendStyleTextPiece(out, text.substr(start, i - start));
            start = i + 1;
            continue;
        }
        nesting.step(c);
    }
    // The last piece has no separator after it. `start` may equal the size after a trailing comma,
    // which `substr` accepts and which yields an empty piece.
    appendStyleTextPiece(out, text.substr(start));
    return out;
}

RyList<RyString> splitStyleValue(std::string_view text)
{
    RyList<RyString> out;
    StyleTextNesting nesting;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Tested before `step`, so a separator never alters the nesting. "2px rgba(0, 0, 0, 1)"
        // gives two tokens, because the inner spaces are at depth 1.
        if (isStyleTextSpace(c) && nesting.outside()) {
            appendStyleTextPiece(out, text.substr(start, i - start));
            start = i + 1;
            continue;
        }
        nesting.step(c);
    }
    appendStyleTextPiece(out, text.substr(start));
    return out;
}

RyList<RyString> splitStyleTokens(std::string_view text)
{
    return splitStyleValue(text);
}

std::int32_t styleStateBit(std::string_view word) noexcept
{
    if (word == "hover")
        return RyStyleHover;
    if (word == "pressed")
        return RyStylePressed;
    if (word == "disabled")
        return RyStyleDisabled;
    if (word == "focus")
        return RyStyleFocus;
    if (word == "checked")
        return RyStyleChecked;
    return 0;
}

RyStyleSelector parseStyleSelector(std::string_view text)
{
    RyStyleSelector selector;
    std::string_view rest = trimStyleView(text);
    // Each round drops at least a colon, so the loop ends. "A#b:hover:focus" takes focus (8), then
    // hover (1), leaving mask 9 and the text "A#b".
    while (!rest.empty()) {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            break;
        const std::string_view word = trimStyleView(rest.substr(colon + 1));
        // State words are short; a longer suffix cannot be one and needs no copy.
        const std::int32_t bit = word.size() <= 8 ? styleStateBit(lowerStyleText(word).view()) : 0;
        // An unknown word hides the states before it: "A:hover:foo" keeps its whole text and mask
        // 0.
        if (bit == 0)
            break;
        selector.stateMask |= bit;
        rest = trimStyleView(rest.substr(0, colon));
    }
    selector.selectorText = RyString(rest);
    // Only the first "#" splits, so "A#b#c" has the object name "b#c".
    const std::size_t hash = rest.find('#');
    if (hash == std::string_view::npos) {
        selector.className = selector.selectorText;
    } else {
        selector.className = trimStyleText(rest.substr(0, hash));
        selector.objectName = trimStyleText(rest.substr(hash + 1));
    }
    return selector;
}

// `value` is written only on Ok; callers may rely on it being unchanged otherwise.
RyStyleIntRead readStyleInt(std::string_view text, std::int32_t& value) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && isStyleTextSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    if (end == i)
        return RyStyleIntRead::NoNumber;
    // from_chars on the bare digits never throws and reports overflow; the
    // sign is applied by hand because from_chars rejects a leading "+".
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, magnitude);
    (void)ptr;
    constexpr std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int32_t>::max());
    // A negative number may be one larger in magnitude: "-2147483648" is read, "2147483648" is out
    // of range.
    if (ec != std::errc() || magnitude > limit + (negative ? 1 : 0))
        return RyStyleIntRead::OutOfRange;
    // Negated in 64 bits because the magnitude 2147483648 does not fit an int32 before the sign is
    // applied.
    value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
    return RyStyleIntRead::Ok;
}

std::int32_t parseStyleLength(std::string_view text, std::int32_t fallback) noexcept
{
    std::string_view number = trimStyleView(text);
    if (number.empty())
        return fallback;
    for (std::size_t i = 0; i < number.size(); ++i) {
        if (isStyleTextAsciiLetter(number[i]) || number[i] == '%') {
            number = number.substr(0, i);
            break;
        }
    }
    std::int32_t value = 0;
    return readStyleInt(number, value) == RyStyleIntRead::Ok ? value : fallback;
}
