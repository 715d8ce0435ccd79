// RyTextWidthSeam: text measurement for the overlays, one line of text in
// a font as it would be drawn in a native window.
//
// measure answers the width in pixels, or nothing when measuring failed,
// in which case callers fall back to 7 pixels per character. Until a font
// back end attaches itself through setMeasure every measurement fails.
//
// Threads: the GUI thread. setMeasure answers the previous function so a
// test can put it back.
#pragma once

#include <functional>
#include <optional>

class RyFont;
class RyString;

class RyTextWidthSeam {
public:
    using Measure = std::function<std::optional<int>(const RyFont& font, const RyString& text, void* window)>;

    static std::optional<int> measure(const RyFont& font, const RyString& text, void* window);
    static Measure setMeasure(Measure measure);
    // The width a failed measurement stands for: 7 pixels per character
    // (code point), at least 1.
    static int fallbackWidth(const RyString& text);
};
