/*
 * Connects a widget tree to one platform window: construction creates the native window and hands
 * it a set of callbacks, and those callbacks turn its reports into widget events, geometry changes
 * and paint passes. Mouse moves and paints are worked out here, while other input goes on to the
 * routing functions. A full-repaint flag, set by resizing, showing and frame changes, makes the
 * next paint ignore the reported dirty rectangle. Handlers may delete the window while it is
 * dispatching, so the longer paths hold a weak pointer to it and test that before using members
 * again. Both ways a window can end, native destruction and deletion of the object, share one
 * report that is written once.
 */
#include "core/gui/RyMainWindow.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/base/RyWidgetPerf.h"
#include "core/gui/events/CloseEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/platform/RyPlatformPainter.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/routing/RyRoutingHooks.h"
#include "core/gui/routing/RyWindowRootHandlers.h"
#include "core/gui/tooltip/RyDragFeedback.h"
#include "core/gui/widgets/RyDialog.h"
#include "core/object/RyPointer.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/fs/PrivateFile.h"
#include "core/platform/text/Utf16.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

constexpr char kDeletionMessage[] = "MainWindow is being deleted.\n";

RyString utf8Title(const char16_t* title)
{
    // A string view cannot be built from a null pointer, so null is turned into an empty title
    // first.
    return title == nullptr ? RyString() : RyString(ry::plat::utf16ToUtf8(std::u16string_view(title)));
}

RyPlatformIntegration* requireIntegration()
{
    RyGuiApplication* application = RyGuiApplication::instance();
    if (application == nullptr || application->platformIntegration() == nullptr) {
        // Thrown before any native window has been requested, so a failed construction has none to
        // release.
        throw std::runtime_error("RyGuiApplication instance must exist before creating RyMainWindow.");
    }
    return application->platformIntegration();
}

void hideToolTipHook()
{
    if (ry::gui::hooks::hideToolTip) {
        ry::gui::hooks::hideToolTip();
    }
}

}  // namespace

RyMainWindow::RyMainWindow(const RyString& title, int width, int height) : RyWidget(nullptr), title_(title)
{
    // The other constructors convert their title and delegate to this one, so construct_ runs once
    // whichever form is used.
    construct_(width, height);
}

RyMainWindow::RyMainWindow(const char* title, int width, int height)
    : RyMainWindow(RyString(title), width, height)
{
}

RyMainWindow::RyMainWindow(const char16_t* title, int width, int height)
    : RyMainWindow(utf8Title(title), width, height)
{
}

RyMainWindow::RyMainWindow(const std::u16string& title, int width, int height)
    : RyMainWindow(RyString(ry::plat::utf16ToUtf8(title)), width, height)
{
}

void RyMainWindow::construct_(int width, int height)
{
    lastMoveTime_ = now_();
    RyPlatformIntegration* integration = requireIntegration();
    // Must come before createWindow, which takes the callbacks as an argument. A callback that
    // fires during that call still finds platformWindow_ null.
    callbacks_ = makeCallbacks_();
    RyPlatformWindowFlags flags;
    flags.type = 0;
    flags.parent = nullptr;
    flags.resizable = true;
    flags.minimizeButton = true;
    flags.maximizeButton = true;
    flags.showInTaskbar = true;
    flags.frameless = false;
    flags.programClass = true;
    platformWindow_ = integration->createWindow(title_, width, height, callbacks_, flags);
    if (platformWindow_ == nullptr) {
        throw std::runtime_error("Failed to create the platform window.");
    }
    // The base widget gets both the native handle and the platform window object; the destructor
    // clears this reference after the window is gone.
    setNativeWindow(RyNativeWindowRef{platformWindow_->nativeHandle(), platformWindow_.get()});
    const RyPlatformSize client = platformWindow_->clientSize();
    // Only the size is taken from the new window; the widget keeps the position it already has. A
    // client side below 1 falls back to the requested one, so a reported 0 x 0 for a 640 x 480
    // request gives 640 x 480.
    const Point position = parentWidget() != nullptr ? pos() : Point{windowX(), windowY()};
    setGeometry(position.x, position.y, client.width >= 1 ? client.width : width,
                client.height >= 1 ? client.height : height);
    platformWindow_->setTitle(title_);
}

