// RyPlatformIntegration: the one seam between the toolkit and the window
// system. Windows, painters, images, the pumping of window input, waking
// the GUI thread, the screens and the clipboard all come through it; the
// GUI application owns exactly one.
//
// Threads: every operation but wakeUp on the GUI thread; wakeUp from any.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstddef>
#include <memory>

class RyGuiApplication;
class RyPlatformWindow;
class RyPlatformPainter;
class RyPlatformImage;
class RyRepaintScheduler;
class RyTrayHost;
struct RyPlatformWindowCallbacks;
struct RyPlatformWindowFlags;

class RyPlatformIntegration {
public:
    virtual ~RyPlatformIntegration() = default;

    virtual void initialize(RyGuiApplication* application) = 0;
    // Every registered window gets its destroyed callback, the window table
    // empties; never throws.
    virtual void shutdown() = 0;
    virtual std::unique_ptr<RyPlatformWindow> createWindow(const RyString& title, int width, int height,
                                                           const RyPlatformWindowCallbacks& callbacks,
                                                           const RyPlatformWindowFlags& flags) = 0;
    virtual std::unique_ptr<RyPlatformPainter> createPainter() = 0;
    virtual std::unique_ptr<RyPlatformImage> createImage(const RyPlatformSize& size, int format) = 0;
    // Dispatches what is waiting; the result is ignored by callers.
    virtual int processEvents() = 0;
    virtual void wakeUp() = 0;
    // Never empty.
    virtual RyList<RyString> screens() = 0;
    // The clipboard's text as UTF-8 (invalid sequences as U+FFFD), read up
    // to `maxBytes`: a larger offer gives empty text and sets *tooLarge
    // (when given), so the caller's cap is the one that applies. The
    // platform's own cap on a transfer is kDefaultClipboardCap.
    static constexpr std::size_t kDefaultClipboardCap = std::size_t(16) << 20;
    virtual RyString clipboardText(std::size_t maxBytes = kDefaultClipboardCap, bool* tooLarge = nullptr) = 0;
    virtual void setClipboardText(const RyString& text) = 0;
    // The text a selection made with the mouse offers to middle-click
    // pasting where the window system has such a selection; nothing
    // elsewhere.
    virtual void setSelectionText(const RyString& text) { (void)text; }
    // Whether the key with Windows virtual-key code `virtualKey` (Shift 16,
    // Control 17, Alt 18) is held now, from the integration's own keyboard
    // state (no round trip to the window system); false when unknown.
    virtual bool keyDown(int virtualKey)
    {
        (void)virtualKey;
        return false;
    }
    virtual const char* name() const = 0;

    // For the GUI loop's sleep, beyond the table above. The descriptor that
    // becomes readable on window input (-1: none).
    virtual int inputDescriptor() const { return -1; }
    // Sends buffered requests and moves input already read into the queue;
    // true when something is ready, so the loop must not sleep.
    virtual bool prepareToSleep() { return false; }
    // The repaint scheduler of this integration's windows; null: repaints
    // go nowhere.
    virtual RyRepaintScheduler* repaintScheduler() { return nullptr; }
    // The height of the primary screen's work area (without panels); 0 when
    // unknown.
    virtual int workAreaHeight() { return 0; }
    // The screen's logical pixels per inch, which turn a font's points into
    // pixels; 0 when unknown.
    virtual int logicalDpi() { return 0; }
    // The notification area's host for one tray icon; null: no tray here.
    virtual std::unique_ptr<RyTrayHost> createTrayHost();
};

// The integration of the process's GUI application, or null without one.
RyPlatformIntegration* currentPlatformIntegration();
