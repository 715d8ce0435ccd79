// RySystemTrayIcon: one icon of the program in the desktop's notification
// area, with a tool tip, balloon messages (desktop notifications), a
// context menu of plain text entries and signals for clicks. An RyObject,
// not a widget.
//
// States: hidden -> show -> visible -> hide (or destruction) -> hidden. The
// icon and tool tip may be set in either state; while visible they reach
// the tray at once, else at the next show. show docks the icon through the
// integration's tray host; with no tray owner it stays hidden (no error).
// hide twice is harmless.
//
// Input, decoded by the tray protocol's table: a left release or a select
// emits activated() (also the release that ends a double click); a left
// double click emits doubleClicked(); the context-menu, right-release and
// key-select codes open the menu at the pointer and, once it closes, run
// the chosen entry's action. Signals go by name, then by member key.
//
// trayAvailable() says whether a tray owner exists; trayAvailableChanged
// reports a change (a program that hides its window on close must not do so
// while no tray exists, or it becomes unreachable).
//
// Balloons (showMessage) become desktop notifications through the
// process's notifier: app name "HalvoVpnConsole", replacing the previous
// balloon, icon by kind (0 none, 2 "dialog-warning", 3 "dialog-error", any
// other "dialog-information"), summary = title (the tool tip when empty),
// body = text, time-out as given when above 0, else the server's default.
// Texts are cut to 127 (tool tip), 63 (title) and 255 (text) UTF-16 units,
// never inside a pair. The calls never block.
//
// Threads: the GUI thread.
#pragma once

#include "core/gui/painting/RyIcon.h"
#include "core/object/RyObject.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class RyTrayHost;

namespace ry::plat::gui {
class Notifier;
}

class RySystemTrayIcon : public RyObject {
public:
    RY_OBJECT_CLASS(RySystemTrayIcon, RyObject)

    struct MenuEntry {
        RyString text;
        std::function<void()> action;
        bool separator = false;
    };

    static constexpr const char* kAppName = "HalvoVpnConsole";

    explicit RySystemTrayIcon(RyObject* parent = nullptr);
    ~RySystemTrayIcon() override;

    void show();
    void hide();
    bool isVisible() const noexcept { return visible_; }
    // The icon is in a tray right now (false after its tray owner went).
    bool isDocked() const noexcept { return docked_; }

    void setToolTip(const RyString& text);
    const RyString& toolTip() const noexcept { return toolTip_; }
    void setIcon(const RyIcon& icon);
    const RyIcon& icon() const noexcept { return icon_; }
    // Pushes the stored icon and tool tip to the tray again (while visible).
    void refresh();

    // kind: 0 none, 1 information, 2 warning, 3 error.
    void showMessage(const RyString& title, const RyString& text, int kind = 1, int timeoutMs = 10000);

    void addMenuAction(const RyString& text, std::function<void()> action);
    void addMenuSeparator();
    void addAction(const RyString& text, std::function<void()> action) { addMenuAction(text, std::move(action)); }
    void addSeparator() { addMenuSeparator(); }
    const std::vector<MenuEntry>& menuEntries() const noexcept { return entries_; }

    bool trayAvailable();

    // Signals.
    void activated();
    void doubleClicked();
    void trayAvailableChanged(bool available);

    // The tray protocol's event code, as the tray host reports it.
    void handleTrayEvent(std::uint64_t parameter);
    // Runs the entry a menu answer names; nothing for 0, a separator or an
    // answer outside the entries.
    void runMenuResult(int result);

    // The integration's tray host (made on first use); null without one.
    RyTrayHost* TEST_host() { return host_(); }

    // The notifier every tray icon uses; null goes back to the process's own.
    static void TEST_setNotifier(ry::plat::gui::Notifier* notifier);

private:
    RyTrayHost* host_();
    ry::plat::gui::NativeIcon nativeIcon_();
    void openMenu_();

    RyString toolTip_;
    RyIcon icon_;
    std::vector<MenuEntry> entries_;
    bool visible_ = false;
    bool docked_ = false;
    bool lastAvailable_ = false;
    std::uint32_t lastNotificationId_ = 0;
    std::unique_ptr<RyTrayHost> host_owned_;
    bool hostMade_ = false;
    // Held by notification answers that may arrive after this icon went.
    std::shared_ptr<RySystemTrayIcon*> self_;
};
