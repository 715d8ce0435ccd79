/*
 * Turns a widget's sheets, class names, object name and state mask into one flat style record.
 * buildEffectiveStyleSheet first joins the chain's sheets into one; resolveStyle then collects the
 * rules that apply to the widget, picks the winning text per key in a single pass and parses each
 * text into its field. Parsing runs from shorthand to longhand, so a specific key refines the
 * general one. The key list is the one piece of static data the steps share.
 */
#include "core/gui/style/RyStyleResolution.h"

#include "core/gui/style/RyStyleText.h"
#include "core/gui/style/RyStyleValues.h"

#include <algorithm>
#include <limits>

namespace {

// The keys the resolution reads, in byte order for the one-walk lookup.
const std::vector<RyString>& resolutionStyleKeys()
{
    // Sorted once, on first use. matchCandidates walks this list in step with a rule's properties
    // and `find` in resolveStyle searches it by halves, so both need the order. A key read in
    // resolveStyle but missing here comes back as not set.
    static const std::vector<RyString> keys = [] {
        std::vector<RyString> k{
            "background-color", "border-color", "color", "border-width", "border-style", "border-radius",
            "border-top-left-radius", "border-top-right-radius", "border-bottom-right-radius",
            "border-bottom-left-radius", "padding", "padding-top", "padding-right", "padding-bottom", "padding-left",
            "min-width", "min-height", "max-width", "max-height", "font-family", "font-size", "font-weight",
            "box-shadow",
        };
        std::sort(k.begin(), k.end());
        return k;
    }();
    return keys;
}

} // namespace

RyList<RyString> styleClassNamesFor(const RyList<RyString>& classHierarchy)
{
    RyList<RyString> names = classHierarchy;
    // Goes last because RyStyleRule::specificity ranks earlier names higher, so a rule for
    // "RyWidget" yields to the same kind of rule for a more derived class.
    if (std::find(names.begin(), names.end(), RyString("RyWidget")) == names.end())
        names.append(RyString("RyWidget"));
    return names;
}

RyString wrapStyleSheetText(const RyString& className, const RyString& text)
{
    // A brace anywhere marks the text as a full sheet. Otherwise "color: red" for "RyLabel"
    // becomes "RyLabel { color: red }".
    if (text.isEmpty() || text.view().find('{') != std::string_view::npos)
        return text;
    return className + " { " + text + " }";
}

void buildEffectiveStyleSheet(RyStyleSheet& out, const std::vector<RyStyleSheetLayer>& chainTopDown)
{
    // Runs before any layer is read, so `out` must not be one of the chain's own sheets.
    out.clear();
    std::size_t total = 0;
    for (const RyStyleSheetLayer& layer : chainTopDown)
        total += (layer.defaultSheet ? layer.defaultSheet->rules().size() : 0) +
                 (layer.ownSheet ? layer.ownSheet->rules().size() : 0);
    out.reserveRules(total);
    for (const RyStyleSheetLayer& layer : chainTopDown)
        if (layer.defaultSheet)
            out.merge(*layer.defaultSheet);
    // A second pass, because merge numbers rules in arrival order and the later one wins at equal
    // specificity. An ancestor's own rule thus beats the widget's default rule of the same
    // specificity, though not a more specific one.
    for (const RyStyleSheetLayer& layer : chainTopDown)
        if (layer.ownSheet)
            out.merge(*layer.ownSheet);
}

