/*
 * Retries work through a chain of one-shot timers, each failed attempt arming the next.
 */
#include "core/remote/Repost.h"

#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <utility>

namespace ry::ipc::detail {

void repostLater(std::function<bool()> attempt, int delayMs)
{
    if (!attempt || RyCoreApplication::instance() == nullptr) {
        return;
    }
    // A delay of 0 is raised to 1, since doubling 0 would never back off.
    const int delay = std::clamp(delayMs, kRepostFirstDelayMs, kRepostMaxDelayMs);
    RyTimer::singleShot(delay, [attempt = std::move(attempt), delay]() mutable {
        if (!attempt()) {
            repostLater(std::move(attempt), std::min(delay * 2, kRepostMaxDelayMs));
        }
    });
}

}  // namespace ry::ipc::detail
