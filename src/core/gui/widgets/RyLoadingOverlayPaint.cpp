/*
 * Draws the overlay from back to front: backdrop, panel, spinner, caption. Two paths can draw the
 * first three, one through the facade with real alpha and one with the painter's own primitives; a
 * paint event turns to the second only when the first reports that it cannot draw. Both take their
 * rectangles from computeLayout and the main spinner measures from spinnerGeometry, so a change
 * there moves both. The animation phase is only read here: it picks the brightest segment or the
 * place of the ring's head.
 */
#include "core/gui/RyGdiPlusFacade.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/widgets/RyLoadingOverlay.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr double kOverlayPi = 3.14159265358979323846;

using OverlayRgba = RyLoadingOverlay::RgbaColor;

// Packs a colour as alpha, red, green, blue from the highest byte down. With alpha 0.42 the colour
// (7, 11, 19) becomes 0x6B070B13, since 0.42 * 255 = 107.1 rounds to 107, or 0x6B.
std::uint32_t overlayArgb(int r, int g, int b, double alpha)
{
    const auto a = static_cast<std::uint32_t>(std::lround(std::clamp(alpha, 0.0, 1.0) * 255.0));
    // Each channel is clamped before the cast: a negative int would become a huge unsigned value
    // and spill into the neighbouring bytes.
    return a << 24 | static_cast<std::uint32_t>(std::clamp(r, 0, 255)) << 16 |
           static_cast<std::uint32_t>(std::clamp(g, 0, 255)) << 8 | static_cast<std::uint32_t>(std::clamp(b, 0, 255));
}

// The anti-aliased path's colour of `c` with opacity factor `k`.
std::uint32_t overlayArgb(const OverlayRgba& c, double k)
{
    // The factor multiplies the colour's own alpha, so a half-transparent colour drawn with 0.5
    // ends at a quarter.
    return overlayArgb(c.red, c.green, c.blue, k * c.alpha);
}

// The painter path's colour: pre-multiplied against black, no alpha.
RyPaintColor overlayPremultiplied(int r, int g, int b, double alpha)
{
    const double a = std::clamp(alpha, 0.0, 1.0);
    // Fading works by darkening here: the panel colour (15, 23, 42) at alpha 0.92 becomes (14, 21,
    // 39).
    const auto ch = [a](int v) { return std::clamp(static_cast<int>(std::lround(v * a)), 0, 255); };
    return RyPaintColor(ch(r), ch(g), ch(b));
}

// The factor scales the colour's alpha before the darkening, so the glow's 0.34 with a factor of
// 0.24 leaves about 8 percent of each channel.
RyPaintColor overlayPremultiplied(const OverlayRgba& c, double alphaFactor = 1.0)
{
    return overlayPremultiplied(c.red, c.green, c.blue, c.alpha * alphaFactor);
}

// Drops the alpha altogether and gives the channels at full strength, for parts that must stay
// bright on the painter path.
RyPaintColor overlayRgb(const OverlayRgba& c)
{
    return RyPaintColor(c.red, c.green, c.blue);
}

// Trail to spinner colour by `v` (0 .. 1), each channel rounded and clamped.
OverlayRgba overlayMix(const OverlayRgba& trail, const OverlayRgba& spinner, double v)
{
    // The weights add up to 1, so v = 0 gives the trail and v = 1 the spinner colour. At v = 0.08
    // a trail red of 148 and a spinner red of 125 give 146.16, rounded to 146.
    const auto ch = [v](int a, int b) {
        return std::clamp(static_cast<int>(std::lround(a * (1.0 - v) + b * v)), 0, 255);
    };
    OverlayRgba out;
    out.red = ch(trail.red, spinner.red);
    out.green = ch(trail.green, spinner.green);
    out.blue = ch(trail.blue, spinner.blue);
    // Alpha is mixed too, so dim parts are also more transparent: from 0.18 to 1.0 at v = 0.08 it
    // is about 0.25.
    out.alpha = static_cast<float>(std::clamp(trail.alpha * (1.0 - v) + spinner.alpha * v, 0.0, 1.0));
    return out;
}

// Strips the same four blank characters as computeLayout does when it decides whether there is a
// caption. The two must agree, or room would be kept for a caption that draws nothing. The result
// is a copy and does not depend on the text's lifetime.
std::string overlayCaption(const RyString& text)
{
    const std::string_view v = text.view();
    const std::size_t first = v.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1));
}

}  // namespace

