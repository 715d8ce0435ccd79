/*
 * Decodes a window record, a message number with two packed words, into calls on the callback set
 * registered for its handle. Dispatch reads modifiers and position first, then either calls back
 * at once or posts a closure. Scroll requests and pan gestures go through two helpers that turn
 * them into wheel callbacks. Between records it remembers, by handle, the held buttons, the
 * capture, whether a leave is awaited and the last pan position. Everything else it needs to know
 * about a window comes from the host.
 */
#include "core/gui/platform/RyWindowProc.h"

#include "core/gui/platform/RyPlatformWindowTable.h"
#include "core/gui/routing/RyScrollInputLog.h"
#include "core/platform/gui/WindowMessage.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>

namespace msg = ry::plat::gui::msg;

namespace {

constexpr std::uint64_t kMkLButton = 0x0001;
constexpr std::uint64_t kMkRButton = 0x0002;
constexpr std::uint64_t kMkShift = 0x0004;
constexpr std::uint64_t kMkControl = 0x0008;
constexpr std::uint64_t kMkMButton = 0x0010;
constexpr int kVkShift = 0x10;
constexpr int kVkControl = 0x11;
constexpr int kVkMenu = 0x12;

// The cast to 16 bits restores the sign: 0xfff6 becomes -10, a pointer left of the window during a
// drag.
int lowWord(std::int64_t value)
{
    return static_cast<std::int16_t>(value & 0xffff);
}

int highWord(std::int64_t value)
{
    return static_cast<std::int16_t>((value >> 16) & 0xffff);
}

// Posted for a window: runs only while the window's token is alive.
template <typename Callback, typename... Args>
void postForWindow(std::weak_ptr<void> token, const Callback& callback, Args... args)
{
    // An empty std::function would throw when called, so a callback that was not set queues
    // nothing.
    if (!callback) {
        return;
    }
    RyCoreApplication::instance(true)->postEventOnLane(
        [token = std::move(token), callback, stored = std::make_tuple(std::move(args)...)]() mutable {
            // The token is tested when the closure runs, not when it is posted. The strong
            // reference ends with the test, so the closure does not keep the token alive during
            // the callback.
            if (token.lock() != nullptr) {
                std::apply(callback, stored);
            }
        },
        1);
}

}  // namespace

// Requests 0 and 2 give positive deltas, 1 and 3 negative ones, with 2 and 3 three times as large.
// Other requests give 0, which handleScrollRequest_ answers as not handled.
int RyWindowProc::scrollRequestDelta(int request)
{
    switch (request) {
    case 0: return 120;
    case 1: return -120;
    case 2: return 360;
    case 3: return -360;
    default: return 0;
    }
}

