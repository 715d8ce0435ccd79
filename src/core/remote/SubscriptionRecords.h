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
//
// Both records are a SubscriberRegistration (the texts that key the process's entry
// in the subscribers table and whether it is entered), which moves and
// removes itself; the records add what each form arms besides.
#pragma once

#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <memory>

class RyCoreApplication;

namespace ry::ipc::detail {

class SubscriberRegistration {
public:
    SubscriberRegistration() = default;
    // Takes the texts and the registration; `other` is left unregistered.
    SubscriberRegistration(SubscriberRegistration&& other) noexcept;
    // Releases this entry first.
    SubscriberRegistration& operator=(SubscriberRegistration&& other) noexcept;
    SubscriberRegistration(const SubscriberRegistration&) = delete;
    SubscriberRegistration& operator=(const SubscriberRegistration&) = delete;
    // Does not release: the record decides, in its stop, whether the entry
    // is still its own to remove.
    ~SubscriberRegistration() = default;

    // Lowers the table entry once when registered; nothing otherwise.
    void release();
    // Forgets the registration without touching the table (someone else
    // removed the entry).
    void forget() noexcept { registered = false; }

    RyString domain;
    RyString object;
    RyString channel;
    std::uint32_t pid = 0;
    RyString tag;
    bool registered = false;
};

class SignalSubscriptionRecord : public SubscriberRegistration {
public:
    SignalSubscriptionRecord() = default;
    SignalSubscriptionRecord(SignalSubscriptionRecord&& other) noexcept;
    SignalSubscriptionRecord& operator=(SignalSubscriptionRecord&& other) noexcept;
    SignalSubscriptionRecord(const SignalSubscriptionRecord&) = delete;
    SignalSubscriptionRecord& operator=(const SignalSubscriptionRecord&) = delete;
    ~SignalSubscriptionRecord() { stop(); }

    void stop();

    std::uint64_t pollTaskId = 0;
    // Shared with the auto-unsubscribe closure: whoever sets it first removes.
    std::shared_ptr<std::atomic<bool>> autoDone;
    // Shared with the subscription's drains; set by stop.
    std::shared_ptr<std::atomic<bool>> stopped;
};

class QueueSubscriptionRecord : public SubscriberRegistration {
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
    // Shared with the auto-unsubscribe closure: whoever sets it first removes.
    std::shared_ptr<std::atomic<bool>> autoDone;
    // Shared with the subscription's drains; set by stop.
    std::shared_ptr<std::atomic<bool>> stopped;
};

}  // namespace ry::ipc::detail
