/*
 * Shows a framed widget in a native window of its own or on an overlay over its top-level widget,
 * and unwinds that when it ends. Each path notes focus, parent and geometry before the dialog is
 * moved, then sets presentation to 2 or 1; done and restoreParent read that field to undo the
 * right one before the result signals go out. exec adds a wait that ends on finished or destroyed.
 * Handlers run along the way may delete the dialog, so done and the show steps watch it through an
 * RyPointer. Window input is posted, while paint, resize and minimum size are answered directly.
 */
#include "core/gui/widgets/RyDialog.h"

#include "core/base/RyLogStream.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/app/RyNestedRun.h"
#include "core/gui/base/RyWidgetPerf.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/ResizeEvent.h"
#include "core/gui/paint/RyPaintWindowContents.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/routing/RyWindowRootHandlers.h"
#include "core/gui/routing/RyFocusTracking.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyFiberPool.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int kEscape = 27;
constexpr const char* kDialogSheet =
    "RyDialog { background-color: rgb(255, 255, 255); border-color: rgb(220, 224, 232); border-width: 1px; "
    "border-radius: 16px; }";
constexpr const char* kTitleSheet =
    "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(24, 28, 36); font-size: 16px; }";
// The sections are transparent so that the dialog's own styled box shows through them.
constexpr const char* kSectionSheet = "RyWidget { background-color: rgba(0,0,0,0); border-width: 0px; }";
constexpr const char* kOverlaySheet = "RyWidget { background-color: rgb(241, 245, 249); border-width: 0px; }";

// Tells whether focus can be handed back to a widget. The dialog itself is ruled out because it is
// being closed when restoreFocus asks.
bool canTakeFocus(RyWidget* widget, const RyWidget* dialog)
{
    return widget != nullptr && widget != dialog && widget->isVisible() && widget->isEnabled() &&
           widget->focusPolicy() != FocusPolicyEnum::NoFocus;
}

std::vector<ry::plat::gui::NativeIcon> picturesOfIcon(const RyIcon& icon)
{
    std::vector<ry::plat::gui::NativeIcon> pictures;
    if (!icon.isSet()) {
        return pictures;
    }
    // Small first, then large. A size the icon cannot supply is left out, so the result holds zero
    // to two pictures and callers test for empty before sending it to a window.
    for (const int side : {ry::plat::gui::kSmallIconSide, ry::plat::gui::kLargeIconSide}) {
        ry::plat::gui::NativeIcon picture = icon.createNativeIcon(side);
        if (!picture.isNull()) {
            pictures.push_back(std::move(picture));
        }
    }
    return pictures;
}

}  // namespace

// ---- ModalOverlay ------------------------------------------------------------------

RyDialog::ModalOverlay::ModalOverlay(RyDialog* dialog, RyWidget* anchor) : RyWidget(anchor), dialog_(dialog)
{
    setCursor(CursorType::Arrow);
    // The overlay takes focus itself so that Escape still reaches keyPressEvent below when the
    // dialog's own widgets do not hold the focus.
    setFocusPolicy(FocusPolicyEnum::Strong);
    setStyleSheet(RyString(kOverlaySheet));
}

RyDialog::ModalOverlay::~ModalOverlay() = default;

void RyDialog::ModalOverlay::mousePressEvent(MouseEvent* event)
{
    event->accept();
}

void RyDialog::ModalOverlay::keyPressEvent(KeyEvent* event)
{
    // Other keys are left unaccepted; Escape is accepted even when the dialog is already gone.
    if (event->key() != kEscape) {
        return;
    }
    // The overlay is a child of the anchor, and after done the dialog is back under its saved
    // parent, so either can be deleted first. That is why the link is an RyPointer.
    if (RyDialog* dialog = dialog_.data()) {
        dialog->done(0);
    }
    event->accept();
}

// ---- RyDialog --------------------------------------------------------------------

RyDialog::RyDialog(RyWidget* parent) : RyFrame(parent)
{
    resize(kDefaultWidth, kDefaultHeight);
    setCursor(CursorType::Arrow);
    setFocusPolicy(FocusPolicyEnum::Strong);
    setFont(RyFont(RyString("Segoe UI"), 10, 500));
    setStyleSheet(RyString(kDialogSheet));
    // The styled box: a frame without one paints only its children, and
    // labels styled for the dialog's white would stand on whatever lies
    // behind (a new window's black).
    setFrameShape(kBox);
    ensureTitleLabel();
}

