/*
 * Holds the scroll bar's value model, its style lookups and the geometry derived from both.
 * Setters clamp and store first, then emit, and repaint only if the bar survived its slots. Track,
 * thumb length and thumb position are worked out anew from the current range, page step, value and
 * sheet on each call. setValueFromPosition reverses the mapping of thumbRect, so the two must keep
 * using the same track, length and span.
 */
#include "core/gui/widgets/RyScrollBar.h"

#include "core/gui/style/RyStyleText.h"
#include "core/gui/style/RyStyleValues.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/base/RyWidgetStyleHelpers.h"

#include <algorithm>
#include <climits>
#include <optional>

namespace {

// Saturates instead of wrapping: 4294967295 becomes 2147483647.
int scrollBarClampToInt(std::int64_t value) noexcept
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

// A page of the bar: the page step, or 1 when below 2.
std::int64_t scrollBarPage(int pageStep) noexcept
{
    return pageStep < 2 ? 1 : pageStep;
}

}  // namespace

RyScrollBar::RyScrollBar(int orientation, RyWidget* parent)
    : RyWidget(parent), vertical_(orientation != RyOrientation::Horizontal)
{
    initDefaults();
}

RyScrollBar::~RyScrollBar() = default;

void RyScrollBar::initDefaults()
{
    if (vertical_)
        resize(14, 180);
    else
        resize(180, 14);
    setCursor(CursorType::Hand);
    setFocusPolicy(FocusPolicyEnum::NoFocus);
    setStyleSheet(RyString(kOwnStyleSheet));
    minimum_ = 0;
    maximum_ = 100;
    pageStep_ = 10;
    singleStep_ = 1;
}

// ---- signals ---------------------------------------------------------------------------

void RyScrollBar::valueChanged(int value)
{
    emitSignalByNameAndKey("valueChanged", RySignalKey::of(&RyScrollBar::valueChanged), value);
}

void RyScrollBar::rangeChanged(int minimum, int maximum)
{
    emitSignalByNameAndKey("rangeChanged", RySignalKey::of(&RyScrollBar::rangeChanged), minimum, maximum);
}

void RyScrollBar::sliderPressed(int value)
{
    emitSignalByNameAndKey("sliderPressed", RySignalKey::of(&RyScrollBar::sliderPressed), value);
}

void RyScrollBar::sliderMoved(int value)
{
    emitSignalByNameAndKey("sliderMoved", RySignalKey::of(&RyScrollBar::sliderMoved), value);
}

void RyScrollBar::sliderReleased(int value)
{
    emitSignalByNameAndKey("sliderReleased", RySignalKey::of(&RyScrollBar::sliderReleased), value);
}

// ---- value model -----------------------------------------------------------------------

void RyScrollBar::setRange(int a, int b)
{
    // Both bounds are stored before any signal, so slots see the complete new range. They are
    // ordered because std::clamp needs low <= high: setRange(100, 0) gives 0..100.
    maximum_ = std::max(a, b);
    minimum_ = std::min(a, b);
    const int clamped = std::clamp(value_, minimum_, maximum_);
    // The value is corrected before rangeChanged, so slots of that signal find it inside the
    // range. With value 80, a new range 0..50 emits valueChanged(50), then rangeChanged(0, 50).
    if (clamped != value_) {
        value_ = clamped;
        RyAliveGuard alive(this);
        valueChanged(value_);
        if (alive.gone())
            return;
        update();
    }
    RyAliveGuard alive(this);
    rangeChanged(minimum_, maximum_);
    if (alive.gone())
        return;
    update();
}

void RyScrollBar::setValue(int value)
{
    const int clamped = std::clamp(value, minimum_, maximum_);
    // Stopping on an equal value also ends loops between two bars that set each other's value.
    if (clamped == value_)
        return;
    value_ = clamped;
    RyAliveGuard alive(this);
    valueChanged(value_);
    if (alive.gone())
        return;
    update();
}

void RyScrollBar::setValueClamped_(std::int64_t value)
{
    // Clamping in 64 bits lets callers add a step to a value near INT_MAX without overflow.
    setValue(scrollBarClampToInt(std::clamp<std::int64_t>(value, minimum_, maximum_)));
}

int RyScrollBar::range() const noexcept
{
    return scrollBarClampToInt(std::max<std::int64_t>(0, std::int64_t(maximum_) - minimum_));
}

void RyScrollBar::setPageStep(int step)
{
    pageStep_ = step < 1 ? 0 : step;
    update();
}

void RyScrollBar::setSingleStep(int step)
{
    singleStep_ = step < 1 ? 0 : step;
}

int RyScrollBar::cornerRadius(const RyRect& rect, int requested)
{
    if (requested >= 0)
        return requested;
    // A 10 x 22 thumb gets radius 5; a side of 40 would give 20 and is cut to 10.
    return std::clamp(std::min(rect.width, rect.height) / 2, 2, 10);
}

// ---- style keys ------------------------------------------------------------------------

