/*
 * Paints the box, shadow and text of labels and push buttons and works out the size they ask for.
 * A paint gathers fill, border and text colours in one record: the widget's style overwrites the
 * starting look, then state shading or built-in button colours may overwrite that. Drawing follows
 * from back to front: shadow, box, text, flush. The size hint shares no data with the paint and
 * reads the resolved style itself, adding in 64 bits and narrowing at the end. The per-corner box
 * routine stands apart and is used by neither. Nothing is kept between calls except constant
 * property names.
 */
#include "core/gui/base/RyWidgetLook.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/painting/DrawTextFormat.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/style/RyStyleValues.h"
#include "core/gui/base/RyWidget.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

using ry::gui::satAdd;
using ry::gui::satSub;

namespace {

constexpr int kLookAlignmentFallback = 4;

// A property read by name only when it exists and holds a T: a paint runs
// often and must neither throw nor log.
template <typename T>
std::optional<T> typedLookProperty(const RyWidget& widget, const RyString& name)
{
    if (!widget.hasProperty(name)) {
        return std::nullopt;
    }
    const RyAny value = widget.property(name);
    // The cast below is valid only for exactly T, so the stored type name has to match first. A
    // property of another type counts as absent: an Alignment held as a plain int yields the
    // fallback, not its number.
    if (value.typeName() != ry::plat::typeNameOf<T>() || value.data() == nullptr) {
        return std::nullopt;
    }
    // Returned by copy, since `value` owns the data and ends with this call.
    return *static_cast<const T*>(value.data());
}

RyString lookTextOf(const RyWidget& widget)
{
    // Built once, on the first call, because a paint runs often. The order is the priority, and
    // existence decides, not content: an empty Text property ends the search, so Placeholder is
    // not used then.
    static const RyString names[] = {RyString("Text"), RyString("DisplayText"), RyString("Placeholder")};
    for (const RyString& name : names) {
        if (std::optional<RyString> text = typedLookProperty<RyString>(widget, name)) {
            return *text;
        }
    }
    return RyString();
}

int lookAlignmentOf(const RyWidget& widget)
{
    static const RyString name("Alignment");
    if (std::optional<DrawTextFormats> flags = typedLookProperty<DrawTextFormats>(widget, name)) {
        return flags->toInt();
    }
    return kLookAlignmentFallback;
}

int shadeComponent(int value, int delta)
{
    // Keeps a shaded component in the colour range: 243 + 20 gives 255, 10 - 30 gives 0. The
    // deltas passed here are small, so the sum cannot overflow for a valid component.
    return std::clamp(value + delta, 0, 255);
}

RyPaintColor shadeLookColor(const RyPaintColor& color, int delta)
{
    return RyPaintColor(shadeComponent(color.red, delta), shadeComponent(color.green, delta),
                        shadeComponent(color.blue, delta));
}

// The "otherwise" shading of the automatic state look.
RyPaintColor shadeForState(const RyPaintColor& background, int stateMask)
{
    // Pressed is tested first and hides checked and hover. The disabled and focus bits are not
    // looked at, so they leave the background as it is.
    if ((stateMask & RyWidgetLook::kPressedBit) != 0) {
        return shadeLookColor(background, -30);
    }
    if ((stateMask & RyWidgetLook::kCheckedBit) != 0) {
        // Two separate steps, each clamped, so the result can differ from a single +4: a component
        // of 200 goes to 184 and then 204, but 10 goes to 0 and then 20.
        RyPaintColor shaded = shadeLookColor(background, -16);
        if ((stateMask & RyWidgetLook::kHoverBit) != 0) {
            shaded = shadeLookColor(shaded, 20);
        }
        return shaded;
    }
    if ((stateMask & RyWidgetLook::kHoverBit) != 0) {
        return shadeLookColor(background, 20);
    }
    return background;
}

// The colours of one paint, changed in place from stage to stage until the box and text are drawn.
struct LookColors {
    RyPaintColor background;
    RyPaintColor border;
    RyPaintColor text;
};

void applyBuiltInButtonLook(LookColors& colors, int stateMask)
{
    // The resting colours come first because only the disabled state replaces all three; pressed,
    // checked and hover change background and border and keep this text colour.
    colors = {RyPaintColor(243, 243, 243), RyPaintColor(173, 173, 173), RyPaintColor(18, 18, 18)};
    if ((stateMask & RyWidgetLook::kDisabledBit) != 0) {
        colors = {RyPaintColor(244, 244, 244), RyPaintColor(205, 205, 205), RyPaintColor(122, 122, 122)};
    } else if ((stateMask & RyWidgetLook::kPressedBit) != 0) {
        colors.background = RyPaintColor(204, 228, 247);
        colors.border = RyPaintColor(0, 84, 153);
    } else if ((stateMask & RyWidgetLook::kCheckedBit) != 0) {
        colors.background = RyPaintColor(214, 231, 248);
        colors.border = RyPaintColor(0, 120, 215);
    } else if ((stateMask & RyWidgetLook::kHoverBit) != 0) {
        colors.background = RyPaintColor(229, 241, 251);
        colors.border = RyPaintColor(0, 120, 215);
    }
}

// Whether the rule that gives `property` to the widget in `stateMask` is
// one a theme wrote (not the class's built-in look).
bool themedValue(const RyWidget& widget, int stateMask, const RyString& property)
{
    // Only the winning rule is judged. When a built-in rule outranks a theme's rule for the same
    // property and state, the answer is false, which is why the caller also asks about the plain
    // state. A negative specificity counts as no match.
    const RyStyleMatch match =
        widget.effectiveStyleSheet().match(widget.styleClassNames(), widget.objectName(), stateMask, property);
    return match.specificity >= 0 && !match.builtIn;
}

// Whether the shadow's colour part reads; a text without one keeps the
// black of parseBoxShadow.
bool shadowColourReadable(std::string_view text)
{
    std::size_t at = text.find("rgba(");
    if (at == std::string_view::npos) {
        at = text.find("rgb(");
    }
    if (at == std::string_view::npos) {
        at = text.find('#');
    }
    if (at == std::string_view::npos) {
        return true;
    }
    const std::optional<RyStyleColor> colour = tryParseColor(text.substr(at));
    // A NaN alpha would pass through std::clamp unchanged, and converting the scaled colour to int
    // in paintTextWidget would then be undefined.
    return colour.has_value() && std::isfinite(colour->alpha);
}

}  // namespace