RyDialog::~RyDialog()
{
    // No signals from here on: only the owner's enabled state comes back.
    destroyOwnWindow_(true);
    savedFocus_ = nullptr;
    savedTopLevel_ = nullptr;
}

void RyDialog::ensureTitleLabel()
{
    // The title label stands for all three sections: they are created together here, so a second
    // call, from a subclass say, adds no duplicates.
    if (titleLabel_ != nullptr) {
        return;
    }
    titleLabel_ = new RyLabel(this);
    titleLabel_->setText(RyString());
    titleLabel_->setStyleSheet(RyString(kTitleSheet));
    titleLabel_->setAlignment(DrawTextFormats::fromBits(36));
    titleLabel_->setVisible(false);
    contentArea_ = new RyWidget(this);
    contentArea_->setStyleSheet(RyString(kSectionSheet));
    buttonBar = new RyWidget(this);
    buttonBar->setStyleSheet(RyString(kSectionSheet));
    layoutSections();
}

void RyDialog::layoutSections()
{
    // A resize can come before the sections exist, since the constructor sets the size first.
    // ensureTitleLabel calls this again once all three are made.
    if (titleLabel_ == nullptr || contentArea_ == nullptr || buttonBar == nullptr) {
        return;
    }
    const int w = width();
    const int h = height();
    const int inner = std::max(0, w - 36);
    const bool titleShown = titleLabel_->getVisible();
    if (titleShown) {
        titleLabel_->setGeometry(18, 10, inner, 44);
    }
    buttonBar->setGeometry(18, h - 56, inner, 46);
    // At the default 520 x 260 without a title, inner is 484, the bar starts at 204 and the
    // content runs from 18 for 186, ending exactly where the bar begins. With a title it runs from
    // 44 for 160 and ends at the same 204.
    const int top = titleShown ? 44 : 18;
    contentArea_->setGeometry(18, top, inner, std::max(0, h - top - 56));
}

void RyDialog::resizeEvent(ResizeEvent* event)
{
    RyFrame::resizeEvent(event);
    layoutSections();
}

void RyDialog::setWindowTitle(const RyString& title)
{
    windowTitle_ = title;
    if (titleLabel_ != nullptr) {
        titleLabel_->setText(title);
    }
    // The fallback text goes to the native window alone; windowTitle_ stays empty, and
    // openNativeWindow makes the same substitution when it creates a window later.
    if (nativeWindow_ != nullptr) {
        nativeWindow_->setTitle(title.isEmpty() ? RyString("Dialog") : title);
    }
    update();
}

void RyDialog::setWindowTitle(const char* title)
{
    setWindowTitle(RyString(title));
}

void RyDialog::setWindowIcon(const RyIcon& icon)
{
    windowIcon_ = icon;
    // The pictures are made now and kept, so a window opened later gets them from openNativeWindow
    // without the icon being converted again.
    windowPictures_ = picturesOfIcon(windowIcon_);
    if (nativeWindow_ != nullptr && !windowPictures_.empty()) {
        nativeWindow_->setIcons(windowPictures_);
    }
}

void RyDialog::setWindowIcon(const ry::plat::gui::NativeIcon& icon)
{
    // The stored icon is reset so that windowIcon() does not go on reporting one that no longer
    // matches the pictures.
    windowIcon_ = RyIcon();
    windowPictures_.clear();
    if (icon.isNull()) {
        return;
    }
    windowPictures_.push_back(icon);
    if (nativeWindow_ != nullptr) {
        nativeWindow_->setIcons(windowPictures_);
    }
}

RyWidget* RyDialog::outermostAncestor_() const
{
    // Starts from the parent, so a dialog without one yields null and not itself. Callers take
    // null to mean that there is nothing to cover, own or centre on.
    RyWidget* top = nullptr;
    for (RyWidget* up = parentWidget(); up != nullptr; up = up->parentWidget()) {
        top = up;
    }
    return top;
}

// ---- showing ------------------------------------------------------------------

