// TrayWindow: the console's top-level window. A RyMainWindow with a
// hide-on-close flag: while the console is not quitting and the flag is set,
// a close request is refused and the window hides instead; otherwise the
// close proceeds as for any main window (its native window goes and the
// application's loop ends).
//
// The quitting flag is the console's process-wide one (consoleQuitting),
// set before it ends the loop on purpose ("Quit").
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
    // Deletes the child objects while the native window still exists.
    ~TrayWindow() override;

    bool hideOnClose() const noexcept { return hideOnClose_; }
    void setHideOnClose(bool hide) noexcept { hideOnClose_ = hide; }

protected:
    void closeEvent(CloseEvent* event) override;

private:
    bool hideOnClose_ = false;
};
