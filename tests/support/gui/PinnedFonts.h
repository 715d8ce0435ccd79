// Tests that lay out text see only the fonts of a test fontconfig file
// (tests/core/gui/fonts.conf.in, written by CMake): PinnedFonts points
// FONTCONFIG_FILE at it and starts the font system for one test, then
// shuts it down and restores the variable. missingFontPackage names the
// Debian package of the first font file that is not installed, so a test
// can skip with that name.
#pragma once

#include "core/platform/gui/FontSystem.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ry::test {

constexpr const char* kDejaVuSansFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kDejaVuMonoFile = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr const char* kNotoEmojiFile = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
constexpr const char* kOpenSansFile = "/usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf";

// "" when every listed font is installed, else "<package> (<file>)".
inline std::string missingFontPackage(bool emoji = false, bool openSans = false)
{
    struct Need {
        const char* file;
        const char* package;
        bool wanted;
    };
    const Need needs[] = {{kDejaVuSansFile, "fonts-dejavu-core", true},
                          {kDejaVuMonoFile, "fonts-dejavu-core", true},
                          {kNotoEmojiFile, "fonts-noto-color-emoji", emoji},
                          {kOpenSansFile, "fonts-open-sans", openSans}};
    for (const Need& need : needs) {
        if (need.wanted && !std::filesystem::exists(need.file)) {
            return std::string(need.package) + " (" + need.file + ")";
        }
    }
    return {};
}

class PinnedFonts {
public:
    explicit PinnedFonts(const std::string& configFile)
    {
        const char* old = std::getenv("FONTCONFIG_FILE");
        if (old != nullptr) {
            saved_ = std::string(old);
        }
        ::setenv("FONTCONFIG_FILE", configFile.c_str(), 1);
        auto& fonts = ry::plat::gui::FontSystem::instance();
        fonts.shutdown();
        started_ = fonts.start(&error_);
    }
    ~PinnedFonts()
    {
        ry::plat::gui::FontSystem::instance().shutdown();
        if (saved_) {
            ::setenv("FONTCONFIG_FILE", saved_->c_str(), 1);
        } else {
            ::unsetenv("FONTCONFIG_FILE");
        }
    }
    PinnedFonts(const PinnedFonts&) = delete;
    PinnedFonts& operator=(const PinnedFonts&) = delete;

    bool started() const noexcept { return started_; }
    const std::string& error() const noexcept { return error_; }

private:
    std::optional<std::string> saved_;
    std::string error_;
    bool started_ = false;
};

}  // namespace ry::test
