// RyX11TrayHost: the tray host over X11 (RyTrayHost.h). The icon lives in
// an XEmbed icon window docked into the owner of the system-tray selection
// (XTrayDock.h); the integration's event filter hands it the icon window's
// events, the owner's end and MANAGER announcements.
//
// Input: the icon window's pointer and keys go through the tray protocol's
// click decoder, each code posted to the loop (never run inside the event
// filter). The tool tip is a pop-up of its own, shown after the pointer
// rested 700 ms on the icon and hidden on leave or press. The menu
// (popupMenu) is an override-redirect pop-up at the pointer, held inside
// the work area, with pointer and keyboard grabbed: a click or Return on an
// entry answers 1000 + its index; Up and Down move between entries; a
// click outside, Escape or a failed grab answers 0. It waits nested
// (RyNestedRun) until it closes.
//
// A tray owner that goes leaves the icon undocked (its window destroyed)
// and reports the tray unavailable; a new owner's MANAGER reports it
// available again, and the tray icon docks again. An icon the host shows
// narrower or lower than 16 pixels reports the tray unavailable until the
// host gives it room.
//
// Threads: the GUI thread.
#pragma once

#include "core/gui/tray/RyTrayHost.h"
#include "core/gui/tray/RyTrayProtocol.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RyX11PlatformIntegration;

namespace ry::plat::gui {
class XPopupSurface;
class XTrayDock;
}  // namespace ry::plat::gui

class RyX11TrayHost : public RyTrayHost {
public:
    static constexpr int kToolTipDelayMs = 700;

    explicit RyX11TrayHost(RyX11PlatformIntegration& integration);
    ~RyX11TrayHost() override;

    void setEvents(Events events) override;
    bool available() override;
    bool dock(const ry::plat::gui::NativeIcon& icon, const std::u16string& toolTip) override;
    void undock() override;
    void setIcon(const ry::plat::gui::NativeIcon& icon) override;
    void setToolTip(const std::u16string& toolTip) override;
    int iconSide() const override;
    int popupMenu(const std::vector<MenuItem>& items) override;

    // ---- reading the state (tests) ----------------------------------------------
    std::uint32_t iconWindow() const;
    std::uint32_t menuWindow() const;
    std::uint32_t toolTipWindow() const;
    bool toolTipShown() const;
    int menuHighlight() const;
    // The icon window is ARGB (the tray named a 32-bit visual).
    bool argb() const;
    // The embedder gave the icon the keyboard focus, and shows it (its
    // window is active).
    bool iconFocused() const;
    bool iconFocusShown() const;
    // The tray's icons stand in a column (_NET_SYSTEM_TRAY_ORIENTATION).
    bool trayVertical() const;

    // The integration goes first: every window of this host goes now and
    // the host does nothing from then on.
    void detach_();

private:
    struct Menu;
    struct Alive {
        RyX11TrayHost* host = nullptr;
    };

    bool filter_(const void* event);
    bool menuEvent_(const void* event);
    void post_(std::uint32_t code);
    void startToolTipTimer_();
    void stopToolTipTimer_();
    void showToolTip_();
    void paintToolTip_();
    void hideToolTip_();
    void paintMenu_();

    RyX11PlatformIntegration* integration_;
    std::unique_ptr<ry::plat::gui::XTrayDock> dock_;
    std::unique_ptr<ry::plat::gui::XPopupSurface> tip_;
    Events events_;
    // What the last resize said about the icon being too small to use.
    bool shownTooSmall_ = false;
    ry::gui::tray::TrayInputDecoder decoder_;
    std::u16string toolTip_;
    int filterId_ = 0;
    int tipTimer_ = 0;
    std::uint64_t tipTimerApp_ = 0;
    int pointerX_ = 0;
    int pointerY_ = 0;
    bool hovering_ = false;
    // The next menu was asked for by a key: it opens at the icon.
    bool menuAtIcon_ = false;
    Menu* menu_ = nullptr;  // the menu that runs now, on popupMenu's frame
    std::shared_ptr<Alive> alive_;
};
