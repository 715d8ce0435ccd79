// FontSystem: the pinned configuration, refused configurations, the
// 96-DPI measuring surface, family matching, and a child that inherits no
// font descriptor.
#include "core/platform/gui/FontSystem.h"

#include "core/gui/painting/RyFont.h"
#include "core/platform/gui/TextLayout.h"
#include "support/fdprobe/ExecFdProbe.h"
#include "support/gui/PinnedFonts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using ry::plat::gui::FontSystem;

// FONTCONFIG_FILE for one scope.
class FontconfigFileForTest {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change of the variable.
    explicit FontconfigFileForTest(const std::string& path)
    {
        if (const char* old = std::getenv("FONTCONFIG_FILE")) {
            saved_ = std::string(old);
        }
        ::setenv("FONTCONFIG_FILE", path.c_str(), 1);
    }
    // A variable that was unset before is removed again instead of being left empty, since
    // set-but-empty is a different state.
    ~FontconfigFileForTest()
    {
        if (saved_) {
            ::setenv("FONTCONFIG_FILE", saved_->c_str(), 1);
        } else {
            ::unsetenv("FONTCONFIG_FILE");
        }
    }

private:
    // Empty when the variable did not exist at construction.
    std::optional<std::string> saved_;
};

TEST(FontSystemTest, StartsOnceWithThePinnedFile)
{
    // The family names expected below depend on installed font files, so a machine without them
    // skips the test instead of failing it.
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty()) {
        GTEST_SKIP() << "font not installed: " << missing;
    }
    FontSystem& fonts = FontSystem::instance();
    // The instance is shared by the whole process. If an earlier test left it running, start()
    // would have nothing to build and the count below would be 0.
    fonts.shutdown();
    const FontconfigFileForTest pinned(RY_TEST_FONTS_CONF);
    // Taken as a difference, because earlier tests may already have raised the counter.
    const int builds = fonts.TEST_buildCount();
    std::string error;
    ASSERT_TRUE(fonts.start(&error)) << error;
    ASSERT_TRUE(fonts.start(&error));
    EXPECT_EQ(fonts.TEST_buildCount() - builds, 1);
    EXPECT_NE(fonts.measuringLayout(), nullptr);
    EXPECT_EQ(fonts.matchedFamily("DejaVu Sans"), "DejaVu Sans");
    EXPECT_EQ(fonts.matchedFamily("monospace"), "DejaVu Sans Mono");
    EXPECT_TRUE(fonts.familyMatched("DejaVu Sans"));
    EXPECT_TRUE(fonts.familyMatched("sans-serif"));
    EXPECT_TRUE(fonts.familyMatched("Segoe UI")) << "an alias of the fragment";
    // Fontconfig answers even an unknown name with some nearest font, so a substitute must not
    // count as a match.
    EXPECT_FALSE(fonts.familyMatched("Wingdings Ry"));
    fonts.shutdown();
    EXPECT_FALSE(fonts.started());
    EXPECT_EQ(fonts.measuringLayout(), nullptr);
    EXPECT_EQ(fonts.matchedFamily("DejaVu Sans"), "");
    // A second shutdown in a row must be accepted as well.
    fonts.shutdown();
}

TEST(FontSystemTest, RefusesABrokenConfiguration)
{
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("ry-fontsystem-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string broken = (folder / "broken.conf").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // start() reads it.
    std::ofstream(broken) << "<?xml version=\"1.0\"?><fontconfig><dir>unterminated";
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"malformed XML", broken},
        {"a missing file", (folder / "absent.conf").string()},
    };
    FontSystem& fonts = FontSystem::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // start() succeeds at once on a running system, so without this the bad file might never
        // be read.
        fonts.shutdown();
        // Lives for one round of the loop, so the variable is restored before the next case and
        // before the folder is removed.
        const FontconfigFileForTest pinned(c.path);
        std::string error;
        EXPECT_FALSE(fonts.start(&error));
        EXPECT_NE(error.find("FONTCONFIG_FILE"), std::string::npos) << error;
        EXPECT_FALSE(fonts.started());
        EXPECT_EQ(fonts.measuringLayout(), nullptr);
    }
    std::filesystem::remove_all(folder);
}

TEST(FontSystemTest, MeasuresAtNinetySixDpi)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty()) {
        GTEST_SKIP() << "font not installed: " << missing;
    }
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    // 36 points are 48 pixels at 96 DPI (36 at 72, 50 at 100).
    RyFont points(RyString("DejaVu Sans Mono"), 36);
    RyFont pixels(RyString("DejaVu Sans Mono"));
    pixels.setPixelSize(48);
    // Ten characters magnify a wrong resolution: at 72 DPI the 36 points would be 36 px and the
    // text about 217 px wide instead of 289.
    EXPECT_EQ(fontTextWidth(points, RyString("MMMMMMMMMM")), fontTextWidth(pixels, RyString("MMMMMMMMMM")));
    EXPECT_EQ(fontLineHeight(points), fontLineHeight(pixels));
    // DejaVu Sans Mono advances 0.602 em per character: 10 x 0.602 x 48 = 289.
    EXPECT_NEAR(fontTextWidth(pixels, RyString("MMMMMMMMMM")), 289, 10);
    EXPECT_GE(fontLineHeight(pixels), 48);
    EXPECT_LE(fontLineHeight(pixels), 64);

    ry::plat::gui::TextLayout layout;
    ASSERT_TRUE(layout.valid());
    // The literal is split because "b" is a hex digit and would be read as part of \xa9. The text
    // has 4 UTF-8 bytes (a, two for the accented letter, b), and the result holds one position per
    // byte offset plus the end, so 5.
    const std::vector<int> at = layout.offsetPositions(pixels.nativeHandleFor(), "a\xc3\xa9" "b");
    ASSERT_EQ(at.size(), 5u);
    EXPECT_EQ(at[0], 0);
    EXPECT_GT(at[1], 0);
    EXPECT_EQ(at[2], at[1]) << "inside a character: that character's start";
    EXPECT_GT(at[3], at[2]);
    EXPECT_EQ(at[4], fontTextWidth(pixels, RyString("a\xc3\xa9" "b")));
}

// Last in the file: fontconfig and Pango keep no descriptor a child could
// inherit.
TEST(FontSystemTest, ChildSeesOnlyStandardDescriptors)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty()) {
        GTEST_SKIP() << "font not installed: " << missing;
    }
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    RyFont font(RyString("DejaVu Sans"));
    // Measuring makes the font libraries do real work first; without it the descriptor check would
    // say little about them.
    ASSERT_GT(fontTextWidth(font, RyString("opens the font files")), 0);
    EXPECT_EQ(ry::test::descriptorsOfExecedChild(), (std::vector<int>{0, 1, 2}));
}

}  // namespace
