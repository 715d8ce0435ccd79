// RyCharFormat: the character format of document fragments, highlighter
// ranges and editor diagnostics. Every font and colour property counts only
// while its is-set flag (isSet) is on, so formats layer: merging a range
// that sets only a colour over one that sets only a weight keeps both.
//
// A plain value: copies are deep (the four texts and the property map are
// duplicated; RyAny values of unregistered types share their cell, which
// nothing here writes through), moves transfer the texts and the map, and
// self-assignment changes nothing. Any thread may use its own copy.
//
// Write a property together with its flag: the four setters do both; for
// the other five write the field and its isSet entry. Colour components are
// meant to lie in 0 ... 255; there is no alpha.
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/types/RyAny.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>

class RyFont;

class RyCharFormat {
public:
    struct Flags {
        bool fontFamily = false;
        bool fontPointSize = false;
        bool fontWeight = false;
        bool fontItalic = false;
        bool underlineStyle = false;
        bool underlineColor = false;
        bool fontStrikeOut = false;
        bool foreground = false;
        bool background = false;
    };

    RyString fontFamily;
    std::int32_t fontPointSize = 0;
    std::int32_t fontWeight = 400;
    bool fontItalic = false;
    // 0 none; 1 a single underline drawn by the font; any other value a wave
    // underline drawn by the painter (diagnostics use 2).
    std::int32_t underlineStyle = 0;
    RyPaintColor underlineColor;
    bool fontStrikeOut = false;
    RyPaintColor foreground;
    RyPaintColor background = RyPaintColor(255, 255, 255);
    // Takes part in equality and merging.
    RyString extraText;
    // Only carried by copies.
    RyString extraText2;
    RyString extraText3;
    // Takes part in equality and merging; 0 means unset.
    std::int32_t extraValue = 0;
    // Only carried by copies; nothing here reads or writes entries.
    std::map<int, RyAny> properties;
    Flags isSet;

    void setFontWeight(std::int32_t weight);
    void setForeground(const RyPaintColor& color);
    void setUnderlineColor(const RyPaintColor& color);
    void setUnderlineStyle(std::int32_t style);

    bool hasUnderlineStyle() const noexcept { return isSet.underlineStyle; }
    bool hasUnderlineColor() const noexcept { return isSet.underlineColor; }
    bool hasForeground() const noexcept { return isSet.foreground; }
    bool hasBackground() const noexcept { return isSet.background; }

    // Flags and non-colour values compared whatever the flags (an unset
    // point size still counts); the three colours only where set;
    // extraText and extraValue too; extraText2, extraText3 and properties
    // never. Fragment normalisation and run grouping rely on this.
    friend bool operator==(const RyCharFormat& a, const RyCharFormat& b);

    // Copies every property set in `other` (value and flag); extraText when
    // other's is non-empty, extraValue when other's is not 0. Unset
    // properties, extraText2, extraText3 and properties stay.
    void merge(const RyCharFormat& other);

    // The font to draw this format in: the base's six fields, then the set
    // family (invalid UTF-8 becomes U+FFFD), point size (a pixel-sized base
    // switches to points), weight, italic and underline (on only for style
    // 1). Strike-out, colours and the wave underline are left to painters.
    RyFont toFont(const RyFont& base) const;

    // The colour of a wave underline: the underline colour when set, else the
    // foreground when set, else `fallback`.
    RyPaintColor underlineColorOr(const RyPaintColor& fallback) const;
};