// Works by overpainting: a box rounded at every corner goes down first, square patches then cover
// the corners of radius 0, and border lines come last because the patches hide parts of the
// border.
void paintRoundedBox(RyPainter* painter, const RyRect& rect, int topLeft, int topRight, int bottomRight,
                     int bottomLeft, const RyPaintColor& fill, const RyPaintColor& border, int borderWidth)
{
    if (painter == nullptr) {
        return;
    }
    int r = std::max({topLeft, topRight, bottomRight, bottomLeft});
    if (r <= 0) {
        painter->fillRect(rect, fill, border, borderWidth);
        return;
    }
    const int half = std::min(rect.width, rect.height) / 2;
    if (r > half) {
        if (half <= 0) {
            painter->fillRect(rect, fill, border, borderWidth);
            return;
        }
        r = half;
    }
    // Past this loop each radius is either 0 or exactly r, which the patches and the edge insets
    // below rely on.
    const int radii[] = {topLeft, topRight, bottomRight, bottomLeft};
    for (const int radius : radii) {
        if (radius != 0 && radius != r) {
            painter->fillRoundedRect(rect, r, fill, border, borderWidth);
            return;
        }
    }
    painter->fillRoundedRect(rect, r, fill, border, borderWidth);
    const int right = satAdd(rect.x, rect.width);
    const int bottom = satAdd(rect.y, rect.height);
    const int squareRight = satSub(right, r);
    const int squareBottom = satSub(bottom, r);
    // The patches are filled without a border; one would outline their inner sides in the middle
    // of the box.
    const RyPaintColor none;
    if (topLeft == 0) {
        painter->fillRect(RyRect(rect.x, rect.y, r, r), fill, none, 0);
    }
    if (topRight == 0) {
        painter->fillRect(RyRect(squareRight, rect.y, r, r), fill, none, 0);
    }
    if (bottomLeft == 0) {
        painter->fillRect(RyRect(rect.x, squareBottom, r, r), fill, none, 0);
    }
    if (bottomRight == 0) {
        painter->fillRect(RyRect(squareRight, squareBottom, r, r), fill, none, 0);
    }
    if (borderWidth <= 0) {
        return;
    }
    // An edge starts r in from a rounded corner and right at a square one. For a 100 x 40 rect at
    // (0, 0) with radii 8, 8, 0, 0, the top line runs from x 8 to 92, the bottom one from 0 to
    // 100, and the left one from y 8 to 40.
    const auto inset = [r](int radius) { return radius != 0 ? r : 0; };
    const auto edge = [&](int x1, int y1, int x2, int y2) {
        // Skips an edge with no straight part, such as the top of a 20 x 20 box whose two upper
        // radii are 10.
        if (x1 < x2 || y1 < y2) {
            painter->drawLine(x1, y1, x2, y2, border, borderWidth);
        }
    };
    edge(satAdd(rect.x, inset(topLeft)), rect.y, satSub(right, inset(topRight)), rect.y);
    edge(satAdd(rect.x, inset(bottomLeft)), bottom, satSub(right, inset(bottomRight)), bottom);
    edge(rect.x, satAdd(rect.y, inset(topLeft)), rect.x, satSub(bottom, inset(bottomLeft)));
    edge(right, satAdd(rect.y, inset(topRight)), right, satSub(bottom, inset(bottomRight)));
}

