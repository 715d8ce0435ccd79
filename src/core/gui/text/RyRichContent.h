// The rich-content records: the flat run format, runs, per-line attributes
// and tables that the HTML and inline-style readers produce and the
// rich-text edit holds. All plain values: copies copy every field and
// nobody keeps pointers into them. Colours are three 32-bit channels meant
// to lie in 0 ... 255.
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <vector>

struct RyRichFormat {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    bool hasColor = false;
    RyPaintColor color;
    bool hasBackground = false;
    RyPaintColor background = RyPaintColor(255, 255, 255);
    // Points; 0 means the edit's own size.
    std::int32_t fontSize = 0;
    // Empty means the edit's own family.
    RyString fontFamily;
    // Link target; empty means no link.
    RyString href;

    // Every field but the two colours, which count only where their flag is
    // set.
    friend bool operator==(const RyRichFormat& a, const RyRichFormat& b)
    {
        return a.bold == b.bold && a.italic == b.italic && a.underline == b.underline &&
               a.strikeOut == b.strikeOut && a.hasColor == b.hasColor && (!a.hasColor || a.color == b.color) &&
               a.hasBackground == b.hasBackground && (!a.hasBackground || a.background == b.background) &&
               a.fontSize == b.fontSize && a.fontFamily == b.fontFamily && a.href == b.href;
    }
};

struct RyRichRun {
    RyString text;
    RyRichFormat format;

    friend bool operator==(const RyRichRun&, const RyRichRun&) = default;
};

struct RyRichLineInfo {
    // 0 none, 1 ... 6.
    std::int32_t headingLevel = 0;
    // 0 none, 1 bulleted, 2 numbered.
    std::int32_t listKind = 0;
    // The number shown for a numbered item.
    std::int32_t listNumber = 0;
    // Levels of 24 pixels.
    std::int32_t indent = 0;
    // 0 left, 1 centre, 2 right.
    std::int32_t alignment = 0;
    // The line is drawn as a rule.
    bool horizontalRule = false;

    friend bool operator==(const RyRichLineInfo&, const RyRichLineInfo&) = default;
};

struct RyRichTableCell {
    RyString text;
    RyRichFormat format;
    bool isHeader = false;
    bool hasBackground = false;
    RyPaintColor background = RyPaintColor(255, 255, 255);

    friend bool operator==(const RyRichTableCell&, const RyRichTableCell&) = default;
};

struct RyRichTable {
    // The (empty) line the table replaces.
    std::int32_t lineIndex = -1;
    // Border width and cell spacing.
    std::int32_t border = 1;
    std::int32_t cellPadding = 4;
    RyPaintColor borderColor = RyPaintColor(100, 100, 100);
    bool hasBackground = false;
    RyPaintColor background = RyPaintColor(255, 255, 255);
    std::vector<std::vector<RyRichTableCell>> rows;

    friend bool operator==(const RyRichTable&, const RyRichTable&) = default;
};

// What the HTML reader answers.
struct RyRichContent {
    // The text in order; line breaks are runs whose text is "\n".
    std::vector<RyRichRun> runs;
    // One per line of the joined run text: the "\n" count plus one.
    std::vector<RyRichLineInfo> lineInfos;
    // Each names in lineIndex the empty line it occupies.
    std::vector<RyRichTable> tables;

    friend bool operator==(const RyRichContent&, const RyRichContent&) = default;
};
