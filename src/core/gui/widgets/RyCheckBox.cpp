/*
 * Draws a tick-box with a label and turns mouse clicks into state changes and signals. A press
 * inside the box only sets Pressed; the release decides whether it was a click. Clicks, toggle()
 * and setCheckState() meet in changeState_, which stores the new state, emits the signals and asks
 * for a repaint. Since a slot may delete the box in the middle of this, code that goes on after a
 * signal first asks a RyAliveGuard. Painting takes its colours from the effective style sheet and
 * falls back to built-in ones.
 */
#include "core/gui/widgets/RyCheckBox.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/DrawTextFormat.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/style/RyStyleValues.h"
#include "core/gui/widgets/RyAliveGuard.h"

#include <algorithm>
#include <optional>

namespace {

// Upper bound for the widths handed to the painter; the lower bound in clampCheckExtent is 0, so a
// box narrower than its indicator gets an empty text area, not a negative one.
constexpr int kCheckBoxMaxExtent = 1000000;

struct CheckIndicator {
    int side;
    int radius;
};

CheckIndicator checkIndicatorFor(int size)
{
    if (size <= 11) {
        return {12, 3};
    }
    if (size >= 29) {
        return {28, 7};
    }
    // Integer division rounds the radius down: the default size 18 gives side 18 and radius 4.
    return {size, size / 4};
}

int clampCheckExtent(int value)
{
    return std::clamp(value, 0, kCheckBoxMaxExtent);
}

}  // namespace

RyCheckBox::RyCheckBox(RyWidget* parent) : RyWidget(parent)
{
    resize(200, 28);
    setCursor(CursorType::Hand);
    setFocusPolicy(FocusPolicyEnum::Strong);
    setFont(RyFont(RyString("Segoe UI"), 10, 500));
    setStyleSheet(RyString(kDefaultStyleSheet));
}

RyCheckBox::~RyCheckBox() = default;

void RyCheckBox::stateChanged(int state)
{
    emitSignalByNameAndKey("stateChanged", RySignalKey::of(&RyCheckBox::stateChanged), state);
}

void RyCheckBox::toggled(bool checked)
{
    emitSignalByNameAndKey("toggled", RySignalKey::of(&RyCheckBox::toggled), checked);
}

void RyCheckBox::clicked(bool checked)
{
    emitSignalByNameAndKey("clicked", RySignalKey::of(&RyCheckBox::clicked), checked);
}

void RyCheckBox::setChecked(bool checked)
{
    setCheckState(checked ? kChecked : kUnchecked);
}

void RyCheckBox::setCheckState(int state)
{
    if (state < kUnchecked || state > kChecked) {
        state = kUnchecked;
    }
    // Stops an equal state before any signal, so a slot that sets the state it was just told about
    // does not recurse.
    if (state == checkState_) {
        return;
    }
    (void)changeState_(state);
}

void RyCheckBox::toggle()
{
    (void)changeState_(checkState_ == kChecked ? kUnchecked : kChecked);
}

bool RyCheckBox::changeState_(int state)
{
    // Taken before the state is overwritten, because "toggled" depends on crossing the checked
    // border: 0 to 1 emits only "stateChanged", 1 to 2 emits both.
    const bool wasChecked = checkState_ == kChecked;
    checkState_ = state;
    // Built before the first signal, while the object surely lives; after a slot has deleted the
    // box, no member may be touched, not even for update().
    const RyAliveGuard self(this);
    stateChanged(state);
    if (self.gone()) {
        return false;
    }
    if (wasChecked != (state == kChecked)) {
        toggled(state == kChecked);
        if (self.gone()) {
            return false;
        }
    }
    update();
    return true;
}

void RyCheckBox::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr || !containsPoint(event->x(), event->y())) {
        RyWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // The last statement on purpose: setPressed may run slots that delete the box, and nothing
    // here touches it afterwards.
    setPressed(true);
}