RyString RyScrollBar::key_(const char* key) const
{
    return styleValueForClasses(&effectiveStyleSheet(), classHierarchy(), RyString(key));
}

int RyScrollBar::lengthKey_(const char* key, int fallback, int low, int high) const
{
    // The clamp covers the fallback too, so callers can rely on the result lying in low..high.
    return std::clamp(parseStyleLength(key_(key).view(), fallback), low, high);
}

RyPaintColor RyScrollBar::colourKey_(const char* key, const RyPaintColor& fallback) const
{
    RyPaintColor colour = fallback;
    (void)parseStyleColor(&effectiveStyleSheet(), key_(key), colour);
    return colour;
}

bool RyScrollBar::transparentKey_(const char* key) const
{
    const RyString value = key_(key);
    // An unset key counts as not transparent, and so does a text that is no colour.
    if (value.isEmpty())
        return false;
    const std::optional<RyStyleColor> colour = tryParseColor(value.view());
    return colour.has_value() && colour->alpha <= 0.0f;
}

int RyScrollBar::radiusKey_(const char* key) const
{
    const RyString value = key_(key);
    // The -1 makes cornerRadius choose the radius from the rectangle, while a set value of 0 keeps
    // square corners.
    if (value.isEmpty())
        return -1;
    return std::clamp(parseStyleLength(value.view(), 0), 0, 32);
}

// ---- geometry --------------------------------------------------------------------------

RyRect RyScrollBar::trackRect(const RyRect& rect) const
{
    // With padding 2, a 14 x 180 vertical bar at the origin has its track at (2, 2), 10 wide and
    // 176 high.
    const int p = lengthKey_("padding", 2, 0, 16);
    if (vertical_) {
        const int t = std::max(8, rect.width - 2 * p);
        return {rect.x + (rect.width - t) / 2, rect.y + p, t, std::max(0, rect.height - 2 * p)};
    }
    const int t = std::max(8, rect.height - 2 * p);
    return {rect.x + p, rect.y + (rect.height - t) / 2, std::max(0, rect.width - 2 * p), t};
}

int RyScrollBar::thumbLength(const RyRect& track) const
{
    const std::int64_t length = trackLength_(track);
    // For a 176 px track with the default minimum of 16, the eighth wins: 176 / 8 = 22.
    const int minimum = std::max<int>(lengthKey_("thumb-min-length", 16, 8, 256), static_cast<int>(length / 8));
    if (length <= 0)
        return minimum;
    const std::int64_t range = std::int64_t(maximum_) - minimum_;
    if (range <= 0)
        return static_cast<int>(length);
    const std::int64_t page = scrollBarPage(pageStep_);
    // With range 100 and page 10, a 176 px track gives 176 * 10 / 110 = 16, so the minimum of 22
    // is used. With page 100 it gives 88.
    const std::int64_t proportional = length * page / (page + range);
    return proportional >= minimum ? static_cast<int>(std::min(length, proportional)) : minimum;
}

std::int64_t RyScrollBar::span_(const RyRect& track, int thumbLength) const
{
    const std::int64_t span = trackLength_(track) - thumbLength;
    // At least 1, because setValueFromPosition divides by it, also when the thumb fills or exceeds
    // the track.
    return span < 2 ? 1 : span;
}

RyRect RyScrollBar::thumbRect(const RyRect& rect) const
{
    const RyRect track = trackRect(rect);
    const int length = thumbLength(track);
    const std::int64_t range = std::int64_t(maximum_) - minimum_;
    const std::int64_t span = span_(track, length);
    // An empty range puts the thumb at the track's start and avoids a division by zero. For range
    // 0..100, value 50 and span 176 - 22 = 154, the offset is 77.
    const int offset = range > 0 ? static_cast<int>((std::int64_t(value_) - minimum_) * span / range) : 0;
    if (vertical_)
        return {track.x, track.y + offset, track.width, length};
    return {track.x + offset, track.y, length, track.height};
}

void RyScrollBar::setValueFromPosition(int x, int y)
{
    const RyRect track = trackRect(rect());
    const int length = thumbLength(track);
    const std::int64_t span = span_(track, length);
    const std::int64_t range = std::int64_t(maximum_) - minimum_;
    std::int64_t next = minimum_;
    if (range > 0) {
        // Subtracting the grab offset keeps the point where the thumb was seized under the
        // pointer.
        const std::int64_t pos =
            std::int64_t(vertical_ ? y : x) - grabOffset_ - (vertical_ ? track.y : track.x);
        // With track start 2, grab offset 10 and y 100, pos is 88, and 100 * 88 / 154 gives 57.
        // Clamping pos to 0..span holds the value at an end when the pointer leaves the track.
        next = std::int64_t(minimum_) + range * std::clamp<std::int64_t>(pos, 0, span) / span;
        next = std::clamp<std::int64_t>(next, minimum_, maximum_);
    }
    setValue(scrollBarClampToInt(next));
}
