/*
 * Connects the X server to the GUI: it reads X events, turns them into window records in one
 * queue, and passes those through windowProc to the window procedure. translateEvent fills the
 * queue, processEvents empties it, and windowProc does the layer's own bookkeeping around each
 * dispatch. Timers and quit requests use the same queue, so they keep their order with input.
 * Paint records are made from the windows' invalid regions once pending events are read. It also
 * owns the clipboard, cursors, repaint scheduler and window tables, which share one connection.
 */
#include "core/gui/platform/RyX11PlatformIntegration.h"

#include "core/platform/gui/PopupWindow.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/platform/RyGraphicsEngine.h"
#include "core/gui/platform/RyImagePlatformImage.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/platform/RyPlatformWindowTable.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "core/gui/tray/RyX11TrayHost.h"
#include "core/platform/gui/BackBufferTable.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/gui/XWindow.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/platform/thread/ThreadScheduling.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <stdexcept>

using ry::plat::gui::MonitorInfo;
using ry::plat::gui::WindowMessage;

// The window layer as the repaint scheduler sees it.
class RyX11PlatformIntegration::RepaintHost : public RyRepaintScheduler::Host {
public:
    using Handle = RyRepaintScheduler::Handle;

    explicit RepaintHost(RyX11PlatformIntegration* integration) : integration_(integration) {}

    std::int64_t steadyNanoseconds() override { return ry::plat::steadyNanoseconds(); }
    std::uint64_t tickMilliseconds() override { return ry::plat::tickMilliseconds(); }
    bool isWindow(Handle handle) override { return window_(handle) != nullptr; }
    bool isVisible(Handle handle) override
    {
        // The window test comes first, so a dead or oversized handle is not narrowed and sent to
        // the server.
        return window_(handle) != nullptr &&
               ry::plat::gui::readWindowVisibility(*integration_->connection_, id_(handle)).visible;
    }
    bool isMinimised(Handle handle) override
    {
        return window_(handle) != nullptr &&
               ry::plat::gui::readWindowVisibility(*integration_->connection_, id_(handle)).minimised;
    }
    bool clientSize(Handle handle, RyPlatformSize& size) override
    {
        RyX11PlatformWindow* window = window_(handle);
        if (window == nullptr) {
            return false;
        }
        size = RyPlatformSize(std::max(window->clientSize().width, 0), std::max(window->clientSize().height, 0));
        return true;
    }
    void invalidate(Handle handle, const RyRect& rect) override
    {
        if (RyX11PlatformWindow* window = window_(handle)) {
            window->invalidate(rect);
        }
    }
    void updateWindow(Handle handle) override
    {
        if (RyX11PlatformWindow* window = window_(handle)) {
            window->updateNow();
        }
    }
    bool setWindowTimer(Handle handle, std::uint64_t id, int milliseconds) override
    {
        // The range test must precede the narrowing: 0x100000005 would otherwise become 5 and set
        // a timer on another window.
        return handle <= UINT32_MAX && integration_->setTimer(id_(handle), id, milliseconds);
    }
    bool killWindowTimer(Handle handle, std::uint64_t id) override
    {
        return handle <= UINT32_MAX && integration_->killTimer(id_(handle), id);
    }

private:
    static std::uint32_t id_(Handle handle) { return static_cast<std::uint32_t>(handle); }
    RyX11PlatformWindow* window_(Handle handle) const
    {
        // Null covers three cases: handle 0, a handle wider than an X id, and an id that is no
        // longer a window. The methods above rely on this for their own tests.
        if (handle == 0 || handle > UINT32_MAX || !integration_->isWindow(id_(handle))) {
            return nullptr;
        }
        return integration_->windows_.at(id_(handle));
    }

    RyX11PlatformIntegration* integration_;
};

RyX11PlatformIntegration::RyX11PlatformIntegration() : connection_(ry::plat::gui::XConnection::open())
{
    // Must stay ahead of the rest, which dereferences the connection. The scheduler likewise needs
    // its host built first, as it gets the raw pointer.
    if (connection_ == nullptr) {
        throw std::runtime_error("No platform integration available");
    }
    presenter_ = std::make_unique<ry::plat::gui::BackBufferPresenter>(*connection_);
    repaintHost_ = std::make_unique<RepaintHost>(this);
    repaint_ = std::make_unique<RyRepaintScheduler>(repaintHost_.get());
    keys_ = ry::plat::gui::KeyTranslator::fromConnection(*connection_);
    clipboard_ = std::make_unique<ry::plat::gui::XClipboard>(*connection_);
    primary_ = std::make_unique<ry::plat::gui::XClipboard>(*connection_, ry::plat::gui::XClipboard::kPrimarySelection);
    cursors_ = std::make_unique<ry::plat::gui::XCursors>(*connection_);
}

