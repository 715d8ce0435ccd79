// RyFont: the font a RyPainter draws text with, as a value of six fields
// (family, point size, pixel size, weight, italic, underline), plus the
// native handle made from it on demand. Defaults: "Segoe UI", 9 points,
// weight 400 (700 is bold).
//
// The handle is a font description of the platform layer with an absolute
// size in pixels: the pixel size when above 0, else the point size (9 when
// 0 or less) at 96 DPI, rounded (9 points are 12 pixels). It is made on the
// first updateFontHandle and remade only after a field changed. Underline
// is not part of the handle; the painter adds it to the layout.
//
// Ownership: the font owns its handle and frees it. A copy starts without
// a handle (the copy makes its own); assignment copies the six fields and
// keeps the old handle until the next update replaces it. Equality
// compares the six fields only.
//
// When fontconfig resolves a family to something that is neither that
// family nor one of the shipped aliases for it, the warning
// "Erreur lors de la création de la police, utilisation de la police par
// défaut." is logged once per process (category "ry.core.gui.ryfont",
// function "RyFont::updateFontHandle") and drawing goes on with the match.
//
// Threads: the GUI thread (debug builds assert it where the font system is
// reached).
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <memory>

struct RyNativeGraphics;
namespace ry::plat::gui {
struct NativeFont;
}

class RyFont {
public:
    RyFont() = default;
    explicit RyFont(const RyString& family, std::int32_t pointSize = 9, std::int32_t weight = 400,
                    bool italic = false, bool underline = false)
        : family_(family), pointSize_(pointSize), weight_(weight), italic_(italic), underline_(underline)
    {
    }
    RyFont(const RyFont& other);
    RyFont& operator=(const RyFont& other);
    ~RyFont();

    const RyString& family() const noexcept { return family_; }
    std::int32_t pointSize() const noexcept { return pointSize_; }
    // Above 0: the size in pixels, taking precedence over the point size.
    std::int32_t pixelSize() const noexcept { return pixelSize_; }
    std::int32_t weight() const noexcept { return weight_; }
    bool italic() const noexcept { return italic_; }
    bool underline() const noexcept { return underline_; }

    void setFamily(const RyString& family);
    void setPointSize(std::int32_t size) noexcept;
    // Above 0: the pixel size and the point size (px x 72 + 48) / 96, at
    // least 1, without overflow; 0 or less: pixel size 0, the point size
    // kept. Answers the point size now in force.
    std::int32_t setPixelSize(std::int32_t size) noexcept;
    void setWeight(std::int32_t weight) noexcept;
    void setItalic(bool on) noexcept;
    void setUnderline(bool on) noexcept;

    // The character height in pixels the handle is made with.
    int handlePixelSize() const noexcept;
    // Brings the handle up to date for `context` (null: the screen). Every
    // surface has 96 DPI, so only a changed field remakes it. A cache
    // update, hence const.
    void updateFontHandle(RyNativeGraphics* context = nullptr) const;
    // updateFontHandle, then the handle; never null.
    ry::plat::gui::NativeFont* nativeHandleFor(RyNativeGraphics* context = nullptr) const;
    bool hasNativeHandle() const noexcept { return handle_ != nullptr; }
    // Frees the handle and forgets its DPI; the next update makes a new one.
    void releaseHandle() noexcept;
    bool isDirty() const noexcept { return dirty_; }
    // The DPI the handle was made for: 96 once made, 0 before.
    int nativeDpi() const noexcept { return nativeDpi_; }

    friend bool operator==(const RyFont& a, const RyFont& b)
    {
        return a.family_ == b.family_ && a.pointSize_ == b.pointSize_ && a.pixelSize_ == b.pixelSize_ &&
               a.weight_ == b.weight_ && a.italic_ == b.italic_ && a.underline_ == b.underline_;
    }

    // Handles made by every font of the process so far (tests).
    static int TEST_handlesMade() noexcept;
    // Lets the once-per-process warning fire again (tests).
    static void TEST_rearmWarning() noexcept;

private:
    struct HandleDeleter {
        void operator()(ry::plat::gui::NativeFont* font) const noexcept;
    };

    RyString family_ = RyString("Segoe UI");
    std::int32_t pointSize_ = 9;
    std::int32_t pixelSize_ = 0;
    std::int32_t weight_ = 400;
    bool italic_ = false;
    bool underline_ = false;
    // The cache: made by updateFontHandle on the GUI thread.
    mutable std::unique_ptr<ry::plat::gui::NativeFont, HandleDeleter> handle_;
    mutable int nativeDpi_ = 0;
    mutable bool dirty_ = true;
};

// Text metrics on the screen (the font system's 96-DPI measuring surface).
// Text that is not UTF-8 is measured as drawn: each invalid sequence as one
// U+FFFD. Without a measuring surface (the font system not started) the
// estimates apply: with px the handle's pixel size (pixelSize when at least
// 1, else max(pointSize, 1) x 96 / 72 + 0.5, truncated), a line is
// max(1, px x 1.4) high and each byte max(4, px x 0.6) wide, truncated.

// The height of one line of `font` (its layout's logical height).
int fontLineHeight(const RyFont& font);
// The logical width of `text` in `font`, one line per paragraph; 0 for an
// empty text.
int fontTextWidth(const RyFont& font, const RyString& text);
// The width of the first `byteCount` bytes of `text` (cut to its length,
// then back to the start of a character) in `font`, measured for `window`
// (an X window id as an opaque pointer, as RyPlatformPaintEvent carries
// it). Without a window, or without a measuring surface,
// estimateTextWidth(text, byteCount, fullWidth).
int windowTextWidth(const void* window, const RyString& text, RyFont font, int byteCount, int fullWidth);
// byteCount / text length x fullWidth, truncated, in 64 bits; 0 for an
// empty text.
int estimateTextWidth(const RyString& text, int byteCount, int fullWidth);
