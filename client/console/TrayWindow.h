// TrayWindow: the console's top-level window. A RyMainWindow with a
// hide-on-close flag: while the console is not quitting and the flag is set,
// a close request is refused and the window hides instead; otherwise the
// close proceeds as for any main window (its native window goes and the
// application's loop ends).
//
// The quitting flag is process-wide; the console sets it before it ends the
// loop on purpose ("Quit").
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/RyMainWindow.h"

#include <string>

class TrayWindow : public RyMainWindow {
public:
    RY_OBJECT_CLASS(TrayWindow, RyMainWindow)

    TrayWindow(const RyString& title, int width, int height, bool hideOnClose);
    TrayWindow(const std::u16string& title, int width, int height, bool hideOnClose);

    bool hideOnClose() const noexcept { return hideOnClose_; }
    void setHideOnClose(bool hide) noexcept { hideOnClose_ = hide; }

    static bool quitting() noexcept;
    static void setQuitting(bool quitting) noexcept;

protected:
    void closeEvent(CloseEvent* event) override;

private:
    bool hideOnClose_ = false;
};
