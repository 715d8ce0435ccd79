/*
 * Routes text measurement through one replaceable function shared by the whole process. measure
 * calls whatever setMeasure last installed, or the font system's own measurement by default, and
 * fallbackWidth gives callers an estimate when no result comes back.
 */
#include "core/gui/tooltip/RyTextWidthSeam.h"

#include "core/gui/painting/RyFont.h"
#include "core/platform/gui/FontSystem.h"
#include "core/types/RyString.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace {

// Returns a reference so that setMeasure can swap the stored function in place.
RyTextWidthSeam::Measure& textWidthMeasure()
{
    // The fonts' own measurement once the font system runs; before that a
    // measurement fails and the callers' fallback applies.
    static RyTextWidthSeam::Measure measure = [](const RyFont& font, const RyString& text,
                                                 void*) -> std::optional<int> {
        if (!ry::plat::gui::FontSystem::instance().started()) {
            return std::nullopt;
        }
        return fontTextWidth(font, text);
    };
    return measure;
}

}  // namespace

std::optional<int> RyTextWidthSeam::measure(const RyFont& font, const RyString& text, void* window)
{
    const Measure& m = textWidthMeasure();
    // setMeasure accepts an empty function; that counts as a failed measurement instead of
    // throwing when called.
    if (!m) {
        return std::nullopt;
    }
    return m(font, text, window);
}

RyTextWidthSeam::Measure RyTextWidthSeam::setMeasure(Measure measure)
{
    return std::exchange(textWidthMeasure(), std::move(measure));
}

int RyTextWidthSeam::fallbackWidth(const RyString& text)
{
    const std::string bytes = text.toStdString();
    std::int64_t characters = 0;
    for (unsigned char c : bytes) {
        // Continuation bytes belong to the character before them.
        if ((c & 0xC0) != 0x80) {
            ++characters;
        }
    }
    // The bytes 61 C3 A9 are two characters and give 14; an empty text gives 1.
    return static_cast<int>(std::clamp<std::int64_t>(characters * 7, 1, std::numeric_limits<int>::max()));
}
