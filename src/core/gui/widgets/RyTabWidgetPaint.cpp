/*
 * Paints the tab widget from back to front: the panel with its borders, the current page clipped
 * to its pane, then the tab bar. paintEvent refreshes style values and layout first, and the other
 * painters rely on that: they read look_, the tab rectangles already shifted by the scroll offset,
 * and the hover and press state kept by the mouse handlers. When the tabs overflow, they are
 * clipped to the strip, and the arrows are drawn after that clip is removed.
 */
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/widgets/RyTabWidget.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// p percent of x with q percent of y, per channel, truncated.
RyPaintColor tabMix(int p, const RyPaintColor& x, int q, const RyPaintColor& y)
{
    // Mixing 35 percent of 243 with 65 percent of 255 gives 25080 / 100 = 250. The clamp only
    // matters when the two shares do not add up to 100.
    const auto ch = [&](int a, int b) { return std::clamp((a * p + b * q) / 100, 0, 255); };
    return RyPaintColor(ch(x.red, y.red), ch(x.green, y.green), ch(x.blue, y.blue));
}

bool tabFamilyIsEmoji(const RyString& family)
{
    std::string f = family.toStdString();
    for (char& c : f) {
        // tolower is undefined for negative values other than EOF, so bytes above 127 must pass
        // through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return f.find("emoji") != std::string::npos;
}

}  // namespace

RyFont RyTabWidget::tabFont(bool current) const
{
    RyFont f = font();
    // A family with emoji in its name keeps the weight it has, for the current tab as well.
    if (!tabFamilyIsEmoji(f.family())) {
        f.setWeight(current ? 600 : 500);
    }
    return f;
}

void RyTabWidget::paintEvent(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr || !isVisible()) {
        return;
    }
    PaintContext context = paintContextFor(event);
    if (context.painter == nullptr) {
        return;
    }
    const RyAliveGuard self(this);
    // New paddings, bar sizes or a new style can move the page, so it is placed again before
    // drawing. That can run handlers which delete the widget.
    if (applyTabStyle()) {
        layoutPages();
        if (self.gone()) {
            return;
        }
    }
    const RyRect r(0, 0, width(), height());
    // Needed even when the style is unchanged: scrollTabsBy and wheelEvent alter only
    // scrollOffset_ and rely on this call to move the tabs.
    layoutTabBar(r);
    RyPainter& painter = *context.painter;
    paintFrame(painter, r);
    if (RyWidget* page = currentWidget(); page != nullptr && RyObject::isAlive(page)) {
        const RyRect pane = paneRect(r);
        painter.pushClip(pane);
        PaintEvent local(&painter, r);
        paintChild(&local, page);
        if (self.gone()) {
            return;
        }
        painter.popClip();
    }
    paintTabBar(painter, r);
}

void RyTabWidget::paintFrame(RyPainter& painter, const RyRect& r)
{
    const int side = std::min(r.width, r.height);
    // The radius is held to half the shorter side, so neighbouring corners cannot overlap; an
    // empty rectangle gets 0.
    const int d = side < 1 ? 0 : std::min(look_.cornerRadius, side / 2);
    // Two shadow layers first; the opaque panel then covers them whole.
    const int innerWidth = std::max(r.width - 4, 0);
    const int innerHeight = std::max(r.height - 4, 0);
    painter.fillRoundedRect(RyRect(r.x + 2, r.y + 12, innerWidth, std::max(innerHeight - 10, 0)), d, look_.shadow1,
                            look_.shadow1, 0);
    painter.fillRoundedRect(RyRect(r.x + 2, r.y + 6, innerWidth, std::max(innerHeight - 4, 0)), d, look_.shadow2,
                            look_.shadow2, 0);
    painter.fillRoundedRect(r, d, look_.surface, look_.surface, 0);
    paintFrameBorders(painter, r, d);
}

void RyTabWidget::paintFrameBorders(RyPainter& painter, const RyRect& r, int radius)
{
    const int* w = look_.borderWidths;
    const RyPaintColor* c = look_.borderColors;
    // Four equal sides are drawn as one outline that follows the rounded corners. This fills the
    // panel again, so it must happen before the page is painted.
    if (w[0] == w[1] && w[1] == w[2] && w[2] == w[3] && w[0] > 0 && c[0] == c[1] && c[1] == c[2] && c[2] == c[3]) {
        painter.fillRoundedRect(r, radius, look_.surface, c[0], w[0]);
        return;
    }
    // Separate sides are straight lines that leave out the corners: with radius 8 and a width of
    // 560, the top runs from x = 8 to 551.
    const int k = std::clamp(radius, 0, 64);
    const int right = r.x + r.width - 1;
    const int bottom = r.y + r.height - 1;
    if (w[0] > 0) {
        painter.drawLine(r.x + k, r.y, right - k, r.y, c[0], w[0]);
    }
    if (w[2] > 0) {
        painter.drawLine(r.x + k, bottom, right - k, bottom, c[2], w[2]);
    }
    if (w[3] > 0) {
        painter.drawLine(r.x, r.y + k, r.x, bottom - k, c[3], w[3]);
    }
    if (w[1] > 0) {
        painter.drawLine(right, r.y + k, right, bottom - k, c[1], w[1]);
    }
}

