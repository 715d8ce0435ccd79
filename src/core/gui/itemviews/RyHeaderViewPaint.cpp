// The header's painting: the styled box, then per visible section its title,
// the sort chevron and the divider.
#include "core/gui/itemviews/RyHeaderView.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/painting/DrawTextFormat.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/style/RyStyleText.h"
#include "core/gui/style/RyStyleValues.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace {

// Room the chevron takes from a sorted section's title.
constexpr int kHeaderChevronRoom = 18;
// The chevron's centre sits this far left of the right padding.
constexpr int kHeaderChevronInset = 8;
constexpr int kHeaderChevronHalfWidth = 5;
constexpr int kHeaderChevronApex = 3;
constexpr int kHeaderChevronBase = 2;
// Dividers stop this far short of the top and bottom edges.
constexpr int kHeaderDividerInset = 6;
// Single line, vertically centred, left-aligned.
constexpr int kHeaderTitleFlags = 36;

struct HeaderStyle {
    RyPaintColor background{248, 250, 252};
    RyPaintColor border{226, 232, 240};
    RyPaintColor text{15, 23, 42};
    RyPaintColor divider{226, 232, 240};
    RyPaintColor indicator{100, 116, 139};
    int borderWidth = 1;
    int topLeft = 12;
    int topRight = 12;
    int bottomRight = 12;
    int bottomLeft = 12;
    RyHeaderView::Insets padding{0, 10, 0, 10};
};

// A length property: parseStyleLength with `fallback`, clamped; an empty
// value keeps the fallback.
int headerLength(const RyString& value, int fallback, int low, int high)
{
    if (value.isEmpty())
        return fallback;
    return std::clamp(parseStyleLength(value.view(), fallback), low, high);
}

}  // namespace

RyString RyHeaderView::styleValue(const RyStyleSheet* sheet, const RyList<RyString>& classes, const RyString& property)
{
    RyString result;
    if (sheet == nullptr || property.isEmpty())
        return result;
    // The list runs from the most derived class to the most basic one, and
    // every later answer replaces the earlier: the most basic class wins,
    // which the console's themes are written against.
    for (const RyString& name : classes) {
        if (name.isEmpty())
            continue;
        RyString value = sheet->valueFor(name, property);
        if (!value.isEmpty())
            result = std::move(value);
    }
    return result;
}

RyPaintColor RyHeaderView::styleColor(const RyStyleSheet* sheet, const RyList<RyString>& classes,
                                      const RyString& property, const RyPaintColor& fallback)
{
    if (sheet == nullptr || property.isEmpty())
        return fallback;
    // Same order as styleValue, but a fully transparent value is passed
    // over: the header paints opaque, so it would come out black.
    RyString chosen;
    for (const RyString& name : classes) {
        if (name.isEmpty())
            continue;
        RyString value = sheet->valueFor(name, property);
        if (value.isEmpty())
            continue;
        const std::optional<RyStyleColor> parsed = ::tryParseColor(value.view());
        if (parsed.has_value() && parsed->alpha <= 0.0f)
            continue;
        chosen = std::move(value);
    }
    RyPaintColor colour = fallback;
    if (!tryParseColor(sheet, chosen, colour))
        return fallback;
    return colour;
}

bool RyHeaderView::tryParseColor(const RyStyleSheet* sheet, const RyString& text, RyPaintColor& colour)
{
    if (sheet == nullptr || text.isEmpty())
        return false;
    const std::optional<RyStyleColor> parsed = ::tryParseColor(text.view());
    if (!parsed.has_value())
        return false;
    colour = parsed->color.clamped();
    return true;
}

