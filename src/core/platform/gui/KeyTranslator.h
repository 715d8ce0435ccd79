// KeyTranslator: X keycodes to Windows key records, over an xkbcommon
// keymap and state, with compose sequences.
//
// A press first updates the state (an X key event carries the state before
// it), then reads the modifiers: ctrl is Control, alt is Mod1; AltGr (level
// 3) reports neither. The virtual-key code comes from the level-0 keysym of
// the active layout; a key whose keysym there is not Latin takes the code of
// the same key in the US layout (Ctrl+C in a Cyrillic layout is 0x43).
// Text is xkb's, as UTF-16 units, except for function keysyms 0xFF00-0xFFFF
// (keypad characters excepted) and U+007F; a key inside a compose sequence
// gives no text until the sequence completes.
//
// Threads: one owner thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct xkb_compose_table;
struct xkb_compose_state;

namespace ry::plat::gui {

class XConnection;

struct KeyRecord {
    int virtualKey = 0;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    std::u16string text;     // the character records to post, one per unit
    bool composing = false;  // inside a compose sequence: nothing to post
};

class KeyTranslator {
public:
    // A keymap built from layout names ("us", "ru", "de", ...), for tests
    // and for a server without XKB; null when xkbcommon cannot build it.
    static std::unique_ptr<KeyTranslator> fromNames(const std::string& layout, const std::string& variant = "");
    // The server's core keyboard (XKB), with detectable auto-repeat asked for
    // so a held key gives presses and one release; null without XKB.
    static std::unique_ptr<KeyTranslator> fromConnection(XConnection& connection);
    // Reloads the keymap and state after the server's keyboard changed.
    void refresh();
    // Follows the server's modifier and group state (XKB StateNotify).
    void updateMask(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked, std::uint32_t depressedGroup,
                    std::uint32_t latchedGroup, std::uint32_t lockedGroup);
    // An XKB event of this keyboard: state changes followed, keymap changes
    // reloaded. False for any other event.
    bool handleXkbEvent(const void* event);
    // A KeyPress or KeyRelease event: its window, time and record. False for
    // any other event.
    bool translateKeyEvent(const void* event, std::uint32_t& window, std::uint32_t& time, bool& press,
                           KeyRecord& record);
    bool autoRepeatDetectable() const noexcept { return detectableRepeat_; }
    // Makes the layer act as on a server that refused detectable
    // auto-repeat; tests.
    void TEST_setAutoRepeatDetectable(bool detectable) noexcept { detectableRepeat_ = detectable; }
    std::uint8_t xkbEventBase() const noexcept { return xkbEventBase_; }
    ~KeyTranslator();
    KeyTranslator(const KeyTranslator&) = delete;
    KeyTranslator& operator=(const KeyTranslator&) = delete;

    KeyRecord press(std::uint32_t keycode);
    KeyRecord release(std::uint32_t keycode);
    // GetKeyState's "down" for the modifier virtual keys and Caps Lock's
    // toggle (0x14).
    bool keyState(int virtualKey) const;

    // The first keycode whose level-0 keysym is `keysym` (0: none); tests.
    std::uint32_t keycodeFor(std::uint32_t keysym) const;
    // The character records a keysym types, by the rules above.
    static std::u16string textForKeysym(std::uint32_t keysym);
    // Windows virtual-key code of a keysym (0 when it has none).
    static int virtualKeyOf(std::uint32_t keysym);

private:
    KeyTranslator() = default;
    KeyRecord describe_(std::uint32_t keycode, bool down);

    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    xkb_keymap* usKeymap_ = nullptr;
    xkb_compose_table* composeTable_ = nullptr;
    xkb_compose_state* compose_ = nullptr;
    XConnection* connection_ = nullptr;  // set for a server keyboard
    std::int32_t deviceId_ = -1;
    bool detectableRepeat_ = false;
    std::uint8_t xkbEventBase_ = 0;
};

}  // namespace ry::plat::gui
