// RyGraphicsEngine: one start however often it is asked, repeatable
// shutdown, a new start after it, and the kept failure text.
#include "core/gui/platform/RyGraphicsEngine.h"

#include "core/platform/gui/FontSystem.h"
#include "support/gui/PinnedFonts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using ry::plat::gui::FontSystem;

// FONTCONFIG_FILE for one scope (a name of this file's own: test files
// share unity batches).
class EngineFontconfigFile {
public:
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may stop being valid once the environment changes.
    explicit EngineFontconfigFile(const std::string& path)
    {
        if (const char* old = std::getenv("FONTCONFIG_FILE")) {
            saved_ = std::string(old);
        }
        ::setenv("FONTCONFIG_FILE", path.c_str(), 1);
    }
    ~EngineFontconfigFile()
    {
        // An unset variable is not the same as one set to an empty string. The optional keeps the
        // two apart, so a variable that did not exist before is removed again and not left empty.
        if (saved_) {
            ::setenv("FONTCONFIG_FILE", saved_->c_str(), 1);
        } else {
            ::unsetenv("FONTCONFIG_FILE");
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST(RyGraphicsEngineTest, StartsOnceAndShutsDownRepeatably)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty()) {
        GTEST_SKIP() << "font not installed: " << missing;
    }
    // The font system is one instance for the whole process, so an earlier test may have left it
    // started. It goes down first, so that the next start has to read the pinned configuration.
    FontSystem::instance().shutdown();
    const EngineFontconfigFile pinned(RY_TEST_FONTS_CONF);
    RyGdiPlusEngine& engine = RyGdiPlusEngine::instance();
    EXPECT_EQ(&engine, &RyGraphicsEngine::instance());
    // The counter may already hold builds of earlier tests, so the checks below use the
    // difference: 1 after the doubled start, 2 after the restart.
    const int builds = FontSystem::instance().TEST_buildCount();
    engine.start();
    engine.start();
    EXPECT_TRUE(engine.started());
    EXPECT_TRUE(FontSystem::instance().started());
    EXPECT_EQ(FontSystem::instance().TEST_buildCount() - builds, 1) << "two starts, one initialisation";
    engine.shutdown();
    engine.shutdown();
    EXPECT_FALSE(engine.started());
    EXPECT_FALSE(FontSystem::instance().started());
    engine.start();
    EXPECT_TRUE(FontSystem::instance().started()) << "a start after shutdown works";
    EXPECT_EQ(FontSystem::instance().TEST_buildCount() - builds, 2);
    engine.shutdown();
}

TEST(RyGraphicsEngineTest, BrokenFontconfigFileThrowsTheKeptText)
{
    // With a font system still running from another test, start might never read the broken file,
    // and the expected exception would not come.
    FontSystem::instance().shutdown();
    const EngineFontconfigFile broken("/nonexistent/ry-broken-fonts.conf");
    RyGraphicsEngine& engine = RyGraphicsEngine::instance();
    try {
        engine.start();
        ADD_FAILURE() << "start succeeded without a configuration";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to initialize GDI+");
    }
    // The failed start must leave both the engine and the font system stopped, and a shutdown
    // after it must be harmless.
    EXPECT_FALSE(engine.started());
    EXPECT_FALSE(FontSystem::instance().started());
    engine.shutdown();
}

}  // namespace
