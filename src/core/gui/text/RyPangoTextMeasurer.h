// RyPangoTextMeasurer: the RyTextMeasurer of the real painter. It lays a
// row out exactly as RyCairoPainter::drawText does with the single-line
// flag (sanitised, CR, LF and TAB as spaces, one paragraph, the font
// system's map and 96-DPI options), so caret, selection and glyphs agree
// to the pixel. Rows are fontLineHeight high.
//
// Without a started font system it answers the estimates of RyFont.h:
// every byte max(4, px x 0.6) wide, so layouts stay usable headless.
//
// Threads: the GUI thread; it keeps no state of its own.
#pragma once

#include "core/gui/text/RyTextMeasurer.h"

class RyPangoTextMeasurer : public RyTextMeasurer {
public:
    int lineHeight(const RyFont& font) const override;

protected:
    int validTextWidth(const RyFont& font, std::string_view validText) const override;
    std::vector<int> validBoundaryPositions(const RyFont& font, std::string_view validText) const override;
};
