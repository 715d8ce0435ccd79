/*
 * Turns key codes into characters, by arithmetic for the contiguous digit and letter codes and
 * through a small table for punctuation. typedCharacter uses that conversion only when the event
 * brings no text of its own.
 */
#include "core/gui/events/KeyCharacters.h"

#include "core/gui/events/KeyEvent.h"

namespace ry::gui::keys {

namespace {

struct PunctuationKey {
    std::int32_t key;
    char plain;
    char shifted;
};

constexpr PunctuationKey kUsPunctuation[] = {
    {186, ';', ':'}, {187, '=', '+'}, {188, ',', '<'},  {189, '-', '_'}, {190, '.', '>'}, {191, '/', '?'},
    {192, '`', '~'}, {219, '[', '{'}, {220, '\\', '|'}, {221, ']', '}'}, {222, '\'', '"'},
};

}  // namespace

bool virtualKeyToChar(std::int32_t key, bool shift, bool capsLock, char& out)
{
    if (key == 32) {
        out = ' ';
        return true;
    }
    if (key >= 48 && key <= 57) {
        static constexpr char kShiftedDigits[] = ")!@#$%^&*(";
        // Key 53 with Shift picks position 5, '%'; without Shift the code already is the ASCII
        // digit, '5'.
        out = shift ? kShiftedDigits[key - 48] : static_cast<char>(key);
        return true;
    }
    if (key >= 65 && key <= 90) {
        // Shift and Caps Lock cancel out: key 65 gives 'a' (97) when both or neither is on, 'A'
        // when just one is.
        out = static_cast<char>(shift == capsLock ? key + 32 : key);
        return true;
    }
    for (const PunctuationKey& entry : kUsPunctuation) {
        if (entry.key == key) {
            out = shift ? entry.shifted : entry.plain;
            return true;
        }
    }
    return false;
}

char16_t typedCharacter(const KeyEvent& event)
{
    if (event.text() != 0)
        return event.text();
    if (event.separateText())
        return 0;
    char c = 0;
    if (!virtualKeyToChar(event.key(), event.shift(), event.key() == kCapsLock, c))
        return 0;
    return static_cast<char16_t>(static_cast<unsigned char>(c));
}

}  // namespace ry::gui::keys