RyWindowProc::Result RyWindowProc::dispatch(std::uint32_t handle, std::uint32_t message, std::uint64_t wParam,
                                            std::int64_t lParam)
{
    // The shared pointer keeps the callback set alive for the whole call. A close below dispatches
    // the window's Destroy record from inside this function, and c must stay valid through that.
    const std::shared_ptr<RyWin32WindowCallbacks> shared = RyPlatformWindowTable::instance().find(handle);
    if (shared == nullptr) {
        return {};
    }
    const RyWin32WindowCallbacks& c = *shared;
    const std::weak_ptr<void> token = host_->aliveToken(handle);
    // The carried flags count for key records alone: in a mouse record lParam holds the position,
    // whose bits could look like flags. Key records without the flags, and Alt for mouse records,
    // take the host's key state.
    const bool carried = (lParam & ry::plat::gui::kKeyModifiersCarried) != 0;
    const bool isKey = message >= msg::KeyDown && message <= msg::SysChar;
    const bool alt = isKey && carried ? (lParam & ry::plat::gui::kKeyAlt) != 0 : host_->keyDown(kVkMenu);
    const bool ctrlKey = isKey && carried ? (lParam & ry::plat::gui::kKeyCtrl) != 0 : host_->keyDown(kVkControl);
    const bool shiftKey = isKey && carried ? (lParam & ry::plat::gui::kKeyShift) != 0 : host_->keyDown(kVkShift);
    const bool mkCtrl = (wParam & kMkControl) != 0;
    const bool mkShift = (wParam & kMkShift) != 0;
    const int x = lowWord(lParam);
    const int y = highWord(lParam);
    const Result done{0, true};
    switch (message) {
    case msg::Destroy:
        // The pan position and held buttons must go with the handle, or a later window given the
        // same id would start from them.
        pans_.erase(handle);
        held_.erase(handle);
        postForWindow(token, c.destroyed);
        return done;
    case msg::Size:
        if (c.resize) {
            // Sizes are masked without a sign, unlike positions: a width of 40000 stays 40000
            // instead of turning into -25536.
            c.resize(static_cast<int>(lParam & 0xffff), static_cast<int>((lParam >> 16) & 0xffff));
        }
        return done;
    case msg::Paint: {
        // Called even when there is no paint callback, because it also takes the window's invalid
        // region; a region left in place would ask for another paint.
        const RyRect dirty = host_->beginPaint(handle);
        if (c.paint) {
            c.paint(reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle)), host_->paintContext(handle), dirty);
        }
        return done;
    }
    case msg::Close:
        // A missing callback counts as consent; one that returns false keeps the window open.
        if (!c.closeRequested || c.closeRequested()) {
            host_->destroyWindow(handle);
        }
        return done;
    case msg::EraseBackground: return {1, true};
    case msg::GetMinMaxInfo: {
        auto* info = reinterpret_cast<MinMaxInfo*>(lParam);
        if (info == nullptr || !c.minimumSize) {
            return done;
        }
        const RyPlatformSize minimum = c.minimumSize();
        const int w = std::max(minimum.width, 0);
        const int h = std::max(minimum.height, 0);
        // A minimum of 0 by 0 means no minimum. If just one side is 0, that side counts as 1
        // below.
        if (w == 0 && h == 0) {
            return done;
        }
        const RyRect extents = host_->frameExtents(handle);
        // The extents rect is not a rectangle: x and y are left and right, width and height are
        // top and bottom. A 200 by 100 minimum with extents 4, 4, 30, 4 gives 208 by 134. The
        // limits in info are raised, not lowered.
        const int outerW = std::max(w, 1) + extents.x + extents.y;
        const int outerH = std::max(h, 1) + extents.width + extents.height;
        info->minTrackX = std::max(info->minTrackX, std::max(1, outerW));
        info->minTrackY = std::max(info->minTrackY, std::max(1, outerH));
        return done;
    }
    case msg::KeyDown:
    case msg::SysKeyDown:
        // The key goes out with no character. Typed text follows as separate Char records, which
        // call keyPress again with key 0.
        postForWindow(token, c.keyPress, static_cast<int>(wParam), ctrlKey, shiftKey, alt, char16_t(0), true);
        return done;
    case msg::KeyUp:
    case msg::SysKeyUp:
        postForWindow(token, c.keyRelease, static_cast<int>(wParam), ctrlKey, shiftKey, alt, char16_t(0), false);
        return done;
    case msg::Char:
    case msg::SysChar: {
        const auto character = static_cast<char16_t>(wParam & 0xffff);
        // Control characters are dropped but still answered as handled, so that Ctrl+A does not
        // deliver 0x01 as text.
        if (character >= 0x20) {
            postForWindow(token, c.keyPress, 0, ctrlKey, shiftKey, alt, character, true);
        }
        return done;
    }
    case msg::HScroll:
    case msg::VScroll:
        if (handleScrollRequest_(handle, c, message == msg::HScroll, static_cast<int>(wParam & 0xffff))) {
            return done;
        }
        return {};
    case msg::Gesture:
        if (handlePanGesture_(handle, c, reinterpret_cast<const GestureInfo*>(lParam))) {
            return done;
        }
        return {};
    case msg::GestureNotify:
        ry::gui::logScrollInput("win32", "WM_GESTURENOTIFY", 0, 0, 0, false, false, false, "enable gestures");
        return {};
    case msg::MouseMove:
        // The position is kept up to date while buttons are held, since a CaptureChanged record
        // has to release them at the last known place.
        if (const auto it = held_.find(handle); it != held_.end()) {
            it->second.x = x;
            it->second.y = y;
        }
        // Marks the window as awaiting a leave; tracksLeave reports it until MouseLeave clears it.
        leaveSet_.insert(handle);
        postForWindow(token, c.mouseMove, x, y, mkCtrl, mkShift, alt);
        return done;
    case msg::LButtonDown:
    case msg::RButtonDown:
    case msg::MButtonDown: {
        captured_.insert(handle);
        const RyMouseButton button = message == msg::LButtonDown   ? RyMouseButton::Left
                                     : message == msg::RButtonDown ? RyMouseButton::Right
                                                                   : RyMouseButton::Middle;
        // The button bits of the record replace the stored set as a whole: a right press with left
        // held stores 0x0003.
        held_[handle] = HeldButtons{wParam & (kMkLButton | kMkRButton | kMkMButton), x, y};
        postForWindow(token, c.mousePress, x, y, button, mkCtrl, mkShift, alt);
        return done;
    }
    case msg::LButtonUp:
    case msg::RButtonUp:
    case msg::MButtonUp: {
        const RyMouseButton button = message == msg::LButtonUp   ? RyMouseButton::Left
                                     : message == msg::RButtonUp ? RyMouseButton::Right
                                                                 : RyMouseButton::Middle;
        postForWindow(token, c.mouseRelease, x, y, button, mkCtrl, mkShift, alt);
        // Capture lasts until the last button is up. A left release with 0x0002 still set keeps it
        // for the right button.
        if ((wParam & (kMkLButton | kMkRButton | kMkMButton)) == 0) {
            captured_.erase(handle);
            held_.erase(handle);
        } else {
            held_[handle] = HeldButtons{wParam & (kMkLButton | kMkRButton | kMkMButton), x, y};
        }
        return done;
    }
    case msg::CaptureChanged: {
        const auto it = held_.find(handle);
        // Copied before the erase, which ends the iterator's entry; the releases below still need
        // buttons and position.
        const HeldButtons held = it != held_.end() ? it->second : HeldButtons{};
        if (it != held_.end()) {
            held_.erase(it);
        }
        if (captured_.erase(handle) == 0) {
            return done;
        }
        constexpr std::pair<std::uint64_t, RyMouseButton> kButtons[] = {
            {kMkLButton, RyMouseButton::Left}, {kMkRButton, RyMouseButton::Right}, {kMkMButton, RyMouseButton::Middle}};
        for (const auto& [bit, button] : kButtons) {
            // Held bits 0x0011 post a left release, then a middle one.
            if ((held.buttons & bit) != 0) {
                postForWindow(token, c.mouseRelease, held.x, held.y, button, false, false, false);
            }
        }
        return done;
    }
    case msg::LButtonDblClk:
    case msg::RButtonDblClk:
    case msg::MButtonDblClk: {
        const RyMouseButton button = message == msg::LButtonDblClk   ? RyMouseButton::Left
                                     : message == msg::RButtonDblClk ? RyMouseButton::Right
                                                                     : RyMouseButton::Middle;
        postForWindow(token, c.mouseDoubleClick, x, y, button, mkCtrl, mkShift, alt);
        return done;
    }
    case msg::MouseWheel:
        // The delta is the signed high word and the low word holds the modifier bits: 0x00780008
        // is a delta of 120 with Control.
        postForWindow(token, c.wheel, x, y, highWord(static_cast<std::int64_t>(wParam)), mkCtrl, mkShift, alt);
        return done;
    case msg::MouseHWheel:
        // The wheel callback has one delta and no axis, so Shift is forced to mark a horizontal
        // turn. The sign is flipped because a positive horizontal turn means right: 120 arrives as
        // -120.
        postForWindow(token, c.wheel, x, y, -highWord(static_cast<std::int64_t>(wParam)), mkCtrl, true, alt);
        return done;
    case msg::PointerWheel:
        // Pointer wheel records take Control and Shift from the host's key state, not from the low
        // word of wParam.
        postForWindow(token, c.wheel, x, y, highWord(static_cast<std::int64_t>(wParam)), ctrlKey, shiftKey, alt);
        return done;
    case msg::PointerHWheel:
        postForWindow(token, c.wheel, x, y, -highWord(static_cast<std::int64_t>(wParam)), ctrlKey, true, alt);
        return done;
    case msg::MouseLeave:
        leaveSet_.erase(handle);
        postForWindow(token, c.mouseLeave);
        return done;
    default: return {};
    }
}

