// RyTrayHost: the desktop's notification area as the tray icon sees it. The
// platform integration makes one (createTrayHost); without one there is no
// tray and a tray icon stays hidden.
//
// A host docks at most one icon. It reports the icon's input as the tray
// protocol's event codes (RyTrayProtocol.h), and whether a tray owner
// exists. popupMenu waits (nested, the loop keeps running) until the menu
// closes and answers 1000 + the chosen entry's index, or 0 (cancelled, an
// outside click, Escape, or the menu could not be shown).
//
// Threads: the GUI thread.
#pragma once

#include "core/platform/gui/NativeIcon.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class RyTrayHost {
public:
    struct Events {
        std::function<void(std::uint32_t code)> input;
        // A tray owner came or went.
        std::function<void(bool available)> availabilityChanged;
        // The tray gave the icon another side: it wants an icon drawn for it.
        std::function<void(int side)> iconSideChanged;
    };
    struct MenuItem {
        std::u16string text;
        bool separator = false;
    };

    virtual ~RyTrayHost() = default;

    virtual void setEvents(Events events) = 0;
    // A tray owner exists now.
    virtual bool available() = 0;
    // Puts the icon into the tray; false when no owner takes it.
    virtual bool dock(const ry::plat::gui::NativeIcon& icon, const std::u16string& toolTip) = 0;
    // Removes the docked icon; nothing when none is docked.
    virtual void undock() = 0;
    virtual void setIcon(const ry::plat::gui::NativeIcon& icon) = 0;
    virtual void setToolTip(const std::u16string& toolTip) = 0;
    // The side the tray gives the icon (16 until the tray says otherwise).
    virtual int iconSide() const { return ry::plat::gui::kSmallIconSide; }
    virtual int popupMenu(const std::vector<MenuItem>& items) = 0;
};
