/*
 * Carries a docked X11 notification-area icon: input on it becomes protocol codes, and its tool
 * tip and menu are shown as windows of their own. Events enter through filter_, which offers them
 * to the running menu, then the tool tip, then the dock. Codes and tray changes are posted to the
 * application's loop with a weak reference to alive_, so a task that runs after the host has gone
 * does nothing. popupMenu keeps its Menu on its own stack frame and waits in a nested run, which
 * menuEvent_ ends; menu_ points there meanwhile. After detach_ the host acts as if there were no
 * tray.
 */
#include "core/gui/tray/RyX11TrayHost.h"

#include "core/gui/app/RyNestedRun.h"
#include "core/gui/painting/DrawTextFormat.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/tray/RyTrayMenuLayout.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/platform/gui/XPopupSurface.h"
#include "core/platform/gui/XTrayDock.h"
#include "core/platform/text/Utf16.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace {

constexpr int kVkReturn = 13;
constexpr int kVkEscape = 27;
constexpr int kVkSpace = 32;
constexpr int kVkUp = 38;
constexpr int kVkDown = 40;
// What the click decoder knows keys by.
constexpr std::uint32_t kKeysymReturn = 0xFF0D;
constexpr std::uint32_t kKeysymSpace = 0x0020;

// Counted on both sides: showToolTip_ adds it twice to each dimension and paintToolTip_ takes it
// off twice.
constexpr int kToolTipPadding = 6;

constexpr RyPaintColor kMenuFill(255, 255, 255);
constexpr RyPaintColor kMenuBorder(220, 224, 232);
constexpr RyPaintColor kMenuText(24, 28, 36);
constexpr RyPaintColor kMenuHover(241, 245, 249);
constexpr RyPaintColor kMenuSeparator(226, 232, 240);
constexpr int kMenuHoverInset = 2;
constexpr int kMenuHoverRadius = 10;
constexpr int kMenuSeparatorInset = 6;

// Measuring and painting both take their font from here; if they differed, texts would no longer
// fit the sizes computed for them.
RyFont trayFont()
{
    return RyFont(RyString("Segoe UI"), 9, 400);
}

RyRect toRect(const ry::plat::gui::PopupArea& area)
{
    return RyRect(area.x, area.y, area.width, area.height);
}

// Draws on an RGB24 canvas of width x height and puts it into `surface`.
void presentDrawing(ry::plat::gui::XPopupSurface& surface, int width, int height,
                    const std::function<void(RyPainter&)>& draw)
{
    std::unique_ptr<ry::plat::gui::CairoCanvas> canvas = ry::plat::gui::CairoCanvas::createImage(width, height);
    if (canvas == nullptr) {
        // Returning before present leaves the surface with whatever it showed before.
        return;
    }
    {
        // graphics only borrows the canvas. The block ends the painter's life before the canvas's
        // pixels are read below.
        RyNativeGraphics graphics;
        graphics.canvas = canvas.get();
        graphics.kind = RyNativeGraphics::Kind::Image;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics;
        target.clientSize = RyPlatformSize(width, height);
        target.dirty = RyRect(0, 0, width, height);
        RyCairoPainter painter;
        painter.begin(target);
        draw(painter);
        painter.flush();
        painter.end();
        painter.present();
    }
    // The stride becomes a count of four-byte pixels: 400 bytes in a row make 100.
    const int stride = ry::plat::gui::CairoCanvas::imageStride(width) / 4;
    surface.present(canvas->row(0), stride, width, height);
}

}  // namespace

// The state of one popupMenu call, living on that call's frame. items and the layout's rows share
// one index.
struct RyX11TrayHost::Menu {
    std::vector<MenuItem> items;
    std::unique_ptr<RyTrayMenuLayout> layout;
    std::unique_ptr<ry::plat::gui::XPopupSurface> surface;
    RyNestedRun run;
    // Index into items of the lit row, -1 for none.
    int highlight = -1;
    // Stays 0 until an entry is chosen, then holds 1000 plus its index: the third entry gives
    // 1002.
    int result = 0;
};

