// The tray icon's protocol functions: the decoder table, the menu's command
// identifiers, truncation at the length limits and the click decoder.
#include "core/gui/tray/RyTrayProtocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ry::gui::tray;

TEST(RySystemTrayIconTest, DecoderTable)
{
    struct Case {
        const char* name;
        std::uint64_t parameter;
        TrayAction action;
    };
    // The last two rows show that the lookup goes by the low word when that is a listed code; high
    // bits alone do not turn a known event into Default.
    const Case cases[] = {
        {"left release", 0x0202, TrayAction::Activated},
        {"select", 0x0400, TrayAction::Activated},
        {"left double click", 0x0203, TrayAction::DoubleClicked},
        {"context menu", 0x007B, TrayAction::ContextMenu},
        {"right release", 0x0205, TrayAction::ContextMenu},
        {"key select", 0x0401, TrayAction::ContextMenu},
        {"right press", 0x0204, TrayAction::Default},
        {"unlisted low word", 0x0200, TrayAction::Default},
        {"listed low word under a high word", 0x00010202, TrayAction::Activated},
        {"unlisted with a high word", 0x00050200, TrayAction::Default},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trayActionFor(c.parameter), c.action);
    }
    // The code is reduced to its low word only if that word is listed. 0x0200 is not, so
    // 0x00050200 comes back whole.
    EXPECT_EQ(trayEventCode(0x00010202), 0x0202u);
    EXPECT_EQ(trayEventCode(0x00050200), 0x00050200u);
    EXPECT_EQ(kCallbackMessage, 1224u);
    EXPECT_EQ(kRecordSize, 976u);
}

TEST(RySystemTrayIconTest, MenuIdsName1000PlusTheEntryIndex)
{
    // "Show", separator, "Quit".
    EXPECT_EQ(menuEntryForResult(1000, 3), std::optional<std::size_t>(0));
    // The index is the identifier minus 1000 and has to stay below the entry count, here 3: 1002
    // gives 2, while 1003 would give 3 and is refused.
    EXPECT_EQ(menuEntryForResult(1002, 3), std::optional<std::size_t>(2));
    EXPECT_EQ(menuEntryForResult(1001, 3), std::optional<std::size_t>(1));  // the separator: the caller runs nothing
    EXPECT_EQ(menuEntryForResult(1003, 3), std::nullopt);
    EXPECT_EQ(menuEntryForResult(0, 3), std::nullopt);
    // Results below 1000, zero and negative ones included, name no entry.
    EXPECT_EQ(menuEntryForResult(999, 3), std::nullopt);
    EXPECT_EQ(menuEntryForResult(-5, 3), std::nullopt);
}

TEST(RySystemTrayIconTest, TruncationKeepsPairsWhole)
{
    // 127 counts UTF-16 units, not characters or bytes.
    EXPECT_EQ(trayText(RyString(std::string(200, 'a')), kToolTipUnits).size(), 127u);
    // A pair starting at unit 127 (index 126) would lose its low half.
    std::string text(126, 'b');
    // The text is now 126 + 2 + 4 = 132 units. A plain cut at 127 would keep a lone high
    // surrogate, so the cut moves back to 126.
    text += "\xf0\x9f\x98\x80";  // U+1F600, two units
    text += "tail";
    const std::u16string cut = trayText(RyString(text), kToolTipUnits);
    EXPECT_EQ(cut.size(), 126u);
    EXPECT_EQ(cut, std::u16string(126, u'b'));
    // A pair ending exactly at the limit stays.
    std::string fits(125, 'c');
    // 125 + 2 = 127, so the pair just fits and only the x is dropped.
    fits += "\xf0\x9f\x98\x80x";
    EXPECT_EQ(trayText(RyString(fits), kToolTipUnits).size(), 127u);
    EXPECT_EQ(trayText(RyString(std::string(300, 'd')), kTextUnits).size(), 255u);
    EXPECT_EQ(trayText(RyString(std::string(64, 'e')), kTitleUnits).size(), 63u);
    EXPECT_EQ(trayText(RyString(), kTitleUnits), std::u16string());
    // Invalid bytes become U+FFFD; nothing is taken byte by byte.
    EXPECT_EQ(trayText(RyString(std::string("\xff")), kTitleUnits), std::u16string(u"\ufffd"));
}

TEST(RySystemTrayIconTest, ClickDecoderGivesActivatedDoubleClickedActivated)
{
    TrayInputDecoder decoder;
    std::vector<std::uint32_t> codes;
    // Calls that report nothing are skipped, so codes holds only what the decoder sent out, in
    // order.
    auto add = [&codes](std::optional<std::uint32_t> code) {
        if (code) {
            codes.push_back(*code);
        }
    };
    // The first press reports nothing and its release gives 0x0202. The second press comes 100
    // later and one pixel away, so it gives 0x0203 at once, and its release adds another 0x0202.
    add(decoder.leftPress(1000, 10, 10));
    add(decoder.leftRelease());
    add(decoder.leftPress(1100, 11, 9));
    add(decoder.leftRelease());
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{0x0202, 0x0203, 0x0202}));

    codes.clear();
    // Each press that fails to complete a double click becomes the first press of the next try.
    // 5501 is 501 after 5000; 5600 is in time but 3 px away; 5700 is 100 later and 2 px away from
    // that one, so it completes the pair. 5800 follows a completed pair and reports nothing.
    add(decoder.leftPress(5000, 10, 10));
    add(decoder.leftPress(5501, 10, 10));  // too late
    add(decoder.leftPress(5600, 13, 10));  // too far
    add(decoder.leftPress(5700, 13, 12));
    add(decoder.leftPress(5800, 13, 12));  // a third press starts afresh
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{0x0203}));

    EXPECT_EQ(decoder.keyPress(0xFF0D), std::optional<std::uint32_t>(0x0401));
    EXPECT_EQ(decoder.keyPress(0x0020), std::optional<std::uint32_t>(0x0401));
    EXPECT_EQ(decoder.keyPress(0x0061), std::nullopt);
    // Right button events are reported at once, without position or time. In the decoder table the
    // press is Default, so it is the release that asks for the menu.
    EXPECT_EQ(decoder.rightPress(), std::optional<std::uint32_t>(0x0204));
    EXPECT_EQ(decoder.rightRelease(), std::optional<std::uint32_t>(0x0205));
}

}  // namespace
