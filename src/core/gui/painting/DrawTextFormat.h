// The text-format flags of RyPainter::drawText, as a RyFlagSet: the values
// are the Windows text-format bits, which stored properties and the
// label and push-button defaults (36, 37) hold byte for byte.
#pragma once

#include "core/types/RyEnums.h"
#include "core/types/RyFlagSet.h"

#include <cstdint>

enum class DrawTextFormat : std::uint32_t {
    Centre = 1,
    Right = 2,
    VerticalCentre = 4,
    Bottom = 8,
    WordBreak = 16,
    SingleLine = 32,
};

using DrawTextFormats = RyFlagSet<DrawTextFormat>;
