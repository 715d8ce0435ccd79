#include "core/gui/painting/RyCairoPainter.h"

#include "core/base/RyLogStream.h"
#include "core/gui/painting/DrawTextFormat.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyImage.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/platform/RyTraceCounter.h"
#include "core/gui/platform/RyTraceScope.h"
#include "core/gui/text/RyUtf8Sanitizer.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/platform/gui/Presenter.h"
#include "core/platform/gui/TextLayout.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using ry::plat::gui::CanvasPoint;
using ry::plat::gui::CanvasRect;

namespace {

constexpr const char* kCairoPainterCategory = "ry.core.gui.cairopainter";
constexpr std::int64_t kMaxImageSide = 32767;

CanvasRect canvasRect(const RyRect& r)
{
    return CanvasRect{r.x, r.y, r.width, r.height};
}

bool painterUtf8Tail(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

// The layout settings of the text-format flags.
ry::plat::gui::TextBox painterTextBoxOf(const RyRect& rect, int flags, bool underline)
{
    using ry::plat::gui::TextBox;
    const DrawTextFormats format = DrawTextFormats::fromBits(static_cast<std::uint32_t>(flags));
    TextBox box;
    box.rect = canvasRect(rect);
    box.underline = underline;
    if (format.testFlag(DrawTextFormat::Centre)) {
        box.align = TextBox::Align::Centre;
    } else if (format.testFlag(DrawTextFormat::Right)) {
        box.align = TextBox::Align::Right;
    }
    box.singleParagraph = format.testFlag(DrawTextFormat::SingleLine);
    if (box.singleParagraph) {
        if (format.testFlag(DrawTextFormat::VerticalCentre)) {
            box.vertical = TextBox::Vertical::Centre;
        } else if (format.testFlag(DrawTextFormat::Bottom)) {
            box.vertical = TextBox::Vertical::Bottom;
        }
    }
    box.wrap = format.testFlag(DrawTextFormat::WordBreak) && !box.singleParagraph;
    return box;
}

}  // namespace

RyCairoPainter::RyCairoPainter() = default;

RyCairoPainter::~RyCairoPainter()
{
    present();
}

void RyCairoPainter::begin(const RyPlatformPaintEvent& target)
{
    present();
    if (target.nativeContext == nullptr) {
        return;
    }
    auto* graphics = reinterpret_cast<RyNativeGraphics*>(target.nativeContext);
    const RyRect& d = target.dirty;
    const bool dirtyEmpty = d.width <= 0 || d.height <= 0;
    ry::plat::gui::CairoCanvas* canvas = nullptr;
    bool windowFrame = false;
    if (graphics->kind == RyNativeGraphics::Kind::Image) {
        canvas = graphics->canvas;
    } else if (graphics->presenter != nullptr) {
        // A surface size of 0 or less takes the dirty rectangle's.
        const int width = target.clientSize.width > 0 ? target.clientSize.width : std::max(d.width, 0);
        const int height = target.clientSize.height > 0 ? target.clientSize.height : std::max(d.height, 0);
        bool late = false;
        canvas = graphics->presenter->acquire(graphics->window, width, height, &late);
        windowFrame = true;
        if (late) {
            static std::atomic<bool> warnedLate{false};
            if (!warnedLate.exchange(true)) {
                RY_LOG_WARNING(kCairoPainterCategory)
                    << "the server had not finished showing the last frame within 100 ms; drawing on";
            }
        }
        if (canvas == nullptr) {
            // There is no direct path onto an X window: the frame is lost.
            static std::atomic<bool> warned{false};
            if (!warned.exchange(true)) {
                RY_LOG_WARNING(kCairoPainterCategory) << "no back buffer for a window frame: frame skipped";
            }
            return;
        }
    }
    if (canvas == nullptr) {
        return;
    }
    graphics_ = graphics;
    canvas_ = canvas;
    // Drawing that needs the surface itself (RyGdiPlusFacade) finds the
    // frame's back buffer in the record, as it finds an image's.
    graphics->canvas = canvas;
    doubleBuffered_ = windowFrame;
    frameComplete_ = false;
    copied_ = false;
    dirty_ = dirtyEmpty ? RyRect(0, 0, canvas->width(), canvas->height()) : d;
}

void RyCairoPainter::flush()
{
    if (graphics_ != nullptr) {
        frameComplete_ = true;
    }
}

void RyCairoPainter::end()
{
    // Only a window frame has somewhere to go; an image surface is its own
    // result.
    if (graphics_ == nullptr || !frameComplete_ || copied_) {
        return;
    }
    if (doubleBuffered_) {
        (void)graphics_->presenter->present(graphics_->window, canvasRect(dirty_));
    }
    copied_ = true;
}

void RyCairoPainter::present()
{
    if (graphics_ == nullptr) {
        return;
    }
    frameComplete_ = true;
    end();
    for (; savedContextDepth_ > 0; --savedContextDepth_) {
        canvas_->restore();
    }
    graphics_ = nullptr;
    canvas_ = nullptr;
    doubleBuffered_ = false;
    dirty_ = RyRect();
}

void* RyCairoPainter::nativeHandle()
{
    return graphics_;
}

void RyCairoPainter::clear(const RyPaintColor& color)
{
    if (graphics_ != nullptr) {
        canvas_->paint(color.rgb());
    }
}

void RyCairoPainter::fillRect(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                              int borderWidth)
{
    if (graphics_ == nullptr) {
        return;
    }
    canvas_->fillRectCrisp(canvasRect(rect), fill.rgb());
    if (borderWidth > 0) {
        canvas_->strokeRectCrisp(canvasRect(rect), border.rgb(), borderWidth);
    }
}

void RyCairoPainter::fillRoundedRect(const RyRect& rect, int radius, const RyPaintColor& fill,
                                     const RyPaintColor& border, int borderWidth)
{
    const RyTraceScope scope("win32.fillRoundedRect");
    RyTraceCounter::add("win32.fillRoundedRect.calls");
    if (graphics_ == nullptr) {
        return;
    }
    if (radius <= 0) {
        fillRect(rect, fill, border, borderWidth);
        return;
    }
    canvas_->roundedRect(canvasRect(rect), radius, fill.rgb(), border.rgb(), borderWidth);
}

void RyCairoPainter::fillRoundedRectCorners(const RyRect& rect, int topLeft, int topRight, int bottomRight,
                                            int bottomLeft, const RyPaintColor& fill, const RyPaintColor& border,
                                            int borderWidth)
{
    const RyTraceScope scope("win32.fillRoundedRect.perCorner");
    RyTraceCounter::add("win32.fillRoundedRect.perCorner.calls");
    if (graphics_ == nullptr) {
        return;
    }
    if (topLeft == topRight && topRight == bottomRight && bottomRight == bottomLeft) {
        fillRoundedRect(rect, topLeft, fill, border, borderWidth);
        return;
    }
    if (std::max({topLeft, topRight, bottomRight, bottomLeft}) <= 0) {
        fillRect(rect, fill, border, borderWidth);
        return;
    }
    const int radii[4] = {topLeft, topRight, bottomRight, bottomLeft};
    canvas_->cornersRect(canvasRect(rect), radii, fill.rgb(), border.rgb(), borderWidth);
}

void RyCairoPainter::drawRect(const RyRect& rect, const RyPaintColor& color, int lineWidth)
{
    if (graphics_ != nullptr) {
        canvas_->strokeRectCrisp(canvasRect(rect), color.rgb(), lineWidth);
    }
}

void RyCairoPainter::drawDashedRect(const RyRect& rect, const RyPaintColor& color, int lineWidth, int, int)
{
    if (graphics_ == nullptr || rect.width <= 0 || rect.height <= 0) {
        return;
    }
    // The system dash pattern: dashes three pens long, gaps of one pen.
    const int width = std::max(lineWidth, 1);
    canvas_->dashedRectCrisp(canvasRect(rect), color.rgb(), width, 3 * width, width);
}

void RyCairoPainter::drawLine(int x1, int y1, int x2, int y2, const RyPaintColor& color, int lineWidth)
{
    if (graphics_ == nullptr) {
        return;
    }
    if (x1 == x2 || y1 == y2) {
        canvas_->lineCrisp(x1, y1, x2, y2, color.rgb(), lineWidth);
    } else {
        canvas_->lineSmooth(x1, y1, x2, y2, color.rgb(), lineWidth);
    }
}

void RyCairoPainter::fillPolygon(const RyPoint* points, int count, const RyPaintColor& fill,
                                 const RyPaintColor& border, int borderWidth)
{
    if (graphics_ == nullptr || points == nullptr || count < 3 || count > kMaxPolygonVertices) {
        return;
    }
    static_assert(sizeof(RyPoint) == sizeof(CanvasPoint));
    std::vector<CanvasPoint> copy(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        copy[static_cast<std::size_t>(i)] = CanvasPoint{points[i].x, points[i].y};
    }
    canvas_->polygon(copy.data(), count, fill.rgb(), border.rgb(), borderWidth);
}

void RyCairoPainter::pushClip(const RyRect& rect)
{
    if (graphics_ == nullptr) {
        return;
    }
    canvas_->save();
    ++savedContextDepth_;
    canvas_->clipRect(canvasRect(rect));
}

void RyCairoPainter::popClip()
{
    if (graphics_ != nullptr && savedContextDepth_ > 0) {
        canvas_->restore();
        --savedContextDepth_;
    }
}

void RyCairoPainter::fillEllipse(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                                 int borderWidth)
{
    if (graphics_ != nullptr) {
        canvas_->ellipse(canvasRect(rect), true, fill.rgb(), border.rgb(), borderWidth);
    }
}

void RyCairoPainter::drawEllipse(const RyRect& rect, const RyPaintColor& color, int lineWidth)
{
    if (graphics_ != nullptr) {
        canvas_->ellipse(canvasRect(rect), false, 0, color.rgb(), std::max(lineWidth, 1));
    }
}

void RyCairoPainter::drawImage(const RyRect& target, const RyImage& image, const RyRect* source)
{
    if (graphics_ == nullptr || image.format != 1 || image.width <= 0 || image.height <= 0 ||
        image.width > kMaxImageSide || image.height > kMaxImageSide || target.width <= 0 || target.height <= 0) {
        return;
    }
    // A buffer shorter than its sides claim is never read.
    if (static_cast<std::int64_t>(image.pixels.size()) < std::int64_t(image.width) * image.height) {
        return;
    }
    RyRect part(0, 0, image.width, image.height);
    if (source != nullptr) {
        if (source->width <= 0 || source->height <= 0) {
            return;
        }
        std::int64_t x = source->x;
        std::int64_t y = source->y;
        std::int64_t w = source->width;
        std::int64_t h = source->height;
        if (x < 0) {
            w += x;
            x = 0;
        }
        if (y < 0) {
            h += y;
            y = 0;
        }
        w = std::min<std::int64_t>(w, image.width - x);
        h = std::min<std::int64_t>(h, image.height - y);
        if (w <= 0 || h <= 0) {
            return;
        }
        part = RyRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
    }
    canvas_->image(image.pixels.data(), image.width, image.height, canvasRect(part), canvasRect(target));
}

void RyCairoPainter::drawText(const RyRect& rect, const RyString& text, int flags, const RyPaintColor& color,
                              RyFont& font)
{
    const RyTraceScope scope("win32.drawText");
    RyTraceCounter::add("win32.drawText.calls");
    if (graphics_ == nullptr || rect.width <= 0 || rect.height <= 0 || text.empty()) {
        return;
    }
    const ry::plat::gui::TextBox box = painterTextBoxOf(rect, flags, font.underline());
    const std::string shown = shownText(text.view(), box.singleParagraph);
    std::optional<RyTraceScope> colourScope;
    if (needsColourGlyphPath(shown)) {
        colourScope.emplace("win32.drawTextColorEmoji");
    }
    if (textLayout_ == nullptr) {
        textLayout_ = std::make_unique<ry::plat::gui::TextLayout>();
    }
    if (!textLayout_->valid()) {
        // Made before the font system started: try again next time.
        textLayout_.reset();
        return;
    }
    textLayout_->draw(*canvas_, font.nativeHandleFor(graphics_), shown, box, color.rgb());
}

std::string RyCairoPainter::shownText(std::string_view text, bool singleLine)
{
    const RyUtf8Sanitizer clean(text);
    std::string shown = clean.text();
    if (singleLine) {
        std::replace_if(
            shown.begin(), shown.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    }
    return shown;
}

bool RyCairoPainter::needsColourGlyphPath(std::string_view utf8)
{
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // Four-byte sequences are the characters UTF-16 writes with a high
        // surrogate.
        if (lead >= 0xf0 && lead <= 0xf4 && i + 3 < utf8.size() && painterUtf8Tail(utf8[i + 1]) &&
            painterUtf8Tail(utf8[i + 2]) && painterUtf8Tail(utf8[i + 3])) {
            return true;
        }
        if (lead == 0xe2 && i + 2 < utf8.size()) {
            const auto second = static_cast<unsigned char>(utf8[i + 1]);
            const auto third = static_cast<unsigned char>(utf8[i + 2]);
            // U+2600 ... U+27BF: E2 98 80 ... E2 9E BF.
            if (second >= 0x98 && second <= 0x9e && painterUtf8Tail(static_cast<char>(third))) {
                return true;
            }
        }
        if (lead == 0xef && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xb8 &&
            static_cast<unsigned char>(utf8[i + 2]) == 0x8f) {
            return true;  // U+FE0F
        }
    }
    return false;
}