void RyDialog::showDialog_()
{
    // A false return leaves the dialog under its parent, so the overlay path can start from the
    // same state as if no window had been tried.
    if (useNativeWindow && openNativeWindow()) {
        return;
    }
    // Must come before the dialog is reparented and focused; afterwards the focus found could be
    // the dialog's own.
    rememberFocus();
    attachModalOverlay();
    const RyPointer<RyDialog> self(this);
    if (modal_ && overlay_ != nullptr) {
        overlay_->setVisible(true);
        if (overlay_ != nullptr) {
            overlay_->update();
        }
    }
    if (self.isNull()) {
        return;
    }
    RyWidget::show();
    centerOnParent();
    update();
    if (modal_) {
        setFocus(true);
    }
    if (!self.isNull()) {
        shown();
    }
}

int RyDialog::exec()
{
    // Without this check a second exec would show the dialog again and wait on the same finished
    // signal as the first.
    if (presentation != 0) {
        RY_LOG_WARNING("ry.core.gui.dialog") << "exec on a dialog that is already shown; ignored";
        return 0;
    }
    // Stays set after the return, so a later open() is modal too unless setModal(false) is called.
    modal_ = true;
    // The run's state lives on this frame: the dialog may be deleted while
    // it waits, and nothing of it is touched once it reads null.
    struct Run {
        bool finished = false;
        int code = 0;
        RyNestedRun wait;
    };
    // Shared with both handlers, which hold their own references, so the state stays valid for as
    // long as either connection does.
    auto run = std::make_shared<Run>();
    // Serves as the receiver of both connections and lives on this frame, which ties them to this
    // one call.
    RyObject context;
    RyObject::connectWithContext(this, &RyDialog::finished, &context, [run](int code) {
        run->finished = true;
        run->code = code;
        run->wait.finish();
    });
    // A deleted dialog ends the wait too (its finished never comes).
    RyObject::connectWithContext(this, &RyObject::destroyed, &context, [run] {
        run->finished = true;
        run->wait.finish();
    });
    showDialog_();
    // A handler of shown may already have called done, or deleted the dialog, before showDialog_
    // returned. Waiting then would be for a signal that has already passed.
    if (!run->finished) {
        run->wait.run();
    }
    // Deletion sets finished but leaves code at 0, unless a result had been delivered before it;
    // in that case the result is kept.
    return run->finished ? run->code : 0;
}

void RyDialog::open()
{
    if (presentation != 0) {
        return;
    }
    showDialog_();
}

