/*
 * Checks the default values of the rich content structs and the rule that a format's colours take
 * part in equality once their flag is set. Each case is a named predicate run in one loop, so a
 * failure names the broken rule through the trace.
 */
#include "core/gui/text/RyRichContent.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(RyRichContentTest, Defaults)
{
    // Holds a colour while hasColor stays false, so it must still equal a default format although
    // the channel values differ.
    RyRichFormat colourOff;
    colourOff.color = RyPaintColor(1, 2, 3);
    RyRichFormat colourOn = colourOff;
    colourOn.hasColor = true;
    // Differs from colourOn in the colour value alone, which shows that set colours are compared
    // by value and not just by flag.
    RyRichFormat otherOn = colourOn;
    otherOn.color = RyPaintColor(3, 2, 1);
    RyRichFormat backgroundOff;
    backgroundOff.background = RyPaintColor(0, 0, 0);

    struct Case {
        const char* name;
        std::function<bool()> holds;
    };
    const Case cases[] = {
        {"defaults are equal", [] { return RyRichFormat() == RyRichFormat(); }},
        {"an unset colour does not count", [&] { return colourOff == RyRichFormat(); }},
        {"an unset background does not count", [&] { return backgroundOff == RyRichFormat(); }},
        {"a set colour counts", [&] { return !(colourOn == otherOn) && !(colourOn == colourOff); }},
        {"table defaults",
         [] {
             const RyRichTable t;
             return t.lineIndex == -1 && t.border == 1 && t.cellPadding == 4 &&
                    t.borderColor == RyPaintColor(100, 100, 100) && t.background == RyPaintColor(255, 255, 255) &&
                    !t.hasBackground && t.rows.empty();
         }},
        {"line info all zero",
         [] {
             const RyRichLineInfo l;
             return l.headingLevel == 0 && l.listKind == 0 && l.listNumber == 0 && l.indent == 0 &&
                    l.alignment == 0 && !l.horizontalRule;
         }},
        {"cell defaults",
         [] {
             const RyRichTableCell c;
             return c.text.isEmpty() && !c.isHeader && !c.hasBackground &&
                    c.background == RyPaintColor(255, 255, 255) && c.format == RyRichFormat();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.holds());
    }
}

}  // namespace
