// RyX11PlatformIntegration: the platform integration over X11.
//
// The constructor opens the connection named by DISPLAY (DISPLAY only;
// none or unreachable throws std::runtime_error "No platform integration
// available") and interns the atoms the GUI uses in one batch. The layer
// queue holds records shaped like window messages (see WindowMessage.h):
// records the window layer synthesises (paints, timers) and the quit record.
//
// A connection the server dropped: processEvents gives every registered
// window its destroyed callback once, logs one error line and quits the
// thread's application each time it is called (never dispatching again).
//
// processEvents drains the server's events into records, adds a paint
// record for each window whose invalid region is not empty (an Expose
// joins the region; a paint empties it), then dispatches the queued records
// in order through dispatchRecord, and flushes. A quit
// record is not dispatched: its code becomes the application's exit code,
// the application quits, and the records behind it stay queued for the next
// call.
//
// Screens: RandR 1.5 monitors, "<name> (<w>x<h>)" with " [Primary]" on the
// primary one (none flagged: the one holding the root origin, else the
// first); no monitor gives ["Primary Display"].
//
// Clipboard: the CLIPBOARD selection (XClipboard.h). setClipboardText owns
// it and serves the text (INCR when large; empty text is an owned empty
// text); clipboardText answers the own text at once, else asks the owner
// (reading at most the caller's cap: a larger offer answers empty text and
// says so)
// and waits at most 500 ms per answer, other events staying queued; any
// failure gives empty text. Clipboard content on X lives with its owner:
// once this program ends, the text it set is gone unless a clipboard
// manager took it over. setSelectionText owns PRIMARY the same way.
//
// Threads: the GUI thread, except wakeUp (any thread).
#pragma once

#include "core/gui/paint/RyRepaintScheduler.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/platform/RyWindowProc.h"
#include "core/platform/gui/BackBufferPresenter.h"
#include "core/platform/gui/ClickTracker.h"
#include "core/platform/gui/KeyTranslator.h"
#include "core/platform/gui/XClipboard.h"
#include "core/platform/gui/XCursors.h"
#include "core/platform/gui/WindowMessage.h"
#include "core/platform/gui/XConnection.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <vector>

class RyCoreApplication;
class RyX11PlatformWindow;
class RyX11TrayHost;

class RyX11PlatformIntegration : public RyPlatformIntegration, private RyWindowProcHost {
public:
    RyX11PlatformIntegration();
    ~RyX11PlatformIntegration() override;

    void initialize(RyGuiApplication* application) override;
    void shutdown() override;
    std::unique_ptr<RyPlatformWindow> createWindow(const RyString& title, int width, int height,
                                                   const RyPlatformWindowCallbacks& callbacks,
                                                   const RyPlatformWindowFlags& flags) override;
    // An unbound RyCairoPainter; bound to a window's paint context it draws
    // into the window's back buffer and puts the frame through presenter().
    std::unique_ptr<RyPlatformPainter> createPainter() override;
    std::unique_ptr<RyPlatformImage> createImage(const RyPlatformSize& size, int format) override;
    int processEvents() override;
    void wakeUp() override;
    RyList<RyString> screens() override;
    RyString clipboardText(std::size_t maxBytes = kDefaultClipboardCap, bool* tooLarge = nullptr) override;
    void setClipboardText(const RyString& text) override;
    void setSelectionText(const RyString& text) override;
    const char* name() const override { return "x11"; }
    // _NET_WORKAREA's height (one round trip); 0 without one.
    int workAreaHeight() override;
    // Xft.dpi, else the screen's size (read once, at the first ask).
    int logicalDpi() override;
    int inputDescriptor() const override { return connection_->fileDescriptor(); }
    // Flushes, then translates every event XCB already buffered (a round
    // trip reads them without the socket staying readable).
    bool prepareToSleep() override;
    // This integration's windows' repaints: invalidations join a window's
    // invalid region when flushed, each dispatched paint records its paint
    // time, a reported size takes the resize step (forced flush, then the
    // paint at once), the sizing-loop records and the "RYRZ" timer go to the
    // live-resize steps, and a destroyed window's entries go with it.
    // A window manager's _NET_WM_SYNC_REQUEST puts the window in live resize
    // until kSyncIdleMs pass without another (the timer "RYSQ"), and its
    // value is set on the window's counter once the frame of the size that
    // follows is painted (at once when that size changes nothing or leaves
    // nothing to paint; at the latest when the live resize ends).
    RyRepaintScheduler* repaintScheduler() override { return repaint_.get(); }
    static constexpr int kSyncIdleMs = 250;
    // "RYSQ", most significant byte first.
    static constexpr std::uint64_t kSyncIdleTimerId = 0x52595351;
    // An RyX11TrayHost on this connection.
    std::unique_ptr<RyTrayHost> createTrayHost() override;

