/*
 * Stores the key, modifiers and text exactly as given, with press or release chosen by the
 * caller's type code, and clones by copy.
 */
#include "core/gui/events/KeyEvent.h"

KeyEvent::KeyEvent(std::int32_t key, bool ctrl, bool shift, bool alt, char16_t text, bool separateText,
                   std::int32_t type)
    : Event(type), key_(key), ctrl_(ctrl), shift_(shift), alt_(alt), text_(text), separateText_(separateText)
{
}

KeyEvent::~KeyEvent() = default;

std::unique_ptr<RyEvent> KeyEvent::clone() const
{
    return std::unique_ptr<RyEvent>(new KeyEvent(*this));
}
