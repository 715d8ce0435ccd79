/*
 * Turns the tab widget's style sheet text into the numbers, flags and colours kept in look_.
 * applyTabStyle drives the pass: styleValue and paneStyleValue find the text for a key, the parse
 * helpers convert it, and tabStore writes a field only when the result differs. A missing key
 * leaves most fields as they were, so look_ carries state from one pass to the next. The frame
 * border widths are the exception: they are worked out from zero each time.
 */
#include "core/gui/style/RyStyleValues.h"
#include "core/gui/widgets/RyTabWidget.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace {

// Blank text gives an empty word, which matches no keyword, so callers treat it like an unknown
// one.
std::string tabStyleWord(const RyString& text)
{
    std::string s = text.toStdString();
    const std::size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    // For " Pills\n" first is 1 and the last kept index is 5, so 5 - 1 + 1 = 5 characters remain.
    s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
    for (char& c : s) {
        // std::tolower is undefined for negative values, which a plain char above 127 can be,
        // hence the step through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The flag is only ever raised here, so one flag can collect the outcome of many stores.
template <typename T>
void tabStore(T& field, const T& value, bool& changed)
{
    if (!(field == value)) {
        field = value;
        changed = true;
    }
}

}  // namespace

// The first non-empty value wins, so an empty value for a derived class does not hide one set for
// its base.
RyString RyTabWidget::styleValue(const RyString& key) const
{
    const RyStyleSheet& sheet = effectiveStyleSheet();
    if (sheet.rules().empty()) {
        return {};
    }
    // Most derived first.
    for (const RyString& name : classHierarchy()) {
        if (name.empty()) {
            continue;
        }
        RyString value = sheet.valueFor(name, key);
        if (!value.empty()) {
            return value;
        }
    }
    return {};
}

// Same walk as styleValue, but each class name N is looked up as "N::pane", which keeps the pane's
// keys apart from the widget's own.
RyString RyTabWidget::paneStyleValue(const RyString& key) const
{
    const RyStyleSheet& sheet = effectiveStyleSheet();
    if (sheet.rules().empty()) {
        return {};
    }
    for (const RyString& name : classHierarchy()) {
        if (name.empty()) {
            continue;
        }
        RyString value = sheet.valueFor(RyString(name.toStdString() + "::pane"), key);
        if (!value.empty()) {
            return value;
        }
    }
    return {};
}

// Reads the leading integer and ignores what follows: "12px" gives 12 and "4.5" gives 4. Text
// without a usable number, such as "auto", gives the fallback. The result is not range-checked, so
// callers clamp it.
int RyTabWidget::parseStyleInt(const RyString& text, int fallback)
{
    if (text.empty()) {
        return fallback;
    }
    std::string s = text.toStdString();
    const std::size_t cut = s.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ%");
    if (cut != std::string::npos) {
        s.resize(cut);
    }
    std::size_t at = s.find_first_not_of(" \t\r\n\v\f");
    if (at == std::string::npos) {
        return fallback;
    }
    // std::from_chars accepts a minus sign but no plus sign and no leading blanks, so both are
    // stepped over first.
    if (s[at] == '+') {
        ++at;
    }
    int value = 0;
    const char* begin = s.data() + at;
    const auto result = std::from_chars(begin, s.data() + s.size(), value);
    // A number too large for int also sets ec, so it ends in the fallback rather than a cut-off
    // value.
    if (result.ec != std::errc() || result.ptr == begin) {
        return fallback;
    }
    return value;
}

bool RyTabWidget::parseStyleBool(const RyString& text, bool fallback)
{
    const std::string w = tabStyleWord(text);
    if (w == "1" || w == "true" || w == "yes" || w == "on") {
        return true;
    }
    if (w == "0" || w == "false" || w == "no" || w == "off") {
        return false;
    }
    return fallback;
}

// On false, out and alpha are left untouched. Callers rely on this: they load the present colour
// first and can then ignore the result.
bool RyTabWidget::parseStyleColor(const RyString& text, RyPaintColor& out, float* alpha) const
{
    if (text.empty() || effectiveStyleSheet().rules().empty()) {
        return false;
    }
    const std::optional<RyStyleColor> parsed = tryParseColor(text.view());
    if (!parsed) {
        return false;
    }
    out = RyPaintColor(std::clamp(parsed->color.red, 0, 255), std::clamp(parsed->color.green, 0, 255),
                       std::clamp(parsed->color.blue, 0, 255));
    if (alpha != nullptr) {
        *alpha = parsed->alpha;
    }
    return true;
}

bool RyTabWidget::applyTabStyle()
{
    bool changed = false;
    Look& l = look_;
    if (const RyString t = styleValue("tab-style"); !t.empty()) {
        const std::string w = tabStyleWord(t);
        // Starts from the present style, so an unknown word keeps it.
        TabStyle style = l.tabStyle;
        if (w == "segmented") {
            style = TabStyle::Segmented;
        } else if (w == "underline") {
            style = TabStyle::Underline;
        } else if (w == "pills") {
            style = TabStyle::Pills;
        }
        tabStore(l.tabStyle, style, changed);
    }
    if (const RyString t = styleValue("tab-bar-full-bleed"); !t.empty()) {
        tabStore(l.fullBleed, parseStyleBool(t, l.fullBleed), changed);
    }
    if (const RyString t = styleValue("indicator-padding"); !t.empty()) {
        // The present padding is the fallback, and the clamp applies to either: "600" is stored as
        // 512.
        tabStore(l.indicatorPadding, std::clamp(parseStyleInt(t, l.indicatorPadding), 0, 512), changed);
    }
    if (const RyString t = styleValue("tabs-fill-space"); !t.empty()) {
        tabStore(l.tabsFillSpace, parseStyleBool(t, l.tabsFillSpace), changed);
    }
    const auto colour = [&](const char* key, RyPaintColor& field) {
        RyPaintColor c = field;
        if (parseStyleColor(styleValue(key), c)) {
            tabStore(field, c, changed);
        }
    };
    colour("surface-color", l.surface);
    colour("border-color", l.border);
    {
        RyPaintColor c = l.tabBar;
        // The tab bar is the one colour whose alpha is kept; the other calls pass no alpha
        // pointer, so theirs is dropped.
        float alpha = 1.0f;
        if (parseStyleColor(styleValue("tab-bar-color"), c, &alpha)) {
            tabStore(l.tabBar, c, changed);
            tabStore(l.tabBarAlpha, alpha, changed);
        }
    }
    colour("accent-color", l.accent);
    colour("text-color", l.text);
    colour("muted-text-color", l.mutedText);
    colour("shadow-color-1", l.shadow1);
    colour("shadow-color-2", l.shadow2);

    // The frame border: a base from the widget's and the pane's keys, then
    // each side's own keys.
    int w0 = std::clamp(parseStyleInt(styleValue("border-width"), 0), 0, 32);
    // The pane's width replaces the widget's; if its text holds no number, the widget's width
    // stays.
    if (const RyString t = paneStyleValue("border-width"); !t.empty()) {
        w0 = std::clamp(parseStyleInt(t, w0), 0, 32);
    }
    bool none = tabStyleWord(styleValue("border-style")) == "none";
    if (const RyString t = paneStyleValue("border-style"); !t.empty()) {
        none = tabStyleWord(t) == "none";
    }
    // Later sources win: the stored border colour, then the widget's key, then the pane's. A
    // failed parse leaves the earlier one in place.
    RyPaintColor c0 = l.border;
    (void)parseStyleColor(styleValue("border-color"), c0);
    (void)parseStyleColor(paneStyleValue("border-color"), c0);
    // A style of "none" beats the base width: width 3 with "none" gives 0.
    const int w = none ? 0 : w0;
    // This order fixes the meaning of the indexes in borderWidths and borderColors: 0 is top, 3 is
    // left.
    static const char* const sides[4] = {"top", "right", "bottom", "left"};
    int widths[4];
    RyPaintColor colors[4];
    for (int i = 0; i < 4; ++i) {
        const std::string side = std::string("border-") + sides[i];
        // For a single side the widget's key comes first and the pane's is the fallback, the
        // reverse of the base values above.
        const auto sideValue = [&](const std::string& suffix) {
            RyString v = styleValue(RyString(side + suffix));
            return v.empty() ? paneStyleValue(RyString(side + suffix)) : v;
        };
        const RyString widthText = sideValue("-width");
        // With a base of 2 and "border-left-width" at "5px", the widths become 2, 2, 2, 5. A
        // side's own width also applies when the base style is "none", since that only zeroes w.
        widths[i] = widthText.empty() ? w : std::clamp(parseStyleInt(widthText, w), 0, 32);
        colors[i] = c0;
        (void)parseStyleColor(sideValue("-color"), colors[i]);
        // Checked last, so a side's own "none" overrides its own width.
        if (tabStyleWord(sideValue("-style")) == "none") {
            widths[i] = 0;
        }
    }
    for (int i = 0; i < 4; ++i) {
        tabStore(l.borderWidths[i], widths[i], changed);
        tabStore(l.borderColors[i], colors[i], changed);
    }

    // Shared path for plain lengths. Text without a number falls back to the present field, which
    // is still clamped to the range.
    const auto length = [&](const char* key, int& field, int low, int high) {
        if (const RyString t = styleValue(key); !t.empty()) {
            tabStore(field, std::clamp(parseStyleInt(t, field), low, high), changed);
        }
    };
    length("outer-padding", l.outerPadding, 0, 256);
    length("page-padding", l.pagePadding, 0, 256);
    length("corner-radius", l.cornerRadius, 0, 256);
    length("tab-bar-radius", l.tabBarRadius, 0, 256);
    length("tab-item-radius", l.tabItemRadius, 0, 256);
    length("indicator-thickness", l.indicatorThickness, 0, 32);
    // The lower bound is not zero here, so "10px" is stored as 24.
    length("tab-bar-height", l.tabBarHeight, 24, 160);
    length("tab-bar-width", l.tabBarWidth, 80, 320);
    length("bar-padding", l.barPadding, 0, 64);
    length("tab-padding-x", l.tabPaddingX, 0, 80);
    length("tab-text-indent", l.tabTextIndent, 0, 80);
    length("tab-spacing", l.tabSpacing, 0, 48);
    length("tab-item-height", l.tabItemHeight, 24, 120);
    length("min-tab-width", l.minTabWidth, 0, 512);
    length("min-tab-height", l.minTabHeight, 0, 256);
    length("tab-content-gap", l.tabContentGap, 0, 256);
    return changed;
}
