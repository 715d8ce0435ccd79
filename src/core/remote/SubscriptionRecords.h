// The subscription handles of Signal and RingQueue, as far as stopping them
// goes: the poll task, the subscriber entry and (queues) the wait on the
// queue's event. Filled by the subscribing side; move-only.
//
// stop is idempotent: it removes the subscriber entry once, then the wait
// (queues: through the application that holds it, and only while that
// application exists, since its dispatcher went with it), then the poll
// task, and raises `stopped` (the drains' pending retries end on it). When an
// auto-unsubscribe timer already did the removal (`autoDone` set), stop only
// forgets the ids, so an entry another subscription shares is kept.
// Destruction stops. A handle is used by one thread at a time.
#pragma once

#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <memory>

class RyCoreApplication;

namespace ry::ipc::detail {

class SignalSubscriptionRecord {
public:
    SignalSubscriptionRecord() = default;
    SignalSubscriptionRecord(SignalSubscriptionRecord&& other) noexcept;
    SignalSubscriptionRecord& operator=(SignalSubscriptionRecord&& other) noexcept;
    SignalSubscriptionRecord(const SignalSubscriptionRecord&) = delete;
    SignalSubscriptionRecord& operator=(const SignalSubscriptionRecord&) = delete;
    ~SignalSubscriptionRecord() { stop(); }

    void stop();

    std::uint64_t pollTaskId = 0;
    RyString domain;
    RyString object;
    RyString channel;
    std::uint32_t pid = 0;
    RyString tag;
    bool registered = false;
    // Shared with the auto-unsubscribe closure: whoever sets it first removes.
    std::shared_ptr<std::atomic<bool>> autoDone;
    // Shared with the subscription's drains; set by stop.
    std::shared_ptr<std::atomic<bool>> stopped;
};

class QueueSubscriptionRecord {
public:
    QueueSubscriptionRecord() = default;
    QueueSubscriptionRecord(QueueSubscriptionRecord&& other) noexcept;
    QueueSubscriptionRecord& operator=(QueueSubscriptionRecord&& other) noexcept;
    QueueSubscriptionRecord(const QueueSubscriptionRecord&) = delete;
    QueueSubscriptionRecord& operator=(const QueueSubscriptionRecord&) = delete;
    ~QueueSubscriptionRecord() { stop(); }

    void stop();

    std::uint64_t pollTaskId = 0;
    std::uint64_t waitId = 0;
    RyCoreApplication* application = nullptr;  // holds the wait
    std::uint64_t applicationInstance = 0;
    RyString domain;
    RyString object;
    RyString channel;
    std::uint32_t pid = 0;
    RyString tag;
    bool registered = false;
    // Shared with the auto-unsubscribe closure: whoever sets it first removes.
    std::shared_ptr<std::atomic<bool>> autoDone;
    // Shared with the subscription's drains; set by stop.
    std::shared_ptr<std::atomic<bool>> stopped;
};

}  // namespace ry::ipc::detail