RyMainWindow::~RyMainWindow()
{
    // An About box open in its own window has left the widget tree: it
    // goes with the window all the same.
    if (RyDialog* about = aboutDialog_.data(); about != nullptr && about->parent() != this) {
        delete about;
    }
    // Reporting sets a flag, so a window that already reported its native destruction writes
    // nothing more when the object is deleted.
    reportDeletion_();
    if (platformWindow_ != nullptr) {
        platformWindow_->destroy();
        platformWindow_.reset();
    }
    setNativeWindowHandle(RyNativeWindowRef{});
}

RyPlatformWindowCallbacks RyMainWindow::makeCallbacks_()
{
    // Input may be posted to the loop by the window layer: every callback
    // finds the window again by address and serial before it touches it.
    const RyPointer<RyMainWindow> self(this);
    // The lambdas capture the weak pointer by value, so copies of this record stay usable after
    // the window is deleted.
    RyPlatformWindowCallbacks callbacks;
    callbacks.resize = [self](const RyPlatformSize& size) {
        if (RyMainWindow* window = self.data()) {
            window->onResize_(size);
        }
    };
    callbacks.mousePress = [self](const RyMouseEvent& record) {
        if (RyMainWindow* window = self.data()) {
            window->onMousePress_(record);
        }
    };
    callbacks.mouseDoubleClick = [self](const RyMouseEvent& record) {
        if (RyMainWindow* window = self.data()) {
            ry::gui::handleWindowMouseDoubleClick(window, record);
        }
    };
    callbacks.mouseRelease = [self](const RyMouseEvent& record) {
        if (RyMainWindow* window = self.data()) {
            ry::gui::handleWindowMouseRelease(window, record);
        }
    };
    callbacks.mouseMove = [self](const RyMouseEvent& record) {
        if (RyMainWindow* window = self.data()) {
            window->onMouseMove_(record);
        }
    };
    callbacks.mouseLeave = [self] {
        if (RyMainWindow* window = self.data()) {
            window->onMouseLeave_();
        }
    };
    callbacks.wheel = [self](const RyMouseEvent& record) {
        if (RyMainWindow* window = self.data()) {
            ry::gui::handleWindowWheel(window, record);
        }
    };
    callbacks.keyPress = [self](const RyKeyEvent& record) {
        if (RyMainWindow* window = self.data()) {
            ry::gui::handleWindowKeyPress(window, record);
        }
    };
    callbacks.keyRelease = [self](const RyKeyEvent& record) {
        if (RyMainWindow* window = self.data()) {
            ry::gui::handleWindowKeyRelease(window, record);
        }
    };
    callbacks.destroyed = [self] {
        if (RyMainWindow* window = self.data()) {
            window->onNativeDestroyed_();
        }
    };
    callbacks.paint = [self](const RyPlatformPaintEvent& request) {
        if (RyMainWindow* window = self.data()) {
            window->onPaint_(request);
        }
    };
    callbacks.minimumSize = [self]() -> RyPlatformSize {
        const RyMainWindow* window = self.data();
        // With the window gone there is no hint to ask for, and a default size is the answer.
        return window != nullptr ? window->onMinimumSize_() : RyPlatformSize();
    };
    callbacks.closeRequested = [self]() -> bool {
        RyMainWindow* window = self.data();
        // A deleted window has nobody left to refuse, so the answer is true and the close goes
        // ahead.
        return window == nullptr || window->onCloseRequested_();
    };
    return callbacks;
}

void RyMainWindow::setWindowTitle(const RyString& title)
{
    title_ = title;
    if (platformWindow_ != nullptr) {
        platformWindow_->setTitle(title_);
    }
}

void RyMainWindow::setWindowTitle(const char* title)
{
    setWindowTitle(RyString(title));
}

void RyMainWindow::setWindowTitle(const char16_t* title)
{
    setWindowTitle(utf8Title(title));
}

void RyMainWindow::setWindowTitle(const std::u16string& title)
{
    setWindowTitle(RyString(ry::plat::utf16ToUtf8(title)));
}