// Returns true when the event is used up, even if it queued nothing. A press becomes a key record
// followed by its characters; a release becomes a single record.
bool RyX11PlatformIntegration::translateKey_(void* event)
{
    if (keys_ == nullptr) {
        return false;
    }
    if (keys_->handleXkbEvent(event)) {
        return true;
    }
    std::uint32_t window = 0;
    std::uint32_t time = 0;
    bool press = false;
    ry::plat::gui::KeyRecord key;
    if (!keys_->translateKeyEvent(event, window, time, press, key)) {
        return false;
    }
    namespace msg = ry::plat::gui::msg;
    // With Alt held the records are the system forms, as the window
    // procedure expects.
    const bool system = key.alt;
    // The modifiers travel in the record because it is dispatched later, when the keyboard may
    // have changed. The window procedure reads these flags in place of the current key state.
    const std::int64_t mods = ry::plat::gui::kKeyModifiersCarried | (key.ctrl ? ry::plat::gui::kKeyCtrl : 0) |
                              (key.shift ? ry::plat::gui::kKeyShift : 0) | (key.alt ? ry::plat::gui::kKeyAlt : 0);
    if (!press) {
        queue_.push_back({window, system ? msg::SysKeyUp : msg::KeyUp, static_cast<std::uint64_t>(key.virtualKey), mods, time});
        return true;
    }
    // A server without detectable auto-repeat sends a held key as release
    // and press with one time stamp: the release is no release.
    if (!keys_->autoRepeatDetectable() && !queue_.empty()) {
        // With release and press both at time 500 for one key, the queued KeyUp is taken back, so
        // the widgets see repeated presses and one final release. This works while the release is
        // still last in the queue.
        const WindowMessage& last = queue_.back();
        if ((last.message == msg::KeyUp || last.message == msg::SysKeyUp) && last.window == window &&
            last.time == time && last.wParam == static_cast<std::uint64_t>(key.virtualKey)) {
            queue_.pop_back();
        }
    }
    // A press may have text but no virtual key; then the characters alone are queued.
    if (key.virtualKey != 0) {
        queue_.push_back({window, system ? msg::SysKeyDown : msg::KeyDown, static_cast<std::uint64_t>(key.virtualKey), mods, time});
    }
    // The text goes out in 16-bit units, so a character outside that range takes two records.
    for (char16_t unit : key.text) {
        queue_.push_back({window, system ? msg::SysChar : msg::Char, static_cast<std::uint64_t>(unit), mods, time});
    }
    return true;
}

RyX11PlatformIntegration::~RyX11PlatformIntegration()
{
    // A tray icon may outlive the application: its host's windows go with
    // this connection.
    const std::set<RyX11TrayHost*> hosts = trayHosts_;
    // Walks a copy, so that a host which leaves trayHosts_ while detaching cannot upset the loop.
    for (RyX11TrayHost* host : hosts) {
        host->detach_();
    }
    // The scheduler goes while its host and the connection still exist, and the back buffers are
    // released while the connection is still open.
    repaint_.reset();
    ry::plat::gui::BackBufferTable::instance().releaseAll(*connection_);
    // The timer callbacks hold this object's address, so they are taken off their application
    // here. The map itself needs no clearing, as it ends with the object.
    for (const auto& [key, timer] : timers_) {
        removeTimer_(timer);
    }
}

void RyX11PlatformIntegration::removeTimer_(const LayerTimer& timer)
{
    (void)RyCoreApplication::removeTimerIfRegistered(timer.application, timer.instance, timer.id);
}

// Starts a window timer that queues a Timer record when it fires, instead of calling anything
// directly. A timer already running under the same window and id is replaced. Returns false
// without an application or for an id that is not a window.
bool RyX11PlatformIntegration::setTimer(std::uint32_t handle, std::uint64_t id, int intervalMs)
{
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr || !isWindow(handle)) {
        return false;
    }
    (void)killTimer(handle, id);
    // The upper bound keeps the multiplication below inside an int: 1,000,000 ms gives
    // 1,000,000,000, under the 32-bit limit. An interval of 0 becomes 1.
    const int ms = std::clamp(intervalMs, 1, 1000 * 1000);
    std::weak_ptr<int> alive = alive_;
    const int timerId = app->addTimer(
        [this, alive, handle, id] {
            // The token is tested before this object is touched, since the callback may run after
            // the integration is gone.
            if (alive.lock() != nullptr) {
                queue_.push_back({handle, ry::plat::gui::msg::Timer, id, 0});
            }
        },
        ms * 1000, false, 0);
    // The instance number is stored beside the pointer so that removeTimer_ can name the
    // application without dereferencing it.
    timers_[{handle, id}] = LayerTimer{app, app->instanceNumber(), timerId};
    return true;
}