void RyTabWidget::paintTabBar(RyPainter& painter, const RyRect& r)
{
    if (tabs_.empty()) {
        return;
    }
    const Look& l = look_;
    const RyRect bar = tabBarRect(r);
    const int p = l.barPadding;
    const int stripStart = bar.x + p;
    const int innerWidth = std::max(bar.width - 2 * p, 0);
    const int innerHeight = std::max(bar.height - 2 * p, 0);
    const int barRadius = std::clamp(l.tabBarRadius, 0, std::min(bar.width, bar.height) / 2);
    const int itemRadius = std::clamp(l.tabItemRadius, 0, std::min(innerWidth, innerHeight) / 2);
    const RyPaintColor& s = l.surface;
    // With a practically transparent bar the surface is what shows, so the mixed colours start
    // from that instead.
    const RyPaintColor b = l.tabBarAlpha > 0.001f ? l.tabBar : s;
    const RyPaintColor hover = tabMix(35, b, 65, s);
    const RyPaintColor& t = l.text;
    const RyPaintColor& m = l.mutedText;
    const RyPaintColor& a = l.accent;
    const int n = count();

    // Draws title and close button together. The colour applies to the title only; the cross keeps
    // the normal text colour, also on a filled pill.
    const auto text = [&](int i, const RyPaintColor& colour) {
        const Tab& tab = tabs_[static_cast<std::size_t>(i)];
        RyFont f = tabFont(i == currentIndex_);
        painter.drawText(tabTextRect(tab.rect), tab.title, tabTextFormat(), colour, f);
        if (getTabsClosable()) {
            paintCloseButton(painter, i, t, hover);
        }
    };
    const auto ink = [&](int i) { return i == currentIndex_ || i == hoverIndex_ ? t : m; };

    // Only the segmented style paints the bar in its own colour; the others cover it with the
    // surface, whatever tabBar holds.
    if (l.tabStyle == TabStyle::Segmented && l.tabBarAlpha > 0.001f) {
        painter.fillRoundedRect(bar, barRadius, l.tabBar, l.border, 1);
    } else if (l.tabStyle != TabStyle::Segmented) {
        painter.fillRect(bar, s, s, 0);
    }
    if (l.tabStyle == TabStyle::Underline) {
        RyRect line;
        switch (tabPosition_) {
        case TabPosition::North: line = RyRect(bar.x, bar.y + bar.height - 1, bar.width, 1); break;
        case TabPosition::South: line = RyRect(bar.x, bar.y, bar.width, 1); break;
        case TabPosition::West: line = RyRect(bar.x + bar.width - 1, bar.y, 1, bar.height); break;
        case TabPosition::East: line = RyRect(bar.x, bar.y, 1, bar.height); break;
        }
        painter.fillRect(line, l.border, l.border, 0);
    }
    // Scrolled tabs reach past the strip and would otherwise show around the arrows and beyond the
    // bar.
    if (overflowing_) {
        painter.pushClip(stripRect_);
    }
    switch (l.tabStyle) {
    case TabStyle::Underline: {
        const int j = std::clamp(l.indicatorThickness, 2, 8);
        const int q = std::clamp(l.indicatorPadding, 0, 256);
        for (int i = 0; i < n; ++i) {
            const RyRect& tr = tabs_[static_cast<std::size_t>(i)].rect;
            if (i == currentIndex_) {
                // Along the bar the indicator follows the tab, less the padding at both ends;
                // across it, it sticks to the bar's edge at the pane, over the border line. A tab
                // 140 wide with padding 0 and thickness 3 gets a 140 x 3 mark with radius 1.
                RyRect ind;
                switch (tabPosition_) {
                case TabPosition::North: ind = RyRect(tr.x + q, bar.y + bar.height - j, std::max(tr.width - 2 * q, 0), j); break;
                case TabPosition::South: ind = RyRect(tr.x + q, bar.y, std::max(tr.width - 2 * q, 0), j); break;
                case TabPosition::West: ind = RyRect(bar.x + bar.width - j, tr.y + q, j, std::max(tr.height - 2 * q, 0)); break;
                case TabPosition::East: ind = RyRect(bar.x, tr.y + q, j, std::max(tr.height - 2 * q, 0)); break;
                }
                painter.fillRoundedRect(ind, std::min(std::min(ind.width, ind.height) / 2, j), a, a, 0);
            } else if (i == hoverIndex_) {
                painter.fillRoundedRect(RyRect(tr.x + 2, tr.y + 2, tr.width - 4, tr.height - 4), itemRadius, hover,
                                        hover, 0);
            }
            text(i, ink(i));
        }
        break;
    }
    case TabStyle::Segmented: {
        // Corners toward the pane are square, so the tab seems to join it. For North and South,
        // the first and last tab take the panel's radius at the outer corner if that is larger,
        // but only when they reach the strip's end within a pixel: item radius 6 and panel radius
        // 12 give 12.
        const auto radii = [&](int i, int out[4]) {  // top-left, top-right, bottom-right, bottom-left
            const RyRect& tr = tabs_[static_cast<std::size_t>(i)].rect;
            const int rr = l.tabItemRadius;
            out[0] = out[1] = out[2] = out[3] = rr;
            const bool first = i == 0;
            const bool last = i == n - 1;
            switch (tabPosition_) {
            case TabPosition::North:
                out[2] = out[3] = 0;
                if (first && tr.x <= stripStart + 1) {
                    out[0] = std::max(rr, l.cornerRadius);
                }
                if (last && tr.x + tr.width >= stripStart + innerWidth - 1) {
                    out[1] = std::max(rr, l.cornerRadius);
                }
                break;
            case TabPosition::South:
                out[0] = out[1] = 0;
                if (first && tr.x <= stripStart + 1) {
                    out[3] = std::max(rr, l.cornerRadius);
                }
                if (last && tr.x + tr.width >= stripStart + innerWidth - 1) {
                    out[2] = std::max(rr, l.cornerRadius);
                }
                break;
            case TabPosition::West: out[1] = out[2] = 0; break;
            case TabPosition::East: out[0] = out[3] = 0; break;
            }
        };
        // Drawn ahead of the loop, so the titles and the hover fill painted there land on top.
        if (currentIndex_ >= 0 && currentIndex_ < n) {
            RyRect tr = tabs_[static_cast<std::size_t>(currentIndex_)].rect;
            tr.width = std::max(tr.width, 0);
            tr.height = std::max(tr.height, 0);
            int rd[4];
            radii(currentIndex_, rd);
            // The shadow is the tab's own shape moved by 2 pixels, so only a narrow edge shows:
            // downward for North and South, toward the pane for West and East.
            RyRect shadow = tr;
            switch (tabPosition_) {
            case TabPosition::North:
            case TabPosition::South: shadow.y += 2; break;
            case TabPosition::West: shadow.x += 2; break;
            case TabPosition::East: shadow.x -= 2; break;
            }
            const RyPaintColor shade(218, 223, 232);
            painter.fillRoundedRectCorners(shadow, rd[0], rd[1], rd[2], rd[3], shade, shade, 0);
            painter.fillRoundedRectCorners(tr, rd[0], rd[1], rd[2], rd[3], s, l.border, 1);
            // One pixel thicker than the setting, within 3 to 10: the default of 3 gives 4. It
            // sits on the tab's edge, not on the bar's.
            const int mm = std::clamp(l.indicatorThickness + 1, 3, 10);
            const int q = l.indicatorPadding;
            RyRect ind;
            switch (tabPosition_) {
            case TabPosition::North: ind = RyRect(tr.x + q, tr.y + tr.height - mm, std::max(tr.width - 2 * q, 0), mm); break;
            case TabPosition::South: ind = RyRect(tr.x + q, tr.y, std::max(tr.width - 2 * q, 0), mm); break;
            case TabPosition::West: ind = RyRect(tr.x + tr.width - mm, tr.y + q, mm, std::max(tr.height - 2 * q, 0)); break;
            case TabPosition::East: ind = RyRect(tr.x, tr.y + q, mm, std::max(tr.height - 2 * q, 0)); break;
            }
            painter.fillRoundedRect(ind, std::min(std::min(ind.width, ind.height) / 2, 999), a, a, 0);
        }
        for (int i = 0; i < n; ++i) {
            if (i == hoverIndex_ && i != currentIndex_) {
                int rd[4];
                radii(i, rd);
                painter.fillRoundedRectCorners(tabs_[static_cast<std::size_t>(i)].rect, rd[0], rd[1], rd[2], rd[3],
                                               hover, hover, 0);
            }
            text(i, ink(i));
        }
        break;
    }
    case TabStyle::Pills:
        for (int i = 0; i < n; ++i) {
            const RyRect& tr = tabs_[static_cast<std::size_t>(i)].rect;
            const RyRect pill(tr.x + 2, tr.y + 2, tr.width - 4, tr.height - 4);
            // Half the shorter side gives round ends: a tab 24 high makes a pill 20 high with
            // radius 10. Tabs under 4 pixels would go negative, hence the lower bound.
            const int radius = std::clamp(std::min(tr.width - 4, tr.height - 4) / 2, 0, 999);
            if (i == currentIndex_) {
                painter.fillRoundedRect(pill, radius, a, a, 0);
                text(i, RyPaintColor(255, 255, 255));
            } else if (i == hoverIndex_) {
                painter.fillRoundedRect(pill, radius, hover, l.border, 1);
                text(i, t);
            } else {
                painter.fillRoundedRect(pill, radius, tabMix(65, b, 35, s), l.border, 1);
                // Idle pills use the full text colour, not the muted one the other two styles give
                // to idle tabs.
                text(i, t);
            }
        }
        break;
    }
    if (overflowing_) {
        painter.popClip();
    }
    // Must follow popClip, as the arrows lie outside the strip.
    paintScrollArrows(painter, t, m, hover);
}

