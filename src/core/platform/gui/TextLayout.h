// TextLayout: one reusable Pango layout over the FontSystem's font map,
// for measuring text and drawing it on a CairoCanvas with the same
// settings, so a text is exactly as wide where it is drawn as where it was
// measured.
//
// Text is always plain: it is set with pango_layout_set_text, never parsed
// as markup, so "<b>" is drawn as written. It must be valid UTF-8 (callers
// sanitise first). A layout made while the FontSystem is not started is not
// valid(): it measures 0 x 0 and draws nothing. Only the first 16 MiB of a
// text are laid out (cut at a character).
//
// Threads: the FontSystem's GUI thread.
#pragma once

#include "core/platform/gui/CairoCanvas.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace ry::plat::gui {

struct NativeFont;

// How a text sits in its box.
struct TextBox {
    enum class Align { Leading, Centre, Right };
    enum class Vertical { Top, Centre, Bottom };

    CanvasRect rect;
    Align align = Align::Leading;
    // Only for a single paragraph: the layout's height against the box's.
    Vertical vertical = Vertical::Top;
    // Wrap at word boundaries to the box width (else one line per paragraph).
    bool wrap = false;
    // Line breaks are not paragraph breaks (the caller replaced them).
    bool singleParagraph = false;
    bool underline = false;
};

struct TextSize {
    int width = 0;
    int height = 0;
};

class TextLayout {
public:
    TextLayout();
    ~TextLayout();
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    bool valid() const noexcept { return layout_ != nullptr; }

    // Logical size in pixels of `text` laid out as `box` would lay it out
    // (only its width, wrap, paragraph and underline settings count).
    TextSize measure(const NativeFont* font, std::string_view text, const TextBox& box);
    // The x of the leading edge of every byte offset 0 ... text.size() of a
    // one-line layout of `text`; an offset inside a character answers the
    // x of that character's start; the last entry is the logical width.
    std::vector<int> offsetPositions(const NativeFont* font, std::string_view text);
    // Draws `text` in `rgb` (0xRRGGBB) into `box` on `canvas`, clipped to
    // the box.
    void draw(CairoCanvas& canvas, const NativeFont* font, std::string_view text, const TextBox& box,
              std::uint32_t rgb);

private:
    void apply_(const NativeFont* font, std::string_view text, const TextBox& box);

    void* context_ = nullptr;  // PangoContext*
    void* layout_ = nullptr;   // PangoLayout*
};

}  // namespace ry::plat::gui
