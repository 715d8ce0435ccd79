// Keys to Windows key records over keymaps built from layout names: the
// virtual-key table, text rules, modifiers and compose.
#include "core/platform/gui/KeyTranslator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ry::plat::gui::KeyRecord;
using ry::plat::gui::KeyTranslator;

// evdev keycodes as X numbers them (+8).
constexpr std::uint32_t kShiftL = 50;
constexpr std::uint32_t kControlL = 37;
constexpr std::uint32_t kAltGr = 108;
constexpr std::uint32_t kKeyE = 26;
constexpr std::uint32_t kKeyC = 54;
constexpr std::uint32_t kApostrophe = 48;
constexpr std::uint32_t kDelete = 119;
constexpr std::uint32_t kKpEnter = 104;

// Builds a fresh translator on each call, so held keys and a half-finished compose never carry
// over from one case to the next. A missing layout is recorded as a non-fatal failure and null is
// returned, so every caller must check the result before using it.
std::unique_ptr<KeyTranslator> keymap(const char* layout, const char* variant = "")
{
    auto t = KeyTranslator::fromNames(layout, variant);
    if (t == nullptr) {
        ADD_FAILURE() << "no keymap for " << layout << " (the xkb-data package)";
    }
    return t;
}

TEST(KeyTranslation, KeysFromNamedKeymaps)
{
    struct Case {
        const char* name;
        const char* layout;
        const char* variant;
        std::vector<std::uint32_t> held;  // pressed before, in order
        std::uint32_t key;
        int virtualKey;
        std::u16string text;
        bool ctrl;
        bool shift;
        bool alt;
    };
    // The Cyrillic row shows text and virtual key parting: key 54 with Control held gives the text
    // U+0441 but still 0x43. In the AltGr row, key 26 gives the euro sign with both ctrl and alt
    // false.
    const Case cases[] = {
        {"Delete types nothing", "us", "", {}, kDelete, 0x2E, u"", false, false, false},
        {"KP_Enter is Return", "us", "", {}, kKpEnter, 0x0D, u"", false, false, false},
        {"Ctrl+C in a Cyrillic layout keeps 0x43", "ru", "", {kControlL}, kKeyC, 0x43, u"\u0441", true, false, false},
        {"AltGr reports neither ctrl nor alt", "de", "", {kAltGr}, kKeyE, 0x45, u"\u20AC", false, false, false},
        {"a Shift press carries shift", "us", "", {}, kShiftL, 0x10, u"", false, true, false},
        {"shifted letter", "us", "", {kShiftL}, kKeyE, 0x45, u"E", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = keymap(c.layout, c.variant);
        if (t == nullptr) {
            // The helper has already recorded the failure, so only this row is dropped and the
            // others still run.
            continue;
        }
        for (std::uint32_t held : c.held) {
            (void)t->press(held);
        }
        // Only this last record is compared; the held presses just build up modifier state. The
        // flags include the key itself, which is why the Shift row expects shift with nothing held
        // before it.
        const KeyRecord r = t->press(c.key);
        EXPECT_EQ(r.virtualKey, c.virtualKey);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.ctrl, c.ctrl);
        EXPECT_EQ(r.shift, c.shift);
        EXPECT_EQ(r.alt, c.alt);
    }
}

TEST(KeyTranslation, ComposeAndReleases)
{
    auto t = keymap("us", "intl");
    ASSERT_NE(t, nullptr);
    const KeyRecord dead = t->press(kApostrophe);
    EXPECT_TRUE(dead.composing) << "a dead key typed a character";
    EXPECT_TRUE(dead.text.empty());
    (void)t->release(kApostrophe);
    // The dead apostrophe has to survive its own release, since that release comes between the two
    // presses that combine into U+00E9.
    const KeyRecord composed = t->press(kKeyE);
    EXPECT_EQ(composed.text, u"\u00E9");

    auto us = keymap("us");
    ASSERT_NE(us, nullptr);
    (void)us->press(kShiftL);
    // The state is looked up by virtual key, not keycode: 0x10 is what the table above expects for
    // keycode 50.
    EXPECT_TRUE(us->keyState(0x10));
    // A release describes the state after the key went up, the reverse of a press, which already
    // counts itself.
    const KeyRecord up = us->release(kShiftL);
    EXPECT_FALSE(up.shift) << "the release still reported shift";
    EXPECT_TRUE(up.text.empty());
    EXPECT_FALSE(us->keyState(0x10));
}

TEST(KeyTranslation, TextRules)
{
    // Keysyms from 0x1000000 up carry a code point. U+1F600 lies above 0xFFFF, so it needs two
    // UTF-16 units, 0xD83D and 0xDE00.
    EXPECT_EQ(KeyTranslator::textForKeysym(0x1000000 + 0x1F600), u"\U0001F600") << "no surrogate pair";
    EXPECT_EQ(KeyTranslator::textForKeysym(0x1000000 + 0x1F600).size(), 2u);
    EXPECT_EQ(KeyTranslator::textForKeysym(0xffff), u"") << "Delete typed DEL";
    EXPECT_EQ(KeyTranslator::textForKeysym(0xffb7), u"7") << "the keypad's characters are text";
    EXPECT_EQ(KeyTranslator::virtualKeyOf(0xffbe), 0x70);  // F1
}

}  // namespace
