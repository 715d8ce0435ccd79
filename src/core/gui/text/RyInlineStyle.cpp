#include "core/gui/text/RyInlineStyle.h"

#include "core/gui/text/RyRichReaders.h"

#include <array>

namespace {

struct StyleSizeKeyword {
    std::string_view name;
    int points;
};

const std::array<StyleSizeKeyword, 7> kStyleSizeKeywords = {{
    {"xx-small", 7},
    {"x-small", 8},
    {"small", 10},
    {"medium", 12},
    {"large", 14},
    {"x-large", 18},
    {"xx-large", 24},
}};

bool styleContains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

void applyStyleDeclaration(std::string_view property, std::string_view value, RyRichFormat& format)
{
    const RyString keywordText = lowerCased(value);
    const std::string_view keyword = keywordText.view();
    if (property == "color") {
        RyPaintColor color;
        if (parseRichColor(value, color)) {
            format.hasColor = true;
            format.color = color;
        }
    } else if (property == "background-color" || property == "background") {
        RyPaintColor color;
        if (parseRichColor(value, color)) {
            format.hasBackground = true;
            format.background = color;
        }
    } else if (property == "font-weight") {
        int weight = 0;
        if (styleContains(keyword, "bold")) {
            format.bold = true;
        } else if (tryParseInt(value, weight)) {
            format.bold = weight >= 600;
        }
    } else if (property == "font-style") {
        format.italic = styleContains(keyword, "italic");
    } else if (property == "text-decoration" || property == "text-decoration-line") {
        format.underline = styleContains(keyword, "underline");
        if (styleContains(keyword, "line-through")) {
            format.strikeOut = true;
        }
    } else if (property == "font-size") {
        int size = 0;
        if (tryParseInt(value, size) && size > 0) {
            format.fontSize = size;
            return;
        }
        for (const StyleSizeKeyword& k : kStyleSizeKeywords) {
            if (keyword == k.name) {
                format.fontSize = k.points;
                return;
            }
        }
    } else if (property == "font-family") {
        std::string_view family = value;
        const std::size_t comma = family.find(',');
        if (comma != std::string_view::npos) {
            family = trimWhitespace(family.substr(0, comma));
        }
        if (family.size() >= 2 && (family[0] == '\'' || family[0] == '"')) {
            family = family.substr(1, family.size() - 2);
        }
        if (!family.empty() && family.size() <= kMaxRichFamilyBytes) {
            format.fontFamily = RyString(family);
        }
    }
}

}  // namespace

RyRichFormat applyInlineStyle(std::string_view style, const RyRichFormat& base)
{
    RyRichFormat format = base;
    std::size_t start = 0;
    while (start <= style.size()) {
        const std::size_t semicolon = style.find(';', start);
        const std::size_t end = semicolon == std::string_view::npos ? style.size() : semicolon;
        const std::string_view piece = trimWhitespace(style.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        const std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const RyString property = lowerCased(trimWhitespace(piece.substr(0, colon)));
        applyStyleDeclaration(property.view(), trimWhitespace(piece.substr(colon + 1)), format);
    }
    return format;
}
