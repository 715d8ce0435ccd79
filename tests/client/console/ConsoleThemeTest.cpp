/*
 * Pins the exact style sheet texts and colours returned by the console theme functions. One table
 * pairs each way of building a text with the whole string expected from it, and a single test
 * walks the table, builds each text and compares it character by character. A second test reads
 * two standalone colours and the log view's theme, and compares them channel by channel. The tests
 * create no window or application object, so they check what the theme functions return and not
 * how a widget draws it. A deliberate change to the look therefore needs the matching row here
 * changed with it.
 */
#include "client/console/ConsoleTheme.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// One row of the text table. The two character pointers refer to string literals, which live as
// long as the program, so a row needs no ownership or cleanup. A new style function is covered by
// adding a row here, with no change to the test body.
struct ThemeTextCase {
    // Used only in the failure message. Rows for functions that take arguments spell the call out,
    // as in "statusLabelStyleSheet(4, 14)", because several rows test the same function and its
    // bare name would not say which one failed.
    const char* name;
    // Holding a std::function lets one column accept both forms used below: the name of a function
    // that needs no arguments, and a lambda that fixes the arguments of a call. The text is built
    // when the test calls make(), not when the table is initialised, so a row costs nothing until
    // its turn comes.
    std::function<RyString()> make;
    // The whole text counts, white space included. The block sheets open with a newline, indent
    // the selector by eight spaces and each property by twelve, and end with a newline and four
    // spaces. The label sheets at the end of the table are single lines without any of this; their
    // literals are split in two only for the source, and the compiler joins them.
    const char* expected;
};

