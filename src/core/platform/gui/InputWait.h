// The GUI thread's sleep: one wait on the loop's wake descriptor and the X
// connection's socket, with a nanosecond time-out, and the fine timer slack
// that lets waits under a millisecond end on time.
//
// Threads: the GUI thread.
#pragma once

#include <cstdint>

namespace ry::plat::gui {

// Waits until either descriptor is readable or `timeoutNs` passed (negative:
// no time-out). A signal's interruption is retried with the time left. A
// descriptor below 0 is not watched. True when one became readable.
bool waitForReadable(int wakeFd, int displayFd, std::int64_t timeoutNs) noexcept;

// Timer slack of 1 µs for the calling thread (the default 50 µs would round
// 1-999 µs waits up); a refusal is ignored.
void setFineTimerSlack() noexcept;

}  // namespace ry::plat::gui