int RyHeaderView::leadingInteger(const RyString& text)
{
    std::string_view rest = text.view();
    const std::size_t cut = rest.find_first_of("%ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    if (cut != std::string_view::npos)
        rest = rest.substr(0, cut);
    rest = trimStyleView(rest);
    // from_chars takes no "+" of its own; one is allowed before the digits.
    if (!rest.empty() && rest.front() == '+' && (rest.size() < 2 || rest[1] != '-'))
        rest.remove_prefix(1);
    int value = 0;
    const std::from_chars_result read = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (read.ec != std::errc())
        return 0;
    return value;
}

RyHeaderView::Insets RyHeaderView::parsePaddingShorthand(const RyString& text)
{
    std::vector<RyString> words;
    std::string_view rest = text.view();
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t\r\n\f\v");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \t\r\n\f\v"), rest.size());
        words.emplace_back(std::string(rest.substr(0, end)));
        rest.remove_prefix(end);
    }
    std::vector<int> v;
    for (const RyString& word : words)
        v.push_back(leadingInteger(word));
    switch (v.size()) {
    case 0:
        return {};
    case 1:
        return {v[0], v[0], v[0], v[0]};
    case 2:
        return {v[0], v[1], v[0], v[1]};
    case 3:
        return {v[0], v[1], v[2], v[1]};
    default:
        return {v[0], v[1], v[2], v[3]};
    }
}

void RyHeaderView::paintCornerBox(RyPainter* painter, const RyRect& rect, int topLeft, int topRight,
                                  int bottomRight, int bottomLeft, const RyPaintColor& fill,
                                  const RyPaintColor& border, int borderWidth)
{
    if (painter == nullptr)
        return;
    int radius = std::max({topLeft, topRight, bottomRight, bottomLeft});
    if (radius <= 0) {
        painter->fillRect(rect, fill, border, borderWidth);
        return;
    }
    const int half = std::min(rect.width, rect.height) / 2;
    if (half < radius) {
        if (half <= 0) {
            painter->fillRect(rect, fill, border, borderWidth);
            return;
        }
        radius = half;
    }
    for (const int r : {topLeft, topRight, bottomRight, bottomLeft}) {
        if (r != 0 && r != radius) {
            painter->fillRoundedRect(rect, radius, fill, border, borderWidth);
            return;
        }
    }
    painter->fillRoundedRect(rect, radius, fill, border, borderWidth);
    const long long x = rect.x;
    const long long y = rect.y;
    const long long right = x + rect.width;
    const long long bottom = y + rect.height;
    const auto square = [&](long long sx, long long sy) {
        painter->fillRect(RyRect(static_cast<int>(sx), static_cast<int>(sy), radius, radius), fill, fill, 0);
    };
    if (topLeft == 0)
        square(x, y);
    if (topRight == 0)
        square(right - radius, y);
    if (bottomLeft == 0)
        square(x, bottom - radius);
    if (bottomRight == 0)
        square(right - radius, bottom - radius);
    if (borderWidth <= 0)
        return;
    const int tl = topLeft == 0 ? 0 : radius;
    const int tr = topRight == 0 ? 0 : radius;
    const int br = bottomRight == 0 ? 0 : radius;
    const int bl = bottomLeft == 0 ? 0 : radius;
    const auto line = [&](long long x1, long long y1, long long x2, long long y2, long long from, long long to) {
        if (from < to)
            painter->drawLine(static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2), static_cast<int>(y2),
                              border, borderWidth);
    };
    line(x + tl, y, right - tr, y, x + tl, right - tr);
    line(x + bl, bottom, right - br, bottom, x + bl, right - br);
    line(x, y + tl, x, bottom - bl, y + tl, bottom - bl);
    line(right, y + tr, right, bottom - br, y + tr, bottom - br);
}

