/*
 * Creates a top-level X window and keeps its size, invalid region, cursor and pending sync request
 * on the client side, so these can be read without asking the server. The constructor fills spec_
 * from the flags, creates the window, then enters it in the window table and the integration;
 * destroy undoes this and sets handle_ to 0. Painting has two halves: update and invalidate grow
 * one bounding rectangle, and updateNow sends a Paint message through the integration's
 * windowProc. A sync request passes through noteSyncRequest_, noteSyncSized_ and
 * answerSyncRequest_, in that order.
 */
#include "core/gui/platform/RyX11PlatformWindow.h"

#include "core/gui/platform/RyPlatformWindowTable.h"
#include "core/gui/platform/RyTraceScope.h"
#include "core/platform/gui/BackBufferTable.h"
#include "core/platform/gui/XSyncCounter.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/routing/RyWindowCallbackPosting.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

// std::remove moves the kept bytes forward and erase cuts the leftover tail, so "a", NUL, "b"
// becomes "ab". Working on bytes cannot split a character, because UTF-8 uses a zero byte for NUL
// alone.
std::string utf8WithoutNuls(const RyString& text)
{
    std::string result = text.toStdString();
    result.erase(std::remove(result.begin(), result.end(), '\0'), result.end());
    return result;
}

bool RyX11PlatformWindow::TEST_classRegistered()
{
    return RyPlatformWindowTable::instance().classRegistered();
}

// callbacks_ has to be set before boundedSize_ runs, which reads the owner's minimum through it.
// Registration comes last, so a throw from a refused window leaves nothing to take back.
RyX11PlatformWindow::RyX11PlatformWindow(RyX11PlatformIntegration* integration, const RyString& title, int width,
                                         int height, const RyPlatformWindowCallbacks& callbacks,
                                         const RyPlatformWindowFlags& flags)
    : integration_(integration), flags_(flags), alive_(std::make_shared<int>(0))
{
    RyPlatformWindowTable& table = RyPlatformWindowTable::instance();
    // The size query captures this and reads size_ at each call, so it follows later resizes; it
    // is valid only while this object lives.
    callbacks_ = std::make_shared<RyWin32WindowCallbacks>(ry::gui::adaptWindowCallbacks(
        callbacks, [this](void*) { return size_; }));
    if (!table.classRegistered()) {
        table.setClassRegistered(true);
    }
    spec_.type = flags.type;
    spec_.frameless = flags.frameless;
    spec_.modal = flags.modal;
    spec_.programClass = flags.programClass;
    // Type 0 is a condition here, not a default: a window of type 1 with resizable set still gets
    // false.
    spec_.resizable = flags.type == 0 && flags.resizable;
    spec_.minimizeBox = flags.type == 0 && flags.minimizeButton;
    spec_.maximizeBox = flags.type == 0 && flags.maximizeButton;
    spec_.skipTaskbar = !flags.showInTaskbar || flags.type == 2 || flags.toolWindow;
    spec_.closeBox = flags.closeButton;
    spec_.toolWindow = flags.type == 0 && flags.toolWindow;
    spec_.above = flags.topMost;
    // The parent's X id travels in a pointer-sized value. X ids fit in 32 bits, so the narrowing
    // loses nothing, and a null parent gives 0.
    spec_.transientFor = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(flags.parent));
    if (callbacks_->minimumSize) {
        const RyPlatformSize minimum = callbacks_->minimumSize();
        // Kept in spec_ as the last known hints, which pushMinimumSize_ compares with later
        // answers.
        spec_.minWidth = std::max(minimum.width, 0);
        spec_.minHeight = std::max(minimum.height, 0);
    }
    const RyPlatformSize size = boundedSize_(width, height);
    spec_.width = size.width;
    spec_.height = size.height;
    spec_.title = utf8WithoutNuls(title);
    handle_ = ry::plat::gui::createTopLevelWindow(integration_->connection(), spec_);
    if (handle_ == 0) {
        throw std::runtime_error("Failed to create Win32 platform window.");
    }
    size_ = size;
    syncCounter_ = ry::plat::gui::enableSyncRequests(integration_->connection(), handle_);
    // The frame is known before the first show: a window centred or placed
    // by its outer size needs it.
    ry::plat::gui::requestFrameExtents(integration_->connection(), handle_);
    integration_->cursors().apply(handle_, integration_->cursors().load({"left_ptr", "default"}));
    graphics_.kind = RyNativeGraphics::Kind::Window;
    graphics_.presenter = &integration_->presenter();
    graphics_.window = handle_;
    // The serial tells this object's table entry from a later window's under the same id; replace
    // and forget pass both.
    ownerSerial_ = table.nextOwnerSerial();
    table.insert(handle_, ownerSerial_, callbacks_);
    integration_->registerWindow_(handle_, this);
}

