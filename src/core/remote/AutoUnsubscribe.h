// ry::ipc::detail::AutoUnsubscribeWatch and AutoUnsubscribePoll: the timer
// closures that end a subscription after its auto-unsubscribe delay.
//
// Each removes the subscriber entry first, then the dispatcher watch (only
// while the application that holds it still exists) or the poll task. The
// closure and the subscription handle share one "done" flag: whichever of
// the two runs first does the removal, so an entry shared with another
// subscription of the process is never removed twice. Run on the
// subscribing thread (RyTimer::singleShot).
#pragma once

#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <memory>

class RyCoreApplication;

namespace ry::ipc::detail {

using UnsubscribeFlag = std::shared_ptr<std::atomic<bool>>;

class AutoUnsubscribeWatch {
public:
    void operator()() const;

    RyCoreApplication* application = nullptr;
    std::uint64_t applicationInstance = 0;
    std::uint64_t watchId = 0;
    RyString domain;
    RyString object;
    RyString signal;
    std::uint32_t pid = 0;
    RyString tag;
    UnsubscribeFlag done;
};

class AutoUnsubscribePoll {
public:
    void operator()() const;

    std::uint64_t taskId = 0;
    RyString domain;
    RyString object;
    RyString signal;
    std::uint32_t pid = 0;
    RyString tag;
    UnsubscribeFlag done;
};

}  // namespace ry::ipc::detail
