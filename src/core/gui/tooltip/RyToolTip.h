// RyToolTip: the process's tool-tip controller. After the pointer rested
// showDelay (700) ms over a widget whose tip text (RyToolTipText) is not
// empty, or over a visible descendant of one, a popup with that text is
// shown near the pointer; a press, a key press, leaving the window or a
// widget with another text hides it.
//
// updateHover is called for every routed pointer move; hideText by the
// routing on press, key press and leave. The popup (RyToolTip::Popup,
// RyToolTipPopup.h) is a child widget of the window root it shows in and is
// owned by it. Owner, popup and target are held as RyPointer: a popup that
// died with its window is forgotten, never destroyed again, and showText
// does nothing once owner or target is gone.
//
// The show timer is made on the GUI thread on first use and dropped when
// the GUI application that ran it ends (the controller watches runtime
// destruction), so it never outlives its loop; the next use makes one on
// the then current loop.
//
// Threads: the GUI thread. controller() is created on first use with
// thread-safe initialisation.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RuntimeObserver.h"
#include "core/types/RyString.h"

#include <cstdint>

class RyTimer;
class RyWidget;

class RyToolTip : private RuntimeObserver {
public:
    class Popup;

    static RyToolTip& controller();

    // root: the window root; hovered: the root's hovered widget, or null to
    // hit-test (x, y) in the root's coordinates.
    void updateHover(RyWidget* root, RyWidget* hovered, std::int32_t x, std::int32_t y);
    // Stops the pending show, hides a shown popup, forgets target and text;
    // owner and popup stay.
    void hideText();
    // Shows the pending tip (the show timer calls it).
    void showText();

    // ---- reading the state (tests) ----------------------------------------------
    RyWidget* owner() const { return owner_.get(); }
    RyWidget* target() const { return target_.get(); }
    Popup* popup() const;
    const RyString& text() const noexcept { return text_; }
    std::int32_t x() const noexcept { return x_; }
    std::int32_t y() const noexcept { return y_; }
    int showDelay() const noexcept { return showDelay_; }
    bool timerPending() const;
    bool hasTimer() const noexcept { return showTimer_ != nullptr; }
    // How often the show delay was (re)started.
    int TEST_delayStarts() const noexcept { return delayStarts_; }
    // How often showText ran (shown or not).
    int TEST_showCalls() const noexcept { return showCalls_; }
    void TEST_setShowDelay(int milliseconds) noexcept { showDelay_ = milliseconds; }
    // Back to idle with no popup, timer or owner (the popup is deleted while
    // it lives).
    void TEST_reset();

    // The rectangle the popup takes for a pointer at (px, py) in an owner of
    // ownerWidth x ownerHeight: 16 right and 22 below the pointer, pushed
    // left and up to keep 6 pixels to the far edges, never above or left
    // of 6.
    static RyRect placement(std::int32_t px, std::int32_t py, int ownerWidth, int ownerHeight, int popupWidth,
                            int popupHeight);

private:
    RyToolTip() = default;
    ~RyToolTip() override;
    void restartTimer_();
    void dropTimer_();

    void runtimeCreated(RyCoreApplication*, const RuntimeDescriptor&) override {}
    void runtimeDestroyed(const RuntimeDescriptor& descriptor) override;

    RyPointer<RyWidget> owner_;
    RyPointer<RyObject> popup_;
    RyPointer<RyWidget> target_;
    RyString text_;
    std::int32_t x_ = 0;
    std::int32_t y_ = 0;
    int showDelay_ = 700;
    RyTimer* showTimer_ = nullptr;  // owned; parentless, on the GUI thread
    std::uint64_t timerInstance_ = 0;  // the application the timer runs on
    bool observing_ = false;
    int delayStarts_ = 0;
    int showCalls_ = 0;
};