bool RyWindowProc::handleScrollRequest_(std::uint32_t handle, const RyWin32WindowCallbacks& c, bool horizontal,
                                        int request)
{
    // The request is logged before it is judged, so refused ones show up in the log too.
    const int delta = scrollRequestDelta(request);
    const auto [x, y] = host_->cursorInClient(handle);
    ry::gui::logScrollInput("win32", horizontal ? "WM_HSCROLL" : "WM_VSCROLL", x, y, delta, false, horizontal, false,
                            "request=" + std::to_string(request));
    if (delta == 0 || !c.wheel) {
        return false;
    }
    postForWindow(host_->aliveToken(handle), c.wheel, x, y, delta, host_->keyDown(kVkControl),
                  horizontal || host_->keyDown(kVkShift), host_->keyDown(kVkMenu));
    return true;
}

bool RyWindowProc::handlePanGesture_(std::uint32_t handle, const RyWin32WindowCallbacks& c, const GestureInfo* info)
{
    if (info == nullptr || !info->valid) {
        ry::gui::logScrollInput("win32", "WM_GESTURE", 0, 0, 0, false, false, false, "GetGestureInfo failed");
        return false;
    }
    if (info->id != kGidPan) {
        ry::gui::logScrollInput("win32", "WM_GESTURE", info->x, info->y, 0, false, false, false, "non-pan");
        return false;
    }
    const auto [x, y] = host_->screenToClient(handle, info->x, info->y);
    // The first record of a pan creates an entry that is not valid yet. It sets the starting point
    // and moves nothing.
    PanEntry& entry = pans_[handle];
    const bool wasValid = entry.valid;
    const int dx = wasValid ? x - entry.x : 0;
    const int dy = wasValid ? y - entry.y : 0;
    // The distances are taken before this step because the erase ends the entry. The last movement
    // of a pan is thus still delivered below.
    if ((info->flags & kGfEnd) != 0) {
        pans_.erase(handle);
    } else {
        entry = PanEntry{true, x, y};
    }
    ry::gui::logScrollInput("win32", "WM_GESTURE/GID_PAN", x, y, 0, false, false, false,
                            "pan flags=" + std::to_string(info->flags) + " dx=" + std::to_string(dx) +
                                " dy=" + std::to_string(dy));
    if (wasValid && c.wheel) {
        const bool ctrl = host_->keyDown(kVkControl);
        const bool shift = host_->keyDown(kVkShift);
        const bool alt = host_->keyDown(kVkMenu);
        // The larger axis wins and a tie goes to the horizontal one: dx 5, dy -12 scrolls
        // vertically by -12, while 7 and 7 scrolls horizontally by 7 with Shift forced. The
        // distance is used as the delta unscaled.
        if (std::abs(dx) < std::abs(dy)) {
            if (dy != 0) {
                postForWindow(host_->aliveToken(handle), c.wheel, x, y, dy, ctrl, shift, alt);
            }
        } else if (dx != 0) {
            postForWindow(host_->aliveToken(handle), c.wheel, x, y, dx, ctrl, true, alt);
        }
    }
    return true;
}