// Measures for a 68 x 68 rectangle with thickness 6, length 18 and 12 segments: outer 32, inner
// 14, glowOuter 34.7, glow diameters 80, 70 and 60, tip radius 4, hub radius 6, ring radius 28, 36
// chords and a head dot of radius 4.
RyLoadingOverlay::SpinnerGeometry RyLoadingOverlay::spinnerGeometry(const RyRect& r, int t, int len, int n)
{
    SpinnerGeometry geo;
    geo.centerX = r.x + r.width / 2;
    geo.centerY = r.y + r.height / 2;
    const int side = std::min(r.width, r.height);
    geo.outer = side * 0.5 - 2;
    // The length is cut to half the width and the inner end kept 3 px from the centre, so a long
    // segment cannot cross it. Length 96 on a 68 px spinner gives 32 - 34 = -2, raised to 3.
    geo.inner = std::max(3.0, geo.outer - std::min(r.width / 2, len));
    geo.glowOuter = geo.outer + std::max(2.0, 0.45 * t);
    // The three glow discs shrink by t + 4 each time. Unless the floor of 12 applies, the last one
    // is side - 8 whatever the thickness, as the 2 * t cancels out.
    int d = std::max(12, side + 2 * t);
    for (int& diameter : geo.glowDiameters) {
        diameter = d;
        d -= t + 4;
    }
    geo.tipRadius = std::max(2, t / 2 + 1);
    geo.hubRadius = std::max(3, t);
    // At least 1: a thick pen on a small spinner would otherwise give a
    // negative radius and chords drawn mirrored through the centre.
    geo.ringRadius = std::max(1.0, side * 0.5 - std::max(t, 3));
    // Three chords for each segment, but at least 18, so that the arc still looks round with few
    // segments.
    geo.chordCount = std::max(18, 3 * n);
    geo.headDotRadius = std::max(3, t / 2 + 1);
    return geo;
}

void RyLoadingOverlay::paintEvent(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr) {
        return;
    }
    PaintContext context = paintContextFor(event);
    if (context.painter == nullptr) {
        return;
    }
    // The first path returns false before it has drawn anything, so the second never paints over a
    // half-finished picture. The caption comes after either one and so lies on top.
    if (!paintWithGdiPlus(context.painter)) {
        paintWithPainter(context.painter);
    }
    paintCaption(context.painter);
}

bool RyLoadingOverlay::paintWithGdiPlus(RyPainter* painter)
{
    if (painter == nullptr) {
        return false;
    }
    RyGdiPlusFacade g(painter);
    if (!g.ok()) {
        return false;
    }
    const OverlayLayout layout = computeLayout();
    // The facade is given rectangles mapped by the painter, whereas the painter path passes widget
    // coordinates as they are. A new shape on this path needs mapRect too.
    const RyRect whole = painter->mapRect(RyRect(0, 0, width(), height()));
    const RyRect panel = painter->mapRect(layout.panelRect);
    const RyRect spinner = painter->mapRect(layout.spinnerRect);
    // The panel's shadow and the spinner's glow reach beyond their own rectangles. On a narrow
    // overlay the panel starts at x = 0 and its widest shadow at -12, which this clip cuts off.
    g.intersectClip(whole);
    if (getShowBackdrop()) {
        g.fillRect(whole, overlayArgb(effectiveOverlayColor(), 1.0));
    }
    if (getShowPanel()) {
        paintGdiPlusPanel_(g, panel, effectiveBoxRadius());
    }
    const RyString style = effectiveSpinnerStyle();
    if (style == RyString("segments")) {
        paintGdiPlusSegments_(g, spinner);
    } else {
        paintGdiPlusRing_(g, spinner, style == RyString("minimal-ring"));
    }
    return true;
}

