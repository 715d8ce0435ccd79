/*
 * Measures a tip's text, derives the popup's size from it and paints the box. setText drives the
 * chain: a changed text goes through updateSize, which stores popupWidth_ and popupHeight_, and
 * then a repaint is requested. Those two numbers do not resize the widget; the controller applies
 * them through the window geometry, and paintEvent draws to width() and height().
 */
#include "core/gui/tooltip/RyToolTipPopup.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/paint/RyRepaint.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/tooltip/RyTextWidthSeam.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr std::int64_t kTipWrapWidth = 520;

// Rounds up: 520 gives 1 row, 521 gives 2, 1041 gives 3. A width of 0 still gives 1, so a blank
// line keeps its height.
std::int64_t tipRowsFor(std::int64_t width)
{
    return width <= kTipWrapWidth ? 1 : (width + kTipWrapWidth - 1) / kTipWrapWidth;
}

}  // namespace

RyToolTip::Popup::Popup(RyWidget* parent) : RyWidget(parent), styleSheet_(RyString(kStyleSheet))
{
    setFocusPolicy(FocusPolicyEnum::NoFocus);
}

RyToolTip::Popup::~Popup() = default;

RyString RyToolTip::Popup::className() const
{
    return RyString("RyToolTip::Popup");
}

RyList<RyString> RyToolTip::Popup::classHierarchy() const
{
    RyList<RyString> hierarchy = RyWidget::classHierarchy();
    hierarchy.insert(0, className());
    return hierarchy;
}

void RyToolTip::Popup::setText(const RyString& text)
{
    if (text == text_) {
        return;
    }
    text_ = text;
    updateSize();
    repaint();
}

void RyToolTip::Popup::updateSize()
{
    const std::string& bytes = text_.toStdString();
    std::int64_t rows = 0;
    std::int64_t widest = 0;
    const auto measure = [this](const RyString& line) -> std::int64_t {
        const std::optional<int> measured = RyTextWidthSeam::measure(font_, line, nativeWindow().handle);
        return measured ? std::max(*measured, 0) : RyTextWidthSeam::fallbackWidth(line);
    };
    std::size_t start = 0;
    bool anyLine = false;
    while (start < bytes.size()) {
        // Without a further line feed find answers npos, which min turns into the text's end. A
        // final line feed adds no row: "a\n" has one, "a\n\nb" three.
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        const RyString line = RyString::fromBytes(bytes.data() + start, end - start);
        const std::int64_t width = measure(line);
        rows += tipRowsFor(width);
        widest = std::max(widest, width);
        anyLine = true;
        start = end + 1;
    }
    // Reached only for empty text, which still gets one row.
    if (!anyLine) {
        const std::int64_t width = measure(text_);
        rows = tipRowsFor(width);
        widest = width;
    }
    rows = std::clamp<std::int64_t>(rows, 1, (std::numeric_limits<int>::max() - 12) / 18);
    popupWidth_ = static_cast<int>(std::max<std::int64_t>(std::min(widest, kTipWrapWidth) + 20, 40));
    popupHeight_ = static_cast<int>(std::max<std::int64_t>(rows * 18 + 12, 24));
}

void RyToolTip::Popup::repaint()
{
    invalidateWindowRect(nativeWindow().handle, windowGeometry());
}

void RyToolTip::Popup::paintEvent(PaintEvent* event)
{
    RyPainter* painter = event != nullptr ? event->painter() : nullptr;
    if (painter == nullptr || !isVisible() || width() < 1 || height() < 1) {
        return;
    }
    painter->fillRoundedRect(RyRect(0, 0, width(), height()), 10, RyPaintColor(15, 23, 42), RyPaintColor(30, 41, 59),
                             1);
    // The insets 10 and 6 are half of the 20 and 12 that updateSize adds.
    painter->drawText(RyRect(10, 6, std::max(width() - 20, 0), std::max(height() - 12, 0)), text_, 16,
                      RyPaintColor(241, 245, 249), font_);
}
