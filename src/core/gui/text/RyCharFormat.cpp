/*
 * A value counts here only once its isSet entry is on, and the setters write both together.
 * Formats are layered with merge(), and the result is turned into a font by toFont() and into a
 * wave colour by underlineColorOr(). Nothing in these functions switches a flag off, so layering
 * can add or replace a property but not unset one.
 */
#include "core/gui/text/RyCharFormat.h"

#include "core/gui/painting/RyFont.h"

void RyCharFormat::setFontWeight(std::int32_t weight)
{
    fontWeight = weight;
    isSet.fontWeight = true;
}

void RyCharFormat::setForeground(const RyPaintColor& color)
{
    foreground = color;
    isSet.foreground = true;
}

void RyCharFormat::setUnderlineColor(const RyPaintColor& color)
{
    underlineColor = color;
    isSet.underlineColor = true;
}

void RyCharFormat::setUnderlineStyle(std::int32_t style)
{
    underlineStyle = style;
    isSet.underlineStyle = true;
}

// The flags are compared before their colours, so testing fa alone is enough: when both sides
// leave foreground unset, differing stored colours still compare equal. Weights 400 and 700 differ
// even when both are unset.
bool operator==(const RyCharFormat& a, const RyCharFormat& b)
{
    const RyCharFormat::Flags& fa = a.isSet;
    const RyCharFormat::Flags& fb = b.isSet;
    return fa.fontFamily == fb.fontFamily && a.fontFamily == b.fontFamily &&
           fa.fontPointSize == fb.fontPointSize && a.fontPointSize == b.fontPointSize &&
           fa.fontWeight == fb.fontWeight && a.fontWeight == b.fontWeight && fa.fontItalic == fb.fontItalic &&
           a.fontItalic == b.fontItalic && fa.underlineStyle == fb.underlineStyle &&
           a.underlineStyle == b.underlineStyle && fa.underlineColor == fb.underlineColor &&
           (!fa.underlineColor || a.underlineColor == b.underlineColor) && fa.fontStrikeOut == fb.fontStrikeOut &&
           a.fontStrikeOut == b.fontStrikeOut && fa.foreground == fb.foreground &&
           (!fa.foreground || a.foreground == b.foreground) && fa.background == fb.background &&
           (!fa.background || a.background == b.background) && a.extraText == b.extraText &&
           a.extraValue == b.extraValue;
}

void RyCharFormat::merge(const RyCharFormat& other)
{
    const Flags& o = other.isSet;
    if (o.fontFamily) {
        fontFamily = other.fontFamily;
        isSet.fontFamily = true;
    }
    if (o.fontPointSize) {
        fontPointSize = other.fontPointSize;
        isSet.fontPointSize = true;
    }
    if (o.fontWeight) {
        setFontWeight(other.fontWeight);
    }
    if (o.fontItalic) {
        fontItalic = other.fontItalic;
        isSet.fontItalic = true;
    }
    if (o.underlineStyle) {
        setUnderlineStyle(other.underlineStyle);
    }
    if (o.underlineColor) {
        setUnderlineColor(other.underlineColor);
    }
    if (o.fontStrikeOut) {
        fontStrikeOut = other.fontStrikeOut;
        isSet.fontStrikeOut = true;
    }
    if (o.foreground) {
        setForeground(other.foreground);
    }
    if (o.background) {
        background = other.background;
        isSet.background = true;
    }
    // Empty text and 0 mean "nothing to say", so a merge cannot reset them: merging extraValue 0
    // over 5 keeps 5.
    if (!other.extraText.isEmpty()) {
        extraText = other.extraText;
    }
    if (other.extraValue != 0) {
        extraValue = other.extraValue;
    }
}

RyFont RyCharFormat::toFont(const RyFont& base) const
{
    // A font copy carries the six value fields only; a native handle the
    // painter cached in the base stays with the base.
    RyFont font = base;
    if (isSet.fontFamily) {
        // Through UTF-16 and back so a family with invalid bytes reaches the
        // font system as U+FFFD rather than as bytes it may reject.
        font.setFamily(RyString::fromWide(fontFamily.toStdWString()));
    }
    // A base with a pixel size is rewritten even when the point sizes agree, because the pixel
    // size must drop to 0: 10 points with 14 pixels becomes 10 points with 0.
    if (isSet.fontPointSize && (font.pointSize() != fontPointSize || font.pixelSize() > 0)) {
        font.setPointSize(fontPointSize);
        font.setPixelSize(0);
    }
    if (isSet.fontWeight && font.weight() != fontWeight) {
        font.setWeight(fontWeight);
    }
    if (isSet.fontItalic && font.italic() != fontItalic) {
        font.setItalic(fontItalic);
    }
    // Style 2 over an underlined base turns the font's underline off, so the straight line is not
    // drawn together with the painter's wave.
    if (isSet.underlineStyle && font.underline() != (underlineStyle == 1)) {
        font.setUnderline(underlineStyle == 1);
    }
    return font;
}

RyPaintColor RyCharFormat::underlineColorOr(const RyPaintColor& fallback) const
{
    if (isSet.underlineColor) {
        return underlineColor;
    }
    if (isSet.foreground) {
        return foreground;
    }
    return fallback;
}
