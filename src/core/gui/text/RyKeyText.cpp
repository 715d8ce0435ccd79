#include "core/gui/text/RyKeyText.h"

#include "core/gui/painting/RyFont.h"
#include "core/gui/text/RyPangoTextMeasurer.h"
#include "core/gui/text/RyUtf8Offsets.h"

#include <algorithm>

namespace ry::gui {

bool virtualKeyToChar(std::int32_t keyCode, bool shift, bool capsLock, char& out) noexcept
{
    if (keyCode == 32) {
        out = ' ';
        return true;
    }
    if (keyCode >= 48 && keyCode <= 57) {
        static constexpr char kShifted[] = ")!@#$%^&*(";
        out = shift ? kShifted[keyCode - 48] : static_cast<char>(keyCode);
        return true;
    }
    if (keyCode >= 65 && keyCode <= 90) {
        out = shift == capsLock ? static_cast<char>(keyCode + 32) : static_cast<char>(keyCode);
        return true;
    }
    struct Oem {
        std::int32_t code;
        char plain;
        char shifted;
    };
    static constexpr Oem kOem[] = {{186, ';', ':'}, {187, '=', '+'}, {188, ',', '<'}, {189, '-', '_'},
                                   {190, '.', '>'}, {191, '/', '?'}, {192, '`', '~'}, {219, '[', '{'},
                                   {220, '\\', '|'}, {221, ']', '}'}, {222, '\'', '"'}};
    for (const Oem& oem : kOem) {
        if (oem.code == keyCode) {
            out = shift ? oem.shifted : oem.plain;
            return true;
        }
    }
    return false;
}

std::uint64_t textIndexAtX(const RyTextMeasurer& measurer, const RyString& text, const RyFont& font, int x)
{
    return measurer.hitTest(font, text.view(), x);
}

std::uint64_t textIndexAtX(const void* window, const RyString& text, const RyFont& font, int x, int width)
{
    const std::uint64_t n = text.size();
    if (n == 0) {
        return 0;
    }
    if (window != nullptr) {
        static const RyPangoTextMeasurer windowMeasurer;
        return textIndexAtX(windowMeasurer, text, font, x);
    }
    const std::int64_t per = std::max<std::int64_t>(1, std::max(1, width) / static_cast<std::int64_t>(n));
    if (x < 0) {
        return 0;
    }
    return std::min<std::uint64_t>(n, static_cast<std::uint64_t>(x / per));
}

}  // namespace ry::gui