RyX11TrayHost::RyX11TrayHost(RyX11PlatformIntegration& integration)
    : integration_(&integration),
      dock_(std::make_unique<ry::plat::gui::XTrayDock>(integration.connection())),
      alive_(std::make_shared<Alive>(Alive{this}))
{
    integration_->registerTrayHost_(this);
    // The filter holds a bare this, so detach_ has to remove it before the host's memory goes. It
    // is added last because filter_ relies on dock_ and alive_.
    filterId_ = integration_->addEventFilter([this](const void* event) { return filter_(event); });
    integration_->connection().flush();
}

RyX11TrayHost::~RyX11TrayHost()
{
    // Cleared first: posted tasks and a popupMenu still waiting both look at this pointer before
    // they touch the host.
    alive_->host = nullptr;
    if (menu_ != nullptr) {
        // popupMenu is still on the stack: it ends with 0 and touches
        // nothing of this host.
        menu_->result = 0;
        menu_->run.finish();
    }
    detach_();
}

// Called by the integration when it goes first, and by the destructor in any case; the null
// integration_ makes a second call do nothing. The windows go before integration_ is cleared,
// since they were made on its connection.
void RyX11TrayHost::detach_()
{
    if (integration_ == nullptr) {
        return;
    }
    stopToolTipTimer_();
    if (menu_ != nullptr) {
        // The Menu belongs to popupMenu's frame, so only its window goes here. popupMenu clears
        // menu_ itself once its run has returned.
        menu_->surface.reset();
        menu_->run.finish();
    }
    tip_.reset();
    dock_.reset();
    integration_->removeEventFilter(filterId_);
    integration_->unregisterTrayHost_(this);
    integration_ = nullptr;
}

void RyX11TrayHost::setEvents(Events events)
{
    events_ = std::move(events);
}

bool RyX11TrayHost::available()
{
    // An icon the host shows as a sliver cannot be clicked: for the program
    // (which hides its window only while a tray exists) that is no tray.
    return dock_ != nullptr && dock_->findOwner() != 0 && !dock_->shownTooSmall();
}

bool RyX11TrayHost::dock(const ry::plat::gui::NativeIcon& icon, const std::u16string& toolTip)
{
    // Kept even when docking fails, so a later hover has the current text.
    toolTip_ = toolTip;
    if (dock_ == nullptr)
        return false;
    // An icon shown as a sliver is no tray for the program, yet it is still
    // in the owner's tray: asking that owner again would have it embedded and
    // resized once more, undoing the size it was given.
    if (dock_->iconWindow() != 0 && dock_->owner() != 0) {
        dock_->setIcon(icon);
        return true;
    }
    return dock_->dock(icon);
}

void RyX11TrayHost::undock()
{
    hideToolTip_();
    if (dock_ != nullptr) {
        dock_->undock();
        // The next icon window starts as not too small, so a sliver there counts as a change and
        // is reported.
        shownTooSmall_ = false;
    }
}

void RyX11TrayHost::setIcon(const ry::plat::gui::NativeIcon& icon)
{
    if (dock_ != nullptr) {
        dock_->setIcon(icon);
    }
}

void RyX11TrayHost::setToolTip(const std::u16string& toolTip)
{
    toolTip_ = toolTip;
    // A visible tip is shown anew because another text needs another size. A tip still waiting for
    // its timer needs nothing: showToolTip_ reads toolTip_ when it runs.
    if (toolTipShown()) {
        if (toolTip_.empty()) {
            hideToolTip_();
        } else {
            showToolTip_();
        }
    }
}

int RyX11TrayHost::iconSide() const
{
    return dock_ != nullptr ? dock_->side() : ry::plat::gui::kSmallIconSide;
}

std::uint32_t RyX11TrayHost::iconWindow() const
{
    return dock_ != nullptr ? dock_->iconWindow() : 0;
}

std::uint32_t RyX11TrayHost::menuWindow() const
{
    // The surface can be null while menu_ is set: detach_ drops it before popupMenu has resumed.
    return menu_ != nullptr && menu_->surface != nullptr ? menu_->surface->window() : 0;
}

std::uint32_t RyX11TrayHost::toolTipWindow() const
{
    return tip_ != nullptr ? tip_->window() : 0;
}