// Similar sheets differ in ways that must survive an edit. Transparent is written rgba(0,0,0,0) in
// sectionLabelStyleSheet but rgba(0, 0, 0, 0) in transparentContainerStyle, and the disabled rule
// puts border-color before color in dangerButtonStyleSheet but after it in secondaryButtonStyle.
// The label helpers also take their arguments in different orders: labelStyleSheet(147, 167, 174,
// 11) is colour then size, labelStyle(17, 241, 245, 246) is size then colour. For
// statusLabelStyleSheet, states 0 to 5 each have their own text colour, and 9 gives the same
// colour as 0, rgb(201, 216, 220).
const ThemeTextCase kThemeTextCases[] = {
    {"comboBoxStyleSheet", comboBoxStyleSheet,
     "\n"
     "        RyComboBox {\n"
     "            background-color: rgb(11, 24, 31);\n"
     "            border-color: rgb(47, 72, 82);\n"
     "            border-width: 1px;\n"
     "            border-radius: 9px;\n"
     "            color: rgb(224, 231, 233);\n"
     "            font-size: 12px;\n"
     "            padding: 7px 10px;\n"
     "            popup-background-color: rgb(16, 31, 40);\n"
     "            popup-border-color: rgb(47, 72, 82);\n"
     "            popup-border-width: 1px;\n"
     "        }\n"
     "    "},
    {"dangerButtonStyleSheet", dangerButtonStyleSheet,
     "\n"
     "        RyPushButton {\n"
     "            background-color: rgb(124, 57, 57);\n"
     "            border-color: rgb(146, 73, 73);\n"
     "            border-width: 1px;\n"
     "            border-radius: 9px;\n"
     "            color: rgb(255, 255, 255);\n"
     "            font-size: 12px;\n"
     "            font-weight: 600;\n"
     "            padding: 6px 12px;\n"
     "        }\n"
     "        RyPushButton:hover {\n"
     "            background-color: rgb(144, 69, 69);\n"
     "        }\n"
     "        RyPushButton:pressed {\n"
     "            background-color: rgb(109, 48, 48);\n"
     "        }\n"
     "        RyPushButton:disabled {\n"
     "            background-color: rgb(56, 35, 35);\n"
     "            border-color: rgb(77, 47, 47);\n"
     "            color: rgb(161, 138, 138);\n"
     "        }\n"
     "    "},
    {"sectionLabelStyleSheet", sectionLabelStyleSheet,
     "\n"
     "        RyLabel {\n"
     "            background-color: rgba(0,0,0,0);\n"
     "            border-width: 0px;\n"
     "            color: rgb(220, 154, 84);\n"
     "            font-size: 12px;\n"
     "            font-weight: 600;\n"
     "        }\n"
     "    "},
    {"transparentContainerStyle", transparentContainerStyle,
     "\n"
     "        RyWidget {\n"
     "            background-color: rgba(0, 0, 0, 0);\n"
     "            border-width: 0px;\n"
     "        }\n"
     "    "},
    {"cardStyle", cardStyle,
     "\n"
     "        RyWidget {\n"
     "            background-color: rgb(16, 31, 40);\n"
     "            border-color: rgb(47, 72, 82);\n"
     "            border-width: 1px;\n"
     "            border-radius: 12px;\n"
     "        }\n"
     "    "},
    {"panelStyle", panelStyle,
     "\n"
     "        RyWidget {\n"
     "            background-color: rgb(10, 22, 30);\n"
     "            border-width: 0px;\n"
     "        }\n"
     "    "},
    {"darkCheckBoxStyle", darkCheckBoxStyle,
     "\n"
     "        RyCheckBox {\n"
     "            background-color: rgba(0,0,0,0);\n"
     "            border-width: 0px;\n"
     "            color: rgb(216, 225, 228);\n"
     "            font-size: 12px;\n"
     "            font-weight: 600;\n"
     "            background-color-checked: rgb(220, 154, 84);\n"
     "            border-color-checked: rgb(220, 154, 84);\n"
     "            background-color-unchecked: rgb(19, 34, 43);\n"
     "            border-color-unchecked: rgb(61, 87, 95);\n"
     "            indicator-color-checked: rgb(11, 18, 22);\n"
     "        }\n"
     "    "},
    {"darkLineEditStyle", darkLineEditStyle,
     "\n"
     "        RyLineEdit {\n"
     "            background-color: rgb(11, 24, 31);\n"
     "            border-color: rgb(47, 72, 82);\n"
     "            border-width: 1px;\n"
     "            border-radius: 9px;\n"
     "            padding: 7px 10px;\n"
     "            color: rgb(224, 231, 233);\n"
     "            font-size: 12px;\n"
     "        }\n"
     "        RyLineEdit:disabled {\n"
     "            background-color: rgb(17, 28, 35);\n"
     "            border-color: rgb(38, 56, 63);\n"
     "            color: rgb(101, 119, 125);\n"
     "        }\n"
     "    "},
    {"darkSpinBoxStyle", darkSpinBoxStyle,
     "\n"
     "        RySpinBox {\n"
     "            background-color: rgb(11, 24, 31);\n"
     "            border-color: rgb(47, 72, 82);\n"
     "            border-width: 1px;\n"
     "            border-radius: 9px;\n"
     "            color: rgb(224, 231, 233);\n"
     "            font-size: 12px;\n"
     "            divider-color: rgb(47, 72, 82);\n"
     "        }\n"
     "    "},
    {"darkTabWidgetStyle", darkTabWidgetStyle,
     "\n"
     "        RyTabWidget {\n"
     "            background-color: rgba(0, 0, 0, 0);\n"
     "            border-width: 0px;\n"
     "            surface-color: rgb(10, 22, 30);\n"
     "            border-color: rgb(10, 22, 30);\n"
     "            tab-bar-color: rgb(16, 31, 40);\n"
     "            accent-color: rgb(220, 154, 84);\n"
     "            text-color: rgb(229, 235, 237);\n"
     "            muted-text-color: rgb(143, 160, 167);\n"
     "            shadow-color-1: rgb(10, 22, 30);\n"
     "            shadow-color-2: rgb(10, 22, 30);\n"
     "            outer-padding: 0px;\n"
     "            page-padding: 0px;\n"
     "            tab-content-gap: 0px;\n"
     "            corner-radius: 0px;\n"
     "            tab-bar-radius: 0px;\n"
     "            tab-item-radius: 16px;\n"
     "            tab-bar-height: 28px;\n"
     "            bar-padding: 0px;\n"
     "            tab-padding-x: 8px;\n"
     "            tab-spacing: 4px;\n"
     "            tab-item-height: 24px;\n"
     "            min-tab-width: 68px;\n"
     "            indicator-thickness: 2px;\n"
     "            indicator-padding: 10px;\n"
     "            tab-bar-full-bleed: true;\n"
     "            tabs-fill-space: false;\n"
     "        }\n"
     "    "},
    {"windowBackgroundStyle", windowBackgroundStyle,
     "\n"
     "        RyMainWindow {\n"
     "            background-color: rgb(8, 18, 24);\n"
     "        }\n"
     "    "},
    {"listViewStyle", listViewStyle,
     "\n"
     "        RyListView {\n"
     "            background-color: rgba(0,0,0,0);\n"
     "            border-width: 0px;\n"
     "        }\n"
     "    "},
    {"spinBoxInnerEditStyle", spinBoxInnerEditStyle,
     "\n"
     "        RyLineEdit {\n"
     "            background-color: rgba(0,0,0,0);\n"
     "            border-width: 0px;\n"
     "            padding: 7px 10px;\n"
     "            color: rgb(224, 231, 233);\n"
     "            font-size: 12px;\n"
     "        }\n"
     "    "},
    {"secondaryButtonStyle", secondaryButtonStyle,
     "\n"
     "        RyPushButton {\n"
     "            background-color: rgb(22, 40, 49);\n"
     "            border-color: rgb(56, 84, 94);\n"
     "            border-width: 1px;\n"
     "            border-radius: 9px;\n"
     "            color: rgb(216, 225, 228);\n"
     "            font-size: 12px;\n"
     "            font-weight: 600;\n"
     "            padding: 6px 12px;\n"
     "        }\n"
     "        RyPushButton:hover {\n"
     "            background-color: rgb(30, 52, 62);\n"
     "        }\n"
     "        RyPushButton:pressed {\n"
     "            background-color: rgb(18, 34, 42);\n"
     "        }\n"
     "        RyPushButton:disabled {\n"
     "            background-color: rgb(16, 26, 33);\n"
     "            color: rgb(103, 116, 121);\n"
     "            border-color: rgb(34, 50, 57);\n"
     "        }\n"
     "    "},
    {"menuBarStyle", menuBarStyle,
     "\n"
     "        RyMenuBar {\n"
     "            background-color: rgb(12, 24, 31);\n"
     "            border-color: rgb(33, 52, 61);\n"
     "            border-width: 0px;\n"
     "            color: rgb(221, 229, 231);\n"
     "            font-size: 12px;\n"
     "        }\n"
     "    "},
    {"statusBarStyle", statusBarStyle,
     "\n"
     "        RyStatusBar {\n"
     "            background-color: rgb(243, 246, 247);\n"
     "            border-color: rgb(214, 221, 224);\n"
     "            border-width: 0px;\n"
     "            border-radius: 0px;\n"
     "        }\n"
     "    "},
    {"signInWindowStyle", signInWindowStyle,
     "\n"
     "        RyMainWindow {\n"
     "            background-color: rgb(8, 16, 22);\n"
     "            border-width: 0px;\n"
     "        }\n"
     "    "},
    {"connectingWindowStyle", connectingWindowStyle,
     "\n"
     "        RyMainWindow {\n"
     "            background-color: rgba(8, 16, 22, 0.96);\n"
     "            border-width: 0px;\n"
     "        }\n"
     "    "},
    {"connectingPanelStyle", connectingPanelStyle,
     "\n"
     "        RyWidget {\n"
     "            background-color: rgba(8, 16, 22, 0.96);\n"
     "            border-width: 0px;\n"
     "        }\n"
     "    "},
    {"signInHeaderStyle", signInHeaderStyle,
     "\n"
     "        RyWidget {\n"
     "            background-color: rgb(12, 24, 32);\n"
     "            border-width: 0px;\n"
     "        }\n"
     "    "},
    {"signInDividerStyle", signInDividerStyle,
     "\n"
     "        RyWidget {\n"
     "            background-color: rgb(26, 46, 56);\n"
     "            border-width: 0px;\n"
     "        }\n"
     "    "},
    {"signInCardStyle", signInCardStyle,
     "\n"
     "        RyWidget {\n"
     "            background-color: rgb(20, 37, 46);\n"
     "            border-color: rgb(52, 81, 92);\n"
     "            border-width: 1px;\n"
     "            border-radius: 12px;\n"
     "        }\n"
     "    "},
    {"signInButtonHolderStyle", signInButtonHolderStyle,
     "\n"
     "        RyWidget {\n"
     "            background-color: rgb(220, 154, 84);\n"
     "            border-color: rgb(194, 134, 70);\n"
     "            border-width: 1px;\n"
     "            border-radius: 10px;\n"
     "        }\n"
     "    "},
    {"signInButtonStyle", signInButtonStyle,
     "\n"
     "        RyPushButton {\n"
     "            background-color: rgba(0,0,0,0);\n"
     "            border-width: 0px;\n"
     "            color: rgb(10, 14, 18);\n"
     "            font-size: 13px;\n"
     "            font-weight: 700;\n"
     "            padding: 8px 16px;\n"
     "        }\n"
     "        RyPushButton:hover {\n"
     "            background-color: rgba(255, 255, 255, 0.10);\n"
     "        }\n"
     "        RyPushButton:pressed {\n"
     "            background-color: rgba(0, 0, 0, 0.12);\n"
     "        }\n"
     "        RyPushButton:disabled {\n"
     "            background-color: rgba(0,0,0,0);\n"
     "            color: rgb(100, 112, 118);\n"
     "        }\n"
     "    "},
    {"emailCompleterPopupStyle", emailCompleterPopupStyle,
     "\n"
     "        RyListView {\n"
     "            background-color: rgb(16, 31, 40);\n"
     "            border-color: rgb(47, 72, 82);\n"
     "            border-width: 1px;\n"
     "            border-radius: 10px;\n"
     "            color: rgb(224, 231, 233);\n"
     "        }\n"
     "    "},
    {"labelStyleSheet(147, 167, 174, 11)", [] { return labelStyleSheet(147, 167, 174, 11); },
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(147, 167, 174); "
     "font-size: 11px; }"},
    {"labelStyle(17, 241, 245, 246)", [] { return labelStyle(17, 241, 245, 246); },
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(241, 245, 246); "
     "font-size: 17px; font-weight: 600; }"},
    {"statusLabelStyleSheet(0, 12)", [] { return statusLabelStyleSheet(0, 12); },
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(201, 216, 220); "
     "font-size: 12px; font-weight: 600; }"},
    {"statusLabelStyleSheet(1, 12)", [] { return statusLabelStyleSheet(1, 12); },
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(249, 220, 185); "
     "font-size: 12px; font-weight: 600; }"},
    {"statusLabelStyleSheet(2, 12)", [] { return statusLabelStyleSheet(2, 12); },
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(207, 241, 228); "
     "font-size: 12px; font-weight: 600; }"},
    {"statusLabelStyleSheet(3, 12)", [] { return statusLabelStyleSheet(3, 12); },
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(248, 214, 214); "
     "font-size: 12px; font-weight: 600; }"},
    {"statusLabelStyleSheet(4, 14)", [] { return statusLabelStyleSheet(4, 14); },
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(214, 235, 248); "
     "font-size: 14px; font-weight: 600; }"},
    {"statusLabelStyleSheet(5, 12)", [] { return statusLabelStyleSheet(5, 12); },
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(245, 229, 200); "
     "font-size: 12px; font-weight: 600; }"},
    {"statusLabelStyleSheet(9, 12)", [] { return statusLabelStyleSheet(9, 12); },
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(201, 216, 220); "
     "font-size: 12px; font-weight: 600; }"},
};

