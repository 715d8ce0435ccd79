#include "core/platform/gui/FontSystem.h"

#include "core/platform/gui/TextLayout.h"

#include "core/platform/fs/StandardFolders.h"
#include "core/platform/proc/ExecutablePath.h"

#include <algorithm>
#include <cairo.h>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/stat.h>

namespace ry::plat::gui {

namespace {

constexpr double kFontSystemDpi = 96.0;
// Pango keeps sizes as int multiples of 1024; far below that limit, and far
// above any font a window shows.
constexpr int kMaxFontPixels = 4096;

// The aliases of ry-fonts.conf: a family counts as matched when fontconfig
// picks one of these for it. Kept beside the fragment's own list.
struct FragmentAlias {
    const char* family;
    const char* targets[3];
};
constexpr FragmentAlias kFragmentAliases[] = {
    {"Segoe UI", {"Open Sans", "DejaVu Sans", nullptr}},
    {"Arial", {"Liberation Sans", nullptr, nullptr}},
    {"Courier New", {"Liberation Mono", nullptr, nullptr}},
    {"Consolas", {"DejaVu Sans Mono", nullptr, nullptr}},
};
// Distinct family names whose match familyMatched remembers.
constexpr std::size_t kFamilyMemoLimit = 256;
// Names that stand for whatever the configuration prefers.
constexpr const char* kGenericFamilies[] = {"sans-serif", "sans", "serif", "monospace", "mono",
                                            "emoji",      "system-ui", "cursive", "fantasy"};

bool sameFamilyName(std::string_view a, const char* b)
{
    const std::string left(a);
    return FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(left.c_str()),
                              reinterpret_cast<const FcChar8*>(b)) == 0;
}

bool fontFolderExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string fontProgramFolder()
{
    std::string path = ry::plat::executablePath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The configuration fonts resolve against; null with `error` set.
FcConfig* loadFontConfig(std::string* error)
{
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) {
        *error = "fontconfig could not make a configuration";
        return nullptr;
    }
    const char* pinned = std::getenv("FONTCONFIG_FILE");
    if (pinned != nullptr && *pinned != '\0') {
        if (!FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(pinned), FcTrue)) {
            *error = std::string("fontconfig could not load FONTCONFIG_FILE ") + pinned;
            FcConfigDestroy(config);
            return nullptr;
        }
    } else {
        // Null loads the system's fonts.conf and everything it includes.
        if (!FcConfigParseAndLoad(config, nullptr, FcTrue)) {
            *error = "fontconfig could not load the system configuration";
            FcConfigDestroy(config);
            return nullptr;
        }
        const std::string folder = fontProgramFolder();
        if (!folder.empty()) {
            const std::string fragment = folder + "/ry-fonts.conf";
            (void)FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(fragment.c_str()), FcFalse);
        }
    }
    if (!FcConfigBuildFonts(config)) {
        *error = "fontconfig could not list the fonts";
        FcConfigDestroy(config);
        return nullptr;
    }
    if (pinned == nullptr || *pinned == '\0') {
        const std::string appFonts = ry::plat::standardFolder(30);
        if (fontFolderExists(appFonts)) {
            (void)FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(appFonts.c_str()));
        }
    }
    return config;
}

// Every family name of fontconfig's best match for `family`.
template <typename Visit>
void visitFontMatch(FcConfig* config, std::string_view family, Visit&& visit)
{
    FcPattern* pattern = FcPatternCreate();
    const std::string name(family);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) {
        return;
    }
    FcChar8* value = nullptr;
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
        if (!visit(reinterpret_cast<const char*>(value))) {
            break;
        }
    }
    FcPatternDestroy(match);
}

// Set once the font map's own clean-up has run.
struct FontMapEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

constexpr auto kFontMapEndLimit = std::chrono::seconds(10);

// Pango matches fonts ahead in worker threads, and each such task holds the
// map until it ends: one still queued or running when the last own
// reference goes keeps the map (its font lists and patterns, and our
// configuration) alive past shutdown, and at exit the leak checker reports
// those patterns' elements as lost (fontconfig links them by offsets it
// cannot follow). The map is finalised by whichever thread drops the last
// reference; this waits, boundedly, for that.
void releaseFontMap(PangoFontMap* map)
{
    auto end = std::make_shared<FontMapEnd>();
    // Object data is destroyed at the very end of the map's finalisation,
    // after Pango freed its caches.
    g_object_set_data_full(G_OBJECT(map), "ry-font-map-end", new std::shared_ptr<FontMapEnd>(end),
                           [](gpointer data) {
                               auto* held = static_cast<std::shared_ptr<FontMapEnd>*>(data);
                               {
                                   std::lock_guard<std::mutex> hold((*held)->mutex);
                                   (*held)->done = true;
                               }
                               (*held)->ended.notify_all();
                               delete held;
                           });
    g_object_unref(map);
    std::unique_lock<std::mutex> hold(end->mutex);
    (void)end->ended.wait_for(hold, kFontMapEndLimit, [&end] { return end->done; });
}

}  // namespace

