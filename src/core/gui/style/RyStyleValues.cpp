/*
 * Turns the text of property values into colours, border entries, boxes, font settings and
 * shadows. One colour reader that reports errors by code serves two wrappers, one returning an
 * optional and one throwing; the shadow reader uses the first so that it can stay noexcept. Border
 * expansion writes separate width, style and colour entries into the caller's property map, and
 * the one-side variant runs it on a copy. Box, weight and shadow numbers go through the shared
 * integer readers, where unreadable text becomes a fallback instead of an error. The only shared
 * state is the colour name map, built on first use and constant afterwards.
 */
#include "core/gui/style/RyStyleValues.h"

#include "core/gui/style/RyStyleText.h"
#include "core/types/RyList.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace {

struct StyleNamedColor {
    std::string_view name;
    RyPaintColor color;
};

// Insertion order of the sheet's table; "green" follows the web's "lime",
// which themes written against this table rely on.
constexpr std::array<StyleNamedColor, 20> kStyleNamedColors{{
    {"red", {255, 0, 0}},       {"green", {0, 255, 0}},     {"blue", {0, 0, 255}},      {"yellow", {255, 255, 0}},
    {"black", {0, 0, 0}},       {"white", {255, 255, 255}}, {"gray", {128, 128, 128}},  {"cyan", {0, 255, 255}},
    {"magenta", {255, 0, 255}}, {"orange", {255, 165, 0}},  {"purple", {128, 0, 128}},  {"brown", {165, 42, 42}},
    {"pink", {255, 192, 203}},  {"lime", {0, 255, 0}},      {"olive", {128, 128, 0}},   {"navy", {0, 0, 128}},
    {"teal", {0, 128, 128}},    {"maroon", {128, 0, 0}},    {"silver", {192, 192, 192}}, {"gold", {255, 215, 0}},
}};

// Each error maps to one exception in `parseColor`. The two component errors stay apart because
// they throw different types.
enum class StyleColorError { None, Hex, Rgba, Rgb, ComponentNoNumber, ComponentRange };

int styleHexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The fourth rgba field: leading white space and one sign, then a decimal
// float ("nan" and "inf" included, as the standard conversion reads them).
std::optional<float> readStyleAlpha(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    // The sign is taken by hand because `from_chars` accepts "-" but rejects "+".
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Without this test `from_chars` would take a second minus itself and read "+-1" as -1.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        return std::nullopt;
    float value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    (void)ptr;
    // Covers a missing number and one outside the float range alike. Text after the number is
    // ignored, so "0.5x" reads as 0.5.
    if (ec != std::errc())
        return std::nullopt;
    return negative ? -value : value;
}