void RyTabWidget::paintCloseButton(RyPainter& painter, int index, const RyPaintColor& text, const RyPaintColor& hover)
{
    if (index < 0 || index >= count()) {
        return;
    }
    const RyRect c = closeButtonRect(tabs_[static_cast<std::size_t>(index)].rect);
    const int s = c.width;
    const RyPaintColor& surface = look_.surface;
    const RyPaintColor b = look_.tabBarAlpha > 0.001f ? look_.tabBar : surface;
    // Pressed wins over hovered and lasts until the release, even when the pointer has left the
    // button.
    const RyPaintColor fill = index == pressedCloseIndex_ ? tabMix(90, hover, 10, text)
                              : index == hoverCloseIndex_ ? hover
                                                          : tabMix(80, b, 20, surface);
    painter.fillRoundedRect(RyRect(c.x + 1, c.y + 1, s - 2, s - 2), std::clamp(std::max(s - 2, 0) / 2, 0, 999), fill,
                            fill, 0);
    // In a 12 pixel button the cross runs from 4 to 8 both ways, inside a disc of 10 with radius
    // 5.
    painter.drawLine(c.x + 4, c.y + 4, c.x + s - 4, c.y + s - 4, text, 2);
    painter.drawLine(c.x + 4, c.y + s - 4, c.x + s - 4, c.y + 4, text, 2);
}