bool RyX11TrayHost::toolTipShown() const
{
    return tip_ != nullptr && tip_->visible();
}

bool RyX11TrayHost::argb() const
{
    return dock_ != nullptr && dock_->argb();
}

bool RyX11TrayHost::iconFocused() const
{
    return dock_ != nullptr && dock_->focused();
}

bool RyX11TrayHost::iconFocusShown() const
{
    return dock_ != nullptr && dock_->focusShown();
}

bool RyX11TrayHost::trayVertical() const
{
    return dock_ != nullptr && dock_->vertical();
}

int RyX11TrayHost::menuHighlight() const
{
    return menu_ != nullptr ? menu_->highlight : -1;
}

// Hands a code to the program's input handler from the loop. Without an application there is no
// loop, and the code is dropped.
void RyX11TrayHost::post_(std::uint32_t code)
{
    RyCoreApplication* application = RyCoreApplication::instance();
    if (application == nullptr) {
        return;
    }
    // Never inside the event filter: the menu this may open runs the loop.
    const std::weak_ptr<Alive> weak = alive_;
    application->postEventOnLane(
        [weak, code] {
            const std::shared_ptr<Alive> alive = weak.lock();
            if (alive != nullptr && alive->host != nullptr && alive->host->events_.input) {
                // Called through a copy, because the handler may replace the events or destroy the
                // host, and with it the function that is running.
                const auto input = alive->host->events_.input;
                input(code);
            }
        },
        1);
}

