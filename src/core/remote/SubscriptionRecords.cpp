/*
 * Moves subscription records and tears them down exactly once. The base holds the key of the table
 * entry and a flag for whether it is entered, and each record adds the ids of its poll task or
 * wait. Both stop methods keep one order: leave when no id is set, raise stopped, settle through
 * autoDone who removes, then drop the entry before cancelling the wait and task. A move zeroes the
 * source's ids, so the source's destructor finds nothing to stop.
 */
#include "core/remote/SubscriptionRecords.h"

#include "core/remote/LoopPoller.h"
#include "core/remote/NotifyWatch.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/runtime/RyCoreApplication.h"

#include <utility>

namespace ry::ipc::detail {

SubscriberRegistration::SubscriberRegistration(SubscriberRegistration&& other) noexcept
    : domain(std::move(other.domain)),
      object(std::move(other.object)),
      channel(std::move(other.channel)),
      pid(other.pid),
      tag(std::move(other.tag)),
      registered(std::exchange(other.registered, false))
{
}

SubscriberRegistration& SubscriberRegistration::operator=(SubscriberRegistration&& other) noexcept
{
    if (this != &other) {
        // The five fields below are the key unregisterSubscriber needs, so the old entry must go
        // before they are overwritten.
        release();
        domain = std::move(other.domain);
        object = std::move(other.object);
        channel = std::move(other.channel);
        pid = other.pid;
        tag = std::move(other.tag);
        registered = std::exchange(other.registered, false);
    }
    return *this;
}

void SubscriberRegistration::release()
{
    if (registered) {
        unregisterSubscriber(domain, object, channel, pid, tag);
        registered = false;
    }
}

// Moving into the base constructor takes only the base part of other, so the members read below
// are still intact.
SignalSubscriptionRecord::SignalSubscriptionRecord(SignalSubscriptionRecord&& other) noexcept
    : SubscriberRegistration(std::move(other)),
      pollTaskId(std::exchange(other.pollTaskId, 0)),
      autoDone(std::move(other.autoDone)),
      stopped(std::move(other.stopped))
{
}

SignalSubscriptionRecord& SignalSubscriptionRecord::operator=(SignalSubscriptionRecord&& other) noexcept
{
    if (this != &other) {
        stop();
        // After a stop that found a task, registered is already false and the release inside this
        // call does nothing.
        SubscriberRegistration::operator=(std::move(other));
        pollTaskId = std::exchange(other.pollTaskId, 0);
        autoDone = std::move(other.autoDone);
        stopped = std::move(other.stopped);
    }
    return *this;
}

void SignalSubscriptionRecord::stop()
{
    if (pollTaskId == 0) {
        return;
    }
    if (stopped) {
        stopped->store(true);
    }
    // The exchange both asks and claims: false means this call is first and must remove, true
    // means the timer was. A null autoDone goes straight to removal.
    if (autoDone && autoDone->exchange(true)) {
        forget();
        pollTaskId = 0;
        return;
    }
    release();
    LoopPoller::instance().remove(std::exchange(pollTaskId, 0));
}

QueueSubscriptionRecord::QueueSubscriptionRecord(QueueSubscriptionRecord&& other) noexcept
    : SubscriberRegistration(std::move(other)),
      pollTaskId(std::exchange(other.pollTaskId, 0)),
      waitId(std::exchange(other.waitId, 0)),
      application(std::exchange(other.application, nullptr)),
      applicationInstance(other.applicationInstance),
      autoDone(std::move(other.autoDone)),
      stopped(std::move(other.stopped))
{
}

QueueSubscriptionRecord& QueueSubscriptionRecord::operator=(QueueSubscriptionRecord&& other) noexcept
{
    if (this != &other) {
        stop();
        SubscriberRegistration::operator=(std::move(other));
        pollTaskId = std::exchange(other.pollTaskId, 0);
        waitId = std::exchange(other.waitId, 0);
        application = std::exchange(other.application, nullptr);
        applicationInstance = other.applicationInstance;
        autoDone = std::move(other.autoDone);
        stopped = std::move(other.stopped);
    }
    return *this;
}

void QueueSubscriptionRecord::stop()
{
    // Either id alone is enough to go on, since a queue may be armed with a poll task, a wait or
    // both.
    if (pollTaskId == 0 && waitId == 0) {
        return;
    }
    if (stopped) {
        stopped->store(true);
    }
    if (autoDone && autoDone->exchange(true)) {
        forget();
        pollTaskId = 0;
        waitId = 0;
        return;
    }
    release();
    if (waitId != 0 && application != nullptr) {
        // The record names an application that may be gone; its dispatcher
        // went with it, and so did the wait.
        if (applicationExists(application, applicationInstance)) {
            application->ioDispatcher().unwatchHandle(waitId);
        }
        // Cleared even when the application is gone, so a second stop does not look for the wait
        // again.
        waitId = 0;
    }
    if (pollTaskId != 0) {
        LoopPoller::instance().remove(std::exchange(pollTaskId, 0));
    }
}

}  // namespace ry::ipc::detail
