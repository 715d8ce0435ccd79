#include "core/platform/gui/TextLayout.h"

#include "core/platform/gui/FontSystem.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace ry::plat::gui {

namespace {

PangoLayout* pangoLayoutOf(void* layout)
{
    return static_cast<PangoLayout*>(layout);
}

bool isTextContinuationByte(unsigned char byte)
{
    return (byte & 0xc0) == 0x80;
}

// Pango takes an int length and lays out everything it is given; drawn
// text may come from outside (peer names, log lines), so it is cut at a
// character boundary past this.
constexpr std::size_t kMaxLayoutBytes = std::size_t(1) << 24;

std::string_view boundedLayoutText(std::string_view text)
{
    if (text.size() <= kMaxLayoutBytes) {
        return text;
    }
    std::size_t cut = kMaxLayoutBytes;
    while (cut > 0 && isTextContinuationByte(static_cast<unsigned char>(text[cut]))) {
        --cut;
    }
    return text.substr(0, cut);
}

}  // namespace

TextLayout::TextLayout()
{
    FontSystem& fonts = FontSystem::instance();
    if (!fonts.started()) {
        return;
    }
    fonts.assertGuiThread();
    PangoContext* context = pango_font_map_create_context(static_cast<PangoFontMap*>(fonts.fontMap()));
    pango_cairo_context_set_resolution(context, 96.0);
    pango_cairo_context_set_font_options(context, static_cast<const cairo_font_options_t*>(fonts.fontOptions()));
    // Bound to the measuring surface once, so the first draw on an RGB24
    // canvas changes nothing and measuring before it gives the same answer.
    pango_cairo_update_context(static_cast<cairo_t*>(fonts.measuringCairo()), context);
    context_ = context;
    layout_ = pango_layout_new(context);
}

TextLayout::~TextLayout()
{
    // The layout's context holds the font map, so a layout outliving a
    // shutdown still draws with the fonts it was made with.
    if (layout_ != nullptr) {
        g_object_unref(layout_);
        g_object_unref(context_);
    }
}

void TextLayout::apply_(const NativeFont* font, std::string_view text, const TextBox& box)
{
    PangoLayout* layout = pangoLayoutOf(layout_);
    const auto* description = reinterpret_cast<const PangoFontDescription*>(font);
    const PangoFontDescription* current = pango_layout_get_font_description(layout);
    // Setting an equal description would still invalidate the layout's
    // cached lines; most calls of a frame share one font.
    if (current == nullptr || description == nullptr || !pango_font_description_equal(current, description)) {
        pango_layout_set_font_description(layout, description);
    }
    const std::string_view bounded = boundedLayoutText(text);
    pango_layout_set_text(layout, bounded.data(), static_cast<int>(bounded.size()));
    if (box.underline) {
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        pango_layout_set_attributes(layout, attributes);
        pango_attr_list_unref(attributes);
    } else {
        pango_layout_set_attributes(layout, nullptr);
    }
    pango_layout_set_single_paragraph_mode(layout, box.singleParagraph);
    if (box.wrap && box.rect.width > 0) {
        pango_layout_set_width(layout, box.rect.width * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    } else {
        pango_layout_set_width(layout, -1);
    }
    // Without a width Pango aligns the lines against the widest one; the
    // block itself is placed in the box by draw.
    switch (box.align) {
    case TextBox::Align::Leading:
        pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
        break;
    case TextBox::Align::Centre:
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        break;
    case TextBox::Align::Right:
        pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
        break;
    }
}

TextSize TextLayout::measure(const NativeFont* font, std::string_view text, const TextBox& box)
{
    if (layout_ == nullptr) {
        return {};
    }
    FontSystem::instance().assertGuiThread();
    apply_(font, text, box);
    TextSize size;
    pango_layout_get_pixel_size(pangoLayoutOf(layout_), &size.width, &size.height);
    return size;
}

std::vector<int> TextLayout::offsetPositions(const NativeFont* font, std::string_view text)
{
    std::vector<int> positions(text.size() + 1, 0);
    if (layout_ == nullptr) {
        return positions;
    }
    FontSystem::instance().assertGuiThread();
    TextBox box;
    box.singleParagraph = true;
    apply_(font, text, box);
    PangoLayout* layout = pangoLayoutOf(layout_);
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    // One walk over the runs in visual order, each character's leading edge
    // from its run's logical widths: asking the line for every index would
    // search the glyphs from the start each time, quadratic in the length.
    // The sums are 64-bit: Pango's own int widths wrap past 2^21 pixels.
    std::vector<std::int64_t> leading(text.size(), -1);
    const char* laidOut = pango_layout_get_text(layout);
    std::vector<int> widths;
    std::int64_t runX = 0;
    for (GSList* node = line != nullptr ? line->runs : nullptr; node != nullptr; node = node->next) {
        auto* run = static_cast<PangoGlyphItem*>(node->data);
        const PangoItem* item = run->item;
        widths.assign(static_cast<std::size_t>(std::max(item->num_chars, 0)), 0);
        pango_glyph_item_get_logical_widths(run, laidOut, widths.data());
        std::int64_t runWidth = 0;
        for (const int w : widths) {
            runWidth += w;
        }
        const bool rightToLeft = (item->analysis.level % 2) != 0;
        std::int64_t advance = 0;
        std::size_t at = static_cast<std::size_t>(item->offset);
        const std::size_t end = std::min(text.size(), static_cast<std::size_t>(item->offset + item->length));
        for (std::size_t k = 0; k < widths.size() && at < end; ++k) {
            leading[at] = rightToLeft ? runX + runWidth - advance : runX + advance;
            advance += widths[k];
            do {
                ++at;
            } while (at < end && isTextContinuationByte(static_cast<unsigned char>(text[at])));
        }
        runX += runWidth;
    }
    const auto pixels = [](std::int64_t units) {
        return static_cast<int>(std::min<std::int64_t>((units + PANGO_SCALE / 2) / PANGO_SCALE, INT_MAX));
    };
    int x = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isTextContinuationByte(static_cast<unsigned char>(text[i])) && leading[i] >= 0) {
            x = pixels(leading[i]);
        }
        positions[i] = x;
    }
    if (runX >= std::int64_t{INT_MAX} / 2) {
        width = pixels(runX);
    }
    positions[text.size()] = width;
    return positions;
}

void TextLayout::draw(CairoCanvas& canvas, const NativeFont* font, std::string_view text, const TextBox& box,
                      std::uint32_t rgb)
{
    if (layout_ == nullptr || box.rect.width <= 0 || box.rect.height <= 0) {
        return;
    }
    FontSystem::instance().assertGuiThread();
    auto* cr = static_cast<cairo_t*>(canvas.context());
    PangoLayout* layout = pangoLayoutOf(layout_);
    pango_cairo_update_layout(cr, layout);
    apply_(font, text, box);
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    int x = box.rect.x;
    if (!box.wrap) {
        if (box.align == TextBox::Align::Centre) {
            x += (box.rect.width - logical.width) / 2;
        } else if (box.align == TextBox::Align::Right) {
            x += box.rect.width - logical.width;
        }
        x -= logical.x;
    }
    int y = box.rect.y;
    if (box.singleParagraph) {
        if (box.vertical == TextBox::Vertical::Centre) {
            y += (box.rect.height - logical.height) / 2;
        } else if (box.vertical == TextBox::Vertical::Bottom) {
            y += box.rect.height - logical.height;
        }
    }
    cairo_save(cr);
    cairo_rectangle(cr, box.rect.x, box.rect.y, box.rect.width, box.rect.height);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
}

}  // namespace ry::plat::gui
