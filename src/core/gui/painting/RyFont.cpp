#include "core/gui/painting/RyFont.h"

#include "core/base/RyLogStream.h"
#include "core/gui/base/RySaturate.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/text/RyUtf8Sanitizer.h"
#include "core/platform/gui/FontSystem.h"
#include "core/platform/gui/TextLayout.h"

#include <algorithm>
#include <atomic>
#include <climits>

using ry::plat::gui::FontSystem;
using ry::plat::gui::NativeFont;
using ry::plat::gui::TextLayout;

namespace {

constexpr const char* kRyFontCategory = "ry.core.gui.ryfont";
// Only when the screen says nothing of its pixels per inch.
constexpr int kRyFontScreenDpi = 96;

int ryFontScreenDpi()
{
    RyPlatformIntegration* integration = currentPlatformIntegration();
    const int dpi = integration != nullptr ? integration->logicalDpi() : 0;
    return dpi > 0 ? dpi : kRyFontScreenDpi;
}

// Plain process-wide flags: fonts live on the GUI thread, tests read the
// counter from it.
std::atomic<bool> ryFontWarned{false};
std::atomic<int> ryFontHandlesMade{0};

// Pixels of the fallback estimates: pointSize x DPI / 72 rounded half up.
int ryFontEstimatePixels(const RyFont& font)
{
    if (font.pixelSize() >= 1) {
        return font.pixelSize();
    }
    const double pixels = std::max(font.pointSize(), 1) * static_cast<double>(ryFontScreenDpi()) / 72.0 + 0.5;
    return static_cast<int>(std::min<double>(pixels, INT_MAX));
}

TextLayout* ryFontScreenLayout()
{
    return FontSystem::instance().measuringLayout();
}

// Sanitised, as the painter draws it.
ry::plat::gui::TextSize ryFontMeasureOneLine(const RyFont& font, std::string_view text)
{
    const RyUtf8Sanitizer clean(text);
    return ryFontScreenLayout()->measure(font.nativeHandleFor(), clean.text(), ry::plat::gui::TextBox{});
}

}  // namespace

void RyFont::HandleDeleter::operator()(NativeFont* font) const noexcept
{
    FontSystem::freeFont(font);
}

RyFont::RyFont(const RyFont& other)
    : family_(other.family_),
      pointSize_(other.pointSize_),
      pixelSize_(other.pixelSize_),
      weight_(other.weight_),
      italic_(other.italic_),
      underline_(other.underline_)
{
}

RyFont& RyFont::operator=(const RyFont& other)
{
    if (this != &other) {
        family_ = other.family_;
        pointSize_ = other.pointSize_;
        pixelSize_ = other.pixelSize_;
        weight_ = other.weight_;
        italic_ = other.italic_;
        underline_ = other.underline_;
        dirty_ = true;
    }
    return *this;
}

RyFont::~RyFont() = default;

void RyFont::setFamily(const RyString& family)
{
    if (!(family_ == family)) {
        family_ = family;
        dirty_ = true;
    }
}

void RyFont::setPointSize(std::int32_t size) noexcept
{
    dirty_ = dirty_ || pointSize_ != size;
    pointSize_ = size;
}

std::int32_t RyFont::setPixelSize(std::int32_t size) noexcept
{
    const std::int32_t pixels = size > 0 ? size : 0;
    const std::int32_t points = size > 0 ? ry::gui::pointSizeForPixelSize(size) : pointSize_;
    dirty_ = dirty_ || pixelSize_ != pixels || pointSize_ != points;
    pixelSize_ = pixels;
    pointSize_ = points;
    return pointSize_;
}

void RyFont::releaseHandle() noexcept
{
    handle_.reset();
    nativeDpi_ = 0;
    dirty_ = true;
}

void RyFont::setWeight(std::int32_t weight) noexcept
{
    dirty_ = dirty_ || weight_ != weight;
    weight_ = weight;
}

void RyFont::setItalic(bool on) noexcept
{
    dirty_ = dirty_ || italic_ != on;
    italic_ = on;
}