bool RyDialog::openNativeWindow()
{
    // Done while the dialog still has its parent: the top-level widget is found by walking up, and
    // that chain is cut below by setParent(nullptr).
    rememberFocus();
    RyGuiApplication* application = RyGuiApplication::instance();
    RyPlatformIntegration* integration = application != nullptr ? application->platformIntegration() : nullptr;
    if (integration == nullptr) {
        return false;
    }
    RyWidget* top = outermostAncestor_();
    RyWidget* ownerWidget = modal_ ? top : nullptr;
    // When reopened from its own window the dialog has no parent any more, so saving again would
    // overwrite the real parent with null.
    if (presentation != 2) {
        savedParent_ = parentWidget();
        savedGeometry_ = RyRect(pos().x, pos().y, width(), height());
    }
    RyPlatformWindowFlags flags;
    flags.type = 1;
    flags.parent = ownerWidget != nullptr ? ownerWidget->nativeWindow().handle : nullptr;
    flags.resizable = false;
    flags.minimizeButton = false;
    flags.maximizeButton = false;
    flags.showInTaskbar = !modal_;
    flags.frameless = frameless_;
    flags.programClass = true;
    flags.modal = modal_;
    // Closes a window left from an earlier show and gives its owner the enabled state back, so
    // that isEnabled below does not read the disabled state set by that show.
    destroyOwnWindow_(true);
    std::unique_ptr<RyPlatformWindow> window;
    try {
        window = integration->createWindow(windowTitle_.isEmpty() ? RyString("Dialog") : windowTitle_,
                                           std::max(width(), 1), std::max(height(), 1), makeWindowCallbacks_(),
                                           flags);
    } catch (const std::exception& error) {
        // A failed creation is logged and then handled like a null window. The owner has not been
        // disabled yet at this point, so the application stays usable.
        RY_LOG_WARNING("ry.core.gui.dialog") << "no window of its own: " << error.what();
    }
    if (window == nullptr) {
        savedParent_ = nullptr;
        return false;
    }
    const RyPointer<RyDialog> self(this);
    // Detached only once a window exists, so that a failed attempt leaves the dialog in its place.
    if (parent() != nullptr) {
        setParent(nullptr);
    }
    nativeWindow_ = std::move(window);
    presentation = 2;
    owner_ = ownerWidget;
    if (modal_ && ownerWidget != nullptr && ownerWidget->nativeWindow().window != nullptr) {
        RyPlatformWindow* ownerWindow = ownerWidget->nativeWindow().window;
        // Remembered so that closing does not enable an owner that was already disabled, for
        // example by another modal dialog.
        ownerWasEnabled_ = ownerWindow->isEnabled();
        ownerWindow->setEnabled(false);
    }
    setNativeWindow(RyNativeWindowRef{nativeWindow_->nativeHandle(), nativeWindow_.get()});
    const RyPlatformSize client = nativeWindow_->clientSize();
    // The client area can differ from the size asked for, so the dialog follows it. A size of zero
    // or less falls back to the dialog's own, and to at least 1.
    setGeometry(0, 0, std::max(client.width > 0 ? client.width : width(), 1),
                std::max(client.height > 0 ? client.height : height(), 1));
    if (ownerWidget != nullptr) {
        const RyRect ownerRect = ownerWidget->frameGeometry();
        if (ownerRect.width > 0 && ownerRect.height > 0 && width() > 0 && height() > 0) {
            // An owner at x 100, 800 wide, puts a 520 wide dialog at 100 + 140 = 240. Over an
            // owner narrower than the dialog the offset is held at 0 and the left edges line up.
            const int x = ownerRect.x + std::max(0, (ownerRect.width - width()) / 2);
            const int y = ownerRect.y + std::max(0, (ownerRect.height - height()) / 2);
            nativeWindow_->move(x, y);
        }
    }
    RyWidget::show();
    update();
    nativeWindow_->show();
    if (!windowPictures_.empty()) {
        nativeWindow_->setIcons(windowPictures_);
    }
    if (!modal_) {
        nativeWindow_->activate();
    }
    setFocus(true);
    if (!self.isNull()) {
        shown();
    }
    return true;
}

RyPlatformWindowCallbacks RyDialog::makeWindowCallbacks_()
{
    using ry::gui::postGuardedCallback;
    RyPlatformWindowCallbacks callbacks;
    RyDialog* self = this;
    // Wraps an input handler for posting. The record is captured by value because the posted call
    // can run after the native callback has returned. The object comes back as RyObject and is
    // cast down to RyDialog before it is passed on as the RyWidget the handlers take.
    auto post = [self](auto handler) {
        return [self, handler](const auto& record) {
            postGuardedCallback(self, [handler, record](RyObject* object) {
                handler(static_cast<RyWidget*>(static_cast<RyDialog*>(object)), record);
            });
        };
    };
    callbacks.mousePress = post(&ry::gui::handleWindowMousePress);
    callbacks.mouseDoubleClick = post(&ry::gui::handleWindowMouseDoubleClick);
    callbacks.mouseRelease = post(&ry::gui::handleWindowMouseRelease);
    callbacks.mouseMove = post(&ry::gui::handleWindowMouseMove);
    callbacks.wheel = post(&ry::gui::handleWindowWheel);
    callbacks.keyPress = post(&ry::gui::handleWindowKeyPress);
    callbacks.keyRelease = post(&ry::gui::handleWindowKeyRelease);
    callbacks.mouseLeave = [self] {
        postGuardedCallback(self, [](RyObject* object) {
            ry::gui::handleWindowMouseLeave(static_cast<RyDialog*>(object));
        });
    };
    callbacks.destroyed = [self] {
        // Posted like the input, so done does not tear the window object down from inside that
        // window's own callback.
        postGuardedCallback(self, [](RyObject* object) { static_cast<RyDialog*>(object)->done(0); });
    };
    const RyPointer<RyDialog> weak(this);
    callbacks.paint = [weak](const RyPlatformPaintEvent& request) {
        RyDialog* dialog = weak.data();
        RyPlatformIntegration* integration = currentPlatformIntegration();
        // nativeWindow_ is empty as soon as destroyOwnWindow_ has taken the window over, so a
        // paint request that arrives during teardown draws nothing.
        if (dialog == nullptr || dialog->nativeWindow_ == nullptr || integration == nullptr) {
            return;
        }
        const RyPlatformSize client = dialog->nativeWindow_->clientSize();
        const int w = std::max(client.width > 0 ? client.width : dialog->width(), 1);
        const int h = std::max(client.height > 0 ? client.height : dialog->height(), 1);
        // Cleared first: the rounded box leaves the window's corners to
        // whatever the window held.
        paintWindowContents(dialog, integration, request,
                            RyNativeHandles{dialog->nativeWindow_->nativeHandle(), nullptr}, w, h, true, true,
                            dialog);
    };
    callbacks.resize = [weak](const RyPlatformSize& size) {
        if (RyDialog* dialog = weak.data()) {
            dialog->setGeometry(0, 0, size.width, size.height);
        }
    };
    // Called directly because the window needs the answer at once. A negative hint becomes 0, and
    // a deleted dialog gives a default size.
    callbacks.minimumSize = [weak]() -> RyPlatformSize {
        const RyDialog* dialog = weak.data();
        if (dialog == nullptr) {
            return {};
        }
        const RySize hint = dialog->minimumSizeHint();
        return RyPlatformSize(std::max(hint.width, 0), std::max(hint.height, 0));
    };
    return callbacks;
}