RyX11PlatformWindow::~RyX11PlatformWindow()
{
    destroy();
}

// The minimum is applied first and the floor of 1 last, since X refuses windows without width or
// height. With a minimum of 200 x 0, a request for 50 x 0 gives 200 x 1.
RyPlatformSize RyX11PlatformWindow::boundedSize_(int width, int height) const
{
    if (callbacks_->minimumSize) {
        const RyPlatformSize minimum = callbacks_->minimumSize();
        if (minimum.width > 0) {
            width = std::max(width, minimum.width);
        }
        if (minimum.height > 0) {
            height = std::max(height, minimum.height);
        }
    }
    return RyPlatformSize(std::max(width, 1), std::max(height, 1));
}

// A second call returns at the handle check, so the destructor may follow an explicit destroy.
// handle_ is cleared last because the steps before it need the id.
void RyX11PlatformWindow::destroy()
{
    if (handle_ == 0) {
        return;
    }
    RyPlatformWindowTable& table = RyPlatformWindowTable::instance();
    // The owner is destroying the window itself: the destroy that follows
    // must not report back to it.
    auto quiet = std::make_shared<RyWin32WindowCallbacks>(*callbacks_);
    // Only the copy loses its destroyed callback; anyone still holding the shared original sees it
    // unchanged.
    quiet->destroyed = nullptr;
    (void)table.replace(handle_, ownerSerial_, quiet);
    // Dropping the only strong reference expires the tokens from aliveToken before the native
    // teardown starts.
    alive_.reset();
    // The back buffer and the counter go while the window still exists, as both belong to it.
    ry::plat::gui::BackBufferTable::instance().release(integration_->connection(), handle_);
    ry::plat::gui::destroySyncCounter(integration_->connection(), syncCounter_);
    syncCounter_ = 0;
    syncWanted_ = false;
    integration_->destroyNativeWindow_(handle_);
    (void)table.forget(handle_, ownerSerial_);
    if (table.size() == 0) {
        table.setClassRegistered(false);
    }
    integration_->unregisterWindow_(handle_, this);
    handle_ = 0;
}

// Changes the records only: neither the server nor the owner is told. size_ and spec_ must agree,
// since both are handed to the window calls.
void RyX11PlatformWindow::noteSize_(int width, int height) noexcept
{
    size_ = RyPlatformSize(width, height);
    spec_.width = width;
    spec_.height = height;
}

// A new request replaces an unanswered one: after 7 and then 8, only 8 reaches the counter. The
// size mark is reset, because a size that came before this request does not count for it.
void RyX11PlatformWindow::noteSyncRequest_(std::uint64_t value) noexcept
{
    syncValue_ = value;
    syncWanted_ = syncCounter_ != 0;
    syncSized_ = false;
}

// Both flags fall before the counter is set, so one request is answered at most once. With
// sizedOnly, a request whose size has not come stays pending for a later call.
bool RyX11PlatformWindow::answerSyncRequest_(bool sizedOnly)
{
    if (!syncWanted_ || (sizedOnly && !syncSized_)) {
        return false;
    }
    syncWanted_ = false;
    syncSized_ = false;
    ry::plat::gui::setSyncCounter(integration_->connection(), syncCounter_, syncValue_);
    return true;
}

void RyX11PlatformWindow::pushMinimumSize_()
{
    if (handle_ == 0 || !callbacks_->minimumSize) {
        return;
    }
    const RyPlatformSize minimum = callbacks_->minimumSize();
    // Clamped before the comparison, so a minimum of -5 x 40 counts as 0 x 40 and matches hints
    // already stored that way.
    const int width = std::max(minimum.width, 0);
    const int height = std::max(minimum.height, 0);
    // Unchanged hints are not sent again: a manager answering a hints
    // change with a ConfigureNotify would otherwise be asked for ever.
    if (width == spec_.minWidth && height == spec_.minHeight) {
        return;
    }
    spec_.minWidth = width;
    spec_.minHeight = height;
    ry::plat::gui::setSizeHints(integration_->connection(), handle_, spec_, size_.width, size_.height);
}