void RyLoadingOverlay::paintGdiPlusPanel_(RyGdiPlusFacade& g, const RyRect& r, int radius)
{
    const OverlayRgba shadow = effectivePanelShadowColor();
    const OverlayRgba fill = effectivePanelColor();
    const OverlayRgba edge = effectivePanelBorderColor();
    // Six overlapping boxes make a soft shadow, from the widest and strongest to the narrowest and
    // faintest. Each grows by n / 2 to the left and right but by all of n downwards, as the top
    // edge stays put. With radius 26 and a shadow alpha of 0.40, the first is 24 px wider with
    // corner 38 and alpha 0.28 * 0.40 = 0.112, the last 4 px wider with corner 28 and alpha 0.052.
    for (int j = 0; j <= 5; ++j) {
        const int n = 24 - 4 * j;
        const int layer = 6 - j;
        const int corner = radius + 12 - 2 * j;
        const RyRect box(r.x - n / 2, r.y, std::max(0, r.width + n), std::max(0, r.height + n));
        // A corner cannot exceed half the shorter side: a box 20 px high gets at most 10.
        const int q = std::min(corner, std::max(0, std::min(box.width, box.height) / 2));
        const double alpha = std::clamp((0.1 + 0.03 * layer) * shadow.alpha, 0.0, 1.0);
        g.fillRoundedRect(box, corner < 0 || q <= 0 ? 0 : q, overlayArgb(shadow.red, shadow.green, shadow.blue, alpha));
    }
    g.fillRoundedRect(r, radius, overlayArgb(fill, 1.0));
    g.strokeRoundedRectInset(r, radius, overlayArgb(edge, 1.0));
}

void RyLoadingOverlay::paintGdiPlusSegments_(RyGdiPlusFacade& g, const RyRect& r)
{
    const int n = effectiveSegmentCount();
    const int t = effectiveSpinnerThickness();
    const int len = effectiveSegmentLength();
    const OverlayRgba sp = effectiveSpinnerColor();
    const OverlayRgba tr = effectiveSpinnerTrailColor();
    const OverlayRgba glow = effectiveSpinnerGlowColor();
    const SpinnerGeometry geo = spinnerGeometry(r, t, len, n);
    const double outer = geo.outer, inner = geo.inner, glowOuter = geo.glowOuter;
    const int cx = geo.centerX, cy = geo.centerY;
    // The discs go from large and faint to small and stronger, and they add up, so the glow is
    // brightest in the middle.
    for (int k = 0; k < 3; ++k) {
        g.fillCircle(cx, cy, geo.glowDiameters[k] / 2.0,
                     overlayArgb(glow.red, glow.green, glow.blue, (0.08 + 0.05 * k) * glow.alpha));
    }
    for (int s = 0; s < n; ++s) {
        const double e = segmentIntensity(animationPhase_, s, n);
        // The quarter turn taken off puts segment 0 at the top. As y grows downwards, the index
        // runs clockwise: segment 3 of 12 has angle 0 and points right.
        const double a = s * 2 * kOverlayPi / n - kOverlayPi / 2;
        const double c = std::cos(a), sn = std::sin(a);
        const OverlayRgba col = overlayMix(tr, sp, e);
        const double sa = col.alpha;
        // The wide glow stroke goes under the segment's own line. Its strength follows the
        // brightness, from about 0.15 of the glow's alpha at e = 0.08 to 0.5 at e = 1.
        g.strokeLine(cx + c * inner, cy + sn * inner, cx + c * glowOuter, cy + sn * glowOuter, t + 5,
                     overlayArgb(glow.red, glow.green, glow.blue, (0.12 + 0.38 * e) * glow.alpha));
        g.strokeLine(cx + c * inner, cy + sn * inner, cx + c * outer, cy + sn * outer, t,
                     overlayArgb(col.red, col.green, col.blue, sa));
        g.fillCircle(cx + c * outer, cy + sn * outer, geo.tipRadius,
                     overlayArgb(col.red, col.green, col.blue, (0.12 + 0.52 * e) * sa));
    }
    g.fillCircle(cx, cy, geo.hubRadius, overlayArgb(sp, 0.95));
}

// Fills the parts that both ring painters unpack by position. Their structured bindings follow the
// order of RingParts' fields, so reordering fields of like type, such as thickness and segments,
// would still compile but swap their meaning.
RyLoadingOverlay::RingParts RyLoadingOverlay::ringParts_(const RyRect& r) const
{
    RingParts ring;
    ring.thickness = effectiveSpinnerThickness();
    ring.segments = effectiveSegmentCount();
    ring.spinner = effectiveSpinnerColor();
    ring.trail = effectiveSpinnerTrailColor();
    ring.glow = effectiveSpinnerGlowColor();
    ring.geo = spinnerGeometry(r, ring.thickness, effectiveSegmentLength(), ring.segments);
    ring.radius = ring.geo.ringRadius;
    ring.chords = ring.geo.chordCount;
    ring.sweep = effectiveSweepDegrees() * kOverlayPi / 180.0;
    // One phase step turns the head by one segment's angle, starting at the top: with 12 segments,
    // phase 3 puts it at the right.
    ring.head = animationPhase_ * 2 * kOverlayPi / ring.segments - kOverlayPi / 2;
    return ring;
}