void RyTabWidget::paintScrollArrows(RyPainter& painter, const RyPaintColor& text, const RyPaintColor& muted,
                                    const RyPaintColor& hover)
{
    if (!overflowing_) {
        return;
    }
    const RyPaintColor& surface = look_.surface;
    const RyPaintColor b = look_.tabBarAlpha > 0.001f ? look_.tabBar : surface;
    RyFont arrowFont = font();
    arrowFont.setWeight(600);
    arrowFont.setPointSize(arrowFont.pointSize() + 2);
    arrowFont.setPixelSize(0);
    const bool horizontal = horizontal_();
    struct Arrow {
        const RyRect& rect;
        const char* glyph;
        bool enabled;
        bool pressed;
        bool hovered;
    };
    // An arrow is enabled while there is range left on its side: with maxScroll_ 172, offset 0
    // enables only the next arrow, 172 only the previous one, and values between enable both.
    const Arrow arrows[2] = {
        {prevArrowRect_, horizontal ? "\u2039" : "\u25B2", scrollOffset_ > 0, prevArrowPressed_, prevArrowHovered_},
        {nextArrowRect_, horizontal ? "\u203A" : "\u25BC", scrollOffset_ < maxScroll_, nextArrowPressed_,
         nextArrowHovered_},
    };
    for (const Arrow& arrow : arrows) {
        const RyRect& r = arrow.rect;
        const RyRect button(r.x + 2, r.y + 2, std::max(r.width - 4, 0), std::max(r.height - 4, 0));
        // Disabled is tested first, so an arrow at its end shows neither press nor hover.
        const RyPaintColor fill = !arrow.enabled  ? tabMix(90, b, 10, surface)
                                  : arrow.pressed ? tabMix(90, hover, 10, text)
                                  : arrow.hovered ? hover
                                                  : tabMix(80, b, 20, surface);
        // The button is 2 pixels smaller on each side than the clickable area: 25 x 25 gives 21 x
        // 21 with radius 10.
        painter.fillRoundedRect(button, std::clamp(std::min(button.width, button.height) / 2, 0, 999), fill, fill, 0);
        painter.drawText(r, RyString(arrow.glyph), 37, arrow.enabled ? text : muted, arrowFont);
    }
}
