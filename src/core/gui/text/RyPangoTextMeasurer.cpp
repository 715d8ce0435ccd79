#include "core/gui/text/RyPangoTextMeasurer.h"

#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/text/RyUtf8Boundaries.h"
#include "core/platform/gui/FontSystem.h"
#include "core/platform/gui/TextLayout.h"

#include <string>

namespace {

// The estimate's width of one byte: fontTextWidth of one ASCII byte when
// nothing can be measured.
int estimatedByteWidth(const RyFont& font)
{
    return fontTextWidth(font, RyString("x"));
}

}  // namespace

int RyPangoTextMeasurer::lineHeight(const RyFont& font) const
{
    return fontLineHeight(font);
}

int RyPangoTextMeasurer::validTextWidth(const RyFont& font, std::string_view validText) const
{
    ry::plat::gui::TextLayout* layout = ry::plat::gui::FontSystem::instance().measuringLayout();
    if (layout == nullptr) {
        return estimatedByteWidth(font) * static_cast<int>(validText.size());
    }
    if (validText.empty()) {
        return 0;
    }
    ry::plat::gui::TextBox row;
    row.singleParagraph = true;
    return layout->measure(font.nativeHandleFor(), RyCairoPainter::shownText(validText, true), row).width;
}

std::vector<int> RyPangoTextMeasurer::validBoundaryPositions(const RyFont& font, std::string_view validText) const
{
    ry::plat::gui::TextLayout* layout = ry::plat::gui::FontSystem::instance().measuringLayout();
    if (layout != nullptr) {
        return layout->offsetPositions(font.nativeHandleFor(), RyCairoPainter::shownText(validText, true));
    }
    const int perByte = estimatedByteWidth(font);
    std::vector<int> positions(validText.size() + 1, 0);
    for (std::size_t at = 0; at < validText.size();) {
        const std::size_t next = ry::utf8::nextBoundary(validText, at);
        for (std::size_t i = at; i < next; ++i) {
            positions[i] = perByte * static_cast<int>(at);
        }
        at = next;
    }
    positions[validText.size()] = perByte * static_cast<int>(validText.size());
    return positions;
}