void RyLoadingOverlay::paintGdiPlusRing_(RyGdiPlusFacade& g, const RyRect& r, bool minimal)
{
    const auto [t, n, sp, tr, glow, geo, radius, chords, sweep, head] = ringParts_(r);
    const int cx = geo.centerX, cy = geo.centerY;
    if (!minimal) {
        for (int k = 0; k < 3; ++k) {
            g.fillCircle(cx, cy, geo.glowDiameters[k] / 2.0,
                         overlayArgb(glow.red, glow.green, glow.blue, (0.05 + 0.03 * k) * glow.alpha));
        }
    }
    for (int i = 0; i < chords; ++i) {
        // u falls from 1 at the head towards 0 at the tail and steers both colour and pen width.
        // The larger exponent makes the minimal ring fade sooner. With thickness 6, the full
        // ring's pen goes from 7 at the head to 5 at the tail, the minimal one's from 5 to 4.
        const double u = std::pow(1.0 - static_cast<double>(i) / chords, minimal ? 2.2 : 1.6);
        const OverlayRgba col = overlayMix(tr, sp, std::clamp(u, 0.0, 1.0));
        const double pen = minimal ? std::max(1.0, static_cast<double>(std::lround(t * (0.72 + 0.18 * u))))
                                   : static_cast<double>(std::lround(t * (0.82 + 0.3 * u)));
        // The arc trails backwards from the head. Each chord ends at the angle where the next one
        // starts, which leaves no gaps; 36 chords over 220 degrees take about 6.1 degrees each.
        const double a0 = head - (static_cast<double>(i) / chords) * sweep;
        const double a1 = head - (static_cast<double>(i + 1) / chords) * sweep;
        g.strokeLine(cx + std::cos(a0) * radius, cy + std::sin(a0) * radius, cx + std::cos(a1) * radius,
                     cy + std::sin(a1) * radius, pen, overlayArgb(col.red, col.green, col.blue, col.alpha));
    }
    // Drawn after the chords so that the dot covers the blunt start of the first one.
    if (!minimal) {
        g.fillCircle(cx + std::cos(head) * radius, cy + std::sin(head) * radius, geo.headDotRadius,
                     overlayArgb(sp, 0.95));
    }
}

void RyLoadingOverlay::paintWithPainter(RyPainter* painter)
{
    if (painter == nullptr) {
        return;
    }
    RyPainter& p = *painter;
    const OverlayLayout layout = computeLayout();
    if (getShowBackdrop()) {
        const RyPaintColor c = overlayPremultiplied(effectiveOverlayColor());
        p.fillRect(RyRect(0, 0, width(), height()), c, c, 0);
    }
    if (getShowPanel()) {
        const int radius = effectiveBoxRadius();
        const RyRect& panel = layout.panelRect;
        const RyPaintColor shadow = overlayPremultiplied(effectivePanelShadowColor());
        // A single shape moved 4 px right and 8 px down stands in for the layered shadow. It has
        // to come before the panel, which covers most of it.
        p.fillRoundedRect(RyRect(panel.x + 4, panel.y + 8, panel.width, panel.height), radius, shadow, shadow, 0);
        p.fillRoundedRect(panel, radius, overlayPremultiplied(effectivePanelColor()),
                          overlayPremultiplied(effectivePanelBorderColor()), 1);
    }
    const RyString style = effectiveSpinnerStyle();
    if (style == RyString("segments")) {
        paintPainterSegments_(p, layout.spinnerRect);
    } else {
        paintPainterRing_(p, layout.spinnerRect, style == RyString("minimal-ring"));
    }
}

