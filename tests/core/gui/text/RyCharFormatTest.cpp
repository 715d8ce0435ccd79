/*
 * Pins down how RyCharFormat behaves as a value: when two formats are equal, what merge takes
 * over, how toFont lays a format over a base font, which colour an underline gets, and what copies
 * and moves carry. A property such as fontFamily is a value plus a flag in isSet, and much here
 * turns on the difference between writing the bare value and setting the property. The table tests
 * build their operands afresh for each case through small callables, so no case sees another's
 * changes. Equality and merge treat the fields unevenly, and a new field needs a decision for
 * both.
 */
#include "core/gui/text/RyCharFormat.h"

#include "core/gui/painting/RyFont.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace {

// Goes through the setter, so the colour counts as set. Assigning the foreground field directly
// would give a format that still equals a default one, as the "unset colours" case shows.
RyCharFormat withForeground(const RyPaintColor& color)
{
    RyCharFormat format;
    format.setForeground(color);
    return format;
}

TEST(RyCharFormatTest, EqualityAndMergeEdges)
{
    // The fields are written by hand, so the family needs its isSet flag raised separately. The
    // weight goes through its setter, and extraValue and extraText are assigned without a flag.
    RyCharFormat rich;
    rich.fontFamily = "Consolas";
    rich.isSet.fontFamily = true;
    rich.setFontWeight(700);
    rich.extraValue = 7;
    rich.extraText = "x";

    // Both sides are callables so that each case can run several statements and still yield one
    // format. The ones that capture rich do so by reference, which holds because they run before
    // this test returns.
    struct Case {
        const char* name;
        std::function<RyCharFormat()> left;
        std::function<RyCharFormat()> right;
        bool equal;
    };
    const Case cases[] = {
        {"two defaults", [] { return RyCharFormat(); }, [] { return RyCharFormat(); }, true},
        {"foreground set to black differs from default", [] { return withForeground(RyPaintColor(0, 0, 0)); },
         [] { return RyCharFormat(); }, false},
        {"unset colours differ only in value",
         [] {
             // These direct writes leave the flags down, so equality must skip all three colours
             // although their values differ from the default.
             RyCharFormat f;
             f.foreground = RyPaintColor(1, 2, 3);
             f.background = RyPaintColor(4, 5, 6);
             f.underlineColor = RyPaintColor(7, 8, 9);
             return f;
         },
         [] { return RyCharFormat(); }, true},
        {"set colours compared", [] { return withForeground(RyPaintColor(1, 2, 3)); },
         [] { return withForeground(RyPaintColor(1, 2, 4)); }, false},
        {"extraText2, extraText3 and properties ignored",
         [] {
             RyCharFormat f;
             f.extraText2 = "a";
             f.extraText3 = "b";
             f.properties[1] = RyAny(5);
             return f;
         },
         [] { return RyCharFormat(); }, true},
        {"an unset point size value still counts",
         [] {
             // The point size is the exception to the flag rule: 12 against 0 makes the formats
             // unequal even though neither has the flag raised.
             RyCharFormat f;
             f.fontPointSize = 12;
             return f;
         },
         [] { return RyCharFormat(); }, false},
        {"extraValue counts",
         [] {
             RyCharFormat f;
             f.extraValue = 1;
             return f;
         },
         [] { return RyCharFormat(); }, false},
        {"merging a default changes nothing",
         [&] {
             RyCharFormat f = rich;
             f.merge(RyCharFormat());
             return f;
         },
         [&] { return rich; }, true},
        {"merging a foreground changes only the foreground",
         [&] {
             RyCharFormat f = rich;
             f.merge(withForeground(RyPaintColor(9, 9, 9)));
             return f;
         },
         [&] {
             RyCharFormat f = rich;
             f.setForeground(RyPaintColor(9, 9, 9));
             return f;
         },
         true},
        {"merging keeps extraValue when the other's is 0",
         [&] {
             // The other format carries extraValue 0 and extraText "y". After the merge the 7 from
             // rich stays, because 0 does not overwrite it, while "x" gives way to "y".
             RyCharFormat f = rich;
             RyCharFormat other;
             other.extraText = "y";
             f.merge(other);
             return f;
         },
         [&] {
             RyCharFormat f = rich;
             f.extraText = "y";
             return f;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.left() == c.right(), c.equal);
    }
}

TEST(RyCharFormatTest, MergeLeavesCarriedFieldsAlone)
{
    // Merge leaves extraText2, extraText3 and properties wholly to the receiver. Since equality
    // ignores these fields too, each has to be checked by itself; comparing two formats would not
    // notice a change.
    RyCharFormat format;
    format.extraText2 = "kept";
    format.properties[3] = RyAny(RyString("p"));
    RyCharFormat other;
    other.extraText2 = "other";
    other.extraText3 = "other";
    other.properties[4] = RyAny(1);
    other.fontPointSize = 30;  // value without its flag
    format.merge(other);
    EXPECT_EQ(format.extraText2, RyString("kept"));
    EXPECT_TRUE(format.extraText3.isEmpty());
    // Only key 3 may remain. A merge that joined the two maps would give two entries, keys 3 and
    // 4.
    EXPECT_EQ(format.properties.size(), 1u);
    EXPECT_EQ(format.fontPointSize, 0) << "an unset property is not merged";
}

TEST(RyCharFormatTest, ToFont)
{
    // Two bases are needed: one underlined, so that a style can be seen turning the underline off,
    // and one sized at 14 pixels, so that a point size has something to displace.
    RyFont base(RyString("Segoe UI"), 9, 400);
    base.setUnderline(true);
    RyFont pixels(RyString("Segoe UI"), 9, 400);
    pixels.setPixelSize(14);

    // The set callable edits an empty format and expect edits a copy of the base font; the two
    // routes must end in equal fonts. The from pointer refers to the locals above, which outlive
    // the table.
    struct Case {
        const char* name;
        std::function<void(RyCharFormat&)> set;
        const RyFont* from;
        std::function<void(RyFont&)> expect;
    };
    const Case cases[] = {
        {"nothing set copies the base", [](RyCharFormat&) {}, &base, [](RyFont&) {}},
        {"style 2 turns the font's underline off", [](RyCharFormat& f) { f.setUnderlineStyle(2); }, &base,
         [](RyFont& f) { f.setUnderline(false); }},
        {"style 1 turns it on", [](RyCharFormat& f) { f.setUnderlineStyle(1); }, &pixels,
         [](RyFont& f) { f.setUnderline(true); }},
        {"a point size over a pixel-sized base switches to points",
         [](RyCharFormat& f) {
             f.fontPointSize = 9;
             f.isSet.fontPointSize = true;
         },
         &pixels,
         [](RyFont& f) {
             // Taking 9 points must also clear the 14 pixels. The base already had 9 points before
             // its pixel size was set, so the cleared pixel size is what shows the switch.
             f.setPixelSize(0);
             f.setPointSize(9);
         }},
        {"an unset point size keeps the pixels", [](RyCharFormat& f) { f.fontPointSize = 20; }, &pixels,
         [](RyFont&) {}},
        {"family, weight and italic",
         [](RyCharFormat& f) {
             f.fontFamily = "Consolas";
             f.isSet.fontFamily = true;
             f.setFontWeight(700);
             f.fontItalic = true;
             f.isSet.fontItalic = true;
         },
         &base,
         [](RyFont& f) {
             f.setFamily(RyString("Consolas"));
             f.setWeight(700);
             f.setItalic(true);
         }},
        {"invalid bytes in the family become U+FFFD",
         [](RyCharFormat& f) {
             // The literal is split because a hex escape swallows every hex digit after it:
             // written together, the B would become part of the escape. The same holds for the
             // expected bytes below.
             f.fontFamily = RyString(std::string("A\xff" "B"));
             f.isSet.fontFamily = true;
         },
         &base, [](RyFont& f) { f.setFamily(RyString(std::string("A\xef\xbf\xbd" "B"))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyCharFormat format;
        c.set(format);
        RyFont expected = *c.from;
        c.expect(expected);
        EXPECT_EQ(format.toFont(*c.from), expected);
    }
}

TEST(RyCharFormatTest, UnderlineColourRule)
{
    // The three steps climb the order of preference: the passed fallback when nothing is set, then
    // the foreground, then the underline's own colour. The foreground stays set in the last step,
    // so 3,3,3 has to win over 2,2,2.
    RyCharFormat format;
    EXPECT_EQ(format.underlineColorOr(RyPaintColor(1, 1, 1)), RyPaintColor(1, 1, 1));
    format.setForeground(RyPaintColor(2, 2, 2));
    EXPECT_EQ(format.underlineColorOr(RyPaintColor(1, 1, 1)), RyPaintColor(2, 2, 2));
    format.setUnderlineColor(RyPaintColor(3, 3, 3));
    EXPECT_EQ(format.underlineColorOr(RyPaintColor(1, 1, 1)), RyPaintColor(3, 3, 3));
}

TEST(RyCharFormatTest, CopiesAreDeepAndSelfAssignmentKeepsEverything)
{
    // The fields that equality ignores are read one by one here, because a copy that dropped
    // extraText2 or properties would still compare equal.
    RyCharFormat format;
    format.extraText = "one";
    format.extraText2 = "two";
    format.extraText3 = "three";
    format.properties[1] = RyAny(RyString("value"));
    format.properties[2] = RyAny(42);

    RyCharFormat copy = format;
    copy.extraText2 = "changed";
    copy.properties[1] = RyAny(RyString("other"));
    EXPECT_EQ(format.extraText2, RyString("two"));
    EXPECT_EQ(format.properties.at(1).toString(), RyString("value"));

    // The assignment gets its own target as the source. An operator that emptied the target before
    // copying would lose extraText3 and both properties.
    RyCharFormat& alias = format;
    format = alias;
    EXPECT_EQ(format.extraText3, RyString("three"));
    ASSERT_EQ(format.properties.size(), 2u);
    EXPECT_EQ(format.properties.at(1).toString(), RyString("value"));

    // One value passes through the move constructor and then the move assignment. From here on
    // format, and later moved, may hold anything valid, so only the newest holder is read.
    RyCharFormat moved(std::move(format));
    EXPECT_EQ(moved.extraText, RyString("one"));
    EXPECT_EQ(moved.properties.at(2).toInt(), 42);
    RyCharFormat target;
    target = std::move(moved);
    EXPECT_EQ(target.properties.size(), 2u);
    EXPECT_EQ(target.extraText2, RyString("two"));
}

}  // namespace
