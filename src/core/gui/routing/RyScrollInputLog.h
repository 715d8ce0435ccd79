// The scroll-input debug log: one line per wheel, scroll-bar or gesture
// input, for chasing scrolling problems on a user's machine.
//
// On when RY_DEBUG_SCROLL_INPUT is set and not empty (read once per
// process). Lines go to "ry_scroll_input.log" in $TMPDIR (else /tmp), each
// appended in one write under a process-wide mutex, in the form
// "H:M:S.ms [source] event x=<n> y=<n> delta=<n> ctrl=0|1 shift=0|1
// alt=0|1[ note=<text>]" ended by CR LF. A link or a file of another user at
// that path is left alone and nothing is written.
//
// Threads: any.
#pragma once

#include <string>

namespace ry::gui {

bool scrollInputLogEnabled();
// The line without its time stamp (for tests), CR LF included.
std::string scrollInputLogLine(const char* source, const char* event, int x, int y, int delta, bool ctrl,
                               bool shift, bool alt, const std::string& note);
void logScrollInput(const char* source, const char* event, int x, int y, int delta, bool ctrl, bool shift, bool alt,
                    const std::string& note = std::string());
// The path lines go to now.
std::string scrollInputLogPath();
// Makes the next scrollInputLogEnabled() read the environment again (tests).
void TEST_resetScrollInputLogSetting();

}  // namespace ry::gui
