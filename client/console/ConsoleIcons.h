// The console's own icon: PNG pictures of 16, 32 and 48 pixels compiled
// into the program (a Linux executable carries no icon resource), decoded
// for the windows' _NET_WM_ICON and the tray.
//
// Read-only data; the decoders on any thread.
#pragma once

#include "core/gui/painting/RyApplicationIconSet.h"
#include "core/gui/painting/RyIcon.h"
#include "core/platform/gui/NativeIcon.h"

#include <vector>

// The embedded PNGs, smallest side first (written at build time).
RyEmbeddedPictures consoleIconSet();

// The decoded pictures, smallest first; one that does not decode is left
// out.
std::vector<ry::plat::gui::NativeIcon> consoleWindowPictures();

// The same pictures as an icon value (the tray's).
RyIcon consoleIcon();
