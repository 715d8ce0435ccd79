#include "core/gui/tooltip/RyToolTip.h"

#include "core/gui/tooltip/RyToolTipPopup.h"
#include "core/gui/tooltip/RyToolTipText.h"
#include "core/gui/base/RyWidget.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>

RyToolTip& RyToolTip::controller()
{
    static RyToolTip instance;
    return instance;
}

RyToolTip::~RyToolTip()
{
    if (observing_) {
        RuntimeObserver::removeObserver(this);
    }
    // At process exit the loop is long gone: the timer object is left to
    // the operating system rather than destroyed against a dead table.
    showTimer_ = nullptr;
}

RyToolTip::Popup* RyToolTip::popup() const
{
    return static_cast<Popup*>(popup_.get());
}

bool RyToolTip::timerPending() const
{
    return showTimer_ != nullptr && showTimer_->isActive();
}

void RyToolTip::updateHover(RyWidget* root, RyWidget* hovered, std::int32_t x, std::int32_t y)
{
    if (root == nullptr) {
        hideText();
        return;
    }
    RyWidget* start = hovered;
    if (start == nullptr || !RyObject::isAlive(start) || !start->isVisible()) {
        start = root->childAt(x, y);
        if (start == nullptr) {
            start = root;
        }
    }
    RyWidget* found = nullptr;
    RyString foundText;
    for (RyObject* o = start; o != nullptr; o = o->parent()) {
        auto* widget = dynamic_cast<RyWidget*>(o);
        if (widget == nullptr) {
            break;
        }
        if (!widget->isVisible()) {
            continue;
        }
        RyString tip = RyToolTipText::of(widget);
        if (!tip.isEmpty()) {
            found = widget;
            foundText = std::move(tip);
            break;
        }
    }
    if (foundText.isEmpty()) {
        hideText();
        return;
    }
    if (found == target_.get() && foundText == text_) {
        x_ = x;
        y_ = y;
        return;
    }
    hideText();
    owner_ = root;
    target_ = found;
    text_ = foundText;
    x_ = x;
    y_ = y;
    restartTimer_();
}

void RyToolTip::restartTimer_()
{
    RyCoreApplication* app = RyCoreApplication::instance();
    if (showTimer_ != nullptr && app != nullptr && app->instanceNumber() != timerInstance_) {
        // Made on another loop of this thread: that one may end first.
        dropTimer_();
    }
    if (showTimer_ == nullptr) {
        if (!observing_) {
            RuntimeObserver::addObserver(this);
            observing_ = true;
        }
        showTimer_ = new RyTimer(nullptr);
        showTimer_->setSingleShot(true);
        timerInstance_ = app != nullptr ? app->instanceNumber() : 0;
        RyObject::connectLambda(showTimer_, &RyTimer::timeout, [this] { showText(); });
    }
    showTimer_->stop();
    showTimer_->start(showDelay_);
    if (timerInstance_ == 0 && RyCoreApplication::instance() != nullptr) {
        // The timer's start made the thread's application on demand.
        timerInstance_ = RyCoreApplication::instance()->instanceNumber();
    }
    ++delayStarts_;
}

void RyToolTip::dropTimer_()
{
    if (showTimer_ != nullptr) {
        showTimer_->stop();
        delete showTimer_;
        showTimer_ = nullptr;
        timerInstance_ = 0;
    }
}

void RyToolTip::runtimeDestroyed(const RuntimeDescriptor& descriptor)
{
    if (showTimer_ != nullptr && descriptor.instanceNumber == timerInstance_) {
        dropTimer_();
    }
}

void RyToolTip::hideText()
{
    if (showTimer_ != nullptr) {
        showTimer_->stop();
    }
    if (Popup* p = popup(); p != nullptr && p->isVisible()) {
        p->setVisible(false);
    }
    target_ = nullptr;
    text_ = RyString();
}

RyRect RyToolTip::placement(std::int32_t px, std::int32_t py, int ownerWidth, int ownerHeight, int popupWidth,
                            int popupHeight)
{
    // 64 bits: pointer and owner sizes come from the window system.
    const auto place = [](std::int64_t pointer, std::int64_t offset, std::int64_t owner, std::int64_t size) {
        const std::int64_t limit = std::max<std::int64_t>(6, owner - size - 6);
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::min(pointer + offset, limit), 6, INT32_MAX));
    };
    return RyRect(place(px, 16, ownerWidth, popupWidth), place(py, 22, ownerHeight, popupHeight), popupWidth,
                  popupHeight);
}

void RyToolTip::showText()
{
    ++showCalls_;
    RyWidget* owner = owner_.get();
    if (owner == nullptr || target_.get() == nullptr || text_.isEmpty()) {
        return;
    }
    Popup* p = popup();
    if (p == nullptr || p->parent() != owner) {
        // A popup that died with its window is only forgotten: its pointer
        // reads null, so it is never destroyed twice.
        delete p;
        p = new Popup(owner);
        p->setVisible(false);
        popup_ = p;
    }
    p->setText(text_);
    const RyRect place = placement(x_, y_, owner->width(), owner->height(), p->popupWidth(), p->popupHeight());
    p->setWindowGeometry(RyRect(owner->windowX() + place.x, owner->windowY() + place.y, place.width, place.height));
    // Above every sibling: a pop-up that raised itself since the tip popup
    // was made (a completion list) would otherwise cover the tip about it.
    p->raise();
    p->setVisible(true);
    p->repaint();
}

void RyToolTip::TEST_reset()
{
    dropTimer_();
    delete popup();
    popup_ = nullptr;
    owner_ = nullptr;
    target_ = nullptr;
    text_ = RyString();
    x_ = 0;
    y_ = 0;
    showDelay_ = 700;
    delayStarts_ = 0;
    showCalls_ = 0;
}
