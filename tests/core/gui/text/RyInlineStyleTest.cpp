/*
 * Checks how an inline style string changes a rich-text format inherited from the surrounding
 * text. The table applies each string to the same inherited format and compares the result with a
 * copy that the case's own function has adjusted, so a case names just the fields that should
 * differ. Declarations are read from left to right, and one that can't be used leaves the value
 * reached so far. A separate test covers the length limit for font family names.
 */
#include "core/gui/text/RyInlineStyle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

TEST(RyInlineStyleTest, Declarations)
{
    // The flags, size and family start out set, so a declaration that wrongly clears or resets one
    // of them shows up as a difference.
    RyRichFormat inherited;
    inherited.bold = true;
    inherited.underline = true;
    inherited.strikeOut = true;
    inherited.fontSize = 9;
    inherited.fontFamily = "Base";
    inherited.href = "link";

    struct Case {
        const char* name;
        const char* style;
        std::function<void(RyRichFormat&)> expect;  // applied to a copy of `inherited`
    };
    // Some results are easy to get wrong: "normal" leaves bold as it was while 500 clears it,
    // "none" clears underline but not strike-out, and "1.5em" gives size 1 because reading stops
    // at the dot. An empty function means the string must change nothing.
    const Case cases[] = {
        {"colour and weight", "color: red; font-weight: bold",
         [](RyRichFormat& f) {
             f.hasColor = true;
             f.color = RyPaintColor(255, 0, 0);
         }},
        {"names and keywords are case-insensitive", "COLOR: RED",
         [](RyRichFormat& f) {
             f.hasColor = true;
             f.color = RyPaintColor(255, 0, 0);
         }},
        {"no colon", "color red", [](RyRichFormat&) {}},
        {"empty value", "color:", [](RyRichFormat&) {}},
        {"unreadable colour", "color: transparent", [](RyRichFormat&) {}},
        {"normal keeps bold", "font-weight: normal", [](RyRichFormat&) {}},
        {"500 clears bold", "font-weight: 500", [](RyRichFormat& f) { f.bold = false; }},
        {"600 sets bold", "font-weight: 500; font-weight: 600", [](RyRichFormat&) {}},
        {"bolder counts as bold", "font-weight: 100; font-weight: Bolder", [](RyRichFormat&) {}},
        {"none clears underline, keeps strike-out", "text-decoration: none",
         [](RyRichFormat& f) { f.underline = false; }},
        {"underline line-through", "text-decoration-line: underline line-through", [](RyRichFormat&) {}},
        {"italic on and off", "font-style: italic; font-style: oblique", [](RyRichFormat&) {}},
        {"italic", "font-style: ITALIC", [](RyRichFormat& f) { f.italic = true; }},
        {"size 0 keeps the size", "font-size: 0", [](RyRichFormat&) {}},
        {"larger keeps the size", "font-size: larger", [](RyRichFormat&) {}},
        {"medium", "font-size: medium", [](RyRichFormat& f) { f.fontSize = 12; }},
        {"units ignored", "font-size: 1.5em", [](RyRichFormat& f) { f.fontSize = 1; }},
        {"the last readable size wins", "font-size: 12px; font-size: huge; font-size: xx-large",
         [](RyRichFormat& f) { f.fontSize = 24; }},
        {"quoted family before a comma", "font-family: 'Segoe UI', Arial",
         [](RyRichFormat& f) { f.fontFamily = "Segoe UI"; }},
        {"plain family", "font-family: Consolas", [](RyRichFormat& f) { f.fontFamily = "Consolas"; }},
        {"two quotes only", "font-family: \"\"", [](RyRichFormat&) {}},
        {"background shorthand", "background: #fff",
         [](RyRichFormat& f) {
             f.hasBackground = true;
             f.background = RyPaintColor(255, 255, 255);
         }},
        {"background-color", "background-color: rgb(1,2,3)",
         [](RyRichFormat& f) {
             f.hasBackground = true;
             f.background = RyPaintColor(1, 2, 3);
         }},
        {"quotes do not protect a semicolon", "font-family: 'ab;c'; color: blue",
         [](RyRichFormat& f) {
             // The cut at the semicolon also leaves "c'" as a piece of its own, which has no colon
             // and is skipped before the colour is read.
             f.fontFamily = "a";  // the value is "'ab", which loses its first and last byte
             f.hasColor = true;
             f.color = RyPaintColor(0, 0, 255);
         }},
        {"unknown properties and empty pieces", ";; margin: 3px ;", [](RyRichFormat&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyRichFormat expected = inherited;
        c.expect(expected);
        const RyRichFormat got = applyInlineStyle(c.style, inherited);
        // This covers the format as a whole; the checks after it repeat single fields so that a
        // failure shows the differing values. The link must survive each case.
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(got.fontFamily, expected.fontFamily);
        EXPECT_EQ(got.fontSize, expected.fontSize);
        EXPECT_EQ(got.bold, expected.bold);
        EXPECT_EQ(got.href, RyString("link"));
    }
}

// The limit itself is still allowed. One byte more and the name is ignored as a whole, not cut to
// fit, so the family stays empty as in the default format.
TEST(RyInlineStyleTest, OverlongFamilyIsIgnored)
{
    const std::string style = "font-family: " + std::string(kMaxRichFamilyBytes + 1, 'F');
    EXPECT_TRUE(applyInlineStyle(style, RyRichFormat()).fontFamily.isEmpty());
    const std::string fits = "font-family: " + std::string(kMaxRichFamilyBytes, 'F');
    EXPECT_EQ(applyInlineStyle(fits, RyRichFormat()).fontFamily.size(), kMaxRichFamilyBytes);
}

}  // namespace