void RyX11PlatformIntegration::killWindowTimers_(std::uint32_t handle)
{
    // The map is ordered by handle, then id, so a window's timers lie together and id 0 is the
    // lowest possible start. The loop ends at the first entry of another handle.
    for (auto it = timers_.lower_bound({handle, 0}); it != timers_.end() && it->first.first == handle;) {
        removeTimer_(it->second);
        it = timers_.erase(it);
    }
}

// Stops the timer but leaves the queue alone: a Timer record already queued is still dispatched.
// False means no such timer.
bool RyX11PlatformIntegration::killTimer(std::uint32_t handle, std::uint64_t id)
{
    const auto it = timers_.find({handle, id});
    if (it == timers_.end()) {
        return false;
    }
    removeTimer_(it->second);
    timers_.erase(it);
    return true;
}

void RyX11PlatformIntegration::initialize(RyGuiApplication* application)
{
    application_ = application;
    RyGraphicsEngine::instance().start();
    raiseGuiThreadPriority();
    // Stored last, with release order: a thread that reads a nonzero id in wakeUp is then sure to
    // see application_ as well.
    guiThreadId_.store(ry::plat::currentThreadId(), std::memory_order_release);
}

void RyX11PlatformIntegration::raiseGuiThreadPriority()
{
    RY_LOG_DEBUG("ry.core.gui.platform") << "no per-process priority class on this system; the GUI thread alone is raised";
    // A refused time-critical raise leaves the thread where it was, so the
    // second request is the fallback, itself ignored when refused.
    ry::plat::setCurrentThreadPriority(ry::plat::ThreadPriority::Highest);
    ry::plat::setCurrentThreadPriority(ry::plat::ThreadPriority::TimeCritical);
}

void RyX11PlatformIntegration::releaseAllPlatformWindows()
{
    // The entries are taken out of the table first, then told. The destroyed callback runs
    // directly here, whereas the window procedure posts it, so this does not depend on the event
    // loop running again.
    for (const RyPlatformWindowTable::Entry& entry : RyPlatformWindowTable::instance().takeAll()) {
        if (entry.callbacks != nullptr && entry.callbacks->destroyed) {
            entry.callbacks->destroyed();
        }
    }
}

void RyX11PlatformIntegration::shutdown()
{
    // Windows go before the graphics engine, so their destroyed callbacks run while it is still
    // up.
    releaseAllPlatformWindows();
    RyGraphicsEngine::instance().shutdown();
}

std::unique_ptr<RyPlatformWindow> RyX11PlatformIntegration::createWindow(const RyString& title, int width, int height,
                                                                         const RyPlatformWindowCallbacks& callbacks,
                                                                         const RyPlatformWindowFlags& flags)
{
    return std::make_unique<RyX11PlatformWindow>(this, title, width, height, callbacks, flags);
}

// Two tables describe a window: windows_ maps the id to its object, live_ holds ids whose X window
// exists. They can differ, because the server may report a window destroyed while its object still
// stands; code that needs both has to test both.
void RyX11PlatformIntegration::registerWindow_(std::uint32_t handle, RyX11PlatformWindow* window)
{
    windows_[handle] = window;
    live_.insert(handle);
}

void RyX11PlatformIntegration::unregisterWindow_(std::uint32_t handle, RyX11PlatformWindow* window)
{
    const auto it = windows_.find(handle);
    // The pointer is compared as well as the id. If the id has been given to a newer window, the
    // old object's call must not remove the new entry or its timers.
    if (it != windows_.end() && it->second == window) {
        windows_.erase(it);
        killWindowTimers_(handle);
    }
}

