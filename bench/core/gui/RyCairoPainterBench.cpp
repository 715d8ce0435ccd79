// What RyCairoPainter and RyFont cost over plain cairo and pangocairo on an
// 800 x 600 RGB24 image surface, with the test fonts pinned
// (FONTCONFIG_FILE set to the configured fonts.conf unless already set) and
// no display. Each case runs as "<Case>/framework" (the painter, the font
// metrics) and "<Case>/plain" (the same drawing written straight against
// cairo, with the same font options); ry::bench::runWithRatios prints the
// ratio per case. Reported per operation.
#include "bench/support/BenchRatio.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyImage.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/platform/gui/FontSystem.h"

#include <cairo.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pango/pangocairo.h>
#include <string>

namespace {

// Times each drawing operation in a pair of functions, one going through RyCairoPainter or RyFont
// and one calling cairo or Pango directly. FrameworkSurface and PlainSurface set up equal white
// canvases outside the timed loops, and shapeRect, benchFont and benchImage give both sides the
// same input. Cases that use text call benchFontsReady() first and skip themselves when it fails.
// RY_PAINTER_BENCH then registers each pair under one case name.
constexpr int kBenchWidth = 800;
constexpr int kBenchHeight = 600;
constexpr int kShapes = 1000;

const char* const kLabel = "Connected to hotspot";  // 20 characters
// Holds two characters of four UTF-8 bytes each. The space after each escape run also ends the
// last escape: without it the d of "done" would be read as another hex digit.
const char* const kEmojiLabel = "Status \xf0\x9f\x98\x80 ok \xf0\x9f\x91\x8d done";

// The sentence is 58 characters long, so the loop stops after seven copies at 406, and the cut to
// 400 drops the last six. The text therefore ends in the middle of a word.
std::string wrapText()
{
    std::string text;
    while (text.size() < 400) {
        text += "Traffic between the members travels end to end encrypted. ";
    }
    text.resize(400);
    return text;
}

bool benchFontsReady()
{
    // The static initializer runs on the first call only, and later calls return the same result,
    // a failure included. Both environment changes come before start() so that they are in place
    // when the font system is set up. The last argument 0 of setenv keeps a FONTCONFIG_FILE that
    // the caller has already set.
    static const bool ready = [] {
        ::setenv("FONTCONFIG_FILE", RY_BENCH_FONTS_CONF, 0);
        ::unsetenv("DISPLAY");
        std::string error;
        if (!ry::plat::gui::FontSystem::instance().start(&error)) {
            std::fprintf(stderr, "font system: %s\n", error.c_str());
            return false;
        }
        return true;
    }();
    return ready;
}

// The framework side: a painter bound to an image canvas.
struct FrameworkSurface {
    // Members are destroyed in reverse order, so the painter goes first, while the canvas and the
    // graphics it was given still exist. Keep the painter declared last.
    std::unique_ptr<ry::plat::gui::CairoCanvas> canvas = ry::plat::gui::CairoCanvas::createImage(kBenchWidth, kBenchHeight);
    RyNativeGraphics graphics;
    RyCairoPainter painter;

    FrameworkSurface()
    {
        graphics.canvas = canvas.get();
        // This event is a local that ends with the constructor. The graphics and canvas it leads
        // to are members, so they live as long as the painter.
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics;
        target.clientSize = RyPlatformSize(kBenchWidth, kBenchHeight);
        painter.begin(target);
        painter.clear(RyPaintColor(255, 255, 255));
    }
};

// The plain side: a cairo_t with a pangocairo layout of the same options.
struct PlainSurface {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kBenchWidth, kBenchHeight);
    // Built from surface, so it must stay declared after it: members are initialized in the order
    // of their declaration.
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = nullptr;
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans 12px");