// rgb()/rgba() components: three fields read in order, each clamped.
StyleColorError readStyleComponents(std::string_view inner, bool withAlpha, RyStyleColor& out) noexcept
{
    std::array<std::int32_t, 3> parts{};
    std::size_t fields = 0;
    std::size_t start = 0;
    std::string_view alphaField;
    bool haveAlpha = false;
    while (true) {
        const std::size_t comma = inner.find(',', start);
        const std::string_view field =
            trimStyleView(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (fields < 3) {
            std::int32_t value = 0;
            const RyStyleIntRead read = readStyleInt(field, value);
            if (read == RyStyleIntRead::NoNumber)
                return StyleColorError::ComponentNoNumber;
            if (read == RyStyleIntRead::OutOfRange)
                return StyleColorError::ComponentRange;
            // Out-of-gamut values are clamped, not refused: "300" gives 255 and "-5" gives 0. Only
            // numbers beyond an int32 are an error.
            parts[fields] = std::clamp(value, 0, 255);
        } else if (fields == 3) {
            alphaField = field;
            haveAlpha = true;
        }
        ++fields;
        // Stops after the fourth field, so further fields are never read.
        if (comma == std::string_view::npos || fields > 3)
            break;
        start = comma + 1;
    }
    if (fields < 3)
        return withAlpha ? StyleColorError::Rgba : StyleColorError::Rgb;
    out.color = RyPaintColor(parts[0], parts[1], parts[2]);
    out.alpha = 1.0f;
    // A fourth field in rgb() is ignored and the colour stays opaque. A missing or unreadable
    // alpha in rgba() also leaves 1.
    if (withAlpha && haveAlpha) {
        const std::optional<float> alpha = readStyleAlpha(alphaField);
        // NaN would pass both the "above 1" test and the clamp; it counts
        // as no number, like an unreadable field.
        if (alpha && !std::isnan(*alpha)) {
            float a = *alpha;
            // Values above 1 are taken as being on a 0 to 255 scale: "128" gives about 0.5, while
            // "1" is fully opaque. The clamp then turns negative values into 0 and infinity into
            // 1.
            if (a > 1.0f)
                a /= 255.0f;
            out.alpha = std::clamp(a, 0.0f, 1.0f);
        }
    }
    return StyleColorError::None;
}

// None does not mean that a colour was recognised: empty text and unknown names also return it,
// with `out` left at its default.
StyleColorError readStyleColor(std::string_view text, RyStyleColor& out) noexcept
{
    out = RyStyleColor{};
    text = trimStyleView(text);
    // A gradient names its first colour first; the loop (not recursion)
    // keeps nested gradient texts from growing the stack.
    while (true) {
        // Checked on every round because a gradient's first entry may be blank, and `text.front()`
        // below needs a character.
        if (text.empty())
            return StyleColorError::None;
        if (text == "transparent") {
            out.alpha = 0.0f;
            return StyleColorError::None;
        }
        // 15 is the length of "linear-gradient", so shorter text skips the search.
        if (text.size() < 15 || text.find("linear-gradient") == std::string_view::npos)
            break;
        const std::size_t open = text.find('(');
        const std::size_t close = text.rfind(')');
        // Missing, reversed or empty brackets leave the loop and the text goes to the plain
        // readers below. Otherwise each round removes at least the brackets, so the loop ends.
        if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1)
            break;
        std::string_view inner = text.substr(open + 1, close - open - 1);
        // Keeps the part before the first comma: "linear-gradient(#ff0000, #00ff00)" continues as
        // "#ff0000".
        const std::size_t comma = inner.find(',');
        if (comma != std::string_view::npos)
            inner = inner.substr(0, comma);
        text = trimStyleView(inner);
    }
    if (text.front() == '#') {
        // Only the six-digit form is accepted; "#fff" is an error.
        if (text.size() != 7)
            return StyleColorError::Hex;
        std::uint32_t value = 0;
        for (std::size_t i = 1; i < 7; ++i) {
            const int digit = styleHexDigit(text[i]);
            if (digit < 0)
                break;
            // Digits shift in from the right, so "#ffa500" builds 0xffa500, which splits into 255,
            // 165 and 0.
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        out.color = RyPaintColor(std::int32_t((value >> 16) & 0xff), std::int32_t((value >> 8) & 0xff),
                                 std::int32_t(value & 0xff));
        return StyleColorError::None;
    }
    // The sizes removed are five for "rgba(" and one for ")". Text with that prefix and a final
    // ")" has at least six characters, so `size() - 6` cannot wrap.
    if (text.size() >= 5 && text.starts_with("rgba(") && text.back() == ')')
        return readStyleComponents(text.substr(5, text.size() - 6), true, out);
    if (text.size() >= 4 && text.starts_with("rgb(") && text.back() == ')')
        return readStyleComponents(text.substr(4, text.size() - 5), false, out);
    // Names match case-sensitively. Scanning the constant array instead of the map needs no
    // allocation, which suits a noexcept reader.
    for (const StyleNamedColor& named : kStyleNamedColors) {
        if (named.name == text) {
            out.color = named.color;
            break;
        }
    }
    return StyleColorError::None;
}

// Expects a word already in lower case; `expandBorder` lowers each token first.
bool isStyleBorderStyleWord(std::string_view word) noexcept
{
    return word == "solid" || word == "none" || word == "dashed" || word == "dotted";
}

} // namespace

const std::map<RyString, RyPaintColor>& styleNamedColors()
{
    // Initialised once, even when several threads call first, so the returned reference stays
    // valid for later callers. The map orders entries by name, not as in the array.
    static const std::map<RyString, RyPaintColor> table = [] {
        std::map<RyString, RyPaintColor> built;
        for (const StyleNamedColor& named : kStyleNamedColors)
            built.emplace(RyString(named.name), named.color);
        return built;
    }();
    return table;
}

// Empty only for malformed hex or rgb text. An unknown name gives a filled optional with the
// default colour.
std::optional<RyStyleColor> tryParseColor(std::string_view text) noexcept
{
    RyStyleColor color;
    if (readStyleColor(text, color) != StyleColorError::None)
        return std::nullopt;
    return color;
}