void RyX11PlatformIntegration::destroyNativeWindow_(std::uint32_t handle)
{
    // Before the id can be handed to a new window: a reused handle must not
    // inherit this window's pending region, paint time or live resize.
    repaint_->windowDestroyed(handle);
    killWindowTimers_(handle);
    // Erasing from live_ decides who destroys: a second call for the same handle stops here, so
    // the X window is destroyed once and the Destroy record is sent once.
    if (live_.erase(handle) == 0) {
        return;
    }
    ry::plat::gui::destroyWindow(*connection_, handle);
    // Sent straight to windowProc, not queued, so the record has been handled when this call
    // returns.
    windowProc({handle, ry::plat::gui::msg::Destroy, 0, 0});
}

// Handles what the layer must know before and after the window procedure sees a record. Sizes are
// noted first, input for disabled windows is stopped, and resize and sync records end here. Paint
// and Size have follow-up work after the dispatch.
void RyX11PlatformIntegration::windowProc(const WindowMessage& record)
{
    if (record.message == ry::plat::gui::msg::Size) {
        const auto it = windows_.find(record.window);
        if (it == windows_.end()) {
            return;
        }
        // The origin is cached so pointer records never cost a round trip:
        // a manager's synthetic event says it outright, a real one (our
        // own move, or the frame moving us) is translated once.
        if ((record.wParam & ry::plat::gui::kConfigureSynthetic) != 0) {
            // The origin is read as signed 16-bit halves, since a window can lie left of or above
            // the root's corner: 0xff9c is -100.
            it->second->noteOrigin_(static_cast<std::int16_t>(record.wParam & 0xffff),
                                    static_cast<std::int16_t>((record.wParam >> 16) & 0xffff));
        } else {
            int x = 0;
            int y = 0;
            if (ry::plat::gui::clientRootOrigin(*connection_, record.window, x, y)) {
                it->second->noteOrigin_(x, y);
            }
        }
        const int width = static_cast<int>(record.lParam & 0xffff);
        const int height = static_cast<int>((record.lParam >> 16) & 0xffff);
        it->second->pushMinimumSize_();
        const RyPlatformSize known = it->second->clientSize();
        // A configure event also comes for a plain move. With the size unchanged the record stops
        // here, and the resize callback is not called again.
        if (known.width == width && known.height == height) {
            // The manager waits for a frame this size does not need (unless
            // an earlier size of the same request changed the window: a
            // manager's synthetic notice follows its real one).
            if (!it->second->syncSizeCame_()) {
                (void)it->second->answerSyncRequest_(false);
            }
            return;
        }
        // Noted before the dispatch below, so that clientSize already gives the new size inside
        // the resize callback.
        it->second->noteSize_(width, height);
        it->second->noteSyncSized_();
    }
    namespace msg = ry::plat::gui::msg;
    const bool input = (record.message >= msg::KeyDown && record.message <= msg::SysChar) ||
                       (record.message >= msg::MouseMove && record.message <= 0x020E);
    if (input) {
        const auto it = windows_.find(record.window);
        if (it != windows_.end() && !it->second->isEnabled()) {
            // A window under a modal dialog: its input goes nowhere, and a
            // press brings the dialog forward.
            if (record.message == msg::LButtonDown || record.message == msg::RButtonDown ||
                record.message == msg::MButtonDown) {
                for (const auto& [handle, window] : windows_) {
                    // The parent is an X id stored as a pointer value, so it is narrowed back to
                    // an id for the comparison and not dereferenced.
                    const auto owner = static_cast<std::uint32_t>(
                        reinterpret_cast<std::uintptr_t>(window->flags().parent));
                    if (owner == record.window && window->isEnabled() && isWindow(handle)) {
                        window->activate();
                        break;
                    }
                }
            }
            return;
        }
    }
    switch (record.message) {
    case RyRepaintScheduler::kEnterSizeMove:
        if (windows_.count(record.window) != 0) {
            repaint_->enterSizeMove(record.window);
        }
        return;
    case RyRepaintScheduler::kExitSizeMove:
        if (windows_.count(record.window) != 0) {
            repaint_->exitSizeMove(record.window);
        }
        return;
    case msg::LayerSyncRequest:
        syncRequest_(record.window);
        return;
    case msg::Timer:
        // The id alone does not settle it: the scheduler must also claim the timer, or the record
        // goes on.
        if (record.wParam == RyRepaintScheduler::kLiveResizeTimerId && repaint_->liveResizeTimer(record.window)) {
            return;
        }
        if (record.wParam == kSyncIdleTimerId) {
            syncIdle_(record.window);
            return;
        }
        break;
    default: break;
    }
    (void)proc_.dispatch(record.window, record.message, record.wParam, record.lParam);
    if (record.message == msg::Paint) {
        repaint_->recordPaintTime(record.window);
        // Looked up again after the dispatch, because the paint callback may have destroyed the
        // window.
        if (const auto it = windows_.find(record.window); it != windows_.end()) {
            (void)it->second->answerSyncRequest_(true);
        }
    } else if (record.message == msg::Size && isWindow(record.window)) {
        repaint_->afterSize(record.window);
        // A size with nothing to paint, or a window nobody sees, owes no
        // frame; one paced by live resize answers at its paint.
        const auto it = windows_.find(record.window);
        if (it != windows_.end() && (!it->second->hasInvalidRegion() || !it->second->isMapped())) {
            (void)it->second->answerSyncRequest_(true);
        }
    }
}

