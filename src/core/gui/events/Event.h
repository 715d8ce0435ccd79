// Event: the base of the widget events that input routing delivers from one
// widget to the next, and their type codes.
//
// A handler takes an event by setting it accepted; routing stops at the
// first widget that does. Events are values built on the sender's stack;
// clone() answers a full heap copy of the same class (the caller owns it).
// Declared for the GUI only; the object model knows only RyEvent.
//
// Threads: an event is used on one thread at a time.
#pragma once

#include "core/object/RyEvent.h"

#include <cstdint>

class Event : public RyEvent {
public:
    static constexpr std::int32_t Paint = 5;
    static constexpr std::int32_t Resize = 6;
    static constexpr std::int32_t Move = 7;
    static constexpr std::int32_t KeyPress = 8;
    static constexpr std::int32_t KeyRelease = 9;
    static constexpr std::int32_t MouseButtonPress = 10;
    static constexpr std::int32_t MouseButtonDblClick = 11;
    static constexpr std::int32_t MouseMove = 12;
    static constexpr std::int32_t MouseButtonRelease = 13;
    static constexpr std::int32_t Wheel = 14;
    static constexpr std::int32_t Show = 15;
    static constexpr std::int32_t Hide = 16;
    static constexpr std::int32_t Close = 17;

    // accepted and both flags false.
    explicit Event(std::int32_t type);
    Event(const Event&) = default;
    ~Event() override;

    std::unique_ptr<RyEvent> clone() const override;
    bool accepted() const noexcept { return isAccepted(); }
    void accept() noexcept { setAccepted(true); }
    void ignore() noexcept { setAccepted(false); }

protected:
    Event& operator=(const Event&) = default;
};
