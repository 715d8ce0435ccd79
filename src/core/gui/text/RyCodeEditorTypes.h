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

    // The dark preset: a near-black editor with square corners; the second
    // metric keeps its 14.
    static RyCodeEditorTheme dark() noexcept
    {
        RyCodeEditorTheme theme;
        theme.background = RyPaintColor(30, 30, 30);
        theme.border = RyPaintColor(45, 45, 48);
        theme.focusBorder = RyPaintColor(0, 122, 204);
        theme.text = RyPaintColor(212, 212, 212);
        theme.disabledText = RyPaintColor(112, 112, 112);
        theme.gutterBackground = RyPaintColor(30, 30, 30);
        theme.lineNumber = RyPaintColor(133, 133, 133);
        theme.currentLineNumber = RyPaintColor(198, 198, 198);
        theme.gutterSeparator = RyPaintColor(51, 51, 51);
        theme.currentLineBackground = RyPaintColor(42, 45, 46);
        theme.selectionBackground = RyPaintColor(38, 79, 120);
        theme.placeholder = RyPaintColor(106, 115, 125);
        theme.errorColor = RyPaintColor(244, 71, 71);
        theme.warningColor = RyPaintColor(220, 180, 90);
        theme.infoColor = RyPaintColor(79, 154, 255);
        theme.scrollTrack = RyPaintColor(30, 30, 30);
        theme.scrollThumb = RyPaintColor(78, 78, 78);
        theme.scrollThumbHover = RyPaintColor(110, 110, 110);
        theme.cornerRadius = 0;
        theme.scrollBarThickness = 14;
        return theme;
    }
};