FontSystem& FontSystem::instance()
{
    // Never destroyed: cairo and Pango keep caches of the map's fonts until
    // exit, which must not outlive the map.
    static FontSystem* system = new FontSystem();
    return *system;
}

FontSystem::~FontSystem()
{
    shutdown();
}

bool FontSystem::start(std::string* error)
{
    std::string ignored;
    std::string& reason = error != nullptr ? *error : ignored;
    if (started()) {
        return true;
    }
    FcConfig* config = loadFontConfig(&reason);
    if (config == nullptr) {
        return false;
    }
    PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (map == nullptr || !PANGO_IS_FC_FONT_MAP(map)) {
        reason = "Pango has no fontconfig font map";
        if (map != nullptr) {
            g_object_unref(map);
        }
        FcConfigDestroy(config);
        return false;
    }
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), kFontSystemDpi);

    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(surface);

    config_ = config;
    fontMap_ = map;
    fontOptions_ = options;
    measuringSurface_ = surface;
    measuringCr_ = cr;
    guiThread_ = std::this_thread::get_id();
    ++builds_;
    measuring_ = std::make_unique<TextLayout>();
    return true;
}

void FontSystem::shutdown()
{
    if (!started()) {
        return;
    }
    assertGuiThread();
    measuring_.reset();
    familyMatches_.clear();
    cairo_destroy(static_cast<cairo_t*>(measuringCr_));
    cairo_surface_destroy(static_cast<cairo_surface_t*>(measuringSurface_));
    cairo_font_options_destroy(static_cast<cairo_font_options_t*>(fontOptions_));
    releaseFontMap(static_cast<PangoFontMap*>(fontMap_));
    FcConfigDestroy(static_cast<FcConfig*>(config_));
    measuringCr_ = nullptr;
    measuringSurface_ = nullptr;
    fontOptions_ = nullptr;
    fontMap_ = nullptr;
    config_ = nullptr;
    guiThread_ = std::thread::id();
}

NativeFont* FontSystem::createFont(const FontRequest& request)
{
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, request.family.c_str());
    pango_font_description_set_absolute_size(description,
                                             std::clamp(request.pixelSize, 1, kMaxFontPixels) * double(PANGO_SCALE));
    pango_font_description_set_weight(description, static_cast<PangoWeight>(std::clamp(request.weight, 100, 1000)));
    pango_font_description_set_style(description, request.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return reinterpret_cast<NativeFont*>(description);
}

void FontSystem::freeFont(NativeFont* font) noexcept
{
    if (font != nullptr) {
        pango_font_description_free(reinterpret_cast<PangoFontDescription*>(font));
    }
}

std::string FontSystem::matchedFamily(std::string_view family) const
{
    if (!started()) {
        return {};
    }
    assertGuiThread();
    std::string first;
    visitFontMatch(static_cast<FcConfig*>(config_), family, [&](const char* name) {
        first = name;
        return false;
    });
    return first;
}

bool FontSystem::familyMatched(std::string_view family) const
{
    if (!started()) {
        return true;
    }
    for (const char* generic : kGenericFamilies) {
        if (sameFamilyName(family, generic)) {
            return true;
        }
    }
    const FragmentAlias* alias = nullptr;
    for (const FragmentAlias& entry : kFragmentAliases) {
        if (sameFamilyName(family, entry.family)) {
            alias = &entry;
        }
    }
    assertGuiThread();
    const std::string key(family);
    if (const auto known = familyMatches_.find(key); known != familyMatches_.end()) {
        return known->second;
    }
    bool matched = false;
    visitFontMatch(static_cast<FcConfig*>(config_), family, [&](const char* name) {
        matched = sameFamilyName(family, name);
        if (alias != nullptr) {
            for (const char* target : alias->targets) {
                matched = matched || (target != nullptr && sameFamilyName(name, target));
            }
        }
        return !matched;
    });
    // Family names can come from style sheets: the memo stays small.
    if (familyMatches_.size() < kFamilyMemoLimit) {
        familyMatches_.emplace(key, matched);
    }
    return matched;
}

void FontSystem::assertGuiThread() const
{
    assert(guiThread_ == std::thread::id() || guiThread_ == std::this_thread::get_id());
}

}  // namespace ry::plat::gui