void RyWidgetLook::paintTextWidget(int kind, const RyRect& rect, RyPainter* painter, RyWidget* widget,
                                   int stateMask) const
{
    if (widget == nullptr || painter == nullptr) {
        return;
    }
    LookColors colors{backgroundFor(stateMask), border, text};
    bool fill = true;
    int borderWidth = 1;
    int radius = kind == kPushButtonKind ? 4 : 0;
    if (kind == kLabelKind) {
        fill = false;
        borderWidth = 0;
        colors.text = RyPaintColor(32, 32, 32);
    }

    // The style calls below receive the look's values by reference. The interface's default
    // versions leave them untouched, so everything must hold its starting value before the calls.
    float alpha = 1.0f;
    bool drawable = true;
    // A styled background also decides the fill, so a label gets one this way, and a button loses
    // its own when the background is not drawable or its alpha is 0.
    if (widget->styleBackground(stateMask, colors.background, alpha, drawable)) {
        fill = drawable && alpha > 0.0f;
    }
    (void)widget->styleBorder(stateMask, colors.border, borderWidth, radius);
    colors.text = widget->styleTextColor(stateMask, colors.text);
    const RyWidgetInterface::Padding padding = widget->stylePadding(stateMask);
    RyFont font = widget->styleFont(stateMask);

    if (borderWidth == 0) {
        colors.border = colors.background;
    }

    static const RyString backgroundName("background-color");
    static const RyString borderName("border-color");
    static const RyString colorName("color");
    const bool stateBackground = widget->hasStyleProperty(stateMask, backgroundName);
    if (kind == kPushButtonKind) {
        const bool themedStateBackground = stateBackground && themedValue(*widget, stateMask, backgroundName);
        // Mask 0 asks about the resting look. One themed colour of the three is enough to keep the
        // built-in button colours away.
        const bool themed = themedValue(*widget, 0, backgroundName) || themedValue(*widget, 0, borderName) ||
                            themedValue(*widget, 0, colorName);
        if (themedStateBackground) {
            // The theme's own state colours.
        } else if (themed) {
            // A built-in state rule outranks a theme's plain rule, so the
            // theme's colours are those of the plain state, shaded here.
            const RyResolvedStyle rest = widget->resolvedStyle(0);
            // Replaces what the state query returned, perhaps a built-in hover or pressed colour,
            // with the resting one. A resting background of (200, 100, 50) is then shaded to (170,
            // 70, 20) when pressed. Colours the plain style does not set keep their earlier value.
            if (rest.hasBackground) {
                colors.background = rest.background;
            }
            if (rest.hasBorderColor) {
                colors.border = rest.borderColor;
            }
            if (borderWidth == 0) {
                colors.border = colors.background;
            }
            if (rest.hasTextColor) {
                colors.text = rest.textColor;
            }
            colors.background = shadeForState(colors.background, stateMask);
        } else if (!stateBackground) {
            // Overwrites all three colours, including what the style calls returned. No theme rule
            // supplies the resting background, border or text colour at this point.
            applyBuiltInButtonLook(colors, stateMask);
        }
    } else if (!stateBackground) {
        // On a label without a fill this has no visible effect, since the background colour is
        // used only when the box is filled.
        colors.background = shadeForState(colors.background, stateMask);
    }

    const RyString shadowText = widget->styleBoxShadow(stateMask);
    if (!shadowText.isEmpty() && shadowColourReadable(shadowText.view())) {
        const RyBoxShadow shadow = parseBoxShadow(shadowText.view());
        if (shadow.valid) {
            // The spread grows the box on every side, so the origin moves back once and the size
            // grows twice. A rect (10, 10, 100, 30) with offsets 2 and 3 and spread 4 gives (8, 9,
            // 108, 38).
            const RyRect box(satSub(satAdd(rect.x, shadow.offsetX), shadow.spread),
                             satSub(satAdd(rect.y, shadow.offsetY), shadow.spread),
                             satAdd(rect.width, ry::gui::satMul(2, shadow.spread)),
                             satAdd(rect.height, ry::gui::satMul(2, shadow.spread)));
            const float a = std::clamp(shadow.alpha, 0.0f, 1.0f);
            const RyPaintColor colour(static_cast<int>(shadow.red * a), static_cast<int>(shadow.green * a),
                                      static_cast<int>(shadow.blue * a));
            const int shadowRadius = satAdd(radius, shadow.spread);
            // The corners grow with the spread: radius 4 and spread 4 give 8. A negative spread
            // larger than the radius gives square corners instead of a negative radius.
            painter->fillRoundedRect(box, shadowRadius < 1 ? 0 : shadowRadius, colour, colour, 0);
        }
    }

    if (fill) {
        if (radius > 0) {
            painter->fillRoundedRect(rect, radius, colors.background, colors.border, borderWidth);
        } else {
            painter->fillRect(rect, colors.background, colors.border, borderWidth);
        }
    } else if (borderWidth > 0) {
        painter->drawRect(rect, colors.border, borderWidth);
    }

    // Computed in 64 bits so large paddings cannot overflow before the clamp. A 100 x 30 rect at
    // (0, 0) with border 1 and paddings of 6 at the sides and 2 above and below leaves (7, 3, 86,
    // 24). A box too small for its padding gives an extent of 0.
    const std::int64_t w = std::max(borderWidth, 0);
    const std::int64_t textWidth = std::int64_t{rect.width} - 2 * w - padding.left - padding.right;
    const std::int64_t textHeight = std::int64_t{rect.height} - 2 * w - padding.top - padding.bottom;
    const RyRect textRect(ry::gui::satClamp(std::int64_t{rect.x} + w + padding.left),
                          ry::gui::satClamp(std::int64_t{rect.y} + w + padding.top),
                          ry::gui::satClamp(std::max<std::int64_t>(textWidth, 0)),
                          ry::gui::satClamp(std::max<std::int64_t>(textHeight, 0)));
    const RyString content = lookTextOf(*widget);
    if (!content.isEmpty()) {
        painter->drawText(textRect, content, lookAlignmentOf(*widget), colors.text, font);
    }
    painter->flush();
}

