// The notification-area icon's protocol as pure functions: the event codes
// the icon window's input becomes, what each code does, the menu's command
// identifiers and the length limits of its texts.
//
// The codes keep the numbers of the protocol the tray icon was first
// written for (left release 0x0202, left double click 0x0203, right press
// 0x0204, right release 0x0205, context menu 0x007B, select 0x0400, key
// select 0x0401) so the decoder's table reads the same on every system.
//
// Threads: pure functions and a value type, any thread.
#pragma once

#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ry::gui::tray {

constexpr std::uint32_t kCallbackMessage = 1224;  // the callback message the icon's events arrive as
constexpr std::uint32_t kIconId = 1;
constexpr std::uint32_t kVersion = 4;
constexpr std::uint32_t kRecordSize = 976;
constexpr std::size_t kToolTipUnits = 127;
constexpr std::size_t kTitleUnits = 63;
constexpr std::size_t kTextUnits = 255;
constexpr int kFirstMenuId = 1000;

constexpr std::uint32_t kContextMenu = 0x007B;
constexpr std::uint32_t kLeftButtonUp = 0x0202;
constexpr std::uint32_t kLeftButtonDoubleClick = 0x0203;
constexpr std::uint32_t kRightButtonDown = 0x0204;
constexpr std::uint32_t kRightButtonUp = 0x0205;
constexpr std::uint32_t kSelect = 0x0400;
constexpr std::uint32_t kKeySelect = 0x0401;

enum class TrayAction { Activated, DoubleClicked, ContextMenu, Default };

// The event of a callback message's parameter: its low 16 bits when they are
// one of the seven codes above, else the whole parameter.
std::uint64_t trayEventCode(std::uint64_t parameter) noexcept;
// What the icon does with a callback message's parameter.
TrayAction trayActionFor(std::uint64_t parameter) noexcept;

// The menu entry a pop-up menu's answer names: answer - 1000 when that is
// an index below `entryCount`, else none (0 is a cancelled menu).
std::optional<std::size_t> menuEntryForResult(int result, std::size_t entryCount) noexcept;

// At most `maxUnits` UTF-16 units of `text`, one fewer when the last kept
// unit would be a high surrogate (a pair is never split).
std::u16string truncateUnits(std::u16string text, std::size_t maxUnits);
// UTF-8 as UTF-16 (invalid bytes become U+FFFD), then truncateUnits.
std::u16string trayText(const RyString& utf8, std::size_t maxUnits);

// Pointer and key input on the icon window as event codes. Times are in
// milliseconds of one steady clock; positions in root coordinates.
class TrayInputDecoder {
public:
    static constexpr std::int64_t kDoubleClickMs = 500;
    static constexpr int kDoubleClickDistance = 2;

    // A left press within 500 ms and 2 pixels of the previous left press
    // gives 0x0203 (and the next press starts afresh); any other gives
    // nothing.
    std::optional<std::uint32_t> leftPress(std::int64_t timeMs, int x, int y);
    std::optional<std::uint32_t> leftRelease() const { return kLeftButtonUp; }
    std::optional<std::uint32_t> rightPress() const { return kRightButtonDown; }
    std::optional<std::uint32_t> rightRelease() const { return kRightButtonUp; }
    // Return and space select with the keyboard; other keys give nothing.
    std::optional<std::uint32_t> keyPress(std::uint32_t keysym) const;

private:
    bool havePress_ = false;
    std::int64_t pressTime_ = 0;
    int pressX_ = 0;
    int pressY_ = 0;
};

}  // namespace ry::gui::tray