RyPaintColor parseColor(std::string_view text, float* alpha)
{
    // Set before reading, so the caller's variable holds 1 even when an exception leaves this
    // function.
    if (alpha)
        *alpha = 1.0f;
    RyStyleColor color;
    switch (readStyleColor(text, color)) {
    case StyleColorError::None:
        break;
    case StyleColorError::Hex:
        throw std::invalid_argument("Invalid hex color");
    case StyleColorError::Rgba:
        throw std::invalid_argument("Invalid rgba");
    case StyleColorError::Rgb:
        throw std::invalid_argument("Invalid rgb");
    case StyleColorError::ComponentNoNumber:
        // The same exception types as `std::stoi`: invalid_argument without digits, out_of_range
        // for a number that does not fit.
        throw std::invalid_argument("stoi");
    case StyleColorError::ComponentRange:
        throw std::out_of_range("stoi");
    }
    if (alpha)
        *alpha = color.alpha;
    return color.color;
}

// Writes only the parts it finds, so other border entries already in the map survive. "2px solid
// rgba(0, 0, 0, 1)" splits into three tokens, giving width "2px", style "solid" and the colour as
// written.
void expandBorder(RyStyleProperties& properties, std::string_view value)
{
    const RyString lowered = lowerStyleText(trimStyleView(value));
    // These forms must be the whole value. They set width and style and leave any existing
    // border-color alone.
    if (lowered == "none" || lowered == "0" || lowered == "0px") {
        properties[RyString("border-width")] = RyString("0");
        properties[RyString("border-style")] = RyString("none");
        return;
    }
    RyString style;
    RyString width;
    RyString color;
    for (const RyString& token : splitStyleValue(value)) {
        const RyString lower = lowerStyleText(trimStyleView(token.view()));
        // The first style word and the first token starting with a digit or sign are taken, in
        // either order. Whatever remains, including a second such token, joins the colour text.
        if (style.isEmpty() && isStyleBorderStyleWord(lower.view())) {
            style = lower;
        } else if (width.isEmpty() && !lower.isEmpty() &&
                   ((lower[0] >= '0' && lower[0] <= '9') || lower[0] == '+' || lower[0] == '-')) {
            width = lower;
        } else {
            if (!color.isEmpty())
                color += ' ';
            // Uses the original token, not the lower-cased one, so the colour text keeps its case.
            color += token;
        }
    }
    if (!width.isEmpty())
        properties[RyString("border-width")] = width;
    if (!style.isEmpty())
        properties[RyString("border-style")] = style;
    const RyString trimmedColor = trimStyleText(color.view());
    if (!trimmedColor.isEmpty())
        properties[RyString("border-color")] = trimmedColor;
}

void expandBorderSide(RyStyleProperties& properties, std::string_view name, std::string_view value)
{
    if (name != "border-top" && name != "border-right" && name != "border-bottom" && name != "border-left")
        return;
    // Expanding into a copy keeps the plain border entries unchanged. Because the copy starts from
    // them, parts that the value omits are inherited: with border-color "red" present,
    // "border-top: 2px solid" also sets border-top-color to "red".
    RyStyleProperties copy = properties;
    expandBorder(copy, value);
    const RyString side(name);
    for (const char* part : {"width", "style", "color"}) {
        const auto found = copy.find(RyString("border-") + part);
        if (found != copy.end() && !found->second.isEmpty())
            properties[side + "-" + part] = found->second;
    }
}

RyStyleBox parseBoxShorthand(std::string_view text, const RyStyleBox& defaults)
{
    const RyList<RyString> tokens = splitStyleValue(text);
    // Does not check `i`; each case below asks only for tokens that its count guarantees.
    const auto length = [&tokens](std::size_t i, std::int32_t fallback) {
        return parseStyleLength(tokens[i].view(), fallback);
    };
    RyStyleBox box = defaults;
    switch (tokens.size()) {
    case 0:
        break;
    case 1:
        // An unreadable single token gives all four sides the default top, not each side its own
        // default.
        box.top = box.right = box.bottom = box.left = length(0, defaults.top);
        break;
    case 2:
        box.top = box.bottom = length(0, defaults.top);
        // Left shares the value read for right, including its fallback to the default right.
        box.right = box.left = length(1, defaults.right);
        break;
    case 3:
        box.top = length(0, defaults.top);
        box.right = box.left = length(1, defaults.right);
        box.bottom = length(2, defaults.bottom);
        break;
    // Four or more tokens run clockwise from the top; those after the fourth are ignored.
    default:
        box.top = length(0, defaults.top);
        box.right = length(1, defaults.right);
        box.bottom = length(2, defaults.bottom);
        box.left = length(3, defaults.left);
        break;
    }
    return box;
}

RyStyleBox parseBoxShorthand(std::string_view text)
{
    return parseBoxShorthand(text, RyStyleBox{});
}