// The comparison is of text, not of meaning: two sheets that would style a widget identically
// still fail if their properties are in another order. This keeps rewrites of the theme functions
// from changing their output unnoticed.
TEST(ConsoleThemeTest, EveryStyleTextIsByteExact)
{
    // Rows are taken by reference, since copying one would also copy its std::function.
    for (const ThemeTextCase& testCase : kThemeTextCases) {
        // Both sides become std::string, so contents are compared and a mismatch prints the two
        // texts. EXPECT_EQ lets the loop carry on after a failure, so one run lists all the rows
        // that differ rather than just the first.
        EXPECT_EQ(testCase.make().toStdString(), std::string(testCase.expected)) << testCase.name;
    }
}

// One colour comparison. Unlike a text row it holds the finished value instead of a function,
// because the log view's colours are fields of one theme object that the test has already fetched.
struct ThemeColorCase {
    const char* name;
    RyPaintColor actual;
    // Filled from a braced list in the order red, green, blue, so {220, 154, 84} is the orange
    // that the text sheets write as rgb(220, 154, 84).
    RyPaintColor expected;
};

// Covers the theme values that are handed out as numbers instead of style sheet text. They are
// painted directly, so a colour that also appears in a sheet exists in two forms, and the rows
// here hold the numeric form to its value.
TEST(ConsoleThemeTest, ColoursAndTheLogViewTheme)
{
    // Fetched once, so that all the rows and the two checks at the end read the same theme object.
    const RyCodeEditorTheme log = logViewTheme();
    // Several rows repeat a value on purpose. The focus border equals accentColor, errorColor
    // equals dangerColor, and the gutter and scroll track share the background {11, 24, 31}, so
    // the log view reads as one surface. That background and the border {47, 72, 82} are also the
    // ones in darkLineEditStyle. Changing one of these shared colours means changing each row and
    // sheet that carries it. The rows with a bare number as their name are best found by that
    // number when a failure is printed.
    const ThemeColorCase cases[] = {
        {"accentColor", accentColor(), {220, 154, 84}},
        {"dangerColor", dangerColor(), {203, 102, 102}},
        {"1 background", log.background, {11, 24, 31}},
        {"2 border", log.border, {47, 72, 82}},
        {"3", log.focusBorder, {220, 154, 84}},
        {"4 text", log.text, {223, 231, 233}},
        {"5 disabled", log.disabledText, {115, 126, 130}},
        {"6", log.gutterBackground, {11, 24, 31}},
        {"7", log.lineNumber, {124, 141, 147}},
        {"8", log.currentLineNumber, {232, 238, 239}},
        {"9", log.gutterSeparator, {38, 56, 63}},
        {"10", log.currentLineBackground, {17, 33, 42}},
        {"11", log.selectionBackground, {51, 76, 88}},
        {"12", log.placeholder, {114, 132, 138}},
        {"13", log.errorColor, {203, 102, 102}},
        {"14", log.warningColor, {212, 168, 93}},
        {"15", log.infoColor, {94, 156, 194}},
        {"16 track", log.scrollTrack, {11, 24, 31}},
        {"17 thumb", log.scrollThumb, {60, 87, 97}},
        {"18 thumb hover", log.scrollThumbHover, {86, 118, 130}},
    };
    for (const ThemeColorCase& c : cases) {
        // Checking each channel on its own makes a failure print the two numbers that differ, and
        // it needs no equality operator or printer for RyPaintColor. If all three are wrong, three
        // failures appear under the same row name.
        EXPECT_EQ(c.actual.red, c.expected.red) << c.name;
        EXPECT_EQ(c.actual.green, c.expected.green) << c.name;
        EXPECT_EQ(c.actual.blue, c.expected.blue) << c.name;
    }
    // The same radius as the 12px of cardStyle, so the log view's corners match those of the
    // cards.
    EXPECT_EQ(log.cornerRadius, 12);
    // Compared with a default-constructed theme instead of a number: the rule is that logViewTheme
    // leaves the thickness at the type's default, and the check keeps holding if that default is
    // changed.
    EXPECT_EQ(log.scrollBarThickness, RyCodeEditorTheme{}.scrollBarThickness);
}

}  // namespace
