/*
 * Turns raw tray parameters into actions, menu results into entry indices and presses into event
 * codes, and cuts texts to a unit limit. trayActionFor goes through trayEventCode, so a known code
 * is recognised whatever its higher bits hold. Only TrayInputDecoder keeps state, the last left
 * press, which the next one is compared with.
 */
#include "core/gui/tray/RyTrayProtocol.h"

#include "core/platform/text/Utf16.h"

#include <cstdlib>

namespace ry::gui::tray {

std::uint64_t trayEventCode(std::uint64_t parameter) noexcept
{
    const std::uint64_t low = parameter & 0xFFFFu;
    switch (low) {
    case kContextMenu:
    case kLeftButtonUp:
    case kLeftButtonDoubleClick:
    case kRightButtonDown:
    case kRightButtonUp:
    case kSelect:
    case kKeySelect:
        return low;
    default:
        // An unknown code is answered whole, with its higher bits kept.
        return parameter;
    }
}

TrayAction trayActionFor(std::uint64_t parameter) noexcept
{
    switch (trayEventCode(parameter)) {
    case kLeftButtonDoubleClick:
        return TrayAction::DoubleClicked;
    case kLeftButtonUp:
    case kSelect:
        return TrayAction::Activated;
    case kContextMenu:
    case kRightButtonUp:
    case kKeySelect:
        return TrayAction::ContextMenu;
    // kRightButtonDown ends here as well, so a right click asks for the menu on release and not
    // twice.
    default:
        return TrayAction::Default;
    }
}

std::optional<std::size_t> menuEntryForResult(int result, std::size_t entryCount) noexcept
{
    if (result < kFirstMenuId) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(result - kFirstMenuId);
    // With 3 entries and ids from 1000, 1002 gives index 2 and 1003 gives none.
    if (index >= entryCount) {
        return std::nullopt;
    }
    return index;
}

std::u16string truncateUnits(std::u16string text, std::size_t maxUnits)
{
    if (text.size() <= maxUnits) {
        return text;
    }
    std::size_t keep = maxUnits;
    // A cut after a high surrogate would leave half a character, so that unit goes too: two
    // letters and a pair cut to 3 units keep 2.
    if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) {
        --keep;
    }
    text.resize(keep);
    return text;
}

std::u16string trayText(const RyString& utf8, std::size_t maxUnits)
{
    return truncateUnits(ry::plat::utf8ToUtf16(utf8.view()), maxUnits);
}

std::optional<std::uint32_t> TrayInputDecoder::leftPress(std::int64_t timeMs, int x, int y)
{
    // A press with an earlier time than the stored one never counts as a double click.
    const bool doubleClick = havePress_ && timeMs - pressTime_ <= kDoubleClickMs && timeMs >= pressTime_ &&
                             std::abs(x - pressX_) <= kDoubleClickDistance &&
                             std::abs(y - pressY_) <= kDoubleClickDistance;
    if (doubleClick) {
        // Forgetting the press makes a third quick one start a new pair instead of a second double
        // click.
        havePress_ = false;
        return kLeftButtonDoubleClick;
    }
    havePress_ = true;
    pressTime_ = timeMs;
    pressX_ = x;
    pressY_ = y;
    return std::nullopt;
}

std::optional<std::uint32_t> TrayInputDecoder::keyPress(std::uint32_t keysym) const
{
    // XK_Return, XK_KP_Enter, XK_space
    if (keysym == 0xFF0D || keysym == 0xFF8D || keysym == 0x0020) {
        return kKeySelect;
    }
    return std::nullopt;
}

}  // namespace ry::gui::tray