// Treats a sync request as a sign of a live resize. The first one starts it, and each one restarts
// the idle timer, as setTimer replaces the running one; the resize ends kSyncIdleMs after the last
// request.
void RyX11PlatformIntegration::syncRequest_(std::uint32_t handle)
{
    if (windows_.count(handle) == 0) {
        return;
    }
    // The protocol has no end of the resize: it ends when the manager
    // stops asking.
    if (!repaint_->isLiveResizeActive(handle)) {
        repaint_->enterSizeMove(handle);
    }
    (void)setTimer(handle, kSyncIdleTimerId, kSyncIdleMs);
}

// Runs when requests have stopped coming. It ends the live resize and answers a request that may
// still be open.
void RyX11PlatformIntegration::syncIdle_(std::uint32_t handle)
{
    (void)killTimer(handle, kSyncIdleTimerId);
    const auto it = windows_.find(handle);
    if (it == windows_.end()) {
        return;
    }
    repaint_->exitSizeMove(handle);
    // A request whose size never came: the manager must not wait for ever.
    (void)it->second->answerSyncRequest_(false);
}

RyPlatformSize RyX11PlatformIntegration::clientSize(std::uint32_t handle)
{
    const auto it = windows_.find(handle);
    return it != windows_.end() ? it->second->clientSize() : RyPlatformSize();
}

RyRect RyX11PlatformIntegration::frameExtents(std::uint32_t handle)
{
    const auto it = windows_.find(handle);
    if (it == windows_.end()) {
        return RyRect();
    }
    const ry::plat::gui::FrameExtents& e = it->second->frameExtents();
    // The order matters to the window procedure, which adds x and y to the width and the other two
    // to the height when it works out a minimum size.
    return RyRect(e.left, e.right, e.top, e.bottom);
}

RyNativeGraphics* RyX11PlatformIntegration::paintContext(std::uint32_t handle)
{
    const auto it = windows_.find(handle);
    return it != windows_.end() ? it->second->paintContext() : nullptr;
}

RyRect RyX11PlatformIntegration::beginPaint(std::uint32_t handle)
{
    const auto it = windows_.find(handle);
    // Taking the region also clears it, which is how processEvents can tell that a queued Paint
    // record has nothing left to do.
    return it != windows_.end() ? it->second->takeInvalidRegion_() : RyRect();
}

RyRect RyX11PlatformIntegration::nativeClientRect(void* handle) const
{
    const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
    const auto it = windows_.find(id);
    // The object may outlive its X window, so an entry in windows_ is not enough. A handle that
    // fails gives an empty rect.
    if (id == 0 || it == windows_.end() || !isWindow(id)) {
        return RyRect();
    }
    const RyPlatformSize size = it->second->clientSize();
    return RyRect(0, 0, std::max(size.width, 0), std::max(size.height, 0));
}

RyRect RyX11PlatformIntegration::windowScreenRect(void* handle) const
{
    const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
    const auto it = windows_.find(id);
    if (id == 0 || it == windows_.end() || !isWindow(id)) {
        return RyRect();
    }
    const RyX11PlatformWindow& w = *it->second;
    const ry::plat::gui::FrameExtents& e = w.frameExtents();
    const RyPlatformWindow::Origin origin = w.clientScreenOrigin();
    // The frame is added around the client area: a client of 800 by 600 at 100, 130 with extents
    // left 4, right 4, top 30, bottom 4 gives 96, 100, 808, 634.
    return RyRect(origin.x - e.left, origin.y - e.top, std::max(w.clientSize().width + e.left + e.right, 0),
                  std::max(w.clientSize().height + e.top + e.bottom, 0));
}

