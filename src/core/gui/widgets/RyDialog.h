// RyDialog: a framed widget shown modally that ends with an integer result.
//
// Two presentations: in a native window of its own (the default; the
// dialog leaves its parent, its window is owned by the top-level widget's
// window, and that owner is disabled while a modal dialog is open), or
// inside its top-level widget on a RyDialog::ModalOverlay that covers the
// whole widget, swallows presses and Escape, with the dialog centred on it.
// Without a platform integration, or when no window can be made, the
// overlay is used. Without any widget ancestor the dialog is simply shown.
//
// exec() really waits: on a pooled fiber it parks in an RyEventLoop; on any
// other thread position (main before the loop runs, say) it pumps the
// application (processEvents(true)) until the dialog finished or the
// application quit. It returns the code `finished` delivered (0 when the
// application quit first or the dialog was deleted meanwhile). A dialog
// already shown (presentation not 0) makes exec log a warning (category
// "ry.core.gui.dialog") and return 0, and open do nothing.
//
// done(result): stores it, hides, gives the owner back its enabled state
// (enabled again only when it was before), destroys the own window, puts
// the dialog back under its saved parent at its saved geometry, gives the
// focus back (the remembered focus widget while it is alive, visible,
// enabled and focusable; else the remembered top-level widget), then emits
// "finished" (result) and "accepted" (result 1) or "rejected" (any other).
// Escape (27) not accepted by a child rejects the dialog. Closing the own
// window rejects it (done(0), posted).
//
// Sections (laid out on every resize), inner width iw = max(0, width - 36):
// title label (18, 10) iw x 44 while visible; button bar (18, height - 56)
// iw x 46; content area (18, 44) or, without a visible title, (18, 18), of
// height max(0, height - 100) or max(0, height - 74).
//
// Destroying a dialog shown in its own window re-enables a modal owner that
// was enabled before, without emitting signals, then destroys the window.
//
// Signals, by name then by member key: accepted(), rejected(),
// finished(int), shown().
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/painting/RyIcon.h"
#include "core/gui/platform/RyPlatformWindowCallbacks.h"
#include "core/gui/widgets/RyFrame.h"
#include "core/object/RyPointer.h"

#include <cstdint>
#include <memory>
#include <vector>

class RyLabel;
class RyPlatformWindow;

class RyDialog : public RyFrame {
public:
    RY_OBJECT_CLASS(RyDialog, RyFrame)

    class ModalOverlay : public RyWidget {
    public:
        RY_OBJECT_CLASS(ModalOverlay, RyWidget)
        ModalOverlay(RyDialog* dialog, RyWidget* anchor);
        ~ModalOverlay() override;

    protected:
        void mousePressEvent(MouseEvent* event) override;
        void keyPressEvent(KeyEvent* event) override;

    private:
        RyPointer<RyDialog> dialog_;
    };

    static constexpr int kDefaultWidth = 520;
    static constexpr int kDefaultHeight = 260;

    explicit RyDialog(RyWidget* parent = nullptr);
    ~RyDialog() override;

    int exec();
    void open();
    void done(int result);
    void accept() { done(1); }
    void reject() { done(0); }

    void setWindowTitle(const RyString& title);
    void setWindowTitle(const char* title);  // null: empty
    const RyString& windowTitle() const noexcept { return windowTitle_; }
    void setModal(bool modal) noexcept { modal_ = modal; }
    bool isModal() const noexcept { return modal_; }
    void setFrameless(bool frameless) noexcept { frameless_ = frameless; }
    bool frameless() const noexcept { return frameless_; }
    void setUseNativeWindow(bool use) noexcept { useNativeWindow = use; }
    // Stored; sent to an open own window as its small and large icons (an
    // icon that is not set clears the stored one and sends nothing).
    void setWindowIcon(const RyIcon& icon);
    // One picture for both sizes (a null one clears and sends nothing).
    void setWindowIcon(const ry::plat::gui::NativeIcon& icon);
    const RyIcon& windowIcon() const noexcept { return windowIcon_; }
    // What the own window gets as its icons.
    const std::vector<ry::plat::gui::NativeIcon>& windowPictures() const noexcept { return windowPictures_; }

    int result() const noexcept { return result_; }
    // 0 not shown by exec/open, 1 on the overlay, 2 in its own window.
    int presentationMode() const noexcept { return presentation; }
    ModalOverlay* overlay() const noexcept { return overlay_.data(); }
    RyPlatformWindow* ownWindow() const noexcept { return nativeWindow_.get(); }
    RyLabel* titleLabel() const noexcept { return titleLabel_; }
    RyWidget* contentArea() const noexcept { return contentArea_; }
    RyWidget* buttonBarWidget() const noexcept { return buttonBar; }

    // Signals.
    void accepted();
    void rejected();
    void finished(int result);
    void shown();

    // The steps, for subclasses.
    void rememberFocus();
    void restoreFocus();
    void restoreParent();
    void centerOnParent();
    void attachModalOverlay();
    // True when an own window was opened.
    bool openNativeWindow();
    void ensureTitleLabel();
    void layoutSections();

    bool useNativeWindow = true;

protected:
    void keyPressEvent(KeyEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;
    // Runs steps 3 to 8 of a show (own window, else overlay and in place).
    void showDialog_();

    int presentation = 0;
    RyWidget* buttonBar = nullptr;

private:
    RyPlatformWindowCallbacks makeWindowCallbacks_();
    void destroyOwnWindow_(bool restoreOwner);
    RyWidget* outermostAncestor_() const;
    void onAnchorResized_(RyWidget* sender, int width, int height);

    RyString windowTitle_;
    bool modal_ = true;
    bool frameless_ = false;
    int result_ = 0;
    RyPointer<RyWidget> anchor_;
    RyPointer<ModalOverlay> overlay_;
    RyPointer<RyWidget> followedAnchor_;
    RyPointer<RyWidget> savedFocus_;
    RyPointer<RyWidget> savedTopLevel_;
    RyPointer<RyWidget> savedParent_;
    RyRect savedGeometry_;
    std::unique_ptr<RyPlatformWindow> nativeWindow_;
    RyPointer<RyWidget> owner_;  // its window is the one disabled
    bool ownerWasEnabled_ = false;
    RyIcon windowIcon_;
    std::vector<ry::plat::gui::NativeIcon> windowPictures_;
    RyLabel* titleLabel_ = nullptr;
    RyWidget* contentArea_ = nullptr;
};