RySize textWidgetSizeHint(const RyWidget& widget, const RyString& text, int classBorder)
{
    // A copy: measuring may reach code that reads the style again.
    const RyResolvedStyle style = widget.resolvedStyle(-1);
    int b = style.hasBorderWidth ? style.borderWidth : classBorder;
    if (style.borderStyleNone) {
        b = 0;
    }
    // With text 50 wide, a line height of 16, paddings of 8 at the sides and 4 above and below,
    // and border 1, the content size is 68 x 26.
    const std::int64_t b2 = 2 * std::int64_t{b};
    const std::int64_t padW = std::int64_t{style.paddingLeft} + style.paddingRight;
    const std::int64_t padH = std::int64_t{style.paddingTop} + style.paddingBottom;
    const std::int64_t width = std::int64_t{fontTextWidth(style.font, text)} + padW + b2;
    const std::int64_t height = std::int64_t{fontLineHeight(style.font)} + padH + b2;

    // Separate from b2: the style's bounds never use classBorder, and a negative border width
    // counts as 0 here.
    const std::int64_t e2 = style.borderStyleNone ? 0 : 2 * std::int64_t{std::max(style.borderWidth, 0)};
    const std::int64_t minW = std::max<std::int64_t>(0, std::int64_t{style.minWidth} + padW + e2);
    const std::int64_t minH = std::max<std::int64_t>(0, std::int64_t{style.minHeight} + padH + e2);
    // The unlimited value is tested before anything is added, so it stays an exact marker. A limit
    // of 200 with 16 of padding and e2 of 2 becomes 218, and one pushed below 0 by negative
    // padding becomes 0.
    const auto bound = [e2](std::int32_t limit, std::int64_t pad) {
        return limit == ry::gui::kMaxExtent ? std::int64_t{ry::gui::kMaxExtent}
                                            : std::max<std::int64_t>(0, std::int64_t{limit} + pad + e2);
    };
    const std::int64_t maxW = bound(style.maxWidth, padW);
    const std::int64_t maxH = bound(style.maxHeight, padH);
    const RySize widgetMin = widget.minimumSize();
    const RySize widgetMax = widget.maximumSize();
    // The minimum is applied inside and the maximum outside, so the maximum wins when they
    // conflict: content 68, minimum 98 and maximum 90 give 90.
    const std::int64_t w = std::min(std::min<std::int64_t>(maxW, widgetMax.width),
                                    std::max(width, std::max<std::int64_t>(widgetMin.width, minW)));
    const std::int64_t h = std::min(std::min<std::int64_t>(maxH, widgetMax.height),
                                    std::max(height, std::max<std::int64_t>(widgetMin.height, minH)));
    return {ry::gui::satClamp(w), ry::gui::satClamp(h)};
}
