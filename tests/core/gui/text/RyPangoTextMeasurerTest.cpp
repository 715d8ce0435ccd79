// RyPangoTextMeasurer with the pinned test fonts and no display: byte
// prefixes cut at characters, positions from one layout agreeing with
// prefix widths, the single-line rule of the painter, wrapping that
// follows real advances, and the estimates without a font system.
#include "core/gui/text/RyPangoTextMeasurer.h"

#include "core/gui/painting/RyFont.h"
#include "core/platform/gui/FontSystem.h"
#include "support/gui/PinnedFonts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

#define RY_MEASURER_PIN_FONTS()                                           \
    const std::string missingFonts = ry::test::missingFontPackage();     \
    if (!missingFonts.empty()) {                                          \
        GTEST_SKIP() << "font not installed: " << missingFonts;           \
    }                                                                     \
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);                \
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error()

RyFont measurerFont()
{
    RyFont font(RyString("DejaVu Sans"));
    font.setPixelSize(14);
    return font;
}

TEST(RyPangoTextMeasurerTest, PrefixesStopAtCharacters)
{
    RY_MEASURER_PIN_FONTS();
    const RyPangoTextMeasurer measurer;
    const RyFont font = measurerFont();
    const std::string text = "\xe2\x82\xac" "x";  // "€x"
    const int euro = fontTextWidth(font, RyString("\xe2\x82\xac"));
    ASSERT_GT(euro, 0);
    EXPECT_EQ(measurer.width(font, text, 2), 0);
    EXPECT_EQ(measurer.width(font, text, 3), euro);
    EXPECT_EQ(measurer.width(font, text, 4), fontTextWidth(font, RyString(text)));
    EXPECT_EQ(measurer.lineHeight(font), fontLineHeight(font));
    EXPECT_EQ(measurer.width(font, "a\tb", 3), measurer.width(font, "a b", 3)) << "a tab is drawn as a space";
}

TEST(RyPangoTextMeasurerTest, PositionsAgreeWithPrefixWidths)
{
    RY_MEASURER_PIN_FONTS();
    const RyPangoTextMeasurer measurer;
    const RyFont font = measurerFont();
    const std::string line = "Caf\xc3\xa9 r\xc3\xa9seau \xe7\xbd\x91 ok\xff!";
    const std::vector<int> positions = measurer.boundaryPositions(font, line);
    ASSERT_EQ(positions.size(), line.size() + 1);
    EXPECT_EQ(positions.front(), 0);
    EXPECT_EQ(positions.back(), measurer.width(font, line, line.size()));
    for (std::size_t i = 1; i <= line.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(positions[i], positions[i - 1]);
        // One layout against a layout of the prefix: kerning across the cut
        // may move a pixel.
        EXPECT_NEAR(positions[i], measurer.width(font, line, i), 1);
    }
}

TEST(RyPangoTextMeasurerTest, ALineBeyondPangosIntWidthsMeasuresInFull)
{
    RY_MEASURER_PIN_FONTS();
    const RyPangoTextMeasurer measurer;
    const RyFont font = measurerFont();
    // Past 2^21 px Pango's own int widths wrap; a quarter of a mebibyte of
    // "W" at 14 px lies beyond that.
    const std::string line(std::size_t(1) << 18, 'W');
    const std::vector<int> positions = measurer.boundaryPositions(font, line);
    ASSERT_EQ(positions.size(), line.size() + 1);
    const int advance = positions[1];
    ASSERT_GT(advance, 8);
    EXPECT_GT(positions.back(), 1 << 21);
    for (const std::size_t i : {std::size_t(1) << 10, std::size_t(1) << 17, line.size()}) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(positions[i], static_cast<double>(positions[1 << 10]) * (i >> 10), i >> 10)
            << "every character one advance further, without wrapping";
    }
}

TEST(RyPangoTextMeasurerTest, WiderTextWrapsEarlier)
{
    RY_MEASURER_PIN_FONTS();
    const RyPangoTextMeasurer measurer;
    const RyFont font = measurerFont();
    const std::string narrow = "iiii iiii iiii iiii";
    const std::string wide = "MMMM MMMM MMMM MMMM";
    // Two wide words and their blank: the whole narrow line fits.
    const int maxWidth = measurer.width(font, wide, 10);
    ASSERT_GT(maxWidth, measurer.width(font, narrow, narrow.size()));
    const auto narrowRows =
        RyTextMeasurer::wrapRowLengths(narrow, measurer.boundaryPositions(font, narrow), maxWidth);
    const auto wideRows = RyTextMeasurer::wrapRowLengths(wide, measurer.boundaryPositions(font, wide), maxWidth);
    EXPECT_EQ(narrowRows, (std::vector<std::size_t>{narrow.size()}));
    EXPECT_EQ(wideRows, (std::vector<std::size_t>{10, 9})) << "the first row ends after its blank";
}

TEST(RyPangoTextMeasurerTest, EstimatesWithoutAFontSystem)
{
    ry::plat::gui::FontSystem::instance().shutdown();
    const RyPangoTextMeasurer measurer;
    const RyFont nine;  // 12 px: 7 per byte
    EXPECT_EQ(measurer.boundaryPositions(nine, "ab\xe2\x82\xac"), (std::vector<int>{0, 7, 14, 14, 14, 35}));
    EXPECT_EQ(measurer.width(nine, "ab\xe2\x82\xac", 4), 14);
    EXPECT_EQ(measurer.lineHeight(nine), 16);
}

}  // namespace