    // createImage's rules without a connection: an RyImagePlatformImage,
    // format 0 becoming 3.
    static std::unique_ptr<RyPlatformImage> makeImage(const RyPlatformSize& size, int format);
    // The destroyed callbacks of every registered window, called in handle
    // order with no lock held, and the table emptied; GDI state untouched.
    static void releaseAllPlatformWindows();
    // The GUI thread's priority: time-critical, else highest. Linux has no
    // per-process priority class; that half is dropped.
    static void raiseGuiThreadPriority();

    // ---- layer ----------------------------------------------------------------
    ry::plat::gui::XConnection& connection() noexcept { return *connection_; }
    // Where the windows' frames are drawn and put (the back buffers).
    ry::plat::gui::Presenter& presenter() noexcept { return *presenter_; }
    // Queues a record for the next processEvents (GUI thread).
    void postRecord(const ry::plat::gui::WindowMessage& record);
    // Sees every server event before the window layer; answering true
    // consumes it. Filters run in the order added; one may add or remove
    // filters while it runs. The id is never 0.
    int addEventFilter(std::function<bool(const void* event)> filter);
    void removeEventFilter(int id);
    // Tray hosts on this connection: they let go of their windows when the
    // integration goes first (GUI thread).
    void registerTrayHost_(RyX11TrayHost* host) { trayHosts_.insert(host); }
    void unregisterTrayHost_(RyX11TrayHost* host) { trayHosts_.erase(host); }
    void postQuit(int exitCode);
    std::size_t queuedRecordCount() const noexcept { return queue_.size(); }
    ry::plat::gui::XClipboard& clipboard() noexcept { return *clipboard_; }
    ry::plat::gui::XCursors& cursors() noexcept { return *cursors_; }
    // Null without XKB.
    ry::plat::gui::KeyTranslator* keyTranslator() noexcept { return keys_.get(); }
    // The server's time stamp of the last key or button event read; 0
    // before any.
    std::uint32_t lastUserInputTime() const noexcept { return lastUserInputTime_; }
    std::uint32_t guiThreadId() const noexcept { return guiThreadId_.load(std::memory_order_acquire); }
    RyGuiApplication* application() const noexcept { return application_; }

    // SetTimer: a Timer record (wParam `id`) for the window every
    // `intervalMs` ms (at least 1), from a timer on lane 0 of the thread's
    // application; the same id again replaces the timer. False without an
    // application on this thread or for a window that is not live. The
    // window procedure passes timers it has no use for to the default.
    bool setTimer(std::uint32_t handle, std::uint64_t id, int intervalMs);
    // KillTimer: true when the timer existed. Destroying the window kills
    // its timers.
    bool killTimer(std::uint32_t handle, std::uint64_t id);
    std::size_t timerCount() const noexcept { return timers_.size(); }

    // The window layer's registry of live windows (GUI thread).
    void registerWindow_(std::uint32_t handle, RyX11PlatformWindow* window);
    void unregisterWindow_(std::uint32_t handle, RyX11PlatformWindow* window);
    // Destroys a live window, with its Destroy record dispatched inside the
    // call; nothing for a window the server already destroyed.
    void destroyNativeWindow_(std::uint32_t handle);
    bool isWindow(std::uint32_t handle) const { return windows_.count(handle) != 0 && live_.count(handle) != 0; }

