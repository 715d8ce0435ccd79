// RyGeneratedIcons: pictures drawn by code, for when no icon is given.
//
// applicationImage is the generic application picture, the stand-in for a
// system's default application icon: a rounded square in rgb(59, 130, 246)
// with a white "app" glyph, antialiased (16 samples a pixel), transparent
// outside the square. The same drawing, by scripts/make_icons.py, is
// the program's embedded icon set until the program ships artwork.
//
// Pure code; any thread.
#pragma once

#include "core/gui/painting/RyImage.h"
#include "core/platform/gui/NativeIcon.h"

class RyGeneratedIcons {
public:
    // The colour of the square, 0xRRGGBB.
    static constexpr std::uint32_t kApplicationBlue = 0x3b82f6;

    // A side x side format-1 image, side clamped to 1 ... 256.
    static RyImage applicationImage(int side);
    // The same picture as a native icon; 0 or less asks for the small
    // icon side (16).
    static ry::plat::gui::NativeIcon applicationIcon(int side);

    // 32 x 32 window icons drawn with the cairo painter on a transparent
    // surface and un-premultiplied (straight alpha, so edges keep their
    // colour). The envelope: a white 28 x 20 letter at (2, 6) outlined in
    // rgb(59, 130, 246), 2 px, with its flap from (2, 6) over (16, 17) to
    // (30, 6). A badge: a filled circle (1, 1, 30, 30) in `rgb` with `glyph`
    // (UTF-8) in white, "Segoe UI" bold, centred; without a started font
    // system the circle alone.
    static ry::plat::gui::NativeIcon envelopeIcon();
    static ry::plat::gui::NativeIcon badgeIcon(const char* glyph, std::uint32_t rgb);
    // The badges standing for the system's information ("i" on
    // rgb(59, 130, 246)), warning ("!" on rgb(245, 158, 11)) and error
    // (U+2715 on rgb(239, 68, 68)) icons, the same on every desktop theme.
    static ry::plat::gui::NativeIcon informationBadge();
    static ry::plat::gui::NativeIcon warningBadge();
    static ry::plat::gui::NativeIcon errorBadge();
};