// Appends a Paint record for live windows with an invalid region. A burst of expose events thus
// ends in one paint, placed behind the input already queued.
void RyX11PlatformIntegration::queuePaints_()
{
    for (const auto& [handle, window] : windows_) {
        if (!window->hasInvalidRegion() || live_.count(handle) == 0) {
            continue;
        }
        // One record a window is enough, since its paint takes the whole region.
        const bool queued = std::any_of(queue_.begin(), queue_.end(), [handle = handle](const WindowMessage& r) {
            return r.window == handle && r.message == ry::plat::gui::msg::Paint;
        });
        if (!queued) {
            queue_.push_back({handle, ry::plat::gui::msg::Paint, 0, 0});
        }
    }
}

std::weak_ptr<void> RyX11PlatformIntegration::aliveToken(std::uint32_t handle)
{
    const auto it = windows_.find(handle);
    // An empty token for an unknown window makes closures posted with it do nothing.
    return it != windows_.end() ? it->second->aliveToken() : std::weak_ptr<void>();
}

std::unique_ptr<RyPlatformPainter> RyX11PlatformIntegration::createPainter()
{
    return std::make_unique<RyCairoPainter>();
}

std::unique_ptr<RyPlatformImage> RyX11PlatformIntegration::makeImage(const RyPlatformSize& size, int format)
{
    // Format 0 is replaced by 3; other values pass unchanged.
    return std::make_unique<RyImagePlatformImage>(size, format == 0 ? 3 : format);
}

std::unique_ptr<RyPlatformImage> RyX11PlatformIntegration::createImage(const RyPlatformSize& size, int format)
{
    return makeImage(size, format);
}

void RyX11PlatformIntegration::postRecord(const WindowMessage& record)
{
    // The queue has no lock here, so records must come from the GUI thread.
    queue_.push_back(record);
}

void RyX11PlatformIntegration::postQuit(int exitCode)
{
    WindowMessage quit;
    quit.message = ry::plat::gui::msg::Quit;
    // Going through 32 unsigned bits keeps a negative code intact: -1 is stored as 0xffffffff and
    // read back as -1 in processEvents. The record waits behind those already queued.
    quit.wParam = static_cast<std::uint64_t>(static_cast<std::uint32_t>(exitCode));
    queue_.push_back(quit);
}

std::unique_ptr<RyTrayHost> RyX11PlatformIntegration::createTrayHost()
{
    return std::make_unique<RyX11TrayHost>(*this);
}

int RyX11PlatformIntegration::addEventFilter(std::function<bool(const void* event)> filter)
{
    // Ids count up and are not reused by removal, so an old id cannot remove a newer filter.
    const int id = nextFilterId_++;
    filters_.emplace_back(id, std::move(filter));
    return id;
}

void RyX11PlatformIntegration::removeEventFilter(int id)
{
    std::erase_if(filters_, [id](const auto& entry) { return entry.first == id; });
}