    // GetClientRect: (0, 0, client width, client height); all 0 for a null
    // or dead handle.
    RyRect nativeClientRect(void* handle) const;
    // GetWindowRect: the outer rectangle on the screen, the client's cached
    // origin and size plus the manager's frame extents (0 without one); all
    // 0 for a null or dead handle.
    RyRect windowScreenRect(void* handle) const;

    // The window procedure: one record to the window's callbacks (a shared
    // copy, so a callback may destroy its window). A size the owner already
    // has (resize reports it at once) is not reported again.
    void windowProc(const ry::plat::gui::WindowMessage& record);
    RyWindowProc& windowProcTable() noexcept { return proc_; }

protected:
    // One record to the window procedure; the window layer overrides it.
    virtual void dispatchRecord(const ry::plat::gui::WindowMessage& record);
    // Monitors as the server reports them; a seam for tests.
    virtual std::vector<ry::plat::gui::MonitorInfo> monitorInfo();
    // One server event into records; the window layer overrides it.
    virtual void translateEvent(void* event);

private:
    // RyWindowProcHost
    void destroyWindow(std::uint32_t handle) override { destroyNativeWindow_(handle); }
    RyPlatformSize clientSize(std::uint32_t handle) override;
    RyRect frameExtents(std::uint32_t handle) override;
    RyRect beginPaint(std::uint32_t handle) override;
    RyNativeGraphics* paintContext(std::uint32_t handle) override;
    // One Paint record per window with an invalid region and none queued.
    void queuePaints_();
    std::weak_ptr<void> aliveToken(std::uint32_t handle) override;
    // Also RyPlatformIntegration's: the XKB state, no server round trip.
    bool keyDown(int virtualKey) override { return keys_ != nullptr && keys_->keyState(virtualKey); }
    // Key events as key records, then one character record per UTF-16 unit.
    bool translateKey_(void* event);

    class RepaintHost;

    std::unique_ptr<ry::plat::gui::XConnection> connection_;
    std::unique_ptr<ry::plat::gui::BackBufferPresenter> presenter_;
    RyWindowProc proc_{this};
    ry::plat::gui::ClickTracker clicks_;  // GUI thread
    std::unique_ptr<ry::plat::gui::KeyTranslator> keys_;  // null without XKB
    std::unique_ptr<ry::plat::gui::XClipboard> clipboard_;
    std::unique_ptr<ry::plat::gui::XClipboard> primary_;
    int logicalDpi_ = -1;  // -1: not read yet
    std::unique_ptr<ry::plat::gui::XCursors> cursors_;
    RyGuiApplication* application_ = nullptr;  // GUI thread
    std::atomic<std::uint32_t> guiThreadId_{0};
    std::deque<ry::plat::gui::WindowMessage> queue_;  // GUI thread
    std::map<std::uint32_t, RyX11PlatformWindow*> windows_;  // GUI thread
    std::set<std::uint32_t> live_;                           // windows the server still has
    bool connectionLost_ = false;                            // the lost connection was handled
    std::uint32_t lastUserInputTime_ = 0;                    // of the last key or button event
    struct LayerTimer {
        RyCoreApplication* application = nullptr;
        std::uint64_t instance = 0;
        int id = 0;
    };
    void removeTimer_(const LayerTimer& timer);
    void killWindowTimers_(std::uint32_t handle);
    // A manager's sync request (live resize starts or goes on) and the end
    // of its live resize.
    void syncRequest_(std::uint32_t handle);
    void syncIdle_(std::uint32_t handle);
    std::map<std::pair<std::uint32_t, std::uint64_t>, LayerTimer> timers_;  // GUI thread
    // Held weakly by timer callbacks already posted when this goes.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::vector<std::pair<int, std::function<bool(const void*)>>> filters_;  // GUI thread
    int nextFilterId_ = 1;
    std::set<RyX11TrayHost*> trayHosts_;  // GUI thread
    std::unique_ptr<RyRepaintScheduler::Host> repaintHost_;
    std::unique_ptr<RyRepaintScheduler> repaint_;  // GUI thread
};

// For code written against the Windows names.
using RyWin32PlatformIntegration = RyX11PlatformIntegration;