void RyMainWindow::setWindowIcon(const RyIcon& icon)
{
    icon_ = icon;
    // The icon is stored already at this point, so windowIcon() returns it even when nothing is
    // sent. An unset icon leaves the native window's pictures as they were.
    if (!icon_.isSet() || platformWindow_ == nullptr || platformWindow_->nativeHandle() == nullptr) {
        return;
    }
    std::vector<ry::plat::gui::NativeIcon> pictures;
    for (const int side : {ry::plat::gui::kSmallIconSide, ry::plat::gui::kLargeIconSide}) {
        ry::plat::gui::NativeIcon picture = icon_.createNativeIcon(side);
        if (!picture.isNull()) {
            pictures.push_back(std::move(picture));
        }
    }
    if (!pictures.empty()) {
        platformWindow_->setIcons(pictures);
    }
}

void RyMainWindow::setWindowIcon(const std::vector<ry::plat::gui::NativeIcon>& pictures)
{
    pictures_.clear();
    for (const ry::plat::gui::NativeIcon& picture : pictures) {
        if (!picture.isNull()) {
            pictures_.push_back(picture);
        }
    }
    if (!pictures_.empty() && platformWindow_ != nullptr && platformWindow_->nativeHandle() != nullptr) {
        platformWindow_->setIcons(pictures_);
    }
    if (RyDialog* about = aboutDialog_.data(); about != nullptr && !pictures_.empty()) {
        // The dialog takes a single picture, the last one that was not null: for a list of 16, 32
        // and 48 pixel images that is the 48 pixel one.
        about->setWindowIcon(pictures_.back());
    }
}

void RyMainWindow::setWindowFlags(WindowFlags flags)
{
    // Returning before the assignment means windowFlags() goes on reporting the last flags that
    // were applied to a native window.
    if (platformWindow_ == nullptr || platformWindow_->nativeHandle() == nullptr) {
        return;
    }
    windowFlags_ = flags;
    const bool frameless = flags.testFlag(WindowFlag::FramelessPopup);
    RyPlatformWindowFlags frame;
    frame.type = 0;
    frame.resizable = true;
    frame.frameless = frameless;
    // Without a frame there are no boxes to take away.
    frame.minimizeButton = frameless || !flags.testFlag(WindowFlag::NoMinimizeButton);
    frame.maximizeButton = frameless || !flags.testFlag(WindowFlag::NoMaximizeButton);
    // Unlike the two flags above, this one follows its window flag even without a frame:
    // FramelessPopup with NoMinimizeButton and NoCloseButton gives minimizeButton true and
    // closeButton false.
    frame.closeButton = !flags.testFlag(WindowFlag::NoCloseButton);
    frame.toolWindow = flags.testFlag(WindowFlag::ToolWindow);
    // A tool window gives up its taskbar entry; there is no separate flag for that.
    frame.showInTaskbar = !frame.toolWindow;
    frame.topMost = flags.testFlag(WindowFlag::StaysOnTop);
    frame.programClass = true;
    platformWindow_->setFrame(frame);
    // Set before update() so that the paint it asks for covers the whole client area, not just a
    // dirty part.
    fullRepaint_ = true;
    update();
}

void RyMainWindow::show()
{
    if (platformWindow_ != nullptr) {
        platformWindow_->show();
    }
    fullRepaint_ = true;
    // The native window is asked first, so code that reacts to the visibility change runs after
    // that request; hide() keeps the same order.
    setVisible(true);
}

void RyMainWindow::hide()
{
    if (platformWindow_ != nullptr) {
        platformWindow_->hide();
    }
    setVisible(false);
}

void RyMainWindow::TEST_setClock(std::function<std::int64_t()> clock)
{
    clock_ = std::move(clock);
}

std::int64_t RyMainWindow::now_() const
{
    // An empty function selects the real steady clock, which is how passing an empty clock undoes
    // a test's override.
    return clock_ ? clock_() : ry::plat::steadyNanoseconds();
}

