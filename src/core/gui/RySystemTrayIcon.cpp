/*
 * Keeps one icon in the desktop's notification area and turns clicks on it into signals or menu
 * actions. Calls go down through host_(), which makes the tray host at first use; events come back
 * through the callbacks set there to handleTrayEvent(), which emits a signal or goes on to
 * openMenu_() and runMenuResult(). Two flags carry the state: visible_ says that show() succeeded
 * and hide() has not followed, docked_ whether a tray holds the icon now. Balloons take a separate
 * path through the notifier and need the icon visible.
 */
#include "core/gui/RySystemTrayIcon.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/tray/RyDesktopNotifier.h"
#include "core/gui/tray/RyTrayHost.h"
#include "core/gui/tray/RyTrayProtocol.h"
#include "core/object/RyPointer.h"
#include "core/platform/text/Utf16.h"

namespace {

// Shared by all icons of the process and held as a plain pointer, so whoever sets it keeps the
// object alive until null is set.
ry::plat::gui::Notifier* gTestNotifier = nullptr;

ry::plat::gui::Notifier& trayNotifier()
{
    if (gTestNotifier != nullptr) {
        return *gTestNotifier;
    }
    return RyDesktopNotifier::processNotifier();
}

const char* iconNameForKind(int kind)
{
    switch (kind) {
    case 0:
        return "";
    case 2:
        return "dialog-warning";
    case 3:
        return "dialog-error";
    default:
        return "dialog-information";
    }
}

}  // namespace

RySystemTrayIcon::RySystemTrayIcon(RyObject* parent)
    : RyObject(parent), self_(std::make_shared<RySystemTrayIcon*>(this))
{
}

// The shared cell is emptied first, so a notification answer arriving from here on finds null
// instead of a half-destroyed icon. hide() then takes the icon out of the tray while host_owned_
// still exists.
RySystemTrayIcon::~RySystemTrayIcon()
{
    *self_ = nullptr;
    hide();
}

void RySystemTrayIcon::TEST_setNotifier(ry::plat::gui::Notifier* notifier)
{
    gTestNotifier = notifier;
}

RyTrayHost* RySystemTrayIcon::host_()
{
    if (!hostMade_) {
        // One attempt per icon: the flag goes up before the integration is asked, so an icon first
        // used while there is no integration keeps a null host from then on.
        hostMade_ = true;
        if (RyPlatformIntegration* integration = currentPlatformIntegration()) {
            host_owned_ = integration->createTrayHost();
        }
        if (host_owned_ != nullptr) {
            const RyPointer<RySystemTrayIcon> self(this);
            RyTrayHost::Events events;
            events.input = [self](std::uint32_t code) {
                if (RySystemTrayIcon* icon = self.data()) {
                    icon->handleTrayEvent(code);
                }
            };
            events.availabilityChanged = [self](bool available) {
                RySystemTrayIcon* icon = self.data();
                if (icon == nullptr) {
                    return;
                }
                if (!available) {
                    // The owner went: the icon stays visible to the caller
                    // and is docked again when an owner comes back.
                    icon->docked_ = false;
                } else if (icon->visible_ && !icon->docked_ && icon->host_owned_ != nullptr) {
                    // visible_ outlives the loss of the owner, which is what brings the icon back
                    // here without a new show(). If dock() fails, docked_ stays false and the next
                    // report of an available tray tries again.
                    icon->docked_ = icon->host_owned_->dock(
                        icon->nativeIcon_(), ry::gui::tray::trayText(icon->toolTip_, ry::gui::tray::kToolTipUnits));
                }
                // Repeated reports of the same state emit nothing. The new value is stored before
                // the signal goes out, and this callback does not touch the icon afterwards.
                if (available != icon->lastAvailable_) {
                    icon->lastAvailable_ = available;
                    icon->trayAvailableChanged(available);
                }
            };
            events.iconSideChanged = [self](int) {
                RySystemTrayIcon* icon = self.data();
                if (icon != nullptr && icon->visible_ && icon->host_owned_ != nullptr) {
                    icon->host_owned_->setIcon(icon->nativeIcon_());
                }
            };
            host_owned_->setEvents(std::move(events));
            lastAvailable_ = host_owned_->available();
        }
    }
    return host_owned_.get();
}

bool RySystemTrayIcon::trayAvailable()
{
    RyTrayHost* host = host_();
    return host != nullptr && host->available();
}

ry::plat::gui::NativeIcon RySystemTrayIcon::nativeIcon_()
{
    RyTrayHost* host = host_();
    const int side = host != nullptr ? host->iconSide() : ry::plat::gui::kSmallIconSide;
    // An icon that is not set gives the generic application picture.
    return icon_.createNativeIcon(side);
}

// Gives up silently when there is no host, no tray owner or dock() fails. Both flags are set after
// success, so isVisible() tells the caller the outcome.
void RySystemTrayIcon::show()
{
    if (visible_) {
        return;
    }
    RyTrayHost* host = host_();
    if (host == nullptr || !host->available()) {
        return;
    }
    if (!host->dock(nativeIcon_(), ry::gui::tray::trayText(toolTip_, ry::gui::tray::kToolTipUnits))) {
        return;
    }
    docked_ = true;
    visible_ = true;
}

