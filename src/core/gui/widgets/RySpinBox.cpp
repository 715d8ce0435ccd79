/*
 * Combines a line edit and two arrow buttons into an integer field. The stored value is the
 * authority: typed text is filtered as it changes, but becomes the value only on Enter or when the
 * edit loses focus. Arrow clicks, the Up and Down keys and committed text all pass through
 * setValueChecked_, which clamps, rewrites the text and emits valueChanged. A flag marks the box's
 * own text writes so that they are not filtered as typing. Since slots may delete the box, code
 * that goes on after an emission checks an alive guard first.
 */
#include "core/gui/widgets/RySpinBox.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/style/RyStyleValues.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/base/RyWidgetStyleHelpers.h"

#include <algorithm>
#include <optional>
#include <string>

namespace {

constexpr std::int32_t kSpinKeyEnter = 13;
constexpr std::int32_t kSpinKeyEscape = 27;
constexpr std::int32_t kSpinKeyUp = 38;
constexpr std::int32_t kSpinKeyDown = 40;

// The hover state bit and the focus state bit of the style's state masks.
constexpr int kSpinHoverState = 1;
constexpr int kSpinFocusState = 8;

bool spinIsBlank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

RySpinBox::RySpinBox(RyWidget* parent) : RyFrame(parent)
{
    resize(160, 34);
    setCursor(CursorType::IBeam);
    setFocusPolicy(FocusPolicyEnum::NoFocus);
    setFrameShape(kBox);
    RyFont look(RyString("Segoe UI"), 11, 500);
    look.setPixelSize(14);
    setFont(look);

    lineEdit_ = new RyLineEdit(this);
    lineEdit_->setFrameShape(kNoFrame);
    upButton_ = new ArrowButton(ArrowButton::kUp, this);
    downButton_ = new ArrowButton(ArrowButton::kDown, this);
    // The senders are the spin box's own children and die with it.
    RyObject::connectWithContext(upButton_, &ArrowButton::clicked, this, [this]() { stepUp(); });
    RyObject::connectWithContext(downButton_, &ArrowButton::clicked, this, [this]() { stepDown(); });
    // Only typing reaches the filter; updatingText_ is set while the box writes the text itself.
    RyObject::connectWithContext(lineEdit_, &RyLineEdit::TextChanged, this, [this](const RyString& text) {
        if (!updatingText_)
            sanitizeEditText(text);
    });
    // Losing the focus commits the text just as Enter does.
    RyObject::connectWithContext(lineEdit_, &RyWidget::FocusChanged, this, [this](bool focus) {
        if (!focus)
            commitEditText();
    });
    updateEditText();
    // The resize at the top ran before the children existed, so they get their places here.
    layoutChildren();
}

RySpinBox::~RySpinBox() = default;

void RySpinBox::valueChanged(int value)
{
    emitSignalByNameAndKey("valueChanged", RySignalKey::of(&RySpinBox::valueChanged), value);
}

// ---- value -----------------------------------------------------------------------------

int RySpinBox::clamp_(std::int64_t value) const noexcept
{
    // Both bounds are ints, so the narrowing cast cannot lose anything once the value lies between
    // them.
    return static_cast<int>(value < minimum_ ? minimum_ : std::min<std::int64_t>(value, maximum_));
}

// Returns false only when a valueChanged slot deleted the box; the caller must then touch no
// member.
bool RySpinBox::setValueChecked_(std::int64_t value)
{
    const int t = clamp_(value);
    if (t == value_) {
        // The text is rewritten even for an equal value, because it may differ in form: with value
        // 7, a committed 007 turns back into 7.
        updateEditText();
        return true;
    }
    value_ = t;
    // Done before the signal, so slots find the text and the value in agreement.
    updateEditText();
    const RyAliveGuard self(this);
    valueChanged(value_);
    if (self.gone())
        return false;
    update();
    return true;
}

void RySpinBox::setValue(int value)
{
    (void)setValueChecked_(value);
}

void RySpinBox::setRange(int a, int b)
{
    // The bounds may come in either order: setRange(10, 0) gives 0..10. A value outside moves to
    // the nearer bound, so 25 becomes 10 and valueChanged(10) follows; a value inside emits
    // nothing.
    maximum_ = std::max(a, b);
    minimum_ = std::min(a, b);
    if (value_ >= minimum_ && value_ <= maximum_) {
        updateEditText();
        return;
    }
    value_ = value_ < minimum_ ? minimum_ : maximum_;
    updateEditText();
    const RyAliveGuard self(this);
    valueChanged(value_);
    if (self.gone())
        return;
    update();
}

// Steps from the stored value, not from uncommitted text. In the range 0..10 with single step 5,
// stepping up from 9 asks for 14 and ends at 10.
void RySpinBox::step_(int direction)
{
    // In 64 bits: at INT_MAX one more step is clamped, not wrapped to INT_MIN.
    if (!setValueChecked_(std::int64_t(value_) + std::int64_t(direction) * singleStep_))
        return;
    // The rewritten number is selected again so that the next typed digit replaces it.
    if (lineEdit_ != nullptr && lineEdit_->hasFocus())
        lineEdit_->selectAll();
}

void RySpinBox::stepUp()
{
    step_(1);
}

void RySpinBox::stepDown()
{
    step_(-1);
}

// ---- text ------------------------------------------------------------------------------

void RySpinBox::updateEditText()
{
    if (lineEdit_ == nullptr)
        return;
    // Set around setText so that the TextChanged handler connected in the constructor skips this
    // write.
    updatingText_ = true;
    lineEdit_->setText(RyString(std::to_string(value_)));
    updatingText_ = false;
}

// Keeps digits, and one leading sign if the range reaches below zero. The text -1a2- becomes -12,
// or 12 when the minimum is 0 or more. The range itself is not checked here, since a number being
// typed may still be incomplete; commitEditText leaves that to setValue.
void RySpinBox::sanitizeEditText(const RyString& text)
{
    const std::string_view in = text.view();
    std::string out;
    out.reserve(in.size());
    for (const char c : in) {
        if (c >= '0' && c <= '9')
            out.push_back(c);
        else if ((c == '+' || c == '-') && minimum_ < 0 && out.empty())
            out.push_back(c);
    }
    // Characters are only dropped, never changed or moved, so an equal length means an equal text
    // and needs no rewrite.
    if (out.size() == in.size() || lineEdit_ == nullptr)
        return;
    updatingText_ = true;
    lineEdit_->setText(RyString(out));
    updatingText_ = false;
}

// Turns the edited text into the value. In the range 0..100, a text of 250 is stored and shown as
// 100. Text that holds no number brings the current value back.
void RySpinBox::commitEditText()
{
    if (lineEdit_ == nullptr)
        return;
    std::string_view t = lineEdit_->getText().view();
    while (!t.empty() && spinIsBlank(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && spinIsBlank(t.back()))
        t.remove_suffix(1);
    // A lone sign passes the filter while a negative number is being typed, but it is not a number
    // yet.
    if (t.empty() || t == "-" || t == "+") {
        updateEditText();
        return;
    }
    bool ok = false;
    const int number = RyString(std::string(t)).toInt(&ok);
    // Text the conversion refuses is discarded in favour of the stored value.
    if (!ok) {
        updateEditText();
        return;
    }
    // Kept as the last step, because a valueChanged slot may delete the box.
    setValue(number);
}

// ---- keys and layout -------------------------------------------------------------------

void RySpinBox::keyPressEvent(KeyEvent* event)
{
    // A key that was already accepted elsewhere is not handled a second time.
    if (event == nullptr || event->isAccepted())
        return;
    switch (event->key()) {
    case kSpinKeyEnter:
        // The event is accepted before the commit, whose slots may delete the box.
        event->accept();
        commitEditText();
        return;
    case kSpinKeyEscape:
        event->accept();
        // Drops the uncommitted text and shows the stored value again, without a signal.
        updateEditText();
        return;
    case kSpinKeyUp:
        event->accept();
        stepUp();
        return;
    case kSpinKeyDown:
        event->accept();
        stepDown();
        return;
    default:
        event->ignore();
        return;
    }
}

void RySpinBox::resizeEvent(ResizeEvent* event)
{
    // The base handler may end in the box's deletion, so the guard is tested before the children
    // are placed.
    const RyAliveGuard self(this);
    RyWidget::resizeEvent(event);
    if (self.gone())
        return;
    layoutChildren();
}

int RySpinBox::borderWidth_() const
{
    const RyResolvedStyle& style = resolvedStyle(-1);
    // A border style of none wins over any width; without either setting the border is 1 px.
    if (style.borderStyleNone)
        return 0;
    return style.hasBorderWidth ? std::max(0, style.borderWidth) : 1;
}

int RySpinBox::buttonColumnWidth() const noexcept
{
    // Layout, size hint and painting all take the column from here, which keeps the divider on the
    // buttons' edge.
    return std::clamp(buttonWidth_, 18, 34);
}

// Places the edit on the left and the buttons stacked on the right, inside the border. For 160 x
// 34 with border 1 and a 24 px column, the edit is 135 x 32 at (1, 1), and the buttons are 24 x 16
// at (135, 1) and (135, 17).
void RySpinBox::layoutChildren()
{
    const int d = borderWidth_();
    const int c = buttonColumnWidth();
    const int iw = width() - 2 * d;
    // With no inner width the result is negative, so the edit's width below comes out as 0.
    const int editWidth = iw < 1 ? -c : iw - c;
    const int ih = std::max(0, height() - 2 * d);
    const int half = ih / 2;
    const int buttonX = std::max(0, editWidth) + d;
    if (lineEdit_ != nullptr) {
        lineEdit_->move(d, d);
        // One pixel wider than its share, so the edit reaches under the first pixel column of the
        // buttons.
        lineEdit_->resize(std::max(0, editWidth + 1), ih);
    }
    if (upButton_ != nullptr) {
        upButton_->move(buttonX, d);
        upButton_->resize(c, half);
    }
    if (downButton_ != nullptr) {
        downButton_->move(buttonX, d + half);
        // The lower button takes the rest, so an odd height leaves no gap: 33 splits into 16 and
        // 17.
        downButton_->resize(c, ih - half);
    }
}

RySize RySpinBox::sizeHint() const
{
    const RySize inner = lineEdit_ != nullptr ? lineEdit_->sizeHint() : RySize{56, 28};
    const std::int64_t b = borderWidth_();
    // Summed in 64 bits and narrowed only at the end. An inner hint of 56 x 28 with a 24 px column
    // and border 1 gives 82 x 30.
    const std::int64_t baseW = std::int64_t(inner.width) + buttonColumnWidth() + 2 * b;
    const std::int64_t baseH = std::int64_t(inner.height) + 2 * b;
    const RySize smin = styleMinimumSize();
    const RySize smax = styleMaximumSize();
    const RySize wmin = minimumSize();
    const RySize wmax = maximumSize();
    std::int64_t w = std::max<std::int64_t>(baseW, std::max(wmin.width, smin.width));
    std::int64_t h = std::max<std::int64_t>(baseH, std::max(wmin.height, smin.height));
    // The maximum is applied after the minimum, so it wins when the two contradict each other.
    w = std::min<std::int64_t>(w, std::min(wmax.width, smax.width));
    h = std::min<std::int64_t>(h, std::min(wmax.height, smax.height));
    return {ry::gui::satClamp(w), ry::gui::satClamp(h)};
}

// ---- paint -----------------------------------------------------------------------------

void RySpinBox::paintEvent(PaintEvent* event)
{
    RyPainter* painter = event != nullptr ? event->painter() : nullptr;
    if (painter == nullptr || !isVisible())
        return;
    const int w = width();
    const int h = height();
    const RyRect r(0, 0, w, h);
    RyPaintColor background(255, 255, 255);
    bool drawn = true;
    RyPaintColor border(220, 224, 232);
    int radius = 12;
    const int borderWidth = borderWidth_();
    const RyResolvedStyle& style = resolvedStyle(-1);
    if (style.hasBackground) {
        // A hidden or fully transparent background leads to drawRect below, which is given only
        // the border colour.
        drawn = style.backgroundVisible && style.backgroundAlpha > 0.0f;
        background = style.background;
    }
    if (style.hasBorderColor)
        border = style.borderColor;
    if (style.hasBorderRadius)
        radius = style.borderRadius;
    if (getEnable()) {
        if (getHover()) {
            // Taken before the background is altered, so both hover colours follow the original
            // brightness. A background of (40, 40, 40) sums to 120, counts as dark and is
            // lightened to (45, 45, 45); white sums to 765 and gets the fixed light tint.
            const bool dark = background.red + background.green + background.blue < 384;
            // The built-in hover colour applies only where the sheet has no hover value of its
            // own; the border below follows the same rule.
            if (!hasStyleProperty(kSpinHoverState, RyString("background-color")))
                background = dark ? RyPaintColor(std::min(255, background.red + 5), std::min(255, background.green + 5),
                                                 std::min(255, background.blue + 5))
                                  : RyPaintColor(250, 251, 253);
            if (!hasStyleProperty(kSpinHoverState, RyString("border-color")))
                border = dark ? RyPaintColor(85, 85, 85) : RyPaintColor(150, 150, 150);
        }
        // Comes after the hover step, so the accent border replaces the hover border when both
        // apply.
        if (lineEdit_ != nullptr && lineEdit_->hasFocus() &&
            !hasStyleProperty(kSpinFocusState, RyString("border-color")))
            border = accentColor_;
    }
    if (drawn)
        painter->fillRoundedRect(r, radius, background, border, borderWidth);
    else
        painter->drawRect(r, border, borderWidth);

    RyPaintColor divider(226, 232, 240);
    (void)parseStyleColor(&effectiveStyleSheet(),
                          effectiveStyleSheet().valueFor(RyString("RySpinBox"), RyString("divider-color")), divider);
    const int x0 = borderWidth;
    const int y0 = borderWidth;
    const int iw = std::max(0, w - 2 * borderWidth);
    const int ih = std::max(0, h - 2 * borderWidth);
    // The same edge as buttonX in layoutChildren: for width 160, border 1 and a 24 px column, 1 +
    // (158 - 24) = 135.
    const int dx = x0 + std::max(0, iw - buttonColumnWidth());
    painter->drawLine(dx, y0 + 3, dx, ih < 4 ? y0 : y0 + ih - 3, divider, 1);
    if (ih > 8) {
        // Splits the column at half the inner height, where layoutChildren puts the lower button's
        // top edge.
        const int y = y0 + ih / 2;
        painter->drawLine(dx + 1, y, std::max(dx + 1, x0 + iw - std::max(1, borderWidth)), y, divider, 1);
    }
    // The children are painted last so that they lie over the background and the dividers.
    paintChildren(event);
    painter->flush();
}

// ---- ArrowButton -----------------------------------------------------------------------

RySpinBox::ArrowButton::ArrowButton(int direction, RySpinBox* parent)
    : RyWidget(parent), direction_(direction), spinBox_(parent)
{
    setCursor(CursorType::Hand);
    // The arrows take no focus themselves; a press gives it to the line edit through
    // selectFieldText_.
    setFocusPolicy(FocusPolicyEnum::NoFocus);
}

RySpinBox::ArrowButton::~ArrowButton() = default;

void RySpinBox::ArrowButton::clicked()
{
    emitSignalByNameAndKey("clicked", RySignalKey::of(&RySpinBox::ArrowButton::clicked));
}

void RySpinBox::ArrowButton::onPressedChanged(const bool&)
{
    update();
}

void RySpinBox::selectFieldText_()
{
    if (lineEdit_ == nullptr)
        return;
    // Guards the line edit because a focus slot may delete it. The edit is a child of the box, so
    // this also covers the box being deleted.
    const RyAliveGuard self(lineEdit_);
    lineEdit_->setFocus(true);
    if (self.alive())
        lineEdit_->selectAll();
}

void RySpinBox::ArrowButton::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr || !getEnable() || !containsPoint(event->x(), event->y())) {
        RyWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // Moving the focus can run slots, for instance through a commit in the edit that loses it, so
    // the arrow may be gone before it is marked pressed.
    const RyAliveGuard self(this);
    if (spinBox_ != nullptr)
        spinBox_->selectFieldText_();
    if (self.alive())
        setPressed(true);
}

void RySpinBox::ArrowButton::mouseReleaseEvent(MouseEvent* event)
{
    if (event == nullptr || !getPressed()) {
        RyWidget::mouseReleaseEvent(event);
        return;
    }
    // Decided before setPressed, whose slots could change the enabled state or the geometry.
    const bool click = getEnable() && containsPoint(event->x(), event->y());
    if (click)
        event->accept();
    const RyAliveGuard self(this);
    // The press ends before the click is emitted, so slots of clicked see Pressed false. A release
    // outside, or on a disabled arrow, ends the press without a step.
    setPressed(false);
    if (self.gone())
        return;
    if (!click) {
        RyWidget::mouseReleaseEvent(event);
        return;
    }
    // Last, because the step it triggers emits valueChanged, and a slot of that may delete the box
    // together with this arrow.
    clicked();
}

RyPaintColor RySpinBox::ArrowButton::arrowStyleColor_(const char* key, const RyPaintColor& fallback,
                                                      float& alpha) const
{
    // Alpha is handed back separately from the colour. It stays 1 whenever the fallback is used,
    // so the built-in colours count as opaque.
    alpha = 1.0f;
    if (spinBox_ == nullptr)
        return fallback;
    // Read from the box's sheet under the RySpinBox selector, so the arrows are styled through
    // keys of the box.
    const RyString value = spinBox_->effectiveStyleSheet().valueFor(RyString("RySpinBox"), RyString(key));
    if (value.isEmpty())
        return fallback;
    const std::optional<RyStyleColor> colour = tryParseColor(value.view());
    if (!colour)
        return fallback;
    alpha = colour->alpha;
    return colour->color;
}

void RySpinBox::ArrowButton::paintEvent(PaintEvent* event)
{
    RyPainter* painter = event != nullptr ? event->painter() : nullptr;
    if (painter == nullptr)
        return;
    const int w = width();
    const int h = height();
    const bool enabled = getEnable();
    const bool pressed = getPressed();
    const bool hovered = getHover();
    if (enabled && (pressed || hovered)) {
        float alpha = 1.0f;
        const RyPaintColor fill = pressed ? arrowStyleColor_("arrow-pressed-background-color", {226, 232, 240}, alpha)
                                          : arrowStyleColor_("arrow-hover-background-color", {241, 245, 249}, alpha);
        // Alpha only decides whether the fill is drawn at all; it is not passed on to the painter.
        if (alpha > 0.0f) {
            RyRect area(0, 0, w, h);
            int topRight = 0;
            int bottomRight = 0;
            if (spinBox_ != nullptr) {
                int bw = 0;
                int tr = 0;
                int br = 0;
                (void)spinBox_->rightCornerMetrics(bw, tr, br);
                const int up = direction_ == kUp;
                area = RyRect(1, up ? bw : 1, std::max(0, w - bw - 1), std::max(0, h - bw - 1));
                // The inner radius is the outer one less the border: 12 with border 1 gives 11. An
                // unrounded corner gives a value that fails the tests below and stays square.
                const int innerTop = tr >= 1 ? tr - bw : -bw;
                const int innerBottom = br >= 1 ? br - bw : -bw;
                // Each arrow rounds only its outer right corner, because the two halves meet in a
                // straight line.
                if (up && innerTop >= 1)
                    topRight = innerTop;
                if (!up && innerBottom > 0)
                    bottomRight = innerBottom;
            }
            if (area.width > 0 && area.height > 0) {
                if (topRight > 0 || bottomRight > 0)
                    painter->fillRoundedRectCorners(area, 0, topRight, bottomRight, 0, fill, fill, 0);
                else
                    painter->fillRect(area, fill, fill, 0);
            }
        }
    }
    float ignored = 1.0f;
    // Disabled comes first, then pressed, then hover. The alpha is not used for the arrow itself.
    const RyPaintColor colour = !enabled ? arrowStyleColor_("arrow-disabled-color", {148, 163, 184}, ignored)
                                : pressed ? arrowStyleColor_("arrow-pressed-color", {30, 41, 59}, ignored)
                                : hovered ? arrowStyleColor_("arrow-hover-color", {51, 65, 85}, ignored)
                                          : arrowStyleColor_("arrow-color", {71, 85, 105}, ignored);
    // A quarter of the smaller side, but at least 4, so the arrow keeps its shape on small
    // buttons.
    int s = std::min(w, h) / 4;
    if (s < 5)
        s = 4;
    const int cx = w / 2;
    const int cy = h / 2;
    // Two strokes meet at the tip. On a 24 x 16 button s is 4, and the up arrow runs from (8, 10)
    // to (12, 4) to (16, 10); the down arrow mirrors it around the centre line.
    if (direction_ == kUp) {
        painter->drawLine(cx - s, cy + s / 2, cx, cy - s, colour, 2);
        painter->drawLine(cx, cy - s, cx + s, cy + s / 2, colour, 2);
    } else {
        painter->drawLine(cx - s, cy - s / 2, cx, cy + s, colour, 2);
        painter->drawLine(cx, cy + s, cx + s, cy - s / 2, colour, 2);
    }
}