void RyX11PlatformWindow::setCursor(CursorType type)
{
    // Default is turned into Arrow before the comparison, so going from one to the other sends
    // nothing. A new window starts at Arrow with that cursor already applied by the constructor,
    // so a first call with Arrow is a no-op too.
    if (type == CursorType::Default) {
        type = CursorType::Arrow;
    }
    if (handle_ == 0 || type == cursor_) {
        return;
    }
    ry::plat::gui::XCursors& cursors = integration_->cursors();
    // The core cursor font's name first: every server has it, themes or not.
    std::uint32_t id = 0;
    switch (type) {
    case CursorType::Hand: id = cursors.load({"hand2", "pointer"}); break;
    case CursorType::IBeam: id = cursors.load({"xterm", "text"}); break;
    case CursorType::Cross: id = cursors.load({"crosshair"}); break;
    case CursorType::Wait: id = cursors.load({"watch", "wait"}); break;
    case CursorType::SizeAll: id = cursors.load({"fleur", "move"}); break;
    case CursorType::SizeNS: id = cursors.load({"sb_v_double_arrow", "ns-resize"}); break;
    case CursorType::SizeWE: id = cursors.load({"sb_h_double_arrow", "ew-resize"}); break;
    case CursorType::SizeNWSE: id = cursors.load({"bottom_right_corner", "nwse-resize"}); break;
    case CursorType::SizeNESW: id = cursors.load({"bottom_left_corner", "nesw-resize"}); break;
    // Arrow ends up here, along with any type that has no case of its own.
    default: id = cursors.load({"left_ptr", "default"}); break;
    }
    cursors.apply(handle_, id);
    cursor_ = type;
    ++cursorChanges_;
}

void RyX11PlatformWindow::show()
{
    if (handle_ == 0) {
        return;
    }
    // The hints go out before the map request, so the manager has the current minimum when it
    // first places the window.
    pushMinimumSize_();
    ry::plat::gui::mapWindow(integration_->connection(), handle_);
    mapped_ = true;
    // Painted at once, as on Windows; what the server shows only after its
    // MapNotify comes back as an Expose and is painted again.
    update();
    // Needs the update before it: updateNow does nothing while the invalid region is empty.
    updateNow();
}

void RyX11PlatformWindow::hide()
{
    if (handle_ != 0) {
        ry::plat::gui::unmapWindow(integration_->connection(), handle_);
        mapped_ = false;
        // A manager drops the frame's property of a window it lets go; asked
        // again, it tells the frame the next show will get.
        ry::plat::gui::requestFrameExtents(integration_->connection(), handle_);
    }
}

// resizable is not taken over from flags. The derived spec_ fields follow the constructor's rules,
// so a type 2 window stays off the task bar even with showInTaskbar set.
void RyX11PlatformWindow::setFrame(const RyPlatformWindowFlags& flags)
{
    if (handle_ == 0) {
        return;
    }
    flags_.frameless = flags.frameless;
    flags_.minimizeButton = flags.minimizeButton;
    flags_.maximizeButton = flags.maximizeButton;
    flags_.closeButton = flags.closeButton;
    flags_.toolWindow = flags.toolWindow;
    flags_.topMost = flags.topMost;
    flags_.showInTaskbar = flags.showInTaskbar;
    spec_.frameless = flags_.frameless;
    spec_.minimizeBox = flags_.type == 0 && flags_.minimizeButton;
    spec_.maximizeBox = flags_.type == 0 && flags_.maximizeButton;
    spec_.closeBox = flags_.closeButton;
    spec_.toolWindow = flags_.type == 0 && flags_.toolWindow;
    spec_.skipTaskbar = !flags_.showInTaskbar || flags_.type == 2 || flags_.toolWindow;
    spec_.above = flags_.topMost;
    spec_.explicitDecorations = true;
    ry::plat::gui::applyWindowFrame(integration_->connection(), handle_, spec_, mapped_);
    update();
}