// Goes by visible_, not docked_: an icon waiting for its tray owner to return is withdrawn as well
// and will not be docked again.
void RySystemTrayIcon::hide()
{
    if (!visible_) {
        return;
    }
    if (host_owned_ != nullptr) {
        host_owned_->undock();
    }
    docked_ = false;
    visible_ = false;
}

void RySystemTrayIcon::setToolTip(const RyString& text)
{
    toolTip_ = text;
    if (visible_ && host_owned_ != nullptr) {
        host_owned_->setToolTip(ry::gui::tray::trayText(toolTip_, ry::gui::tray::kToolTipUnits));
    }
}

void RySystemTrayIcon::setIcon(const RyIcon& icon)
{
    icon_ = icon;
    if (visible_ && host_owned_ != nullptr) {
        host_owned_->setIcon(nativeIcon_());
    }
}

void RySystemTrayIcon::refresh()
{
    if (visible_ && host_owned_ != nullptr) {
        host_owned_->setIcon(nativeIcon_());
        host_owned_->setToolTip(ry::gui::tray::trayText(toolTip_, ry::gui::tray::kToolTipUnits));
    }
}

void RySystemTrayIcon::showMessage(const RyString& title, const RyString& text, int kind, int timeoutMs)
{
    if (!visible_) {
        show();
        if (!visible_) {
            return;
        }
    }
    // Tested after show(), so an empty text sends no balloon but can still bring up a hidden icon.
    if (text.isEmpty()) {
        return;
    }
    ry::plat::gui::NotificationRequest request;
    request.appName = kAppName;
    // Starts at 0 and takes the id from the latest answer, so a message sent before the previous
    // one was answered still carries the older id.
    request.replacesId = lastNotificationId_;
    request.icon = iconNameForKind(kind);
    request.summary = ry::plat::utf16ToUtf8(
        ry::gui::tray::trayText(title.isEmpty() ? toolTip_ : title, ry::gui::tray::kTitleUnits));
    request.body = ry::plat::utf16ToUtf8(ry::gui::tray::trayText(text, ry::gui::tray::kTextUnits));
    request.timeoutMs = timeoutMs > 0 ? timeoutMs : -1;
    const std::weak_ptr<RySystemTrayIcon*> weak = self_;
    trayNotifier().notify(request, [weak](std::uint32_t id) {
        // There are two ways to be gone: lock() fails once the cell is freed, and the cell holds
        // null when destruction has begun. An id of 0 keeps the last known one.
        auto held = weak.lock();
        if (held != nullptr && *held != nullptr && id != 0) {
            (*held)->lastNotificationId_ = id;
        }
    });
}

void RySystemTrayIcon::addMenuAction(const RyString& text, std::function<void()> action)
{
    entries_.push_back(MenuEntry{text, std::move(action), false});
}

void RySystemTrayIcon::addMenuSeparator()
{
    entries_.push_back(MenuEntry{RyString(), nullptr, true});
}

void RySystemTrayIcon::activated()
{
    emitSignalByNameAndKey("activated", RySignalKey::of(&RySystemTrayIcon::activated));
}

void RySystemTrayIcon::doubleClicked()
{
    emitSignalByNameAndKey("doubleClicked", RySignalKey::of(&RySystemTrayIcon::doubleClicked));
}

void RySystemTrayIcon::trayAvailableChanged(bool available)
{
    emitSignalByNameAndKey("trayAvailableChanged", RySignalKey::of(&RySystemTrayIcon::trayAvailableChanged),
                           available);
}

void RySystemTrayIcon::handleTrayEvent(std::uint64_t parameter)
{
    if (!visible_) {
        return;
    }
    switch (ry::gui::tray::trayActionFor(parameter)) {
    case ry::gui::tray::TrayAction::Activated:
        activated();
        break;
    case ry::gui::tray::TrayAction::DoubleClicked:
        doubleClicked();
        break;
    case ry::gui::tray::TrayAction::ContextMenu:
        openMenu_();
        break;
    case ry::gui::tray::TrayAction::Default:
        break;
    }
}

void RySystemTrayIcon::openMenu_()
{
    if (host_owned_ == nullptr) {
        return;
    }
    std::vector<RyTrayHost::MenuItem> items;
    items.reserve(entries_.size());
    // Separators keep their place in the list, so positions in items and entries_ agree and the
    // answer can be traced back to its entry.
    for (const MenuEntry& entry : entries_) {
        RyTrayHost::MenuItem item;
        item.separator = entry.separator;
        if (!entry.separator) {
            item.text = ry::plat::utf8ToUtf16(entry.text.view());
        }
        items.push_back(std::move(item));
    }
    // The icon may be deleted while the menu is open. This guard lives on the stack and decides
    // whether members may still be touched afterwards.
    const RyPointer<RySystemTrayIcon> self(this);
    const int result = host_owned_->popupMenu(items);
    if (!self.isNull()) {
        runMenuResult(result);
    }
}

void RySystemTrayIcon::runMenuResult(int result)
{
    const std::optional<std::size_t> index = ry::gui::tray::menuEntryForResult(result, entries_.size());
    if (!index || entries_[*index].separator || !entries_[*index].action) {
        return;
    }
    // A copy: the action may change the menu or delete this icon.
    const std::function<void()> action = entries_[*index].action;
    action();
}
