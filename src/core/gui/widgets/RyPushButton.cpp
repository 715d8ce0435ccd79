/*
 * Turns pointer input and property changes into signals and repaints for a push button. The press
 * handler sets Pressed, and the release handler emits the click, flips the checked state and ends
 * the press. The checked state is stored before announceChecked_ emits it, so slots read the new
 * value through isChecked(). Slots may delete the button, so handlers test an alive guard before
 * touching it again.
 */
#include "core/gui/widgets/RyPushButton.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/widgets/RyAliveGuard.h"

RyPushButton::RyPushButton(RyWidget* parent) : RyWidget(parent)
{
    resize(150, 50);
    setDefaultStyleSheet(RyString(kDefaultStyleSheet));
}

RyPushButton::RyPushButton(const RyString& text, RyWidget* parent) : RyWidget(parent)
{
    resize(150, 50);
    setText(text);
    setDefaultStyleSheet(RyString(kDefaultStyleSheet));
}

RyPushButton::~RyPushButton() = default;

void RyPushButton::clicked()
{
    emitSignalByNameAndKey("clicked", RySignalKey::of(&RyPushButton::clicked));
}

void RyPushButton::toggled(bool checked)
{
    emitSignalByNameAndKey("toggled", RySignalKey::of(&RyPushButton::toggled), checked);
}

// Store checked_ before calling this. After a false result the object is gone, and the caller must
// return without touching a member.
bool RyPushButton::announceChecked_()
{
    const RyAliveGuard self(this);
    toggled(checked_);
    if (self.gone()) {
        return false;
    }
    update();
    return true;
}

void RyPushButton::setChecked(bool checked)
{
    // On a button that is not checkable, setChecked(true) becomes false, equals the stored false
    // and ends without a signal.
    const bool value = getCheckable() && checked;
    if (value == checked_) {
        return;
    }
    checked_ = value;
    (void)announceChecked_();
}

RySize RyPushButton::sizeHint() const
{
    return textWidgetSizeHint(*this, getText(), 1);
}

void RyPushButton::paintEvent(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr) {
        return;
    }
    int mask = 0;
    if (getPressed()) {
        mask |= RyWidgetLook::kPressedBit;
    }
    if (getHover()) {
        mask |= RyWidgetLook::kHoverBit;
    }
    // Both conditions are tested, so checked_ alone does not select the checked look.
    if (getCheckable() && checked_) {
        mask |= RyWidgetLook::kCheckedBit;
    }
    if (!getEnable()) {
        mask |= RyWidgetLook::kDisabledBit;
    }
    if (getFocus()) {
        mask |= RyWidgetLook::kFocusBit;
    }
    look().paintTextWidget(RyWidgetLook::kPushButtonKind, rect(), event->painter(), this, mask);
}

void RyPushButton::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr || !containsPoint(event->x(), event->y())) {
        return;
    }
    event->accept();
    if (!getPressed()) {
        setPressed(true);
    }
}

void RyPushButton::mouseReleaseEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    const RyAliveGuard self(this);
    if (getPressed() && containsPoint(event->x(), event->y())) {
        event->accept();
        clicked();
        if (self.gone()) {
            return;
        }
        // Read after clicked(), so a slot that changes Checkable decides whether this release
        // toggles.
        if (getCheckable()) {
            checked_ = !checked_;
            if (!announceChecked_()) {
                return;
            }
        }
    }
    // Also reached by a release outside, which ends the press without a click. Pressed is read
    // again because a slot may have cleared it.
    if (getPressed()) {
        setPressed(false);
    }
}

void RyPushButton::onTextChanged(const RyString&)
{
    update();
}

void RyPushButton::onPressedChanged(const bool&)
{
    update();
}

void RyPushButton::onCheckableChanged(const bool& checkable)
{
    if (!checkable && checked_) {
        // Cleared first, so a slot calling setChecked(false) finds an equal value and emits
        // nothing more.
        checked_ = false;
        if (!announceChecked_()) {
            return;
        }
    }
    update();
}

void RyPushButton::onAlignmentChanged(const DrawTextFormats&)
{
    update();
}
