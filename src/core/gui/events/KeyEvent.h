// KeyEvent: a key press (8) or release (9) delivered to a widget.
//
// The fields mean what they mean in RyKeyEvent; its fourth modifier is not
// carried. A release always has text 0 and separateText false.
#pragma once

#include "core/gui/events/Event.h"

class KeyEvent : public Event {
public:
    KeyEvent(std::int32_t key, bool ctrl, bool shift, bool alt, char16_t text, bool separateText, std::int32_t type);
    KeyEvent(const KeyEvent&) = default;
    ~KeyEvent() override;
    std::unique_ptr<RyEvent> clone() const override;

    std::int32_t key() const noexcept { return key_; }
    bool ctrl() const noexcept { return ctrl_; }
    bool shift() const noexcept { return shift_; }
    bool alt() const noexcept { return alt_; }
    char16_t text() const noexcept { return text_; }
    bool separateText() const noexcept { return separateText_; }

private:
    std::int32_t key_;
    bool ctrl_;
    bool shift_;
    bool alt_;
    char16_t text_;
    bool separateText_;
};