void RyFont::setUnderline(bool on) noexcept
{
    // Underline is a layout attribute, not part of the handle.
    underline_ = on;
}

int RyFont::handlePixelSize() const noexcept
{
    if (pixelSize_ > 0) {
        return pixelSize_;
    }
    const std::int64_t points = pointSize_ > 0 ? pointSize_ : 9;
    // Multiply, then divide rounding to nearest, as the integer scaling of
    // the native API does.
    return static_cast<int>(std::min<std::int64_t>((points * ryFontScreenDpi() + 36) / 72, INT_MAX));
}

void RyFont::updateFontHandle(RyNativeGraphics*) const
{
    FontSystem::instance().assertGuiThread();
    const int dpi = ryFontScreenDpi();
    if (!dirty_ && handle_ != nullptr && nativeDpi_ == dpi) {
        return;
    }
    const std::string family = family_.empty() ? std::string("Segoe UI") : family_.toStdString();
    ry::plat::gui::FontRequest request;
    request.family = family;
    request.pixelSize = handlePixelSize();
    request.weight = weight_ > 0 ? weight_ : 400;
    request.italic = italic_;
    // Pango takes any family name and falls back on fontconfig's choice;
    // what is worth a warning is a family neither installed nor aliased.
    if (!FontSystem::instance().familyMatched(family) && !ryFontWarned.exchange(true)) {
        RyLogStream(RyLogContext{__FILE__, __LINE__, "RyFont::updateFontHandle", RyLogLevel::Warning,
                                 kRyFontCategory})
            << "Erreur lors de la création de la police, utilisation de la police par défaut.";
    }
    handle_.reset(FontSystem::createFont(request));
    ryFontHandlesMade.fetch_add(1, std::memory_order_relaxed);
    nativeDpi_ = dpi;
    dirty_ = false;
}

NativeFont* RyFont::nativeHandleFor(RyNativeGraphics* context) const
{
    updateFontHandle(context);
    return handle_.get();
}

int RyFont::TEST_handlesMade() noexcept
{
    return ryFontHandlesMade.load(std::memory_order_relaxed);
}

void RyFont::TEST_rearmWarning() noexcept
{
    ryFontWarned.store(false);
}

int fontLineHeight(const RyFont& font)
{
    if (ryFontScreenLayout() == nullptr) {
        return static_cast<int>(std::clamp<double>(ryFontEstimatePixels(font) * 1.4, 1, INT_MAX));
    }
    // An empty layout is one line high in the font's metrics.
    return ryFontMeasureOneLine(font, std::string_view()).height;
}

int fontTextWidth(const RyFont& font, const RyString& text)
{
    if (ryFontScreenLayout() == nullptr) {
        const std::int64_t perByte = std::max(4, static_cast<int>(ryFontEstimatePixels(font) * 0.6));
        return static_cast<int>(std::min<std::int64_t>(perByte * static_cast<std::int64_t>(text.size()), INT_MAX));
    }
    if (text.empty()) {
        return 0;
    }
    return ryFontMeasureOneLine(font, text.view()).width;
}

int windowTextWidth(const void* window, const RyString& text, RyFont font, int byteCount, int fullWidth)
{
    if (window == nullptr || ryFontScreenLayout() == nullptr) {
        return estimateTextWidth(text, byteCount, fullWidth);
    }
    std::size_t prefix = static_cast<std::size_t>(std::clamp<std::int64_t>(byteCount, 0, text.size()));
    // Never split a character: back off over continuation bytes.
    while (prefix > 0 && prefix < text.size() && (static_cast<unsigned char>(text.data()[prefix]) & 0xc0) == 0x80) {
        --prefix;
    }
    if (prefix == 0) {
        return 0;
    }
    return ryFontMeasureOneLine(font, text.view().substr(0, prefix)).width;
}

int estimateTextWidth(const RyString& text, int byteCount, int fullWidth)
{
    if (text.empty()) {
        return 0;
    }
    const std::int64_t length = static_cast<std::int64_t>(text.size());
    const std::int64_t count = std::clamp<std::int64_t>(byteCount, 0, length);
    return static_cast<int>(count * fullWidth / length);
}