void RyDialog::attachModalOverlay()
{
    if (!modal_) {
        return;
    }
    RyWidget* top = outermostAncestor_();
    anchor_ = top;
    if (top == nullptr) {
        return;
    }
    // Reused on later shows while it is alive. If it was deleted along with its anchor, the
    // pointer reads null and a new one is made.
    if (overlay_ == nullptr) {
        overlay_ = new ModalOverlay(this, top);
        overlay_->setGeometry(0, 0, top->width(), top->height());
    }
    // Attaching twice must not save the overlay as the parent to return to. Position and size are
    // taken before setParent, while they still refer to the old parent.
    if (parent() != overlay_.data()) {
        savedParent_ = parentWidget();
        savedGeometry_ = RyRect(pos().x, pos().y, width(), height());
        setParent(overlay_.data());
        presentation = 1;
    }
    // One connection per anchor: without this check each show would add another, and one resize
    // would run the handler several times.
    if (followedAnchor_.data() != top) {
        followedAnchor_ = top;
        const RyPointer<RyWidget> followed(top);
        RyObject::connectWithContext(top, &RyWidget::resized, this, [this, followed](int w, int h) {
            onAnchorResized_(followed.data(), w, h);
        });
    }
}

void RyDialog::onAnchorResized_(RyWidget* sender, int width, int height)
{
    // Connections to earlier anchors remain, so a resize from a widget that is no longer the
    // current anchor is ignored here.
    if (sender == nullptr || sender != anchor_.data()) {
        return;
    }
    if (ModalOverlay* overlay = overlay_.data()) {
        overlay->setGeometry(0, 0, overlay->width(), overlay->height());
        overlay->setGeometry(overlay->pos().x, overlay->pos().y, width, height);
    }
    centerOnParent();
}

void RyDialog::centerOnParent()
{
    RyWidget* reference = anchor_.data();
    if (reference == nullptr) {
        reference = outermostAncestor_();
        anchor_ = reference;
    }
    if (reference == nullptr) {
        return;
    }
    // In an 800 x 600 anchor a 520 x 260 dialog goes to (140, 170). In one 400 wide the offset
    // would be -60 and is held at 0, which keeps the left edge in view.
    move(std::max(0, (reference->width() - width()) / 2), std::max(0, (reference->height() - height()) / 2));
}

void RyDialog::rememberFocus()
{
    // Cleared first, so a non-modal show, or one without an ancestor, leaves nothing from an
    // earlier show for restoreFocus to act on.
    savedFocus_ = nullptr;
    savedTopLevel_ = nullptr;
    if (!modal_) {
        return;
    }
    RyWidget* top = anchor_.data() != nullptr ? anchor_.data() : outermostAncestor_();
    if (top == nullptr) {
        return;
    }
    savedTopLevel_ = top;
    RyWidget* focus = ry::gui::keyFocusTarget(top);
    if (focus != this) {
        savedFocus_ = focus;
    }
}