void RyX11PlatformWindow::setTitle(const RyString& title)
{
    if (handle_ != 0) {
        ry::plat::gui::setWindowTitle(integration_->connection(), handle_, utf8WithoutNuls(title));
    }
}

void RyX11PlatformWindow::activate()
{
    // A hidden window stays hidden: only a shown one is brought forward.
    if (handle_ != 0 && mapped_) {
        ry::plat::gui::activateWindow(integration_->connection(), handle_, integration_->lastUserInputTime());
    }
}

void RyX11PlatformWindow::setIcons(const std::vector<ry::plat::gui::NativeIcon>& icons)
{
    if (handle_ != 0) {
        ry::plat::gui::setWindowIcons(integration_->connection(), handle_, icons);
    }
}

void RyX11PlatformWindow::resize(int width, int height)
{
    if (handle_ == 0) {
        return;
    }
    const RyTraceScope scope("win32.platformResize");
    const RyPlatformSize size = boundedSize_(width, height);
    // spec_ takes the fresh minimum before resizeWindow reads it. A following pushMinimumSize_
    // then finds the hints unchanged and sends nothing.
    if (callbacks_->minimumSize) {
        const RyPlatformSize minimum = callbacks_->minimumSize();
        spec_.minWidth = std::max(minimum.width, 0);
        spec_.minHeight = std::max(minimum.height, 0);
    }
    ry::plat::gui::resizeWindow(integration_->connection(), handle_, spec_, size.width, size.height);
    // Synchronous size: the owner learns the size now, not after the
    // server's ConfigureNotify.
    noteSize_(size.width, size.height);
    // The local reference keeps the callback set alive if the owner destroys this window from
    // inside resize; no member is touched after the call.
    const std::shared_ptr<RyWin32WindowCallbacks> callbacks = callbacks_;
    if (callbacks->resize) {
        callbacks->resize(size.width, size.height);
    }
}

void RyX11PlatformWindow::move(int x, int y)
{
    if (handle_ != 0) {
        ry::plat::gui::moveWindow(integration_->connection(), handle_, spec_, x, y);
    }
}

void RyX11PlatformWindow::update()
{
    invalidate(RyRect(0, 0, size_.width, size_.height));
}

// The rectangle is clipped to the client area first. In a 100 x 80 window, (-10, 10, 30, 20)
// becomes (0, 10, 20, 20); one that lies wholly outside is dropped.
void RyX11PlatformWindow::invalidate(const RyRect& rect)
{
    if (handle_ == 0) {
        return;
    }
    const int left = std::max(rect.x, 0);
    const int top = std::max(rect.y, 0);
    const int right = std::min(rect.x + std::max(rect.width, 0), size_.width);
    const int bottom = std::min(rect.y + std::max(rect.height, 0), size_.height);
    if (right <= left || bottom <= top) {
        return;
    }
    if (!hasInvalidRegion()) {
        invalid_ = RyRect(left, top, right - left, bottom - top);
        return;
    }
    // One bounding box stands for all damage, so gaps are painted too: (0, 10, 20, 20) joined with
    // (50, 50, 10, 10) gives (0, 10, 60, 50).
    const int unionLeft = std::min(invalid_.x, left);
    const int unionTop = std::min(invalid_.y, top);
    const int unionRight = std::max(invalid_.x + invalid_.width, right);
    const int unionBottom = std::max(invalid_.y + invalid_.height, bottom);
    invalid_ = RyRect(unionLeft, unionTop, unionRight - unionLeft, unionBottom - unionTop);
}

// The paint runs inside this call rather than through a queue. The region is not emptied here;
// takeInvalidRegion_ does that.
void RyX11PlatformWindow::updateNow()
{
    if (handle_ != 0 && hasInvalidRegion()) {
        integration_->windowProc({handle_, ry::plat::gui::msg::Paint, 0, 0});
    }
}

// Emptied as it is handed out, so an invalidate made during the paint starts a new region instead
// of being lost.
RyRect RyX11PlatformWindow::takeInvalidRegion_() noexcept
{
    const RyRect region = invalid_;
    invalid_ = RyRect();
    return region;
}

// Widened through uintptr_t to pointer size; after destroy the result is null.
void* RyX11PlatformWindow::nativeHandle() const
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle_));
}
