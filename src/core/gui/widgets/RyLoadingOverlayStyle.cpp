/*
 * Turns style-sheet text and properties into the numbers, colours and spinner style that painting
 * uses, and works out the layout from them. A lookup goes from styleValue through firstStyleValue
 * to the integer and colour helpers, and the effective getters add their keys, fallbacks and
 * limits. Nothing is stored: the methods are const or static, so each call resolves its values
 * anew and a changed sheet or property shows at the next paint. computeLayout builds on the
 * limited values, which keeps its sums within known bounds.
 */
#include "core/gui/style/RyStyleText.h"
#include "core/gui/style/RyStyleValues.h"
#include "core/gui/widgets/RyLoadingOverlay.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <string_view>

namespace {

// Text made only of blanks comes back empty, which lets callers treat it like missing text.
std::string overlayTrimmed(std::string_view text)
{
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// These values repeat the property defaults and the fallbacks in the getters below. Change a
// default look in all three places, or the overlay will look different depending on which of them
// supplies the value.
RyString RyLoadingOverlay::defaultStyleSheetText()
{
    static const char* const declarations[][2] = {
        {"background-color", "rgba(7, 11, 19, 0.42)"},
        {"panel-background-color", "rgba(15, 23, 42, 0.92)"},
        {"panel-border-color", "rgba(148, 163, 184, 0.28)"},
        {"panel-shadow-color", "rgba(2, 6, 23, 0.40)"},
        {"color", "rgb(241, 245, 249)"},
        {"spinner-color", "rgb(125, 211, 252)"},
        {"spinner-trail-color", "rgba(148, 163, 184, 0.18)"},
        {"spinner-glow-color", "rgba(56, 189, 248, 0.34)"},
        {"spinner-style", "segments"},
        {"spinner-size", "68px"},
        {"spinner-thickness", "6px"},
        {"spinner-segment-count", "12"},
        {"spinner-segment-length", "18px"},
        {"spinner-sweep", "220"},
        {"box-width", "178px"},
        {"box-min-height", "154px"},
        {"box-padding", "26px"},
        {"box-spacing", "16px"},
        {"box-radius", "26px"},
    };
    std::string text = "\n        RyLoadingOverlay {\n";
    for (const auto& d : declarations) {
        text += std::string("            ") + d[0] + ": " + d[1] + ";\n";
    }
    text += "        }\n    ";
    return RyString(text);
}

RyString RyLoadingOverlay::styleValue(const RyString& key) const
{
    const RyStyleSheet& sheet = effectiveStyleSheet();
    if (key.empty() || sheet.rules().empty()) {
        return {};
    }
    RyList<RyString> names = classHierarchy();
    // Makes sure both names are asked even if the class hierarchy lacks them. If both are missing,
    // "RyWidget" is appended last and is therefore still asked first by the loop below.
    for (const char* needed : {"RyLoadingOverlay", "RyWidget"}) {
        bool present = false;
        for (const RyString& n : names) {
            present = present || n == RyString(needed);
        }
        if (!present) {
            names.append(RyString(needed));
        }
    }
    // The most general name first: a "RyWidget" value anywhere in the merged
    // sheet wins over the overlay's own rule.
    for (std::size_t i = names.size(); i-- > 0;) {
        if (names[i].empty()) {
            continue;
        }
        RyString value = sheet.valueFor(names[i], key);
        if (!value.empty()) {
            return value;
        }
    }
    return {};
}

// The order of the keys outranks the order of the classes. A "border-radius" on "RyWidget" loses
// to a "box-radius" on "RyLoadingOverlay", because the second key is looked up only when the first
// has no value under any class name.
RyString RyLoadingOverlay::firstStyleValue(const RyString& a, const RyString& b, const RyString& c) const
{
    for (const RyString* key : {&a, &b, &c}) {
        if (key->empty()) {
            continue;
        }
        RyString value = styleValue(*key);
        if (!value.empty()) {
            return value;
        }
    }
    return {};
}

RyLoadingOverlay::RgbaColor RyLoadingOverlay::styleColor(const RyString& text, const RgbaColor& fallback) const
{
    if (text.empty() || effectiveStyleSheet().rules().empty()) {
        return fallback;
    }
    // Text that does not parse as a colour gives the built-in fallback. If that text came from the
    // sheet, the property is not tried in its place.
    const std::optional<RyStyleColor> parsed = tryParseColor(text.view());
    if (!parsed) {
        return fallback;
    }
    RgbaColor out;
    out.red = std::clamp(parsed->color.red, 0, 255);
    out.green = std::clamp(parsed->color.green, 0, 255);
    out.blue = std::clamp(parsed->color.blue, 0, 255);
    out.alpha = std::clamp(parsed->alpha, 0.0f, 1.0f);
    return out;
}

// Takes the sheet's value if there is one, else the property, and limits it to low .. high. For
// the spinner size, 500 becomes 320 and 5 becomes 18.
int RyLoadingOverlay::styleInt_(const RyString& key1, const RyString& key2, int property, int fallback, int low,
                                int high) const
{
    int v = property;
    const RyString text = firstStyleValue(key1, key2);
    if (!text.empty()) {
        v = parseStyleLength(text.view(), property);
    }
    // Zero means "use the default" only when the property is zero as well: a spinner size of 0 in
    // both gives 68. A zero from the sheet over a property of 68 is a real value and is raised to
    // the lower limit, 18.
    if (v == 0 && property == 0) {
        return fallback;
    }
    return std::clamp(v, low, high);
}

int RyLoadingOverlay::effectiveSpinnerSize() const
{
    return styleInt_("spinner-size", {}, getSpinnerSize(), 68, 18, 320);
}
int RyLoadingOverlay::effectiveSpinnerThickness() const
{
    return styleInt_("spinner-thickness", {}, getSpinnerThickness(), 6, 2, 24);
}
// The lower limit of 6 also protects the painting code, which divides by this count.
int RyLoadingOverlay::effectiveSegmentCount() const
{
    return styleInt_("spinner-segment-count", {}, getSegmentCount(), 12, 6, 32);
}
int RyLoadingOverlay::effectiveSegmentLength() const
{
    return styleInt_("spinner-segment-length", {}, getSegmentLength(), 18, 6, 96);
}
// At most 330 degrees, so a gap of at least 30 always separates the ring's head from its tail.
int RyLoadingOverlay::effectiveSweepDegrees() const
{
    return styleInt_("spinner-sweep", "spinner-sweep-degrees", getSpinnerSweepDegrees(), 220, 40, 330);
}
int RyLoadingOverlay::effectiveBoxPadding() const
{
    return styleInt_("box-padding", {}, getBoxPadding(), 26, 8, 80);
}
int RyLoadingOverlay::effectiveBoxSpacing() const
{
    return styleInt_("box-spacing", {}, getBoxSpacing(), 16, 4, 48);
}
int RyLoadingOverlay::effectiveBoxMinHeight() const
{
    return styleInt_("box-min-height", {}, getBoxMinHeight(), 154, 72, 640);
}

// Does not go through styleInt_, where a zero property with no style value would turn into the
// fallback. Here zero is a valid result and means square corners.
int RyLoadingOverlay::effectiveBoxRadius() const
{
    int v = getBoxRadius();
    const RyString text = firstStyleValue("box-radius", "panel-radius", "border-radius");
    if (!text.empty()) {
        v = parseStyleLength(text.view(), getBoxRadius());
    }
    return std::clamp(v, 0, 80);
}

int RyLoadingOverlay::effectiveBoxWidth(int spinnerSize, int boxPadding) const
{
    int v = getBoxWidth();
    const RyString text = styleValue("box-width");
    if (!text.empty()) {
        v = parseStyleLength(text.view(), getBoxWidth());
    }
    // The box must hold the spinner and its padding on both sides: 68 + 2 * 26 = 120 by default,
    // so 178 stands. The floor is applied after the cap of 640 and wins over the requested width:
    // a 320 px spinner with padding 80 widens the box to 480.
    const int least = spinnerSize + 2 * boxPadding;
    // With no width from either source the box fits its content plus 18 px, which is 138 for the
    // default spinner and padding.
    if (v == 0 && getBoxWidth() == 0) {
        return least + 18;
    }
    return std::max(least, std::min(v, 640));
}

// The property is used only when neither key has a value, and either text then goes through the
// same parser.
RyLoadingOverlay::RgbaColor RyLoadingOverlay::styleColorFor_(const RyString& key1, const RyString& key2,
                                                             const RyString& property,
                                                             const RgbaColor& fallback) const
{
    RyString text = firstStyleValue(key1, key2);
    if (text.empty()) {
        text = property;
    }
    return styleColor(text, fallback);
}

// "background-color" colours the backdrop over the whole overlay, not the panel, which has a key
// of its own.
RyLoadingOverlay::RgbaColor RyLoadingOverlay::effectiveOverlayColor() const
{
    return styleColorFor_("background-color", "overlay-color", getOverlayColor(), {7, 11, 19, 0.42f});
}
RyLoadingOverlay::RgbaColor RyLoadingOverlay::effectivePanelColor() const
{
    return styleColorFor_("panel-background-color", {}, getPanelColor(), {15, 23, 42, 0.92f});
}
RyLoadingOverlay::RgbaColor RyLoadingOverlay::effectivePanelBorderColor() const
{
    return styleColorFor_("panel-border-color", "border-color", getPanelBorderColor(), {148, 163, 184, 0.28f});
}
RyLoadingOverlay::RgbaColor RyLoadingOverlay::effectivePanelShadowColor() const
{
    return styleColorFor_("panel-shadow-color", "shadow-color", getPanelShadowColor(), {2, 6, 23, 0.40f});
}
RyLoadingOverlay::RgbaColor RyLoadingOverlay::effectiveSpinnerColor() const
{
    return styleColorFor_("spinner-color", "accent-color", getSpinnerColor(), {125, 211, 252, 1.0f});
}
RyLoadingOverlay::RgbaColor RyLoadingOverlay::effectiveSpinnerTrailColor() const
{
    return styleColorFor_("spinner-trail-color", {}, getSpinnerTrailColor(), {148, 163, 184, 0.18f});
}
RyLoadingOverlay::RgbaColor RyLoadingOverlay::effectiveSpinnerGlowColor() const
{
    return styleColorFor_("spinner-glow-color", {}, getSpinnerGlowColor(), {56, 189, 248, 0.34f});
}
RyLoadingOverlay::RgbaColor RyLoadingOverlay::effectiveTextColor() const
{
    return styleColorFor_("color", {}, getTextColor(), {241, 245, 249, 1.0f});
}

// Reduces free-form text to one of three exact names, which the painting code compares letter by
// letter. Words are matched anywhere in the text and in any case, so " Thin Arc " gives "ring"; an
// unknown word gives "segments".
RyString RyLoadingOverlay::effectiveSpinnerStyle() const
{
    RyString raw = firstStyleValue("spinner-style", "spinner-variant");
    if (raw.empty()) {
        raw = getSpinnerStyle();
    }
    std::string text = overlayTrimmed(raw.view());
    for (char& c : text) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which plain char can hold for non-ASCII bytes.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto has = [&text](const char* word) { return text.find(word) != std::string::npos; };
    if (text.empty()) {
        return "segments";
    }
    // Must be tested before the next group: "minimal-ring" also contains "ring" and would
    // otherwise become the full ring.
    if (has("minimal") || has("sob") || has("subtle")) {
        return "minimal-ring";
    }
    if (has("ring") || has("arc") || has("trail")) {
        return "ring";
    }
    return "segments";
}

// Centres the panel in the overlay, and the spinner with its caption in the panel. With the
// defaults on 800 x 600, the content is 68 + 38 + 16 = 122 high and the panel 122 + 52 = 174, at
// (311, 213) and 178 wide. The spinner then sits at (366, 239), the caption at (337, 323) with 126
// x 38.
RyLoadingOverlay::OverlayLayout RyLoadingOverlay::computeLayout() const
{
    OverlayLayout layout;
    const int w = width();
    const int h = height();
    const bool hasText = !overlayTrimmed(getText().view()).empty();
    const int m = effectiveSpinnerSize();
    const int d = effectiveBoxPadding();
    const int f = effectiveBoxSpacing();
    const int boxWidth = effectiveBoxWidth(m, d);
    const int minHeight = effectiveBoxMinHeight();
    const int content = hasText ? m + 38 + f : m;
    if (getShowPanel()) {
        const int p = std::max(minHeight, content + 2 * d);
        layout.panelRect =
            RyRect(std::max(0, (w - boxWidth) / 2), std::max(0, (h - p) / 2), std::min(w, boxWidth), std::min(h, p));
    } else {
        // Without a panel the whole overlay takes its place, so the spinner is centred in it and
        // the caption may use its full width less the padding.
        layout.panelRect = RyRect(0, 0, w, h);
    }
    const RyRect& panel = layout.panelRect;
    // The padding is the least distance from the top, so on a low overlay the content runs over at
    // the bottom, not the top. At a height of 160 the spinner starts at 26 instead of 19.
    layout.spinnerRect = RyRect(panel.x + std::max(0, (panel.width - m) / 2),
                                panel.y + std::max(d, (panel.height - content) / 2), m, m);
    if (hasText) {
        const int tw = std::max(0, panel.width - 2 * d);
        layout.textRect =
            RyRect(panel.x + std::max(d, (panel.width - tw) / 2), layout.spinnerRect.y + m + f, tw, 38);
        layout.hasText = true;
    }
    return layout;
}

// With 12 segments at step 3, segment 3 gets 1, segment 1 gets (10 / 12) cubed, about 0.58, and
// segment 4, which is 11 places behind, gets the floor of 0.08. The floor takes over from 7 places
// behind, as (5 / 12) cubed is about 0.07.
double RyLoadingOverlay::segmentIntensity(int step, int index, int count)
{
    const int n = std::max(1, count);
    // Adding n before the remainder keeps it from going negative when the index is ahead of the
    // step: 3 - 4 + 12 gives 11, not -1.
    const int r = (step - index + n) % n;
    if (r < 0) {
        return 1.0;
    }
    const double x = 1.0 - static_cast<double>(r) / n;
    return std::clamp(x * x * x, 0.08, 1.0);
}