void RyMainWindow::reportDeletion_()
{
    // Both the destructor and onNativeDestroyed_ come here, and a window closed by the user and
    // deleted later passes through twice. The flag is set before writing and is never cleared.
    if (deletionReported_) {
        return;
    }
    deletionReported_ = true;
    // Bytes, not wide output: a stream that already carried bytes drops wide
    // text. Whatever printf buffered goes first, so the order holds.
    std::fflush(stdout);
    (void)ry::plat::writeAllToFd(1, kDeletionMessage, sizeof kDeletionMessage - 1);
}

void RyMainWindow::activateWindow()
{
    // The platform window knows whether it is shown; the Visible property
    // says true before the first show.
    if (platformWindow_ != nullptr) {
        // Hidden windows are passed on as well; the decision to do nothing is left to the platform
        // window.
        platformWindow_->activate();
    }
}

void RyMainWindow::onNativeDestroyed_()
{
    reportDeletion_();
    if (RyCoreApplication* application = RyCoreApplication::instance()) {
        // The exit code is set before quit() so that it is in place when the loop is told to end.
        // Without an application only the message is written.
        application->setExitCode(0);
        application->quit();
    }
}

void RyMainWindow::onResize_(const RyPlatformSize& size)
{
    // Set before setGeometry, so a paint caused by the new size already repaints everything.
    fullRepaint_ = true;
    const Point position = parentWidget() != nullptr ? pos() : Point{windowX(), windowY()};
    setGeometry(position.x, position.y, size.width, size.height);
}

void RyMainWindow::onMousePress_(const RyMouseEvent& record)
{
    ry::gui::handleWindowMousePress(this, record);
}

void RyMainWindow::onMouseMove_(const RyMouseEvent& record)
{
    MouseEvent event(Event::MouseMove, record.x, record.y, RyMouseButton::None, record.ctrl, record.shift,
                     record.alt);
    const std::int64_t now = now_();
    // Zero means the pointer has left since the last move. The first move after that carries no
    // movement data, since a distance from the old exit point would look like a sudden jump.
    if (lastMoveTime_ != 0) {
        // Nanoseconds become whole milliseconds and the velocity is in pixels per second: 10
        // pixels in 20 ms give 10 / 20 * 1000 = 500. Two moves less than a millisecond apart have
        // dt 0; they keep their dx and dy but report velocity 0, which avoids a division by zero.
        const std::int64_t dt = (now - lastMoveTime_) / 1000000;
        const std::int32_t dx = record.x - lastMoveX_;
        const std::int32_t dy = record.y - lastMoveY_;
        double vx = 0.0;
        double vy = 0.0;
        if (dt > 0) {
            vx = static_cast<double>(dx) / static_cast<double>(dt) * 1000.0;
            vy = static_cast<double>(dy) / static_cast<double>(dt) * 1000.0;
        }
        event.setMovement(dx, dy, vx, vy);
    }
    // Stored before the dispatch, while the window is sure to exist; a handler may delete it.
    lastMoveTime_ = now;
    lastMoveX_ = record.x;
    lastMoveY_ = record.y;
    const Point origin = windowScreenOrigin();
    // The record is relative to the window, so the window position and the screen origin are both
    // added.
    event.setGlobalPosition(record.x + windowX() + origin.x, record.y + windowY() + origin.y);
    const RyPointer<RyMainWindow> self(this);
    const bool accepted = ry::gui::dispatchMouseEvent(this, event);
    // A handler can delete this window, and the hooks below take it as an argument.
    if (self.isNull()) {
        return;
    }
    if (!accepted && ry::gui::hooks::resetArrowCursor) {
        ry::gui::hooks::resetArrowCursor(this);
    }
    // Tested again because the cursor hook ran in between.
    if (!self.isNull() && ry::gui::hooks::toolTipHoverUpdate) {
        ry::gui::hooks::toolTipHoverUpdate(this, hoveredWidget(), record.x, record.y);
    }
}

void RyMainWindow::onMouseLeave_()
{
    // Makes the next move start afresh instead of measuring from where the pointer went out.
    lastMoveTime_ = 0;
    clearHover();
    hideToolTipHook();
}