std::int32_t parseFontWeight(std::string_view text, std::int32_t defaultWeight) noexcept
{
    const std::string_view trimmed = trimStyleView(text);
    if (trimmed.empty())
        return defaultWeight;
    // Nine is the length of the longest words, "extrabold" and "ultrabold". Longer text cannot
    // match, and the bound keeps the copy inside the fixed buffer.
    if (trimmed.size() <= 9) {
        char lower[9];
        for (std::size_t i = 0; i < trimmed.size(); ++i) {
            const char c = trimmed[i];
            lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        const std::string_view word(lower, trimmed.size());
        static constexpr std::pair<std::string_view, std::int32_t> kWeights[] = {
            {"thin", 100},     {"light", 300}, {"normal", 400},    {"medium", 500},    {"semibold", 600},
            {"demibold", 600}, {"bold", 700},  {"extrabold", 800}, {"ultrabold", 800},
        };
        for (const auto& [name, weight] : kWeights)
            if (word == name)
                return weight;
    }
    // An unknown word comes back as the default weight and then passes through the same limits as
    // a number.
    const std::int32_t number = parseStyleLength(text, defaultWeight);
    if (number >= 900)
        return 900;
    if (number < 300)
        return defaultWeight;
    // Integer division rounds down to a full hundred: "650" gives 600. Numbers from 900 up were
    // already held at 900, and those below 300 gave the default.
    return number / 100 * 100;
}

RyString cleanStyleFontFamily(std::string_view text)
{
    std::string_view family = trimStyleView(text);
    const std::size_t comma = family.find(',');
    if (comma != std::string_view::npos)
        family = trimStyleView(family.substr(0, comma));
    // The size test matters for a lone quote character: it is both front and back, and `size() -
    // 2` would wrap. The closing quote must match the opening one.
    if (family.size() > 1 && (family.front() == '\'' || family.front() == '"') && family.back() == family.front())
        family = family.substr(1, family.size() - 2);
    return RyString(family);
}

RyString parseFontFamily(std::string_view text)
{
    return cleanStyleFontFamily(text);
}

// Text before "px" is read as an integer, and anything unreadable counts as 0.
std::int32_t parseShadowLength(std::string_view token) noexcept
{
    if (token.size() > 1) {
        const std::size_t px = token.find("px");
        if (px != std::string_view::npos)
            token = token.substr(0, px);
    }
    std::int32_t value = 0;
    return readStyleInt(token, value) == RyStyleIntRead::Ok ? value : 0;
}

RyBoxShadow parseBoxShadow(std::string_view text) noexcept
{
    RyBoxShadow shadow;
    if (text.empty())
        return shadow;
    // Lengths come before the colour, so the colour's start also ends the number scan. Without a
    // match `colorAt` is npos and the `substr` below takes the whole text.
    std::size_t colorAt = text.find("rgba(");
    if (colorAt == std::string_view::npos)
        colorAt = text.find("rgb(");
    if (colorAt == std::string_view::npos)
        colorAt = text.find('#');
    const std::string_view lengths = text.substr(0, colorAt);
    std::array<std::int32_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < lengths.size()) {
        while (i < lengths.size() && (lengths[i] == ' ' || (lengths[i] >= '\t' && lengths[i] <= '\r')))
            ++i;
        const std::size_t start = i;
        while (i < lengths.size() && !(lengths[i] == ' ' || (lengths[i] >= '\t' && lengths[i] <= '\r')))
            ++i;
        // Only four numbers are stored, but later tokens still raise `count`, so extra text does
        // not overrun the array.
        if (i > start && count < numbers.size())
            numbers[count++] = parseShadowLength(lengths.substr(start, i - start));
        else if (i > start)
            ++count;
    }
    // Two offsets are the minimum; blur and spread stay 0 when absent. "0 2px 8px #000000" gives
    // offsets 0 and 2, blur 8 and spread 0.
    if (count >= 2) {
        shadow.offsetX = numbers[0];
        shadow.offsetY = numbers[1];
        shadow.blur = numbers[2];
        shadow.spread = numbers[3];
        shadow.valid = true;
    }
    if (colorAt != std::string_view::npos) {
        // The colour text runs to the end of the input. A readable colour makes the shadow valid
        // by itself, even with fewer than two lengths; an unreadable one leaves the lengths'
        // result as it was.
        if (const std::optional<RyStyleColor> color = tryParseColor(text.substr(colorAt))) {
            shadow.red = color->color.red;
            shadow.green = color->color.green;
            shadow.blue = color->color.blue;
            shadow.alpha = color->alpha;
            shadow.valid = true;
        }
    }
    return shadow;
}