// Answers true when the menu, the tool tip or the dock took the event, and false when it belongs
// to none of them.
bool RyX11TrayHost::filter_(const void* event)
{
    if (dock_ == nullptr) {
        return false;
    }
    // An event the menu does not take goes on to the tip and the dock, so the end of the tray's
    // owner is noticed while a menu is open.
    if (menu_ != nullptr && menuEvent_(event)) {
        return true;
    }
    if (tip_ != nullptr) {
        // The tool tip takes no input of its own; its exposures repaint it.
        ry::plat::gui::PopupEvent tipEvent;
        if (tip_->handleEvent(event, tipEvent)) {
            if (tipEvent.kind == ry::plat::gui::PopupEvent::Kind::Expose && toolTipShown()) {
                paintToolTip_();
            }
            return true;
        }
    }
    ry::plat::gui::TrayDockEvent e;
    if (!dock_->handleEvent(event, e)) {
        return false;
    }
    using Kind = ry::plat::gui::TrayDockEvent::Kind;
    switch (e.kind) {
    case Kind::None:
    case Kind::FocusChanged: break;
    case Kind::ButtonPress:
        // A click ends the hover: a pending tip would otherwise come up over what the click opens.
        hideToolTip_();
        stopToolTipTimer_();
        // Clicked, the icon takes the keyboard: Return and space then reach
        // it. Not for the menu's button: the embedder's answer could arrive
        // after the menu opened and take its keys away from it.
        if (e.button == 1) {
            dock_->requestFocus(e.time);
        }
        // A press takes back a key's wish for a menu at the icon, so the next menu opens at the
        // pointer.
        menuAtIcon_ = false;
        if (e.button == 1) {
            // A lone left press posts nothing; its release does. With presses at 1000 ms and 1400
            // ms one pixel apart, the second posts 0x0203, and the whole sequence is 0x0202,
            // 0x0203, 0x0202.
            if (const auto code = decoder_.leftPress(static_cast<std::int64_t>(e.time), e.rootX, e.rootY)) {
                post_(*code);
            }
        } else if (e.button == 3) {
            // Dereferenced unchecked, as are the two releases below: these decoder methods return
            // a code unconditionally.
            post_(*decoder_.rightPress());
        }
        break;
    case Kind::ButtonRelease:
        if (e.button == 1) {
            post_(*decoder_.leftRelease());
        } else if (e.button == 3) {
            post_(*decoder_.rightRelease());
        }
        break;
    case Kind::Enter:
    case Kind::Motion:
        // Each motion restarts the timer while no tip is visible, so the tip waits for the pointer
        // to rest. The stored position is where showToolTip_ places it.
        hovering_ = true;
        pointerX_ = e.rootX;
        pointerY_ = e.rootY;
        if (!toolTipShown()) {
            startToolTipTimer_();
        }
        break;
    case Kind::Leave:
        // The timer's callback reads this flag too, and shows no tip once the pointer has left.
        hovering_ = false;
        stopToolTipTimer_();
        hideToolTip_();
        break;
    case Kind::KeyPress: {
        ry::plat::gui::KeyTranslator* keys = integration_->keyTranslator();
        std::uint32_t window = 0;
        std::uint32_t time = 0;
        bool press = false;
        ry::plat::gui::KeyRecord key;
        if (keys != nullptr && keys->translateKeyEvent(e.event, window, time, press, key) && press) {
            // The translator speaks virtual keys, the decoder keysyms: 13 becomes 0xFF0D and 32
            // stays 0x0020. Any other key becomes 0, for which the decoder gives nothing.
            const std::uint32_t keysym = key.virtualKey == kVkReturn  ? kKeysymReturn
                                         : key.virtualKey == kVkSpace ? kKeysymSpace
                                                                      : 0;
            if (const auto code = decoder_.keyPress(keysym)) {
                // A menu the keyboard opens opens at the icon, not wherever
                // the pointer was left.
                menuAtIcon_ = true;
                post_(*code);
            }
        }
        break;
    }
    case Kind::Resized:
        // Only a crossing of the size limit is reported. With the limit at 16 pixels, going from
        // 22 to 24 posts nothing, while 22 to 10 and back posts twice.
        if (dock_->shownTooSmall() != shownTooSmall_) {
            shownTooSmall_ = dock_->shownTooSmall();
            const std::weak_ptr<Alive> weak = alive_;
            if (RyCoreApplication* application = RyCoreApplication::instance()) {
                application->postEventOnLane(
                    [weak] {
                        const std::shared_ptr<Alive> alive = weak.lock();
                        if (alive != nullptr && alive->host != nullptr && alive->host->events_.availabilityChanged) {
                            const auto changed = alive->host->events_.availabilityChanged;
                            // Asked when the task runs, so a tray that has gone in the meantime is
                            // reported as unavailable.
                            changed(alive->host->available());
                        }
                    },
                    1);
            }
        }
        if (events_.iconSideChanged) {
            const std::weak_ptr<Alive> weak = alive_;
            // Copied out because e is gone by the time the task runs.
            const int side = e.side;
            if (RyCoreApplication* application = RyCoreApplication::instance()) {
                application->postEventOnLane(
                    [weak, side] {
                        const std::shared_ptr<Alive> alive = weak.lock();
                        if (alive != nullptr && alive->host != nullptr && alive->host->events_.iconSideChanged) {
                            const auto changed = alive->host->events_.iconSideChanged;
                            changed(side);
                        }
                    },
                    1);
            }
        }
        break;
    case Kind::OwnerGone:
    case Kind::OwnerAppeared: {
        const bool appeared = e.kind == Kind::OwnerAppeared;
        // Read before the undock below, as the comparison needs the owner the icon was docked
        // into.
        const std::uint32_t before = dock_->owner();
        // A tray that replaced a living one (its selection taken over) leaves
        // the icon in the old one: it moves like after the old one's end.
        const bool replaced = appeared && before != 0 && dock_->findOwner() != before;
        // An owner that went gives {false}, one that appeared where none was gives {true}, and a
        // replacement gives {false, true}, so the program sees the old tray end before it docks
        // into the new one.
        std::vector<bool> reports;
        if (!appeared || replaced) {
            // The icon window may have gone back to the root with its
            // embedder: it is made afresh for the next owner.
            hideToolTip_();
            stopToolTipTimer_();
            dock_->undock();
            shownTooSmall_ = false;
            reports.push_back(false);
        }
        if (appeared) {
            reports.push_back(true);
        }
        const std::weak_ptr<Alive> weak = alive_;
        if (RyCoreApplication* application = RyCoreApplication::instance()) {
            // A false report stays false even if a new owner exists by then; a true one is checked
            // again and can turn into false.
            for (const bool report : reports) {
                application->postEventOnLane(
                    [weak, report] {
                        const std::shared_ptr<Alive> alive = weak.lock();
                        if (alive == nullptr || alive->host == nullptr || !alive->host->events_.availabilityChanged) {
                            return;
                        }
                        // What the server says now, not what the event said.
                        const bool available = report && alive->host->available();
                        const auto changed = alive->host->events_.availabilityChanged;
                        changed(available);
                    },
                    1);
            }
        }
        break;
    }
    }
    return true;
}

