/*
 * Turns X key events into records of a virtual-key code, modifier flags and UTF-16 text. The two
 * factories either return a translator whose keymap, state and US keymap all exist, or null, so
 * the other methods use them unchecked. Events enter through translateKeyEvent(), which goes
 * through press() or release(): each changes the xkb state first and then lets describe_() read
 * it. For a server keyboard, handleXkbEvent() keeps that same state in step with the server and
 * replaces it when the keymap changes. Only presses reach the compose state, so the order of
 * press() calls decides what a sequence yields.
 */
#include "core/platform/gui/KeyTranslator.h"

#include <cstdlib>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>
#include <xkbcommon/xkbcommon-x11.h>
// xcb/xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "core/platform/gui/XConnection.h"

namespace ry::plat::gui {

namespace {

// Compiles a keymap for an evdev-numbered 105-key PC keyboard. The rule names only borrow the
// strings' characters, which is enough because they are read during the call. The caller owns the
// result, which is null when the names cannot be compiled.
xkb_keymap* keymapFromNames(xkb_context* context, const std::string& layout, const std::string& variant)
{
    xkb_rule_names names{};
    names.rules = "evdev";
    names.model = "pc105";
    names.layout = layout.c_str();
    names.variant = variant.c_str();
    return xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

// Reads the key's symbol without Shift or any other level modifier, so the answer depends on the
// key and layout alone. A key with no symbols there gives NoSymbol; of several symbols the first
// counts.
xkb_keysym_t levelZeroSym(xkb_keymap* keymap, xkb_keycode_t key, xkb_layout_index_t layout)
{
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout, 0, &syms);
    return count > 0 ? syms[0] : XKB_KEY_NoSymbol;
}

// Keysyms below 0x100 coincide with Latin-1, and 0xff00 to 0xffff holds the function, modifier and
// keypad keys, which mean the same in any layout. Cyrillic es (0x6d3) falls outside both ranges,
// which sends describe_() to the US keymap.
bool isLatin(xkb_keysym_t sym)
{
    return sym < 0x100 || (sym >= 0xff00 && sym <= 0xffff);
}

void appendUtf16(std::u16string& out, char32_t c)
{
    if (c >= 0x10000) {
        // Splits a code point beyond the 16-bit range into a surrogate pair. U+1F600 leaves
        // 0xF600, whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDC00 +
        // 0x200 = 0xDE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

// Text from a keysym: none for function keys (the keypad's characters
// excepted) and for DEL, which xkb gives for Delete.
std::u16string textOf(xkb_keysym_t sym, const char* utf8, int length)
{
    std::u16string out;
    // The keysym decides before the bytes do: Return, Tab, BackSpace and Escape have control
    // characters in xkb's output, yet give no text here. KP_Enter is taken out of the keypad
    // exception, so it behaves like Return.
    if (sym >= 0xff00 && sym <= 0xffff && !(sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_9 && sym != XKB_KEY_KP_Enter)) {
        return out;
    }
    // Decode UTF-8 (xkb's output is valid).
    for (int i = 0; i < length;) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        char32_t c = 0;
        int extra = 0;
        // The lead byte tells how many continuation bytes follow and holds the top bits of the
        // code point. For the bytes E2 82 AC, c starts as 2 with two to come, then becomes 0x82
        // and finally 0x20AC, the euro sign.
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else {
            c = b & 0x07;
            extra = 3;
        }
        ++i;
        // The bound on i keeps a sequence cut short at the end of the buffer from reading past it.
        for (int k = 0; k < extra && i < length; ++k, ++i) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        }
        // Filters by character as well as by keysym, so a DEL or NUL is dropped whichever key or
        // compose sequence produced it.
        if (c != 0x7F && c != 0) {
            appendUtf16(out, c);
        }
    }
    return out;
}

}  // namespace

// Maps by arithmetic where both numberings are contiguous, and by table elsewhere. Both cases of a
// letter give one code: c (0x63) and C (0x43) both become 0x43, and F5 becomes 0x70 + 4 = 0x74.
// Left and right modifiers also share a code, except the two Super keys.
int KeyTranslator::virtualKeyOf(std::uint32_t sym)
{
    if (sym >= XKB_KEY_a && sym <= XKB_KEY_z) return static_cast<int>(sym - XKB_KEY_a) + 0x41;
    if (sym >= XKB_KEY_A && sym <= XKB_KEY_Z) return static_cast<int>(sym - XKB_KEY_A) + 0x41;
    if (sym >= XKB_KEY_0 && sym <= XKB_KEY_9) return static_cast<int>(sym - XKB_KEY_0) + 0x30;
    if (sym >= XKB_KEY_F1 && sym <= XKB_KEY_F24) return static_cast<int>(sym - XKB_KEY_F1) + 0x70;
    if (sym >= XKB_KEY_KP_0 && sym <= XKB_KEY_KP_9) return static_cast<int>(sym - XKB_KEY_KP_0) + 0x60;
    switch (sym) {
    case XKB_KEY_BackSpace: return 0x08;
    case XKB_KEY_Tab: case XKB_KEY_ISO_Left_Tab: return 0x09;
    case XKB_KEY_Return: case XKB_KEY_KP_Enter: return 0x0D;
    case XKB_KEY_Shift_L: case XKB_KEY_Shift_R: return 0x10;
    case XKB_KEY_Control_L: case XKB_KEY_Control_R: return 0x11;
    // AltGr has the virtual key of Alt here, although describe_() sets its alt flag from Mod1
    // alone.
    case XKB_KEY_Alt_L: case XKB_KEY_Alt_R: case XKB_KEY_ISO_Level3_Shift: return 0x12;
    case XKB_KEY_Pause: return 0x13;
    case XKB_KEY_Caps_Lock: return 0x14;
    case XKB_KEY_Escape: return 0x1B;
    case XKB_KEY_space: return 0x20;
    case XKB_KEY_Prior: case XKB_KEY_KP_Prior: return 0x21;
    case XKB_KEY_Next: case XKB_KEY_KP_Next: return 0x22;
    case XKB_KEY_End: case XKB_KEY_KP_End: return 0x23;
    case XKB_KEY_Home: case XKB_KEY_KP_Home: return 0x24;
    case XKB_KEY_Left: case XKB_KEY_KP_Left: return 0x25;
    case XKB_KEY_Up: case XKB_KEY_KP_Up: return 0x26;
    case XKB_KEY_Right: case XKB_KEY_KP_Right: return 0x27;
    case XKB_KEY_Down: case XKB_KEY_KP_Down: return 0x28;
    case XKB_KEY_Print: return 0x2C;
    case XKB_KEY_Insert: case XKB_KEY_KP_Insert: return 0x2D;
    case XKB_KEY_Delete: case XKB_KEY_KP_Delete: return 0x2E;
    case XKB_KEY_Super_L: return 0x5B;
    case XKB_KEY_Super_R: return 0x5C;
    case XKB_KEY_Menu: return 0x5D;
    case XKB_KEY_KP_Multiply: return 0x6A;
    case XKB_KEY_KP_Add: return 0x6B;
    case XKB_KEY_KP_Separator: return 0x6C;
    case XKB_KEY_KP_Subtract: return 0x6D;
    case XKB_KEY_KP_Decimal: return 0x6E;
    case XKB_KEY_KP_Divide: return 0x6F;
    case XKB_KEY_Num_Lock: return 0x90;
    case XKB_KEY_Scroll_Lock: return 0x91;
    // From here on, each pair is the plain and the shifted symbol of one key on a US keyboard, so
    // either symbol leads to the same code.
    case XKB_KEY_semicolon: case XKB_KEY_colon: return 0xBA;
    case XKB_KEY_equal: case XKB_KEY_plus: return 0xBB;
    case XKB_KEY_comma: case XKB_KEY_less: return 0xBC;
    case XKB_KEY_minus: case XKB_KEY_underscore: return 0xBD;
    case XKB_KEY_period: case XKB_KEY_greater: return 0xBE;
    case XKB_KEY_slash: case XKB_KEY_question: return 0xBF;
    case XKB_KEY_grave: case XKB_KEY_asciitilde: return 0xC0;
    case XKB_KEY_bracketleft: case XKB_KEY_braceleft: return 0xDB;
    case XKB_KEY_backslash: case XKB_KEY_bar: return 0xDC;
    case XKB_KEY_bracketright: case XKB_KEY_braceright: return 0xDD;
    case XKB_KEY_apostrophe: case XKB_KEY_quotedbl: return 0xDE;
    default: return 0;
    }
}

std::u16string KeyTranslator::textForKeysym(std::uint32_t keysym)
{
    char buffer[16];
    // Returns 0 for a keysym without a character and a negative value when the buffer is too
    // small; both end as empty text below.
    const int written = xkb_keysym_to_utf8(keysym, buffer, sizeof buffer);
    // The count includes the terminating NUL.
    return written > 1 ? textOf(keysym, buffer, written - 1) : std::u16string();
}

std::unique_ptr<KeyTranslator> KeyTranslator::fromNames(const std::string& layout, const std::string& variant)
{
    // The constructor is private, so make_unique cannot be used. Holding the object from the start
    // lets every early return free whatever was built so far through the destructor.
    std::unique_ptr<KeyTranslator> t(new KeyTranslator());
    t->context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (t->context_ == nullptr) {
        return nullptr;
    }
    t->keymap_ = keymapFromNames(t->context_, layout, variant);
    // The US keymap is the fallback describe_() consults for non-Latin keys, so a translator
    // without it is refused.
    t->usKeymap_ = keymapFromNames(t->context_, "us", "");
    if (t->keymap_ == nullptr || t->usKeymap_ == nullptr) {
        return nullptr;
    }
    t->state_ = xkb_state_new(t->keymap_);
    // A missing compose table only means no compose sequences.
    t->composeTable_ = xkb_compose_table_new_from_locale(t->context_, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
    // compose_ stays null without a table, and describe_() then takes text straight from the key.
    if (t->composeTable_ != nullptr) {
        t->compose_ = xkb_compose_state_new(t->composeTable_, XKB_COMPOSE_STATE_NO_FLAGS);
    }
    return t->state_ != nullptr ? std::move(t) : nullptr;
}

// Builds the translator in dependency order: the XKB extension, then the device, then keymap and
// state. The connection is borrowed, not owned, and must stay alive as long as refresh() can be
// called.
std::unique_ptr<KeyTranslator> KeyTranslator::fromConnection(XConnection& connection)
{
    std::uint8_t eventBase = 0;
    if (xkb_x11_setup_xkb_extension(connection.raw(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &eventBase,
                                    nullptr) != 1) {
        return nullptr;
    }
    std::unique_ptr<KeyTranslator> t(new KeyTranslator());
    t->connection_ = &connection;
    // Every XKB event carries this one number as its response type; handleXkbEvent() compares
    // against it.
    t->xkbEventBase_ = eventBase;
    t->deviceId_ = xkb_x11_get_core_keyboard_device_id(connection.raw());
    t->context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (t->context_ == nullptr || t->deviceId_ < 0) {
        return nullptr;
    }
    // Looked up with the server's own keycodes, so the fallback names the same physical key only
    // where the server numbers keys as evdev does.
    t->usKeymap_ = keymapFromNames(t->context_, "us", "");
    // Fills keymap_ and state_ together, or leaves both null on failure, which the check below
    // turns into a null result. It needs context_, connection_ and deviceId_ to be set first.
    t->refresh();
    if (t->keymap_ == nullptr || t->state_ == nullptr || t->usKeymap_ == nullptr) {
        return nullptr;
    }
    t->composeTable_ = xkb_compose_table_new_from_locale(t->context_, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
    if (t->composeTable_ != nullptr) {
        t->compose_ = xkb_compose_state_new(t->composeTable_, XKB_COMPOSE_STATE_NO_FLAGS);
    }
    // Without detectable auto-repeat a held key arrives as release+press
    // pairs; the layer then drops a release followed by a press of the same
    // key and time.
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    xcb_xkb_per_client_flags_reply_t* reply = xcb_xkb_per_client_flags_reply(
        connection.raw(),
        xcb_xkb_per_client_flags(connection.raw(), static_cast<xcb_xkb_device_spec_t>(t->deviceId_), flag, flag, 0,
                                 0, 0),
        nullptr);
    // A missing reply counts as a refusal. The flag is read back from the reply because asking for
    // it does not mean the server granted it.
    t->detectableRepeat_ = reply != nullptr && (reply->value & flag) != 0;
    std::free(reply);
    // Keyboard and state changes arrive as XKB events.
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    // The parts of the map whose change is reported; a change to any of them can alter what a key
    // means, and refresh() then reloads the whole keymap.
    const std::uint16_t maps = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                               XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                               XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                               XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events(connection.raw(), static_cast<xcb_xkb_device_spec_t>(t->deviceId_), events, 0, events,
                          maps, maps, nullptr);
    return t;
}

// Builds the new keymap and state completely before releasing the old ones. If either step fails
// the previous pair stays in use, so a translator that once worked never ends up without a state.
// A translator made by fromNames() has no server to ask and is left as it is.
void KeyTranslator::refresh()
{
    if (connection_ == nullptr) {
        return;
    }
    xkb_keymap* keymap =
        xkb_x11_keymap_new_from_device(context_, connection_->raw(), deviceId_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) {
        return;
    }
    // The new state starts from the server's current modifiers and groups, so a Shift held or Caps
    // Lock set during the change is not lost.
    xkb_state* state = xkb_x11_state_new_from_device(keymap, connection_->raw(), deviceId_);
    if (state == nullptr) {
        xkb_keymap_unref(keymap);
        return;
    }
    // On the first call both members are still null, which the unref functions accept.
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
}

// Overwrites the whole modifier and group state with the given components instead of adding to it.
void KeyTranslator::updateMask(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                               std::uint32_t depressedGroup, std::uint32_t latchedGroup, std::uint32_t lockedGroup)
{
    xkb_state_update_mask(state_, depressed, latched, locked, depressedGroup, latchedGroup, lockedGroup);
}

// The return value says whose event it was, not whether anything changed: an XKB event of another
// device or of an unhandled type is still claimed with true. The pointer must refer to a complete
// X event.
bool KeyTranslator::handleXkbEvent(const void* raw)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    // The mask removes the top bit, which X sets on events sent by another client through
    // SendEvent.
    if (connection_ == nullptr || (event->response_type & 0x7f) != xkbEventBase_) {
        return false;
    }
    // Every XKB event shares this head: its own type and the device.
    struct Head {
        std::uint8_t response_type;
        std::uint8_t xkbType;
        std::uint16_t sequence;
        xcb_timestamp_t time;
        std::uint8_t deviceID;
    };
    const auto* head = static_cast<const Head*>(raw);
    // Another keyboard's modifiers or map must not overwrite the state followed here.
    if (head->deviceID != deviceId_) {
        return true;
    }
    switch (head->xkbType) {
    case XCB_XKB_NEW_KEYBOARD_NOTIFY:
    case XCB_XKB_MAP_NOTIFY: refresh(); break;
    case XCB_XKB_STATE_NOTIFY: {
        const auto* state = static_cast<const xcb_xkb_state_notify_event_t*>(raw);
        updateMask(state->baseMods, state->latchedMods, state->lockedMods, static_cast<std::uint32_t>(state->baseGroup),
                   static_cast<std::uint32_t>(state->latchedGroup), static_cast<std::uint32_t>(state->lockedGroup));
        break;
    }
    default: break;
    }
    return true;
}

// Changes the xkb state as a side effect, so each key event must be passed exactly once and in
// arrival order. When the result is false, neither the state nor the output arguments are touched.
bool KeyTranslator::translateKeyEvent(const void* raw, std::uint32_t& window, std::uint32_t& time, bool& press,
                                      KeyRecord& record)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    const std::uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
        return false;
    }
    // Press and release events share one layout in xcb, so this cast serves both.
    const auto* key = static_cast<const xcb_key_press_event_t*>(raw);
    window = key->event;
    time = key->time;
    press = type == XCB_KEY_PRESS;
    // The parameter named press hides the method, hence the explicit this.
    record = press ? this->press(key->detail) : release(key->detail);
    return true;
}

// Also runs for objects a factory gave up on, where some members are still null; the unref
// functions ignore those.
KeyTranslator::~KeyTranslator()
{
    xkb_compose_state_unref(compose_);
    xkb_compose_table_unref(composeTable_);
    xkb_state_unref(state_);
    xkb_keymap_unref(usKeymap_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

// Describes a key against the state as it stands, so the caller must have applied the key first.
// For a press it also advances the compose sequence, which means calling it twice for one press
// would feed the symbol twice.
KeyRecord KeyTranslator::describe_(std::uint32_t keycode, bool down)
{
    KeyRecord record;
    const xkb_layout_index_t layout = xkb_state_key_get_layout(state_, keycode);
    // Level 0 keeps the code independent of Shift: on a US layout Shift+1 still looks up the
    // symbol 1 and gives 0x31, while the text below becomes an exclamation mark. A key without a
    // valid layout is read in layout 0.
    xkb_keysym_t base = levelZeroSym(keymap_, keycode, layout == XKB_LAYOUT_INVALID ? 0 : layout);
    if (!isLatin(base)) {
        base = levelZeroSym(usKeymap_, keycode, 0);
    }
    record.virtualKey = virtualKeyOf(base);
    // The query gives a negative value when the keymap has no such modifier, so comparing with 0
    // treats that as not pressed.
    record.ctrl = xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
    record.shift = xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0;
    record.alt = xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE) > 0;
    if (!down) {
        return record;
    }
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state_, keycode);
    // Modifier keysyms are ignored by the feed and skip the switch, so pressing Shift between a
    // dead key and its letter does not break the sequence.
    if (compose_ != nullptr && xkb_compose_state_feed(compose_, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
        switch (xkb_compose_state_get_status(compose_)) {
        // With a dead acute followed by e, the first press returns here without text and the
        // second arrives at the composed case with é.
        case XKB_COMPOSE_COMPOSING: record.composing = true; return record;
        case XKB_COMPOSE_COMPOSED: {
            char buffer[64];
            const int length = xkb_compose_state_get_utf8(compose_, buffer, sizeof buffer);
            const xkb_keysym_t composed = xkb_compose_state_get_one_sym(compose_);
            // The length excludes the NUL, and 64 or more means the result was cut; such text is
            // dropped whole instead of being posted in part.
            record.text = textOf(composed, buffer, length < static_cast<int>(sizeof buffer) ? length : 0);
            // Done after the text and symbol are read, because the reset discards them; the next
            // press then starts afresh.
            xkb_compose_state_reset(compose_);
            return record;
        }
        // The key that breaks a sequence is used up with it and yields no text of its own.
        case XKB_COMPOSE_CANCELLED: xkb_compose_state_reset(compose_); return record;
        case XKB_COMPOSE_NOTHING: break;
        }
    }
    char buffer[64];
    const int length = xkb_state_key_get_utf8(state_, keycode, buffer, sizeof buffer);
    // The symbol used for filtering is the one with modifiers applied, not the level-0 base that
    // chose the virtual key.
    if (length > 0 && length < static_cast<int>(sizeof buffer)) {
        record.text = textOf(sym, buffer, length);
    }
    return record;
}

KeyRecord KeyTranslator::press(std::uint32_t keycode)
{
    // Modifiers as they are once this key is down: a Shift press carries
    // shift itself.
    xkb_state_update_key(state_, keycode, XKB_KEY_DOWN);
    return describe_(keycode, true);
}

KeyRecord KeyTranslator::release(std::uint32_t keycode)
{
    // The key goes up before the modifiers are read, so releasing the only held Shift reports
    // shift as false.
    xkb_state_update_key(state_, keycode, XKB_KEY_UP);
    return describe_(keycode, false);
}

// Answers from the tracked xkb state without asking the server, so it is as recent as the last
// event handled.
bool KeyTranslator::keyState(int virtualKey) const
{
    switch (virtualKey) {
    case 0x10: return xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0;
    case 0x11: return xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
    case 0x12: return xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE) > 0;
    // Looks at the locked part only: this is true while Caps Lock is switched on, even with the
    // key itself up.
    case 0x14: return xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) > 0;
    default: return false;
    }
}

// Scans upwards in the first layout only, so a symbol found just on a shifted level or in a later
// layout is not seen. X keycodes begin at 8, which leaves 0 free to mean none.
std::uint32_t KeyTranslator::keycodeFor(std::uint32_t keysym) const
{
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap_);
    const xkb_keycode_t max = xkb_keymap_max_keycode(keymap_);
    for (xkb_keycode_t key = min; key <= max; ++key) {
        if (levelZeroSym(keymap_, key, 0) == keysym) {
            return key;
        }
    }
    return 0;
}

}  // namespace ry::plat::gui