    // Without fonts this returns early and leaves layout null. Shape and image cases can still
    // draw on the surface, but a text case must check benchFontsReady() before it uses the layout.
    PlainSurface()
    {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        if (!benchFontsReady()) {
            return;
        }
        PangoContext* context = pango_font_map_create_context(
            static_cast<PangoFontMap*>(ry::plat::gui::FontSystem::instance().fontMap()));
        pango_cairo_context_set_resolution(context, 96);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
        pango_cairo_context_set_font_options(context, options);
        // Pango keeps its own copy of the options, so they can be freed here. In the same way the
        // layout holds a reference to its context, which allows the unref below.
        cairo_font_options_destroy(options);
        layout = pango_layout_new(context);
        g_object_unref(context);
        pango_layout_set_font_description(layout, font);
    }
    ~PlainSurface()
    {
        // The layout is null when the constructor returned early for lack of fonts, and
        // g_object_unref does not accept null.
        if (layout != nullptr) {
            g_object_unref(layout);
        }
        pango_font_description_free(font);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
};

// Must name the same family and pixel size as the font description in PlainSurface, or the two
// sides would measure and draw different glyphs.
RyFont benchFont()
{
    RyFont font(RyString("DejaVu Sans"));
    font.setPixelSize(12);
    return font;
}

RyRect shapeRect(int i)
{
    // The remainders keep x in 0 to 767 and y in 0 to 567, so a 32 x 32 shape stays inside the
    // canvas and no case gains from clipping. For i = 21, x is 777 % 768 = 9 and y is 1113 % 568 =
    // 545.
    return RyRect((i * 37) % (kBenchWidth - 32), (i * 53) % (kBenchHeight - 32), 32, 32);
}

// Walks the outline clockwise from the top left, with r in the order top left, top right, bottom
// right, bottom left. cairo_arc joins its start to the current point with a line, which draws the
// straight edges. A radius of 0 gives a square corner through a plain point.
void plainRoundedPath(cairo_t* cr, double x, double y, double w, double h, const double r[4])
{
    const double q = M_PI / 2;
    // Drops the current point, so the first arc does not begin with a line from an earlier
    // position.
    cairo_new_sub_path(cr);
    r[0] > 0 ? cairo_arc(cr, x + r[0], y + r[0], r[0], 2 * q, 3 * q) : cairo_move_to(cr, x, y);
    r[1] > 0 ? cairo_arc(cr, x + w - r[1], y + r[1], r[1], 3 * q, 4 * q) : cairo_line_to(cr, x + w, y);
    r[2] > 0 ? cairo_arc(cr, x + w - r[2], y + h - r[2], r[2], 0, q) : cairo_line_to(cr, x + w, y + h);
    r[3] > 0 ? cairo_arc(cr, x + r[3], y + h - r[3], r[3], q, 2 * q) : cairo_line_to(cr, x, y + h);
    cairo_close_path(cr);
}

void FillRectFramework(benchmark::State& state)
{
    FrameworkSurface s;
    const RyPaintColor fill(59, 130, 246);
    for (auto _ : state) {
        for (int i = 0; i < kShapes; ++i) {
            s.painter.fillRect(shapeRect(i), fill, fill, 0);
        }
    }
    // One iteration draws kShapes rectangles, so the item rate is per shape while the time column
    // shows a whole pass of 1000.
    state.SetItemsProcessed(state.iterations() * kShapes);
}

void FillRectPlain(benchmark::State& state)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kBenchWidth, kBenchHeight);
    cairo_t* cr = cairo_create(surface);
    // The rectangles lie on whole pixels, so their edges need no smoothing and turning it off does
    // not change what is covered.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (auto _ : state) {
        for (int i = 0; i < kShapes; ++i) {
            const RyRect r = shapeRect(i);
            // Set again for each shape, because the painter is also handed the colour with each
            // call.
            cairo_set_source_rgb(cr, 59 / 255.0, 130 / 255.0, 246 / 255.0);
            cairo_rectangle(cr, r.x, r.y, r.width, r.height);
            cairo_fill(cr);
        }
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    state.SetItemsProcessed(state.iterations() * kShapes);
}

void FillRoundedRectFramework(benchmark::State& state)
{
    FrameworkSurface s;
    const RyPaintColor fill(59, 130, 246);
    for (auto _ : state) {
        for (int i = 0; i < kShapes; ++i) {
            s.painter.fillRoundedRect(shapeRect(i), 8, fill, fill, 0);
        }
    }
    state.SetItemsProcessed(state.iterations() * kShapes);
}

void FillRoundedRectPlain(benchmark::State& state)
{
    PlainSurface s;
    const double radii[4] = {8, 8, 8, 8};
    for (auto _ : state) {
        for (int i = 0; i < kShapes; ++i) {
            const RyRect r = shapeRect(i);
            plainRoundedPath(s.cr, r.x, r.y, r.width, r.height, radii);
            cairo_set_source_rgb(s.cr, 59 / 255.0, 130 / 255.0, 246 / 255.0);
            cairo_fill(s.cr);
        }
    }
    state.SetItemsProcessed(state.iterations() * kShapes);
}

void FillRoundedRectCornersFramework(benchmark::State& state)
{
    FrameworkSurface s;
    const RyPaintColor fill(59, 130, 246);
    for (auto _ : state) {
        for (int i = 0; i < kShapes; ++i) {
            s.painter.fillRoundedRectCorners(shapeRect(i), 0, 8, 8, 0, fill, fill, 0);
        }
    }
    state.SetItemsProcessed(state.iterations() * kShapes);
}