void RyCheckBox::mouseReleaseEvent(MouseEvent* event)
{
    // Without a press that began inside the box, the release is no click and goes to the base
    // class.
    if (event == nullptr || !getPressed()) {
        RyWidget::mouseReleaseEvent(event);
        return;
    }
    const RyAliveGuard self(this);
    setPressed(false);
    if (self.gone()) {
        return;
    }
    // Letting go outside cancels the click: Pressed is already cleared, but the state stays and no
    // "clicked" follows.
    if (!containsPoint(event->x(), event->y())) {
        RyWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    if (!changeState_(checkState_ == kChecked ? kUnchecked : kChecked)) {
        return;
    }
    // Reads the state afresh, so "clicked" reports what the box holds after the slots of
    // changeState_ have run.
    clicked(checkState_ == kChecked);
}

RyPaintColor RyCheckBox::checkBoxStyleColor_(const RyString& key, const RyPaintColor& fallback) const
{
    const RyStyleSheet& sheet = effectiveStyleSheet();
    RyString value = sheet.valueFor(RyString("RyCheckBox"), key);
    if (value.isEmpty()) {
        value = sheet.valueFor(RyString("RyWidget"), key);
    }
    if (value.isEmpty()) {
        return fallback;
    }
    // A value found under "RyCheckBox" that does not parse leads straight to the fallback;
    // "RyWidget" is asked only when the first value is empty.
    const std::optional<RyStyleColor> colour = tryParseColor(value.view());
    return colour ? colour->color : fallback;
}

void RyCheckBox::paintEvent(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr) {
        return;
    }
    RyPainter* painter = event->painter();
    const int w = width();
    const int h = height();
    const CheckIndicator indicator = checkIndicatorFor(indicatorSize_);
    const int c = indicator.side;
    const int d = indicator.radius;
    const RyRect box(0, (h - c) / 2, c, c);
    // Saturating arithmetic keeps odd spacings from overflowing. At width 200, side 18 and spacing
    // 10 the text starts at 28 and is 172 wide.
    const RyRect textRect(ry::gui::satAdd(c, spacing_), 0,
                          clampCheckExtent(ry::gui::satSub(ry::gui::satSub(w, spacing_), c)), h);

    RyPaintColor fill = checkBoxStyleColor_(RyString("background-color-unchecked"), RyPaintColor(255, 255, 255));
    RyPaintColor border = checkBoxStyleColor_(RyString("border-color-unchecked"), RyPaintColor(160, 160, 160));
    RyPaintColor textColour = checkBoxStyleColor_(RyString("color"), RyPaintColor(30, 30, 30));
    const auto sum = [](const RyPaintColor& colour) { return colour.red + colour.green + colour.blue; };
    if (!getEnable()) {
        // 384 is three times 128, so the sheet's own fill decides between the light and the dark
        // set of disabled colours.
        if (sum(fill) >= 384) {
            fill = RyPaintColor(245, 245, 245);
            border = RyPaintColor(190, 190, 190);
        } else {
            fill = RyPaintColor(50, 50, 50);
            border = RyPaintColor(55, 55, 55);
        }
        textColour = RyPaintColor(150, 150, 150);
    } else if (getHover()) {
        border = sum(border) < 384 ? RyPaintColor(100, 100, 100) : RyPaintColor(120, 120, 120);
    }

    // Comes after the hover rule, so a checked colour from the sheet wins over the hover frame;
    // without one, the frame chosen so far stays.
    if (checkState_ == kChecked && getEnable()) {
        border = checkBoxStyleColor_(RyString("border-color-checked"), border);
    }
    painter->fillRoundedRect(box, d, fill, border, 1);
    if (checkState_ == kChecked) {
        // Two pixels in on each side leave the frame visible: side 18 gives an inner square of 14.
        const RyRect inner(box.x + 2, box.y + 2, clampCheckExtent(c - 4), clampCheckExtent(c - 4));
        const RyPaintColor mark = checkBoxStyleColor_(RyString("background-color-checked"), accentColor_);
        painter->fillRoundedRect(inner, std::clamp(d - 1, 1, 8), mark, mark, 0);
        const RyPaintColor tick = checkBoxStyleColor_(RyString("indicator-color-checked"), RyPaintColor(255, 255, 255));
        // Corner where the two strokes of the tick meet. With side 18 and the box at y 5, they run
        // from (4, 14) to (8, 19) and on to (14, 9).
        const int midX = box.x + c / 2 - 1;
        const int midY = box.y + c - c / 4;
        painter->drawLine(box.x + c / 4, box.y + c / 2, midX, midY, tick, 2);
        painter->drawLine(midX, midY, box.x + c - c / 4, box.y + c / 4, tick, 2);
    } else if (checkState_ == kPartiallyChecked) {
        // Leaves about a fifth free on either side: side 18 gives a bar from x 3, 12 wide and 3
        // high.
        const RyRect bar(box.x + c / 5, box.y + (c - 3) / 2, clampCheckExtent(c - 2 * (c / 5)), 3);
        painter->fillRoundedRect(bar, 1, accentColor_, accentColor_, 0);
    }
    RyFont own = font();
    painter->drawText(textRect, getText(), 36, textColour, own);
}

RySize RyCheckBox::sizeHint() const
{
    const RyResolvedStyle style = resolvedStyle(-1);
    const RyString text = getText().isEmpty() ? RyString("CheckBox") : getText();
    const int c = std::clamp(indicatorSize_, 12, 28);
    // Summed in 64 bits and narrowed only at the return, so a long text or large spacing cannot
    // overflow.
    const std::int64_t baseW = std::int64_t{c} + fontTextWidth(style.font, text) + spacing_;
    const std::int64_t baseH = std::max(c, fontLineHeight(style.font));
    const RySize smin = styleMinimumSize();
    const RySize smax = styleMaximumSize();
    const RySize wmin = minimumSize();
    const RySize wmax = maximumSize();
    std::int64_t w = std::max<std::int64_t>(baseW, std::max(wmin.width, smin.width));
    std::int64_t h = std::max<std::int64_t>(baseH, std::max(wmin.height, smin.height));
    // The maxima are applied after the minima, so a maximum below a minimum wins.
    w = std::min<std::int64_t>(w, std::min(wmax.width, smax.width));
    h = std::min<std::int64_t>(h, std::min(wmax.height, smax.height));
    return {ry::gui::satClamp(w), ry::gui::satClamp(h)};
}

void RyCheckBox::onTextChanged(const RyString&)
{
    update();
}

void RyCheckBox::onPressedChanged(const bool&)
{
    update();
}
