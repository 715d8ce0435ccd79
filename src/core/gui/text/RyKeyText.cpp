#include "core/gui/text/RyKeyText.h"

#include "core/gui/painting/RyFont.h"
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

std::uint64_t textIndexAtX(const void* window, const RyString& text, const RyFont& font, int x, int width)
{
    const std::uint64_t n = text.size();
    if (n == 0) {
        return 0;
    }
    if (window == nullptr) {
        const std::int64_t per = std::max<std::int64_t>(1, std::max(1, width) / static_cast<std::int64_t>(n));
        if (x < 0) {
            return 0;
        }
        return std::min<std::uint64_t>(n, static_cast<std::uint64_t>(x / per));
    }
    const std::string_view view = text.view();
    const int full = fontTextWidth(font, text);
    std::size_t start = 0;
    int startX = 0;
    while (start < view.size()) {
        const std::size_t end = utf8NextCharBoundary(view, start);
        const int endX = windowTextWidth(window, text, font, static_cast<int>(std::min<std::size_t>(end, 2147483647)),
                                         full);
        const int w = endX - startX;
        if (startX + w / 2 >= x) {
            return start;
        }
        start = end;
        startX = endX;
    }
    return n;
}

}  // namespace ry::gui