// Passes one X event through a chain in which a stage that takes it ends the work: pop-ups,
// filters, selections, back buffers, keys, and last the window records. Some records are settled
// here on the window object; the others are queued for processEvents.
void RyX11PlatformIntegration::translateEvent(void* event)
{
    // Whoever ends up with the input, it was the user's: activation
    // requests carry its time.
    if (const std::uint32_t time = ry::plat::gui::userInputTime(event); time != 0) {
        lastUserInputTime_ = time;
    }
    // Pop-ups first: their grabbed keys and pointer events are theirs, and
    // what is still queued for a closed one is dropped there.
    if (ry::plat::gui::PopupWindow::dispatchEvent(*connection_, event)) {
        return;
    }
    if (!filters_.empty()) {
        // A copy: a filter may add or remove filters.
        const auto filters = filters_;
        for (const auto& [id, filter] : filters) {
            // A filter removed by an earlier one during this event is skipped, because its owner
            // may be gone. One added meanwhile first sees the next event.
            const bool stillThere = std::any_of(filters_.begin(), filters_.end(),
                                                [id = id](const auto& entry) { return entry.first == id; });
            if (stillThere && filter(event)) {
                return;
            }
        }
    }
    if (clipboard_->handleEvent(event) || primary_->handleEvent(event) ||
        ry::plat::gui::BackBufferTable::instance().handleEvent(*connection_, event) ||
        translateKey_(event)) {
        return;
    }
    const WindowMessage record = ry::plat::gui::translateWindowEvent(*connection_, event);
    if (record.message == ry::plat::gui::msg::Destroy) {
        // The server reports the window gone. The id leaves live_ while the object stays in
        // windows_ until it unregisters. No record is queued; destroyNativeWindow_ dispatches its
        // own.
        repaint_->windowDestroyed(record.window);
        live_.erase(record.window);
        ry::plat::gui::BackBufferTable::instance().release(*connection_, record.window);
        return;
    }
    namespace msg = ry::plat::gui::msg;
    WindowMessage queued = record;
    switch (record.message) {
    case msg::Null: return;
    case msg::Paint: {
        const auto it = windows_.find(record.window);
        if (it != windows_.end()) {
            // An expose just adds to the invalid region: lParam packs x and y, wParam packs width
            // and height. The Paint record itself comes from queuePaints_.
            it->second->invalidate(RyRect(static_cast<int>(record.lParam & 0xffff),
                                          static_cast<int>((record.lParam >> 16) & 0xffff),
                                          static_cast<int>(record.wParam & 0xffff),
                                          static_cast<int>((record.wParam >> 16) & 0xffff)));
        }
        return;
    }
    case msg::LayerFrameExtents: {
        const auto it = windows_.find(record.window);
        if (it != windows_.end()) {
            it->second->noteFrameExtents_(ry::plat::gui::readFrameExtents(*connection_, record.window));
        }
        return;
    }
    case msg::LayerSyncRequest: {
        // Noted now, ahead of the size the manager sends next; the live
        // resize starts in queue order.
        const auto it = windows_.find(record.window);
        if (it == windows_.end()) {
            return;
        }
        it->second->noteSyncRequest_(record.wParam);
        break;
    }
    case msg::LayerReparented: {
        // A manager's frame moved the client: its origin is translated once
        // here, not per pointer event.
        const auto it = windows_.find(record.window);
        int x = 0;
        int y = 0;
        if (it != windows_.end() && ry::plat::gui::clientRootOrigin(*connection_, record.window, x, y)) {
            it->second->noteOrigin_(x, y);
        }
        return;
    }
    case msg::LButtonDown:
    case msg::RButtonDown:
    case msg::MButtonDown:
        // The click tracker gets the press with its window, position and server time. When it
        // answers true, the widgets get a double click in place of a second press.
        if (clicks_.press(record.window, static_cast<int>(record.message), static_cast<std::int16_t>(record.lParam & 0xffff),
                          static_cast<std::int16_t>((record.lParam >> 16) & 0xffff), record.time)) {
            // Each button-down code lies two below its double click.
            queued.message = record.message + 2;
        }
        break;
    case msg::MouseMove:
        // Only the newest position of a burst matters to the widgets.
        if (!queue_.empty() && queue_.back().message == msg::MouseMove && queue_.back().window == record.window) {
            queue_.back() = record;
            return;
        }
        break;
    case msg::MouseLeave:
        // Unmapping ends the implicit grab of a drag without a release.
        if ((record.wParam & ry::plat::gui::kLeaveUnmapped) != 0 && proc_.hasCapture(record.window)) {
            WindowMessage lost = record;
            lost.message = msg::CaptureChanged;
            lost.wParam = 0;
            queue_.push_back(lost);
        }
        // The window procedure sets this mark on a move and clears it on a leave, so a leave with
        // no dispatched move before it is dropped.
        if (!proc_.tracksLeave(record.window)) {
            return;
        }
        // An unmap under the pointer may bring the server's LeaveNotify as
        // well as the unmap: one leave per entry.
        for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
            if (it->window != record.window) {
                continue;
            }
            if (it->message == msg::MouseLeave) {
                return;
            }
            if (it->message == msg::MouseMove) {
                break;
            }
        }
        break;
    default: break;
    }
    queue_.push_back(queued);
}

void RyX11PlatformIntegration::dispatchRecord(const WindowMessage& record)
{
    windowProc(record);
}

bool RyX11PlatformIntegration::prepareToSleep()
{
    // Requests still buffered go out before the wait, or the server could not answer them. Events
    // already read into memory are handled too, since they would not make the connection's
    // descriptor readable again. A true result means there is work and the loop should not sleep.
    connection_->flush();
    while (ry::plat::gui::XEventPtr event = connection_->pollQueuedEvent()) {
        translateEvent(event.get());
    }
    const bool invalid = std::any_of(windows_.begin(), windows_.end(), [this](const auto& entry) {
        return entry.second->hasInvalidRegion() && live_.count(entry.first) != 0;
    });
    return !queue_.empty() || invalid;
}