void RyDialog::restoreFocus()
{
    RyWidget* focus = savedFocus_.data();
    RyWidget* top = savedTopLevel_.data();
    const RyPointer<RyWidget> topAlive(top);
    // Cleared before setFocus, so that a show started from a focus handler can store its own
    // values without losing them here.
    savedFocus_ = nullptr;
    savedTopLevel_ = nullptr;
    if (canTakeFocus(focus, this)) {
        focus->setFocus(true);
    } else if (!topAlive.isNull() && canTakeFocus(top, this)) {
        top->setFocus(true);
    }
}

void RyDialog::restoreParent()
{
    RyWidget* saved = savedParent_.data();
    // The dialog moves back only if it is still where the show put it. If other code gave it a new
    // parent meanwhile, or the saved one was deleted, it stays where it is.
    if (saved != nullptr && ((presentation == 1 && parent() == overlay_.data()) ||
                             (presentation == 2 && parent() == nullptr))) {
        setParent(saved);
        setGeometry(savedGeometry_.x, savedGeometry_.y, savedGeometry_.width, savedGeometry_.height);
        // The dialog refers to its parent's window again, since destroyOwnWindow_ left it with an
        // empty reference.
        setNativeWindow(saved->nativeWindow());
    }
    // Reset in every case; otherwise exec and open would refuse the next show.
    presentation = 0;
    savedParent_ = nullptr;
    savedGeometry_ = RyRect();
}

void RyDialog::destroyOwnWindow_(bool restoreOwner)
{
    if (nativeWindow_ == nullptr) {
        return;
    }
    // The owner is enabled before the window goes, because a disabled window cannot take over
    // activation from it.
    if (restoreOwner && modal_ && ownerWasEnabled_) {
        if (RyWidget* owner = owner_.data(); owner != nullptr && owner->nativeWindow().window != nullptr) {
            owner->nativeWindow().window->setEnabled(true);
        }
    }
    ownerWasEnabled_ = false;
    // Taken out of the member first, so a nested call during destroy() finds null and returns at
    // once.
    std::unique_ptr<RyPlatformWindow> window = std::move(nativeWindow_);
    window->destroy();
    window.reset();
    setNativeWindow(RyNativeWindowRef{});
}

// Also works on a dialog that is not shown: presentation 0 skips the window and parent steps, but
// the result is stored and the signals are still emitted.
void RyDialog::done(int result)
{
    result_ = result;
    const RyPointer<RyDialog> self(this);
    hide();
    if (self.isNull()) {
        return;
    }
    if (presentation == 2) {
        RyWidget* owner = owner_.data();
        // Read before destroyOwnWindow_, which sets ownerWasEnabled_ back to false.
        const bool reEnable = modal_ && ownerWasEnabled_;
        destroyOwnWindow_(true);
        owner_ = nullptr;
        if (reEnable && owner != nullptr && owner->nativeWindow().window != nullptr) {
            owner->nativeWindow().window->activate();
        }
    }
    if (ModalOverlay* overlay = overlay_.data()) {
        overlay->setVisible(false);
    }
    if (self.isNull()) {
        return;
    }
    // Everything is put back before the signals, so a handler of finished can open the dialog
    // again or delete it.
    restoreParent();
    restoreFocus();
    if (self.isNull()) {
        return;
    }
    finished(result);
    if (self.isNull()) {
        return;
    }
    if (result == 1) {
        accepted();
    } else {
        rejected();
    }
}

void RyDialog::keyPressEvent(KeyEvent* event)
{
    if (!event->isAccepted() && event->key() == kEscape) {
        // Handlers may delete the dialog inside done, so nothing but the event is touched
        // afterwards.
        done(0);
        event->accept();
    }
}

// ---- signals ----------------------------------------------------------------

void RyDialog::accepted()
{
    emitSignalByNameAndKey("accepted", RySignalKey::of(&RyDialog::accepted));
}

void RyDialog::rejected()
{
    emitSignalByNameAndKey("rejected", RySignalKey::of(&RyDialog::rejected));
}

void RyDialog::finished(int result)
{
    // The key is made from this method's own address, the same one exec passes to
    // connectWithContext, so both name and member connections are served.
    emitSignalByNameAndKey("finished", RySignalKey::of(&RyDialog::finished), result);
}

void RyDialog::shown()
{
    emitSignalByNameAndKey("shown", RySignalKey::of(&RyDialog::shown));
}
