// RyGeneratedIcons: pictures drawn by code, for when no icon is given.
//
// applicationImage is the generic application picture, the stand-in for a
// system's default application icon: a rounded square in rgb(59, 130, 246)
// with a white "app" glyph, antialiased (16 samples a pixel), transparent
// outside the square. The same drawing, by scripts/make_app_icons.py, is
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
};