void RyLoadingOverlay::paintPainterSegments_(RyPainter& p, const RyRect& r)
{
    const int n = effectiveSegmentCount();
    const int t = effectiveSpinnerThickness();
    const int len = effectiveSegmentLength();
    const OverlayRgba sp = effectiveSpinnerColor();
    const OverlayRgba tr = effectiveSpinnerTrailColor();
    const OverlayRgba glow = effectiveSpinnerGlowColor();
    const SpinnerGeometry geo = spinnerGeometry(r, t, len, n);
    const double outer = geo.outer, inner = geo.inner;
    const int cx = geo.centerX, cy = geo.centerY;
    const RyPaintColor black(0, 0, 0);
    // The larger disc is as wide as the facade path's outermost glow: 80 px for size 68 and
    // thickness 6. The second, drawn on top, is about two thirds of that and brighter.
    const int a = std::max(10, std::min(r.width, r.height) + 2 * t);
    p.fillEllipse(RyRect(cx - a / 2, cy - a / 2, a, a), overlayPremultiplied(glow, 0.24), black, 0);
    p.fillEllipse(RyRect(cx - a / 3, cy - a / 3, 2 * a / 3, 2 * a / 3), overlayPremultiplied(glow, 0.38), black, 0);
    for (int s = 0; s < n; ++s) {
        const double e = segmentIntensity(animationPhase_, s, n);
        const double angle = s * 2 * kOverlayPi / n - kOverlayPi / 2;
        const double c = std::cos(angle), sn = std::sin(angle);
        const OverlayRgba col = overlayMix(tr, sp, e);
        // This path works in whole pixels, so each end is rounded on its own. The colour goes in
        // without its alpha; the fade comes from the trail-to-spinner mix alone.
        p.drawLine(cx + static_cast<int>(std::lround(c * inner)), cy + static_cast<int>(std::lround(sn * inner)),
                   cx + static_cast<int>(std::lround(c * outer)), cy + static_cast<int>(std::lround(sn * outer)),
                   overlayRgb(col), t < 2 ? 1 : t);
    }
    // A diameter of 2 * t matches the hub radius of t on the facade path.
    const int h = std::max(6, 2 * t);
    p.fillEllipse(RyRect(cx - h / 2, cy - h / 2, h, h), overlayRgb(sp), overlayRgb(tr), 1);
}

void RyLoadingOverlay::paintPainterRing_(RyPainter& p, const RyRect& r, bool minimal)
{
    const auto [t, n, sp, tr, glow, geo, radius, chords, sweep, head] = ringParts_(r);
    const int cx = geo.centerX, cy = geo.centerY;
    if (!minimal) {
        const int a = std::max(10, std::min(r.width, r.height) + 2 * t);
        p.fillEllipse(RyRect(cx - a / 2, cy - a / 2, a, a), overlayPremultiplied(glow, 0.18), RyPaintColor(0, 0, 0),
                      0);
    }
    // Turns an angle into a rounded x or y on the ring. The radius is copied into the lambda under
    // its own name because it is a structured binding, which not every compiler lets a lambda
    // capture by reference.
    const auto at = [&, radius = radius](double angle, bool vertical) {
        return (vertical ? cy : cx) + static_cast<int>(std::lround((vertical ? std::sin(angle) : std::cos(angle)) * radius));
    };
    for (int i = 0; i < chords; ++i) {
        const double u = std::pow(1.0 - static_cast<double>(i) / chords, minimal ? 2.2 : 1.6);
        const OverlayRgba col = overlayMix(tr, sp, std::clamp(u, 0.0, 1.0));
        const int pen = minimal ? std::max(1, static_cast<int>(std::lround(t * (0.72 + 0.18 * u))))
                                : static_cast<int>(std::lround(t * (0.82 + 0.3 * u)));
        const double a0 = head - (static_cast<double>(i) / chords) * sweep;
        const double a1 = head - (static_cast<double>(i + 1) / chords) * sweep;
        // Unlike the segments, the chords are darkened by their mixed alpha, so the tail sinks
        // towards black.
        p.drawLine(at(a0, false), at(a0, true), at(a1, false), at(a1, true),
                   overlayPremultiplied(col.red, col.green, col.blue, col.alpha), pen);
    }
    if (!minimal) {
        const int h = std::max(6, t + 2);
        p.fillEllipse(RyRect(at(head, false) - h / 2, at(head, true) - h / 2, h, h), overlayRgb(sp), overlayRgb(tr),
                      1);
    }
}

void RyLoadingOverlay::paintCaption(RyPainter* painter)
{
    if (painter == nullptr) {
        return;
    }
    const OverlayLayout layout = computeLayout();
    // Leaving here, before the clip is pushed, keeps pushClip and popClip paired. An early return
    // added further down would have to pop the clip first.
    if (!layout.hasText) {
        return;
    }
    RyFont captionFont = font();
    // Clipped to its box: a long caption wraps inside 38 px and no further.
    painter->pushClip(layout.textRect);
    painter->drawText(layout.textRect, RyString(overlayCaption(getText())), 17, overlayRgb(effectiveTextColor()),
                      captionFont);
    painter->popClip();
}
