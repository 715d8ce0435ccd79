// RyMainWindow: the toolkit's top-level window. A widget without parent
// that owns one platform window, receives that window's callbacks itself
// and paints its whole widget tree once per paint request with a fresh
// painter of the integration.
//
// Construction needs a GUI application with a platform integration; without
// one it throws std::runtime_error "RyGuiApplication instance must exist
// before creating RyMainWindow.". A window the integration cannot create
// throws what the integration throws. The native window starts hidden while
// the Visible property keeps its default (true); show and hide drive both.
//
// Titles: the 8-bit forms are UTF-8 text, always; the char16_t forms are
// UTF-16. The type decides, never the bytes: a one-byte title is one
// character. An ASCII title gives the same window title either way.
//
// Chrome: every main window can carry a standard chrome, made on the first
// call of ensureChrome or of any chrome accessor: a vertical layout
// (margins 0, spacing 0) holding the menu bar with the menu "?" ("About..."
// opens the About box), the transparent central widget (stretch 1) and the
// status bar. The About box is a RyDialog built once and kept; closing it
// only hides it. A window that never asks has no chrome and no layout of
// its own.
//
// Callbacks: each one the platform window reports holds this window weakly
// (address and serial), so a callback posted before the window was deleted
// does nothing. A window the window system destroyed (closed by the user
// after closeEvent accepted, or the connection lost) writes the deletion
// message and ends the thread's application loop with exit code 0;
// deleting the object does not end the loop.
//
// Deletion message: "MainWindow is being deleted.\n" as UTF-8 bytes on
// descriptor 1, once per window (standard output's buffer is flushed first,
// so the line follows what was printed before it).
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/RyWindowFlag.h"
#include "core/gui/painting/RyIcon.h"
#include "core/gui/platform/RyPlatformWindowCallbacks.h"
#include "core/gui/base/RyWidget.h"
#include "core/object/RyPointer.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class RyDialog;
class RyMenu;
class RyMenuBar;
class RyPlatformWindow;
class RyStatusBar;
class RyVerticalLayout;

class RyMainWindow : public RyWidget {
public:
    RY_OBJECT_CLASS(RyMainWindow, RyWidget)

    RyMainWindow(const RyString& title, int width, int height);
    RyMainWindow(const char* title, int width, int height);  // UTF-8; null is empty
    RyMainWindow(const char16_t* title, int width, int height);  // null is empty
    RyMainWindow(const std::u16string& title, int width, int height);
    ~RyMainWindow() override;

    RyMainWindow(const RyMainWindow&) = delete;
    RyMainWindow& operator=(const RyMainWindow&) = delete;

    // Stores the title and hands it to the platform window.
    void setWindowTitle(const RyString& title);
    void setWindowTitle(const char* title);
    void setWindowTitle(const char16_t* title);
    void setWindowTitle(const std::u16string& title);
    const RyString& windowTitle() const noexcept { return title_; }

    // Rewrites the native window's frame: the flags replace the previous
    // ones (no flag: a normal window with every box). The window manager is
    // told again at once and the whole window is repainted. Nothing at all
    // while the window has no native window.
    void setWindowFlags(WindowFlags flags);
    WindowFlags windowFlags() const noexcept { return windowFlags_; }

    // Stores the icon; while the native window exists it gets the 16 and 32
    // pixel pictures the icon makes (one that cannot be made is left out;
    // an icon that is not set sends nothing).
    void setWindowIcon(const RyIcon& icon);
    const RyIcon& windowIcon() const noexcept { return icon_; }
    // Pictures of any sides (a program's 16, 32 and 48 pixel images), stored
    // and handed to the native window as they are, in one go; null ones are
    // left out and a list without any sends nothing. The About box gets
    // them too.
    void setWindowIcon(const std::vector<ry::plat::gui::NativeIcon>& pictures);
    const std::vector<ry::plat::gui::NativeIcon>& windowPictures() const noexcept { return pictures_; }

    // ---- chrome ------------------------------------------------------------------
    // Makes the chrome on the first call; later calls do nothing.
    void ensureChrome();
    bool hasChrome() const noexcept { return chromeCreated_; }
    // Each makes the chrome first.
    RyMenuBar* menuBar();
    RyStatusBar* statusBar();
    RyWidget* centralWidget();
    RyMenu* helpMenu();
    // The central widget: where a program puts its pages.
    RyWidget* contentWidget();
    // The chrome's layout; null before the chrome exists.
    RyVerticalLayout* chromeLayout() const noexcept { return chromeLayout_; }

    // Builds the About box once (a RyDialog child of this window, 460 x 380,
    // "About Ryvane") and returns it; later calls return the same dialog.
    RyDialog* buildAboutDialog();
    RyDialog* aboutDialog() const noexcept;
    // Opens the About box in a native window of its own, transient for this
    // window; when none can be made, modally on an overlay inside this
    // window. An About box already open is only brought forward.
    void showAbout();
    // The About box's rich text, as set on its text edit.
    static RyString aboutText();

    // Shows the platform window and forces the next frame to repaint the
    // whole client area; sets Visible (hook and "VisibleChanged") when it
    // was false.
    void show() override;
    // Hides the platform window; clears Visible (hook and signal) when set.
    void hide() override;

    // Brings the shown window forward and asks for it to become the active
    // one; a minimised window is restored first. The window system may
    // refuse (focus-stealing prevention): nothing reports that. Nothing
    // while the window is hidden or gone.
    void activateWindow();

    // Null once the window is gone.
    RyPlatformWindow* platformWindow() const noexcept { return platformWindow_.get(); }
    // The callbacks handed to the platform window (what it reports to us).
    const RyPlatformWindowCallbacks& windowCallbacks() const noexcept { return callbacks_; }

    // The steady clock the move velocity reads, in nanoseconds; empty goes
    // back to the real clock. Tests.
    void TEST_setClock(std::function<std::int64_t()> clock);
    bool TEST_fullRepaintPending() const noexcept { return fullRepaint_; }

protected:
    // The native window reported its destruction; the base writes the
    // deletion message and ends the loop. The platform window is gone.
    virtual void onNativeDestroyed_();

private:
    void construct_(int width, int height);
    RyPlatformWindowCallbacks makeCallbacks_();
    std::int64_t now_() const;
    void reportDeletion_();

    void onResize_(const RyPlatformSize& size);
    void onMousePress_(const RyMouseEvent& record);
    void onMouseMove_(const RyMouseEvent& record);
    void onMouseLeave_();
    void onPaint_(const RyPlatformPaintEvent& request);
    RyPlatformSize onMinimumSize_() const;
    bool onCloseRequested_();

    std::unique_ptr<RyPlatformWindow> platformWindow_;
    RyPlatformWindowCallbacks callbacks_;
    RyString title_;  // UTF-8
    RyIcon icon_;
    std::vector<ry::plat::gui::NativeIcon> pictures_;
    WindowFlags windowFlags_;
    bool chromeCreated_ = false;
    RyVerticalLayout* chromeLayout_ = nullptr;
    RyMenuBar* menuBar_ = nullptr;
    RyStatusBar* statusBar_ = nullptr;
    RyWidget* centralWidget_ = nullptr;
    RyMenu* helpMenu_ = nullptr;
    RyPointer<RyDialog> aboutDialog_;
    std::int32_t lastMoveX_ = 0;
    std::int32_t lastMoveY_ = 0;
    std::int64_t lastMoveTime_ = 0;  // ns of the steady clock; 0 after a leave
    bool deletionReported_ = false;
    bool fullRepaint_ = true;
    std::function<std::int64_t()> clock_;
};
