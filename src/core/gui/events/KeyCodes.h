// Predicates on Windows virtual-key codes, the codes every key record
// carries whatever the window system.
#pragma once

#include <cstdint>

namespace ry::gui::keys {

constexpr std::int32_t kBackspace = 8;
constexpr std::int32_t kReturn = 13;
constexpr std::int32_t kEscape = 27;
constexpr std::int32_t kEnd = 35;
constexpr std::int32_t kHome = 36;
constexpr std::int32_t kLeft = 37;
constexpr std::int32_t kUp = 38;
constexpr std::int32_t kRight = 39;
constexpr std::int32_t kDown = 40;
constexpr std::int32_t kDelete = 46;

constexpr bool isBackspace(std::int32_t key) noexcept { return key == kBackspace; }
constexpr bool isReturn(std::int32_t key) noexcept { return key == kReturn; }
constexpr bool isEscape(std::int32_t key) noexcept { return key == kEscape; }
constexpr bool isEnd(std::int32_t key) noexcept { return key == kEnd; }
constexpr bool isHome(std::int32_t key) noexcept { return key == kHome; }
constexpr bool isLeft(std::int32_t key) noexcept { return key == kLeft; }
constexpr bool isUp(std::int32_t key) noexcept { return key == kUp; }
constexpr bool isRight(std::int32_t key) noexcept { return key == kRight; }
constexpr bool isDown(std::int32_t key) noexcept { return key == kDown; }
constexpr bool isDelete(std::int32_t key) noexcept { return key == kDelete; }
// True when any bit of `mask` is set in `value`.
constexpr bool hasBits(std::int64_t value, std::int64_t mask) noexcept { return (value & mask) != 0; }

}  // namespace ry::gui::keys