void RyX11TrayHost::startToolTipTimer_()
{
    // At most one timer is pending, and each call starts the delay over. The old one is cancelled
    // even if an empty text means no new one follows.
    stopToolTipTimer_();
    RyCoreApplication* application = RyCoreApplication::instance();
    if (application == nullptr || toolTip_.empty()) {
        return;
    }
    const std::weak_ptr<Alive> weak = alive_;
    // The delay is passed in microseconds: 700 * 1000 = 700000.
    tipTimer_ = application->addTimer(
        [weak] {
            const std::shared_ptr<Alive> alive = weak.lock();
            if (alive != nullptr && alive->host != nullptr) {
                // The timer has fired, so its id is forgotten and stopToolTipTimer_ will not try
                // to remove it.
                alive->host->tipTimer_ = 0;
                if (alive->host->hovering_) {
                    alive->host->showToolTip_();
                }
            }
        },
        kToolTipDelayMs * 1000, true, 1);
    // Timer ids belong to one application instance; removal names this number so that a later
    // instance's timer is not hit.
    tipTimerApp_ = application->instanceNumber();
}

void RyX11TrayHost::stopToolTipTimer_()
{
    if (tipTimer_ != 0) {
        (void)RyCoreApplication::removeTimerIfRegistered(RyCoreApplication::instance(), tipTimerApp_, tipTimer_);
        tipTimer_ = 0;
    }
}

// Serves both the first showing and a change of text while the tip is up.
void RyX11TrayHost::showToolTip_()
{
    if (integration_ == nullptr || toolTip_.empty()) {
        return;
    }
    ry::plat::gui::XConnection& c = integration_->connection();
    // Made at the first need and then kept, since hideToolTip_ only hides it.
    if (tip_ == nullptr) {
        tip_ = std::make_unique<ry::plat::gui::XPopupSurface>(c, "RySystemTrayIconToolTip", "RyToolTip");
    }
    const RyString text(ry::plat::utf16ToUtf8(toolTip_));
    RyFont font = trayFont();
    // One more than the line breaks: "a\nb" has one break and two lines. With a line height of 15
    // the tip is 2 * 15 + 2 * 6 = 42 high.
    const int lines = 1 + static_cast<int>(std::count(toolTip_.begin(), toolTip_.end(), u'\n'));
    // X refuses a window of width or height 0 and carries sizes in 16 bits, hence the clamp to 1
    // through 32767.
    const int width = std::clamp(fontTextWidth(font, text) + 2 * kToolTipPadding, 1, 32767);
    const int height = std::clamp(lines * fontLineHeight(font) + 2 * kToolTipPadding, 1, 32767);
    const RyRect at = RyTrayMenuLayout::placeToolTip(pointerX_, pointerY_, width, height,
                                                     toRect(ry::plat::gui::workAreaAt(c, pointerX_, pointerY_)));
    if (tip_->show(at.x, at.y, at.width, at.height)) {
        paintToolTip_();
    }
}

// Needs tip_ to exist, which both callers ensure. The size comes from the window, so an exposure
// repaints it as it was shown.
void RyX11TrayHost::paintToolTip_()
{
    const int width = tip_->width();
    const int height = tip_->height();
    const RyString text(ry::plat::utf16ToUtf8(toolTip_));
    RyFont font = trayFont();
    presentDrawing(*tip_, width, height, [&](RyPainter& painter) {
        painter.fillRect(RyRect(0, 0, width, height), RyPaintColor(255, 255, 225), RyPaintColor(118, 118, 118), 1);
        painter.drawText(RyRect(kToolTipPadding, kToolTipPadding, width - 2 * kToolTipPadding,
                                height - 2 * kToolTipPadding),
                         text, 0, RyPaintColor(0, 0, 0), font);
    });
}

void RyX11TrayHost::hideToolTip_()
{
    if (tip_ != nullptr) {
        tip_->hide();
    }
}