std::int32_t stylePixelsToPoints(std::int32_t px) noexcept
{
    // Adding 48, half the divisor, rounds to the nearest point: 13 px gives 984 / 96 = 10, and 2
    // px gives 192 / 96 = 2. Zero and negative sizes end at 1.
    const std::int64_t points = (std::int64_t(px) * 72 + 48) / 96;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::max<std::int64_t>(points, 1),
                                                              std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

RyResolvedStyle resolveStyle(const RyStyleSheet* sheet, const RyList<RyString>& classNames,
                                   const RyString& objectName, std::int32_t stateMask, const RyFont& widgetFont)
{
    RyResolvedStyle style;
    // Filled before the null-sheet return, so a widget without a sheet still gets a valid record
    // with its own font.
    style.valid = true;
    style.stateMask = stateMask;
    style.baseFont = widgetFont;
    style.objectName = objectName;
    style.font = widgetFont;
    if (!sheet)
        return style;

    // The rules that apply are found once and every key is answered in one
    // walk over them; the result equals one lookup per key.
    const RyStyleSheet::Candidates candidates =
        sheet->candidates(styleSelectorAliases(classNames), objectName, stateMask);
    // The candidates point into the sheet's rules, so the sheet must stay unchanged until the
    // matches are filled.
    const std::vector<RyString>& keys = resolutionStyleKeys();
    std::vector<RyStyleMatch> matches;
    RyStyleSheet::matchCandidates(candidates, keys, matches);
    const auto find = [&keys, &matches](const char* key) -> const RyStyleMatch& {
        static const RyStyleMatch none;
        const auto at = std::lower_bound(keys.begin(), keys.end(), std::string_view(key),
                                         [](const RyString& a, std::string_view b) { return a.view() < b; });
        return at != keys.end() && *at == key ? matches[std::size_t(at - keys.begin())] : none;
    };
    const auto value = [&find](const char* key) { return find(key).value; };

    if (const RyString text = value("background-color"); !text.isEmpty()) {
        style.hasBackground = true;
        if (const std::optional<RyStyleColor> color = tryParseColor(text.view())) {
            style.background = color->color.clamped();
            style.backgroundAlpha = color->alpha;
            style.backgroundVisible = color->alpha > 0.0f;
        } else {
            style.backgroundVisible = false;
        }
    }
    if (const RyString text = value("border-color"); !text.isEmpty()) {
        style.hasBorderColor = true;
        if (const std::optional<RyStyleColor> color = tryParseColor(text.view()))
            style.borderColor = color->color.clamped();
    }
    // The flag waits for a readable colour, unlike the two above, so styleTextColorOf returns its
    // fallback for text that does not parse.
    if (const RyString text = value("color"); !text.isEmpty()) {
        if (const std::optional<RyStyleColor> color = tryParseColor(text.view())) {
            style.hasTextColor = true;
            style.textColor = color->color.clamped();
        }
    }

    if (const RyString text = value("border-width"); !text.isEmpty()) {
        style.hasBorderWidth = true;
        style.borderWidth = std::clamp(parseStyleLength(text.view(), 0), 0, 20);
    }
    // The width is kept as parsed; styleBorderOf and styleRightCornerMetricsOf turn it into 0 when
    // they see this flag.
    if (const RyString text = value("border-style"); !text.isEmpty())
        style.borderStyleNone = lowerStyleText(text.view()) == "none";
    const auto radius = [&](const char* key, bool& has, std::int32_t& out) {
        if (const RyString text = value(key); !text.isEmpty()) {
            has = true;
            out = std::clamp(parseStyleLength(text.view(), 0), 0, 32);
        }
    };
    radius("border-radius", style.hasBorderRadius, style.borderRadius);
    radius("border-top-left-radius", style.hasTopLeftRadius, style.topLeftRadius);
    radius("border-top-right-radius", style.hasTopRightRadius, style.topRightRadius);
    radius("border-bottom-right-radius", style.hasBottomRightRadius, style.bottomRightRadius);
    radius("border-bottom-left-radius", style.hasBottomLeftRadius, style.bottomLeftRadius);

    const RyStyleBox padding = parseBoxShorthand(value("padding").view());
    style.paddingTop = padding.top;
    style.paddingRight = padding.right;
    style.paddingBottom = padding.bottom;
    style.paddingLeft = padding.left;
    // Passes the shorthand's result as the fallback. A side key is applied after "padding" even
    // when "padding" came from a later or more specific rule.
    const auto side = [&](const char* key, std::int32_t& out) {
        if (const RyString text = value(key); !text.isEmpty())
            out = parseStyleLength(text.view(), out);
    };
    side("padding-top", style.paddingTop);
    side("padding-right", style.paddingRight);
    side("padding-bottom", style.paddingBottom);
    side("padding-left", style.paddingLeft);

    // An unset maximum stays at 2147483647, while an explicit 0 or negative one becomes 0.
    const auto bound = [&](const char* key, std::int32_t fallback) {
        const std::int32_t n = parseStyleLength(value(key).view(), fallback);
        return n < 1 ? 0 : n;
    };
    style.minWidth = bound("min-width", 0);
    style.minHeight = bound("min-height", 0);
    style.maxWidth = bound("max-width", 2147483647);
    style.maxHeight = bound("max-height", 2147483647);

    const RyString family = cleanStyleFontFamily(value("font-family").view());
    if (!family.isEmpty() && family != style.font.family())
        style.font.setFamily(family);
    const std::int32_t px = parseStyleLength(value("font-size").view(), 0);
    // Without a positive size the widget font's own size stands. 16 px sets pixel size 16 and
    // point size 12.
    if (px > 0) {
        style.font.setPointSize(stylePixelsToPoints(px));
        style.font.setPixelSize(px);
    }
    const std::int32_t weight = parseFontWeight(value("font-weight").view(), style.font.weight());
    if (weight != style.font.weight())
        style.font.setWeight(weight);

    style.boxShadow = value("box-shadow");
    style.backgroundFromStateRule = find("background-color").stateRuleTaken;
    return style;
}
