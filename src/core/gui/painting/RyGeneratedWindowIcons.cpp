// RyGeneratedIcons' window icons, drawn with the cairo painter.
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyGeneratedIcons.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/platform/gui/PixelConversion.h"

#include <functional>
#include <memory>

namespace {

// The envelope's coordinates and the badge's circle are plain numbers laid out for this side.
// Changing it alone resizes the surface and the text rectangle but not those shapes.
constexpr int kWindowIconSide = 32;

// Takes 0xRRGGBB and masks each byte, so bits above the lowest 24 are ignored: 0xf59e0b gives
// (245, 158, 11).
RyPaintColor windowIconColour(std::uint32_t rgb)
{
    return RyPaintColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                        static_cast<int>(rgb & 0xFF));
}

// A transparent 32 x 32 surface, drawn by `draw`, as a straight-alpha icon.
ry::plat::gui::NativeIcon drawWindowIcon(const std::function<void(RyPainter&)>& draw)
{
    ry::plat::gui::NativeIcon icon;
    std::unique_ptr<ry::plat::gui::CairoCanvas> canvas =
        ry::plat::gui::CairoCanvas::createTransparentImage(kWindowIconSide, kWindowIconSide);
    // Without a surface `draw` is never called and the caller gets the default-constructed icon.
    if (canvas == nullptr) {
        return icon;
    }
    {
        // The records point at each other without owning: target at graphics, graphics at the
        // canvas. They share one block so that the painter is finished and destroyed before the
        // pixels are read below, while the canvas, declared outside, lives on.
        RyNativeGraphics graphics;
        graphics.canvas = canvas.get();
        graphics.kind = RyNativeGraphics::Kind::Image;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics;
        target.clientSize = RyPlatformSize(kWindowIconSide, kWindowIconSide);
        RyCairoPainter painter;
        painter.begin(target);
        draw(painter);
        painter.flush();
        painter.end();
        painter.present();
    }
    icon.width = kWindowIconSide;
    icon.height = kWindowIconSide;
    // Sized before the loop because each row is written in place: 32 x 32 = 1024 values, with row
    // 31 starting at 992.
    icon.argb.resize(static_cast<std::size_t>(kWindowIconSide) * kWindowIconSide);
    for (int y = 0; y < kWindowIconSide; ++y) {
        // Cairo keeps premultiplied pixels; the window manager wants them
        // straight (c x 255 / a), else edges show dark fringes.
        ry::plat::gui::straightenPixels(canvas->row(y), icon.argb.data() + static_cast<std::size_t>(y) * kWindowIconSide,
                                        kWindowIconSide);
    }
    return icon;
}

}  // namespace

ry::plat::gui::NativeIcon RyGeneratedIcons::envelopeIcon()
{
    return drawWindowIcon([](RyPainter& painter) {
        const RyPaintColor blue = windowIconColour(kApplicationBlue);
        // The white paper goes down first. The blue outline and the flap share its edges and
        // corners and would be partly covered if it came later.
        painter.fillRect(RyRect(2, 6, 28, 20), RyPaintColor(255, 255, 255), RyPaintColor(255, 255, 255), 0);
        painter.drawRect(RyRect(2, 6, 28, 20), blue, 2);
        painter.drawLine(2, 6, 16, 17, blue, 2);
        painter.drawLine(16, 17, 30, 6, blue, 2);
    });
}

ry::plat::gui::NativeIcon RyGeneratedIcons::badgeIcon(const char* glyph, std::uint32_t rgb)
{
    // The glyph pointer is captured, not its text. That is enough because the drawing runs before
    // drawWindowIcon returns.
    return drawWindowIcon([glyph, rgb](RyPainter& painter) {
        const RyPaintColor colour = windowIconColour(rgb);
        painter.fillEllipse(RyRect(1, 1, 30, 30), colour, colour, 0);
        RyFont font(RyString("Segoe UI"), 13, 700);
        // The text rectangle is the whole surface, whose centre (16, 16) is also the circle's: 1 +
        // 30 / 2. A null glyph is drawn as empty text.
        painter.drawText(RyRect(0, 0, kWindowIconSide, kWindowIconSide), RyString(glyph != nullptr ? glyph : ""), 37,
                         RyPaintColor(255, 255, 255), font);
    });
}

ry::plat::gui::NativeIcon RyGeneratedIcons::informationBadge()
{
    // Same value as kApplicationBlue but written separately, so a change to one leaves the other
    // as it was.
    return badgeIcon("i", 0x3b82f6);
}

ry::plat::gui::NativeIcon RyGeneratedIcons::warningBadge()
{
    return badgeIcon("!", 0xf59e0b);
}

ry::plat::gui::NativeIcon RyGeneratedIcons::errorBadge()
{
    return badgeIcon("\xe2\x9c\x95", 0xef4444);
}