void RyX11TrayHost::paintMenu_()
{
    // After detach_ a menu may still be waiting without a window to paint.
    if (menu_ == nullptr || menu_->surface == nullptr) {
        return;
    }
    Menu& menu = *menu_;
    const RyTrayMenuLayout& layout = *menu.layout;
    RyFont font = trayFont();
    // The toolkit's own menu look (its pop-up list's colours): a white box
    // with a light border, the lit row a pale rounded band under dark text.
    // The box stays square: it is a window of its own, with no ground round
    // its corners.
    presentDrawing(*menu.surface, layout.width(), layout.height(), [&](RyPainter& painter) {
        painter.fillRect(RyRect(0, 0, layout.width(), layout.height()), kMenuFill, kMenuBorder, 1);
        for (std::size_t i = 0; i < layout.count(); ++i) {
            const RyRect& row = layout.row(i);
            if (menu.items[i].separator) {
                // The line runs through the row's middle: a row at y 40 with height 9 has it at
                // 44.
                const int y = row.y + row.height / 2;
                painter.drawLine(row.x + kMenuSeparatorInset, y, row.x + row.width - kMenuSeparatorInset, y,
                                 kMenuSeparator, 1);
                continue;
            }
            // Compared as int so that a highlight of -1 matches no row.
            if (static_cast<int>(i) == menu.highlight) {
                // The band is 4 less than the row each way; the lower bound of 0 keeps a tiny row
                // from giving a negative size.
                const RyRect band(row.x + kMenuHoverInset, row.y + kMenuHoverInset,
                                  std::max(0, row.width - 2 * kMenuHoverInset),
                                  std::max(0, row.height - 2 * kMenuHoverInset));
                painter.fillRoundedRect(band, kMenuHoverRadius, kMenuHover, kMenuHover, 0);
            }
            const RyRect textRect(row.x + RyTrayMenuLayout::kTextInset, row.y,
                                  row.width - 2 * RyTrayMenuLayout::kTextInset, row.height);
            painter.drawText(textRect, RyString(ry::plat::utf16ToUtf8(menu.items[i].text)),
                             static_cast<int>(DrawTextFormat::VerticalCentre) | static_cast<int>(DrawTextFormat::SingleLine),
                             kMenuText, font);
        }
    });
}

// Needs menu_ to be set, which filter_ checks.
bool RyX11TrayHost::menuEvent_(const void* event)
{
    Menu& menu = *menu_;
    ry::plat::gui::PopupEvent e;
    // Once the run is finished no event can change the answer, even though popupMenu may not have
    // resumed yet.
    if (menu.surface == nullptr || menu.run.finished() || !menu.surface->handleEvent(event, e)) {
        return false;
    }
    using Kind = ry::plat::gui::PopupEvent::Kind;
    // With the pointer grabbed, events from elsewhere on the screen arrive too, with coordinates
    // relative to the menu: negative, or at least its width or height.
    const bool inside = e.x >= 0 && e.y >= 0 && e.x < menu.surface->width() && e.y < menu.surface->height();
    // The result is stored before the run is ended, because popupMenu reads it as soon as the run
    // returns.
    const auto close = [&menu](int result) {
        menu.result = result;
        menu.run.finish();
    };
    switch (e.kind) {
    case Kind::Expose: paintMenu_(); break;
    case Kind::Motion: {
        const int entry = inside ? menu.layout->entryAt(e.x, e.y) : -1;
        // Repaints only when the lit row changes, not for each motion. Leaving the menu gives -1
        // and puts the light out.
        if (entry != menu.highlight) {
            menu.highlight = entry;
            paintMenu_();
        }
        break;
    }
    case Kind::ButtonPress:
        // A press outside cancels at once; one inside waits for the release, which makes the
        // choice.
        if (!inside) {
            close(0);
        }
        break;
    case Kind::ButtonRelease:
        // A release outside is ignored, so letting go of the button that opened the menu does not
        // close it.
        if (inside) {
            const int entry = menu.layout->entryAt(e.x, e.y);
            if (entry >= 0) {
                close(ry::gui::tray::kFirstMenuId + entry);
            }
        }
        break;
    case Kind::KeyPress: {
        ry::plat::gui::KeyTranslator* keys = integration_->keyTranslator();
        std::uint32_t keyWindow = 0;
        std::uint32_t time = 0;
        bool press = false;
        ry::plat::gui::KeyRecord key;
        if (keys == nullptr || !keys->translateKeyEvent(e.event, keyWindow, time, press, key) || !press) {
            break;
        }
        switch (key.virtualKey) {
        case kVkEscape: close(0); break;
        case kVkReturn:
            // Return chooses only what the layout calls selectable; otherwise the menu stays open.
            if (menu.layout->selectable(menu.highlight)) {
                close(ry::gui::tray::kFirstMenuId + menu.highlight);
            }
            break;
        case kVkUp:
        case kVkDown: {
            const int next = menu.layout->step(menu.highlight, key.virtualKey == kVkUp ? -1 : 1);
            if (next != menu.highlight) {
                menu.highlight = next;
                paintMenu_();
            }
            break;
        }
        default: break;
        }
        break;
    }
    case Kind::Other: break;
    }
    // Also true for events no case acted on: they were the menu window's, and must not reach the
    // tip or the dock.
    return true;
}