void FillRoundedRectCornersPlain(benchmark::State& state)
{
    PlainSurface s;
    // In the order plainRoundedPath reads them, this rounds the two right-hand corners and leaves
    // the left ones square.
    const double radii[4] = {0, 8, 8, 0};
    for (auto _ : state) {
        for (int i = 0; i < kShapes; ++i) {
            const RyRect r = shapeRect(i);
            plainRoundedPath(s.cr, r.x, r.y, r.width, r.height, radii);
            cairo_set_source_rgb(s.cr, 59 / 255.0, 130 / 255.0, 246 / 255.0);
            cairo_fill(s.cr);
        }
    }
    state.SetItemsProcessed(state.iterations() * kShapes);
}

void MeasureTextFramework(benchmark::State& state)
{
    // Has to come before the surface is used: without fonts its layout is null and the Pango calls
    // below would get a null pointer.
    if (!benchFontsReady()) {
        state.SkipWithError("no fonts");
        return;
    }
    const RyFont font = benchFont();
    const RyString text(kLabel);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fontTextWidth(font, text));
    }
    state.SetItemsProcessed(state.iterations());
}

void MeasureTextPlain(benchmark::State& state)
{
    if (!benchFontsReady()) {
        state.SkipWithError("no fonts");
        return;
    }
    PlainSurface s;
    for (auto _ : state) {
        int width = 0;
        int height = 0;
        // Setting the text drops the layout's kept lines, so each pass shapes the label again.
        // Moved out of the loop, only the first size query would do the work.
        pango_layout_set_text(s.layout, kLabel, -1);
        pango_layout_get_pixel_size(s.layout, &width, &height);
        benchmark::DoNotOptimize(width);
    }
    state.SetItemsProcessed(state.iterations());
}

void drawTextFramework(benchmark::State& state, const std::string& text, int flags, const RyRect& rect)
{
    if (!benchFontsReady()) {
        state.SkipWithError("no fonts");
        return;
    }
    FrameworkSurface s;
    RyFont font = benchFont();
    // Converted once outside the loop, so the timing covers drawText and not the building of the
    // string.
    const RyString shown(text);
    const RyPaintColor ink(24, 28, 36);
    for (auto _ : state) {
        s.painter.drawText(rect, shown, flags, ink, font);
    }
    state.SetItemsProcessed(state.iterations());
}

// The plain equivalent of one drawText: text, wrap width, vertical place,
// clip, show.
void drawTextPlain(benchmark::State& state, const std::string& text, bool wrap, bool centreVertically,
                   const RyRect& rect)
{
    if (!benchFontsReady()) {
        state.SkipWithError("no fonts");
        return;
    }
    PlainSurface s;
    // A label keeps to a single line, with newlines not starting a new paragraph. No width is set
    // for it, so it is not wrapped either.
    pango_layout_set_single_paragraph_mode(s.layout, !wrap);
    if (wrap) {
        // Pango takes the width in its own units, 1024 to the pixel, so 300 pixels become 307200.
        pango_layout_set_width(s.layout, rect.width * PANGO_SCALE);
        pango_layout_set_wrap(s.layout, PANGO_WRAP_WORD);
    }
    for (auto _ : state) {
        pango_layout_set_text(s.layout, text.data(), static_cast<int>(text.size()));
        int width = 0;
        int height = 0;
        pango_layout_get_pixel_size(s.layout, &width, &height);
        // Needs the measured height, so it follows the size query. In a rectangle at y 20 and 24
        // high, a text 14 high starts at 20 + 10 / 2 = 25. A text taller than the rectangle starts
        // above it and the clip cuts it off.
        const int y = centreVertically ? rect.y + (rect.height - height) / 2 : rect.y;
        // A cairo clip can only be narrowed, so it is undone by restoring the saved state at the
        // end of each pass.
        cairo_save(s.cr);
        cairo_rectangle(s.cr, rect.x, rect.y, rect.width, rect.height);
        cairo_clip(s.cr);
        cairo_set_source_rgb(s.cr, 24 / 255.0, 28 / 255.0, 36 / 255.0);
        cairo_move_to(s.cr, rect.x, y);
        pango_cairo_show_layout(s.cr, s.layout);
        cairo_restore(s.cr);
    }
    state.SetItemsProcessed(state.iterations());
}

const RyRect kLabelRect(20, 20, 240, 24);
const RyRect kWrapRect(20, 60, 300, 400);

