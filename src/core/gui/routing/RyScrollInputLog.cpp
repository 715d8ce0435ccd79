/*
 * Writes scroll input to a debug log when an environment variable turns it on. logScrollInput
 * checks the cached switch first, then joins the time stamp and the formatted line and appends
 * them under a mutex. The switch is an atomic filled on first use, so a disabled log costs little
 * more than one load per call.
 */
#include "core/gui/routing/RyScrollInputLog.h"

#include "core/platform/gui/PrivateLog.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace ry::gui {

namespace {

// -1 unread, 0 off, 1 on.
std::atomic<int> enabledSetting{-1};

std::mutex& logMutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

bool scrollInputLogEnabled()
{
    int setting = enabledSetting.load(std::memory_order_acquire);
    // Two threads may both find -1 and read the environment; each stores its own answer and
    // neither waits.
    if (setting < 0) {
        const char* value = std::getenv("RY_DEBUG_SCROLL_INPUT");
        setting = value != nullptr && value[0] != '\0' ? 1 : 0;
        enabledSetting.store(setting, std::memory_order_release);
    }
    return setting == 1;
}

void TEST_resetScrollInputLogSetting()
{
    enabledSetting.store(-1, std::memory_order_release);
}

std::string scrollInputLogPath()
{
    return ry::plat::gui::temporaryFolder() + "/ry_scroll_input.log";
}

std::string scrollInputLogLine(const char* source, const char* event, int x, int y, int delta, bool ctrl,
                               bool shift, bool alt, const std::string& note)
{
    // The leading space separates this text from the time stamp put before it.
    std::string line = " [" + std::string(source != nullptr ? source : "") + "] " +
                       std::string(event != nullptr ? event : "") + " x=" + std::to_string(x) +
                       " y=" + std::to_string(y) + " delta=" + std::to_string(delta) + " ctrl=" + (ctrl ? "1" : "0") +
                       " shift=" + (shift ? "1" : "0") + " alt=" + (alt ? "1" : "0");
    if (!note.empty()) {
        line += " note=" + note;
    }
    return line + "\r\n";
}

void logScrollInput(const char* source, const char* event, int x, int y, int delta, bool ctrl, bool shift, bool alt,
                    const std::string& note)
{
    if (!scrollInputLogEnabled()) {
        return;
    }
    const std::string line = ry::plat::gui::localTimeOfDayText() +
                             scrollInputLogLine(source, event, x, y, delta, ctrl, shift, alt, note);
    // The text is ready before the lock is taken, so the lock covers only the path lookup and the
    // append.
    std::lock_guard<std::mutex> hold(logMutex());
    (void)ry::plat::gui::appendPrivateLine(scrollInputLogPath(), line);
}

}  // namespace ry::gui