// Shows the menu and returns only when it has closed, with 1000 plus the entry's index or 0. A
// call while another menu runs answers 0 at once.
int RyX11TrayHost::popupMenu(const std::vector<MenuItem>& items)
{
    if (integration_ == nullptr || menu_ != nullptr || items.empty()) {
        return 0;
    }
    hideToolTip_();
    stopToolTipTimer_();
    ry::plat::gui::XConnection& c = integration_->connection();
    Menu menu;
    menu.items = items;
    RyFont font = trayFont();
    std::vector<bool> separators;
    std::vector<int> widths;
    for (const MenuItem& item : items) {
        separators.push_back(item.separator);
        // A separator counts as width 0, so it cannot widen the menu.
        widths.push_back(item.separator ? 0 : fontTextWidth(font, RyString(ry::plat::utf16ToUtf8(item.text))));
    }
    menu.layout = std::make_unique<RyTrayMenuLayout>(separators, widths);
    int px = 0;
    int py = 0;
    // Reading the flag clears it, so one key press places one menu.
    const bool atIcon = std::exchange(menuAtIcon_, false);
    if (atIcon && dock_ != nullptr && dock_->iconRootOrigin(px, py)) {
        // Out of the tray's line: below a row of icons, beside a column
        // (placeMenu turns it round where the screen ends).
        if (dock_->vertical()) {
            // For an icon at (1000, 0), 24 wide and high, a column puts the menu at (1024, 0) and
            // a row at (1000, 24).
            px += dock_->iconWidth();
        } else {
            py += dock_->iconHeight();
        }
    } else if (!ry::plat::gui::pointerPosition(c, px, py)) {
        return 0;
    }
    const RyRect at = RyTrayMenuLayout::placeMenu(px, py, menu.layout->width(), menu.layout->height(),
                                                  toRect(ry::plat::gui::workAreaAt(c, px, py)));
    menu.surface = std::make_unique<ry::plat::gui::XPopupSurface>(c, "RySystemTrayIconMenu", "RyTrayMenu");
    if (!menu.surface->show(at.x, at.y, at.width, at.height)) {
        return 0;
    }
    // Set before painting, because paintMenu_ reaches the menu through it.
    menu_ = &menu;
    paintMenu_();
    if (!menu.surface->grab()) {
        // Cleared before the frame ends, or menu_ would point at a Menu that no longer exists.
        menu_ = nullptr;
        return 0;
    }
    // A reference of this frame's own: the host may be destroyed during the run, and alive_ with
    // it.
    const std::shared_ptr<Alive> alive = alive_;
    menu.run.run();
    if (alive->host == nullptr) {
        // The host went during the run; `menu` is this frame's own.
        return 0;
    }
    menu_ = nullptr;
    if (menu.surface != nullptr) {
        menu.surface->hide();
    }
    // A run that ended without finish(), such as when the loop itself stops, counts as cancelled.
    const int result = menu.run.finished() ? menu.result : 0;
    menu.surface.reset();
    return result;
}