void RyHeaderView::paintEvent(PaintEvent* event)
{
    RyPainter* painter = event != nullptr ? event->painter() : nullptr;
    if (painter == nullptr || !isVisible() || width() <= 0 || height() <= 0)
        return;
    const RyRect box{0, 0, width(), height()};

    const RyStyleSheet* sheet = &effectiveStyleSheet();
    const RyList<RyString> classes = classHierarchy();
    const auto value = [&](const char* name) { return styleValue(sheet, classes, RyString(name)); };
    const auto colour = [&](const char* name, const RyPaintColor& fallback) {
        return styleColor(sheet, classes, RyString(name), fallback);
    };
    HeaderStyle s;
    s.background = colour("background-color", s.background);
    s.border = colour("border-color", s.border);
    s.text = colour("color", s.text);
    s.divider = colour("divider-color", s.divider);
    s.indicator = colour("indicator-color", s.indicator);
    s.borderWidth = headerLength(value("border-width"), 1, 0, 20);
    const int base = headerLength(value("border-radius"), 12, 0, 64);
    s.topLeft = headerLength(value("border-top-left-radius"), base, 0, 64);
    s.topRight = headerLength(value("border-top-right-radius"), base, 0, 64);
    s.bottomRight = headerLength(value("border-bottom-right-radius"), base, 0, 64);
    s.bottomLeft = headerLength(value("border-bottom-left-radius"), base, 0, 64);
    const RyString shorthand = value("padding");
    if (!shorthand.isEmpty())
        s.padding = parsePaddingShorthand(shorthand);
    // The insets end inside 0..128 whichever value set them, so a negative
    // or absurd shorthand cannot turn the title rectangle inside out.
    s.padding.left = std::clamp(headerLength(value("padding-left"), s.padding.left, 0, 128), 0, 128);
    s.padding.right = std::clamp(headerLength(value("padding-right"), s.padding.right, 0, 128), 0, 128);
    s.padding.top = std::clamp(headerLength(value("padding-top"), s.padding.top, 0, 128), 0, 128);
    s.padding.bottom = std::clamp(headerLength(value("padding-bottom"), s.padding.bottom, 0, 128), 0, 128);

    paintCornerBox(painter, box, s.topLeft, s.topRight, s.bottomRight, s.bottomLeft, s.background, s.border,
                   s.borderWidth);

    RyAbstractItemModel* model = model_;
    const int count = sectionCount();
    if (model == nullptr || count == 0)
        return;
    RyFont font = this->font();
    const long long scroll = scrollOffset_();
    const bool horizontal = isHorizontal();
    const long long start = horizontal ? box.x : box.y;
    const long long end = start + (horizontal ? box.width : box.height);
    long long advanced = 0;
    for (int i = 0; i < count; ++i) {
        const int size = sectionSize(i);
        const long long near = start - scroll + advanced;
        const long long far = near + size;
        advanced += size;
        if (near > end)
            break;
        if (far < start)
            continue;
        const RyRect section = horizontal ? RyRect(static_cast<int>(near), box.y, size, box.height)
                                          : RyRect(box.x, static_cast<int>(near), box.width, size);
        RyString title = model->headerData(i, orientation_, RyItemRole::Display).toString();
        if (title.isEmpty())
            title = horizontal ? RyString("Column %1").arg(RyString::number(i + 1)) : RyString::number(i + 1);
        const bool chevron = horizontal && sortIndicatorShown_ && sortIndicatorSection_ == i;
        const RyRect textRect{section.x + s.padding.left, section.y + s.padding.top,
                              std::max(0, section.width - (chevron ? kHeaderChevronRoom : 0) - s.padding.right -
                                              s.padding.left),
                              std::max(0, section.height - s.padding.bottom - s.padding.top)};
        painter->drawText(textRect, title, kHeaderTitleFlags, s.text, font);
        if (chevron) {
            const int cx = section.x + section.width - s.padding.right - kHeaderChevronInset;
            const int cy = section.y + height() / 2;
            const bool ascending = sortIndicatorOrder_ == RySortOrder::Ascending;
            const int apexY = ascending ? cy - kHeaderChevronApex : cy + kHeaderChevronApex;
            const int baseY = ascending ? cy + kHeaderChevronBase : cy - kHeaderChevronBase;
            painter->drawLine(cx - kHeaderChevronHalfWidth, baseY, cx, apexY, s.indicator, 2);
            painter->drawLine(cx + kHeaderChevronHalfWidth, baseY, cx, apexY, s.indicator, 2);
        }
        if (showDividers_ && horizontal) {
            const int dx = section.x + section.width;
            painter->drawLine(dx, section.y + kHeaderDividerInset, dx, section.y + section.height - kHeaderDividerInset,
                              s.divider, 1);
        }
    }
}