void DrawTextLabelFramework(benchmark::State& state)
{
    // The flags here and the two booleans in the plain case describe the same placement. Change
    // them together, or the ratio compares different drawings.
    drawTextFramework(state, kLabel, 36, kLabelRect);
}
void DrawTextLabelPlain(benchmark::State& state)
{
    drawTextPlain(state, kLabel, false, true, kLabelRect);
}
void DrawTextWrapFramework(benchmark::State& state)
{
    drawTextFramework(state, wrapText(), 16, kWrapRect);
}
void DrawTextWrapPlain(benchmark::State& state)
{
    drawTextPlain(state, wrapText(), true, false, kWrapRect);
}
void DrawTextEmojiFramework(benchmark::State& state)
{
    drawTextFramework(state, kEmojiLabel, 36, kLabelRect);
}
void DrawTextEmojiPlain(benchmark::State& state)
{
    drawTextPlain(state, kEmojiLabel, false, true, kLabelRect);
}

RyImage benchImage()
{
    RyImage image(64, 64);
    for (int i = 0; i < 64 * 64; ++i) {
        // The product wraps at 32 bits and the shift leaves 24, so only the colour bits vary and
        // alpha stays 0xc0. Pixel 1 is 0x9e3779b1 >> 8 = 0x9e3779, stored as 0xc09e3779.
        image.pixels[static_cast<std::size_t>(i)] = 0xc0000000u | static_cast<std::uint32_t>(i * 2654435761u >> 8);
    }
    return image;
}

void DrawImageFramework(benchmark::State& state)
{
    FrameworkSurface s;
    const RyImage image = benchImage();
    for (auto _ : state) {
        // The 64 x 64 image goes into a 48 x 48 rectangle, so scaling is part of the cost on both
        // sides.
        s.painter.drawImage(RyRect(100, 100, 48, 48), image, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}

// Plain cairo keeps a premultiplied surface ready; the framework gets
// straight pixels each call and premultiplies them.
void DrawImagePlain(benchmark::State& state)
{
    PlainSurface s;
    const RyImage image = benchImage();
    cairo_surface_t* source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    unsigned char* data = cairo_image_surface_get_data(source);
    const int stride = cairo_image_surface_get_stride(source);
    for (int y = 0; y < 64; ++y) {
        // Rows are found through the stride, which cairo chooses and which need not equal the
        // width in bytes.
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (int x = 0; x < 64; ++x) {
            const std::uint32_t p = image.pixels[static_cast<std::size_t>(y * 64 + x)];
            const std::uint32_t a = p >> 24;
            // Adding 127 rounds to the nearest value instead of down. Red 158 at alpha 192 gives
            // (30336 + 127) / 255 = 119. A full 255 gives alpha itself, so no channel exceeds
            // alpha, as premultiplied pixels require.
            const auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
            row[x] = (a << 24) | (pre((p >> 16) & 0xff) << 16) | (pre((p >> 8) & 0xff) << 8) | pre(p & 0xff);
        }
    }
    // Tells cairo that the pixels were written directly, so it does not go on using anything it
    // had cached for the surface.
    cairo_surface_mark_dirty(source);
    for (auto _ : state) {
        cairo_save(s.cr);
        cairo_rectangle(s.cr, 100, 100, 48, 48);
        cairo_clip(s.cr);
        // The order matters: moving first puts the image corner at 100, 100. Scaling by 0.75 first
        // would shrink the offset too and put it at 75, 75. The clip is set before both, in plain
        // pixels.
        cairo_translate(s.cr, 100, 100);
        cairo_scale(s.cr, 48.0 / 64, 48.0 / 64);
        cairo_set_source_surface(s.cr, source, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(s.cr), CAIRO_FILTER_GOOD);
        // Repeats the edge pixels outside the image, so the filter does not blend the border with
        // transparency. The paint would then cover the whole canvas, which is why the clip is
        // needed.
        cairo_pattern_set_extend(cairo_get_source(s.cr), CAIRO_EXTEND_PAD);
        cairo_paint(s.cr);
        cairo_restore(s.cr);
    }
    cairo_surface_destroy(source);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Builds function and benchmark names from one word: FillRect registers FillRectFramework as
// "FillRect/framework" and FillRectPlain as "FillRect/plain". Both functions must exist. The
// closing semicolon is left to the place of use.
#define RY_PAINTER_BENCH(Case)                                                                          \
    BENCHMARK(Case##Framework)->Name(#Case "/framework")->UseRealTime()->Unit(benchmark::kMicrosecond); \
    BENCHMARK(Case##Plain)->Name(#Case "/plain")->UseRealTime()->Unit(benchmark::kMicrosecond)

RY_PAINTER_BENCH(FillRect);
RY_PAINTER_BENCH(FillRoundedRect);
RY_PAINTER_BENCH(FillRoundedRectCorners);
RY_PAINTER_BENCH(MeasureText);
RY_PAINTER_BENCH(DrawTextLabel);
RY_PAINTER_BENCH(DrawTextWrap);
RY_PAINTER_BENCH(DrawTextEmoji);
RY_PAINTER_BENCH(DrawImage);
