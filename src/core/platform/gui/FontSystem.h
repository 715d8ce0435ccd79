// FontSystem: the process's fonts, over fontconfig and Pango.
//
// start() builds the one fontconfig configuration every layout resolves
// families against. With FONTCONFIG_FILE set, that file alone is loaded
// (tests pin their fonts this way). Otherwise the system configuration is
// loaded, then the fragment "ry-fonts.conf" beside the running program (its
// aliases map the families the widgets ask for onto installed ones; a
// missing fragment leaves the system's choices) and `<data>/fonts` is
// added as an application font folder. Over that configuration it owns the
// one Pango font map and a 1 x 1 RGB24 measuring surface: resolution 96
// (never read from the X server, whose figure varies), metrics hinted to
// whole pixels and grey antialiasing. Every TextLayout takes exactly these
// settings, so a text measures what it draws.
//
// Fonts handed out by createFont are Pango font descriptions, opaque as
// NativeFont above this layer; the caller frees them with freeFont.
//
// Threads: the GUI thread, which is the thread that called start. Debug
// builds assert it in every call that reaches the font map.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace ry::plat::gui {

// A font description of this layer; never dereferenced above it.
struct NativeFont;
class TextLayout;

struct FontRequest {
    std::string family;  // used as given (the caller picks a default for empty)
    int pixelSize = 12;  // absolute size in pixels, clamped to 1 ... 4096
    int weight = 400;    // 100 ... 1000, clamped
    bool italic = false;
};

class FontSystem {
public:
    static FontSystem& instance();

    // Loads the configuration and makes the font map and the measuring
    // surface; true at once when already started. False with `error` set to
    // a short reason when fontconfig cannot load its configuration (a
    // missing or broken FONTCONFIG_FILE, say) or Pango refuses the map;
    // nothing stays started then.
    bool start(std::string* error);
    // Drops the font map, the measuring surface and the configuration; a
    // later start builds everything again. Harmless when not started. It
    // waits (at most 10 s) until the map is finalised: Pango's worker
    // threads may hold it a moment longer while matching fonts ahead.
    // fontconfig's own process state stays (FcFini is never called): cairo
    // and Pango cache fonts for the life of the process, and those hold
    // references into fontconfig's caches.
    void shutdown();
    bool started() const noexcept { return fontMap_ != nullptr; }
    // How many times start built the configuration (tests).
    int TEST_buildCount() const noexcept { return builds_; }

    // A description of `request`; never null. Safe without start (a
    // description needs no font map).
    static NativeFont* createFont(const FontRequest& request);
    static void freeFont(NativeFont* font) noexcept;

    // The family fontconfig settles on for `family` (first family name of
    // the best match); empty when not started.
    std::string matchedFamily(std::string_view family) const;
    // True when the best match for `family` is that family, a generic
    // family's choice ("sans-serif", "serif", "monospace", "emoji"), or one
    // of the families the shipped fragment maps it to; true when not
    // started (nothing to ask). Remembered per family name until shutdown:
    // every font handle asks, and the configuration is fixed once started.
    bool familyMatched(std::string_view family) const;

    // The layout font metrics are taken with (on the measuring surface);
    // null when not started.
    TextLayout* measuringLayout() const noexcept { return measuring_.get(); }

    // For TextLayout only: the font map (PangoFontMap*), the measuring
    // cairo_t and the font options (cairo_font_options_t*).
    void* fontMap() const noexcept { return fontMap_; }
    void* measuringCairo() const noexcept { return measuringCr_; }
    void* fontOptions() const noexcept { return fontOptions_; }
    // Asserts (debug builds) that the caller is the thread that started.
    void assertGuiThread() const;

private:
    FontSystem() = default;
    ~FontSystem();
    FontSystem(const FontSystem&) = delete;
    FontSystem& operator=(const FontSystem&) = delete;

    void* config_ = nullptr;        // FcConfig*
    void* fontMap_ = nullptr;       // PangoFontMap*
    void* measuringSurface_ = nullptr;  // cairo_surface_t*
    void* measuringCr_ = nullptr;   // cairo_t*
    void* fontOptions_ = nullptr;   // cairo_font_options_t*
    std::unique_ptr<TextLayout> measuring_;
    mutable std::unordered_map<std::string, bool> familyMatches_;
    std::thread::id guiThread_;
    int builds_ = 0;
};

}  // namespace ry::plat::gui
