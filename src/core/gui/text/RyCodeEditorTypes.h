// The records of the code editor: fold regions, completion items,
// diagnostics, extra selections and the theme.
//
// Plain values; the GUI thread only, like the editor.
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/gui/text/RyCharFormat.h"
#include "core/gui/text/RyTextCursor.h"
#include "core/types/RyString.h"

#include <cstdint>

// A brace-delimited region spanning more than one line. Lists of regions are
// sorted by startLine ascending and, for equal starts, endLine descending.
struct RyFoldRegion {
    std::int32_t startLine = 0;
    std::int32_t endLine = 0;
    bool folded = false;
    friend bool operator==(const RyFoldRegion&, const RyFoldRegion&) = default;
};

// One completion offer: `label` is shown, `insertText` (the label when
// empty) is what accepting it inserts, `detail` becomes the tool tip.
struct RyCompletionItem {
    RyString label;
    RyString insertText;
    RyString detail;
};

// An underlined range of the text with a message. Severity 0 and 1 are
// information, 2 a warning, anything else an error.
struct RyCodeDiagnostic {
    std::int32_t start = 0;
    std::int32_t length = 0;
    std::int32_t severity = 0;
    RyString message;
    RyCharFormat format;
};

// An extra highlighted range; fullWidthSelection bands the whole row.
struct RyExtraSelection {
    RyTextCursor cursor;
    RyCharFormat format;
    bool fullWidthSelection = false;
};

// The editor's colours and two metrics; the defaults are the light theme.
struct RyCodeEditorTheme {
    RyPaintColor background{255, 255, 255};
    RyPaintColor border{220, 224, 232};
    RyPaintColor focusBorder{59, 130, 246};
    RyPaintColor text{24, 28, 36};
    RyPaintColor disabledText{150, 150, 150};
    RyPaintColor gutterBackground{248, 250, 252};
    RyPaintColor lineNumber{120, 128, 140};
    RyPaintColor currentLineNumber{55, 65, 81};
    RyPaintColor gutterSeparator{226, 232, 240};
    RyPaintColor currentLineBackground{243, 247, 255};
    RyPaintColor selectionBackground{219, 234, 254};
    RyPaintColor placeholder{160, 160, 160};
    RyPaintColor errorColor{220, 38, 38};
    RyPaintColor warningColor{217, 119, 6};
    RyPaintColor infoColor{37, 99, 235};
    RyPaintColor scrollTrack{236, 236, 236};
    RyPaintColor scrollThumb{200, 200, 200};
    RyPaintColor scrollThumbHover{170, 170, 170};
    std::int32_t cornerRadius = 10;
    std::int32_t scrollBarThickness = 14;
};
