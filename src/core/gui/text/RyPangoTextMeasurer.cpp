#include "core/gui/text/RyPangoTextMeasurer.h"

#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/text/RyUtf8Boundaries.h"
#include "core/platform/gui/FontSystem.h"
#include "core/platform/gui/TextLayout.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace {

// The estimate of `bytes` bytes when nothing can be measured: each as wide
// as fontTextWidth makes one ASCII byte, saturating.
int pangoMeasurerEstimate(const RyFont& font, std::size_t bytes)
{
    const std::int64_t perByte = fontTextWidth(font, RyString("x"));
    return static_cast<int>(std::min<std::int64_t>(perByte * static_cast<std::int64_t>(bytes), INT_MAX));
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
        return pangoMeasurerEstimate(font, validText.size());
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
    std::vector<int> positions(validText.size() + 1, 0);
    for (std::size_t at = 0; at < validText.size();) {
        const std::size_t next = ry::utf8::nextBoundary(validText, at);
        for (std::size_t i = at; i < next; ++i) {
            positions[i] = pangoMeasurerEstimate(font, at);
        }
        at = next;
    }
    positions[validText.size()] = pangoMeasurerEstimate(font, validText.size());
    return positions;
}
