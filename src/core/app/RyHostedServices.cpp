/*
 * Starts and stops two hosted services, reporting each finished shutdown step by name to an
 * optional callback. The mail service ends its worker thread first, then closes its listeners,
 * releases its TLS reference and closes its store; the auth service empties its map before closing
 * its store.
 */
#include "core/app/RyHostedServices.h"

#include "core/io/RySslSession.h"
#include "core/io/RyTcpServer.h"
#include "core/platform/thread/ThreadControl.h"

#include <mutex>

HostedMailService::HostedMailService(std::function<void(const char*)> record) : record_(std::move(record)) {}

HostedMailService::~HostedMailService()
{
    // A std::thread destroyed while joinable ends the program, so the worker is joined here if
    // stop() was not called.
    if (running || worker.joinable())
        stop();
}

void HostedMailService::step_(const char* name) const
{
    if (record_)
        record_(name);
}

bool HostedMailService::TEST_start(ServerTlsContextSet* set)
{
    std::lock_guard<RyMutex> hold(mutex);
    tls = set;
    for (auto& listener : listeners) {
        listener = std::make_unique<RyTcpServer>();
        // Port 0 lets the system choose a free port.
        if (!listener->listen("127.0.0.1", 0))
            return false;
    }
    worker = std::thread([this] {
        ry::plat::onFrameworkThreadStart();
        std::unique_lock<RyMutex> wait(workerMutex);
        // The predicate covers spurious wake-ups and a stop that was set before the wait began.
        workerWake.wait(wait, [this] { return workerStop; });
    });
    running = true;
    return true;
}

void HostedMailService::stop()
{
    std::unique_lock<RyMutex> hold(mutex);
    const bool anyListener = listeners[0] || listeners[1] || listeners[2];
    // Nothing was started, so there is no thread to join and no listener to close.
    if (!running && !anyListener && !worker.joinable()) {
        store.close();
        step_("mail: store closed");
        if (tls != nullptr) {
            RySslSession::releaseSharedContext(tls);
            step_("mail: TLS reference released");
        }
        return;
    }
    running = false;
    // Released before the join, so other users of `mutex` are not held up while the worker ends.
    hold.unlock();
    {
        // Changing the flag under the worker's mutex keeps the notification from falling between
        // its check and its sleep.
        std::lock_guard<RyMutex> wake(workerMutex);
        workerStop = true;
    }
    workerWake.notify_all();
    if (worker.joinable()) {
        worker.join();
        step_("mail: worker joined");
    }
    for (auto& listener : listeners) {
        if (listener) {
            listener->close();
            listener.reset();
        }
    }
    step_("mail: listeners closed");
    if (tls != nullptr) {
        RySslSession::releaseSharedContext(tls);
        step_("mail: TLS reference released");
    }
    store.close();
    step_("mail: store closed");
}

HostedAuthService::HostedAuthService(std::function<void(const char*)> record) : record_(std::move(record)) {}

void HostedAuthService::step_(const char* name) const
{
    if (record_)
        record_(name);
}

void HostedAuthService::stop()
{
    {
        // The scope frees the map's lock before the callback and the store's closing run.
        std::lock_guard<RyMutex> hold(mapMutex);
        active = false;
        entries.clear();
    }
    step_("auth: emptied");
    store.close();
    step_("auth: store closed");
}