void RyMainWindow::onPaint_(const RyPlatformPaintEvent& request)
{
    const ry::gui::RyPerfScope scope("mainWindow.handlePaintRequest");
    ry::gui::widgetPerfCount("mainWindow.paintRequest");
    RyGuiApplication* application = RyGuiApplication::instance();
    if (application == nullptr || application->platformIntegration() == nullptr || platformWindow_ == nullptr) {
        return;
    }
    // Each side is settled separately: the platform window's value, then the request's, then the
    // widget's own, and at last 1. With a platform width of 0 and a request width of 800 the
    // result is 800.
    RyPlatformSize client = platformWindow_->clientSize();
    if (client.width < 1) {
        client.width = request.clientSize.width >= 1 ? request.clientSize.width : width();
    }
    if (client.height < 1) {
        client.height = request.clientSize.height >= 1 ? request.clientSize.height : height();
    }
    client.width = std::max(client.width, 1);
    client.height = std::max(client.height, 1);
    bool sizeChanged = false;
    const RyPointer<RyMainWindow> self(this);
    if (client.width != width() || client.height != height()) {
        sizeChanged = true;
        // Brings the widget in line with the native size before painting, so the tree is not drawn
        // at an outdated size. Resizing can run handlers, hence the check that follows.
        resize(client.width, client.height);
        if (self.isNull()) {
            return;
        }
    }
    // Works on a copy in which the missing handle, client size and dirty rectangle are filled in
    // before the painter sees it.
    RyPlatformPaintEvent target = request;
    if (target.nativeWindow == nullptr) {
        target.nativeWindow = platformWindow_->nativeHandle();
    }
    if (target.clientSize.width < 1 || target.clientSize.height < 1) {
        target.clientSize = client;
    }
    const bool emptyDirty = target.dirty.width < 1 || target.dirty.height < 1;
    if (emptyDirty) {
        target.dirty = RyRect(0, 0, client.width, client.height);
    }
    std::unique_ptr<RyPlatformPainter> painter = application->platformIntegration()->createPainter();
    if (painter == nullptr) {
        return;
    }
    painter->begin(target);
    RyRect area(0, 0, client.width, client.height);
    // The dirty rectangle narrows the paint only when nothing demands a full one. In an 800 x 600
    // client, a dirty rectangle at 700, 500 of 200 x 50 is cut to 100 x 50. One that lies wholly
    // outside leaves w or h at 0 or less, and the full area stays in use.
    if (!fullRepaint_ && !sizeChanged && !emptyDirty) {
        const int x = std::max(target.dirty.x, 0);
        const int y = std::max(target.dirty.y, 0);
        const std::int64_t w = std::min<std::int64_t>(target.dirty.width, std::int64_t(client.width) - x);
        const std::int64_t h = std::min<std::int64_t>(target.dirty.height, std::int64_t(client.height) - y);
        if (w > 0 && h > 0) {
            area = RyRect(x, y, static_cast<int>(w), static_cast<int>(h));
        }
    }
    painter->pushClip(area);
    {
        // The event borrows the painter and lives only inside this block, so it is gone before the
        // painter is finished. The painter is a local object and outlasts the window if a handler
        // deletes it.
        PaintEvent paint(painter.get(), area);
        (void)RyObject::sendEvent(this, &paint);
    }
    // Painted after the widget tree so that it lies on top, yet before popClip, so it is limited
    // to the same area.
    dragFeedbackOverlay().paint(painter.get());
    painter->popClip();
    painter->flush();
    painter->end();
    if (!self.isNull()) {
        // Cleared only once a frame has been drawn. The early returns above leave it set, so the
        // next request still repaints everything.
        fullRepaint_ = false;
    }
    painter->present();
}

RyPlatformSize RyMainWindow::onMinimumSize_() const
{
    const RySize hint = minimumSizeHint();
    // Negative hints are raised to 0: a hint of -1 x 200 is reported as 0 x 200.
    return RyPlatformSize(std::max(hint.width, 0), std::max(hint.height, 0));
}

bool RyMainWindow::onCloseRequested_()
{
    CloseEvent close;
    // Accepted in advance, so a closeEvent that leaves the event alone lets the window close; an
    // override has to withdraw the acceptance to keep it open.
    close.accept();
    const RyPointer<RyMainWindow> self(this);
    closeEvent(&close);
    // The event is a local, so its answer can be read even if closeEvent deleted the window.
    return close.isAccepted();
}