int RyX11PlatformIntegration::logicalDpi()
{
    // A negative value means not read yet; after that the first answer is kept.
    if (logicalDpi_ < 0) {
        logicalDpi_ = ry::plat::gui::readScreenDpi(*connection_);
    }
    return logicalDpi_;
}

int RyX11PlatformIntegration::workAreaHeight()
{
    return connectionLost_ ? 0 : ry::plat::gui::readWorkAreaHeight(*connection_);
}

int RyX11PlatformIntegration::processEvents()
{
    // Events are read until none is left before anything is dispatched, which lets moves merge and
    // exposes gather into one region.
    while (ry::plat::gui::XEventPtr event = connection_->pollEvent()) {
        translateEvent(event.get());
    }
    if (connection_->hasError()) {
        // The server is gone: every window with it, once, and the loop
        // ends instead of waking again and again on the dead descriptor.
        if (!connectionLost_) {
            // Set before the callbacks run, so that a nested call does not release the windows
            // twice and workAreaHeight stops asking the dead connection.
            connectionLost_ = true;
            RY_LOG_ERROR("ry.core.gui.platform") << "the connection to the X server was lost; every window is gone";
            // Emptied before the destroyed callbacks, so that no queued record is left for a
            // window that is gone.
            live_.clear();
            queue_.clear();
            releaseAllPlatformWindows();
        }
        if (RyCoreApplication* app = RyCoreApplication::instance()) {
            app->quit();
        }
        return 0;
    }
    queuePaints_();
    int dispatched = 0;
    while (!queue_.empty()) {
        // Copied and removed before the dispatch, because handling a record may add to the queue
        // or empty it. Records added meanwhile are handled in this same pass.
        const WindowMessage record = queue_.front();
        queue_.pop_front();
        if (record.message == ry::plat::gui::msg::Quit) {
            RyCoreApplication* app = RyCoreApplication::instance();
            if (app != nullptr) {
                app->setExitCode(static_cast<int>(static_cast<std::uint32_t>(record.wParam)));
                app->quit();
            }
            // Records behind the quit stay in the queue and are not dispatched in this pass.
            break;
        }
        if (record.message == ry::plat::gui::msg::Paint) {
            // A paint inside the call (UpdateWindow) may have emptied the
            // region since this record was queued.
            const auto it = windows_.find(record.window);
            if (it != windows_.end() && !it->second->hasInvalidRegion()) {
                continue;
            }
        }
        dispatchRecord(record);
        ++dispatched;
    }
    // Sends the requests made by the dispatched records, such as drawing, without waiting for the
    // next sleep.
    connection_->flush();
    return dispatched;
}

void RyX11PlatformIntegration::wakeUp()
{
    // May run on another thread. Before initialize has finished there is no loop to wake, and the
    // call does nothing.
    if (guiThreadId_.load(std::memory_order_acquire) == 0 || application_ == nullptr) {
        return;
    }
    application_->wakeUp();
}

std::vector<MonitorInfo> RyX11PlatformIntegration::monitorInfo()
{
    return connection_->monitors();
}

RyList<RyString> RyX11PlatformIntegration::screens()
{
    std::vector<MonitorInfo> monitors = monitorInfo();
    // Works on a copy of the list, so the choice of a primary monitor affects these texts alone.
    // An entry reads like "HDMI-1 (1920x1080) [Primary]".
    ry::plat::gui::choosePrimaryMonitor(monitors);
    RyList<RyString> result;
    for (const MonitorInfo& m : monitors) {
        std::string text =
            m.name + " (" + std::to_string(m.width) + "x" + std::to_string(m.height) + ")";
        if (m.primary) {
            text += " [Primary]";
        }
        result.append(RyString(text));
    }
    // Callers get at least one entry, even when the server reports no monitor.
    if (result.isEmpty()) {
        result.append(RyString("Primary Display"));
    }
    return result;
}

RyString RyX11PlatformIntegration::clipboardText(std::size_t maxBytes, bool* tooLarge)
{
    return RyString(clipboard_->text(maxBytes, tooLarge));
}

void RyX11PlatformIntegration::setClipboardText(const RyString& text)
{
    clipboard_->setText(text.toStdString());
    // The flush lets the server learn of the new selection now; without it the request could sit
    // in the buffer until the loop next runs.
    connection_->flush();
}

void RyX11PlatformIntegration::setSelectionText(const RyString& text)
{
    // This is the X primary selection, held apart from the clipboard, so selecting text does not
    // replace what was copied.
    primary_->setText(text.toStdString());
    connection_->flush();
}
