/*
 * Keeps one LISTEN connection beside a PollingChangeFeedWatcher and uses notifications only as a
 * wake-up: rows, position and handler belong to the poller. connect_ starts a ListenTask, whose
 * connection is posted back to onConnected_; that watches the socket, and onReadable_ turns
 * arrived notifications into a poll. The reconnect timer calls connect_ at each tick, which does
 * nothing while a listener is up or being made. Connections and readiness carry the generation
 * they were asked for under and are dropped once start or stop has raised it.
 */
#include "server/coord/hub/NotifiedChangeFeedWatcher.h"

#include "server/coord/store/postgres/PostgresCoordSchema.h"

#include "core/base/AtomicThread.h"
#include "core/base/RyLogStream.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyIoDispatcher.h"
#include "core/runtime/RyRunnable.h"
#include "core/runtime/RyThreadPool.h"
#include "core/runtime/RyTimer.h"

#include <utility>

namespace {

constexpr const char* kNotifiedChangeFeedWatcherCategory = "coord.hub";

class ListenTask : public RyRunnable {
public:
    ListenTask(PgConnection::Settings settings, std::function<void(std::unique_ptr<PgConnection>)> done)
        : settings_(std::move(settings)), done_(std::move(done))
    {
    }
    void run() override
    {
        auto connection = std::make_unique<PgConnection>();
        PgOutcome outcome;
        // The channel is our constant; LISTEN takes no parameters.
        static const std::string listen = std::string("LISTEN ") + PostgresCoordSchema::kChannel;
        if (!connection->open(settings_, outcome) || !(outcome = connection->command(listen.c_str())).ok) {
            RY_LOG_WARNING(kNotifiedChangeFeedWatcherCategory)
                << "[ChangeFeedWatcher] change notifications not received: " << outcome.message;
            connection.reset();
        }
        // Called on failure too, with null: onConnected_ has to clear connecting_, or no later
        // tick would try again.
        done_(std::move(connection));
    }

private:
    PgConnection::Settings settings_;
    std::function<void(std::unique_ptr<PgConnection>)> done_;
};

}  // namespace

NotifiedChangeFeedWatcher::NotifiedChangeFeedWatcher(CoordStore& store, PgConnection::Settings listen,
    RyThreadPool& pool, RyIoDispatcher& dispatcher, int pollIntervalMs, RyObject* parent)
    : RyObject(parent), settings_(std::move(listen)), pool_(pool), dispatcher_(dispatcher)
{
    // A zero or negative interval falls back to 5000 ms, for the poller and the reconnect timer
    // alike.
    poller_ = new PollingChangeFeedWatcher(store, pool, pollIntervalMs > 0 ? pollIntervalMs : kPollIntervalMs,
        PollingChangeFeedWatcher::kPageRows, this);
    reconnect_ = new RyTimer(pollIntervalMs > 0 ? pollIntervalMs : kPollIntervalMs, this);
    RyObject::connectReceiver(reconnect_, &RyTimer::timeout, this, &NotifiedChangeFeedWatcher::connect_);
}

NotifiedChangeFeedWatcher::~NotifiedChangeFeedWatcher()
{
    stop();
}

void NotifiedChangeFeedWatcher::start(std::int64_t afterSeq, Handler handler)
{
    stop();
    running_ = true;
    // The poller goes first, so rows after afterSeq are read without waiting for the listening
    // connection.
    poller_->start(afterSeq, std::move(handler));
    reconnect_->start();
    connect_();
}

void NotifiedChangeFeedWatcher::stop()
{
    ++generation_;
    running_ = false;
    // Cleared although a ListenTask may still be running, so a following start can connect at
    // once; the old task's result carries an older generation.
    connecting_ = false;
    if (reconnect_ != nullptr)
        reconnect_->stop();
    if (poller_ != nullptr)
        poller_->stop();
    dropListener_();
}

void NotifiedChangeFeedWatcher::dropListener_()
{
    // Unwatched while the socket is still open; otherwise the dispatcher would be left watching a
    // handle that is closed and may be reused.
    if (watchId_ != 0)
        dispatcher_.unwatchHandle(watchId_);
    watchId_ = 0;
    listener_.reset();
}

void NotifiedChangeFeedWatcher::connect_()
{
    if (!running_ || connecting_ || listener_)
        return;
    connecting_ = true;
    const std::uint64_t generation = generation_;
    RyPointer<NotifiedChangeFeedWatcher> self(this);
    ry::atomic::Thread* owner = thread();
    // The task works on copies and reaches the watcher only through self, on the owner thread,
    // since the watcher may be gone by the time the worker ends.
    auto* task = new ListenTask(settings_, [self, owner, generation](std::unique_ptr<PgConnection> connection) {
        // The connection travels in a shared holder: a posted callable must
        // be copyable.
        auto holder = std::make_shared<std::unique_ptr<PgConnection>>(std::move(connection));
        auto deliver = [self, generation, holder]() {
            if (NotifiedChangeFeedWatcher* watcher = self.data())
                watcher->onConnected_(generation, std::move(*holder));
        };
        if (owner != nullptr)
            (void)owner->postDeliveryOnLane(std::move(deliver), 2);
    });
    if (!pool_.tryStart(task)) {
        delete task;
        connecting_ = false;
    }
}

void NotifiedChangeFeedWatcher::onConnected_(std::uint64_t generation, std::unique_ptr<PgConnection> connection)
{
    // From generation 0, start, stop, start gives 1, 2, 3: a connection asked for under 1 is
    // closed here. connecting_ is left alone, as it may stand for the attempt made under 3.
    if (generation != generation_ || !running_)
        return;
    connecting_ = false;
    if (!connection)
        return;  // the next tick tries again
    listener_ = std::move(connection);
    ++connections_;
    RyPointer<NotifiedChangeFeedWatcher> self(this);
    ry::atomic::Thread* owner = thread();
    auto poster = [owner](std::function<void()> callable) {
        if (owner != nullptr)
            (void)owner->postDeliveryOnLane(std::move(callable), 2);
    };
    watchId_ = dispatcher_.watchHandle(ry::plat::WaitHandle::levelReadiness(listener_->socket()), poster,
        [self, generation] {
            if (NotifiedChangeFeedWatcher* watcher = self.data())
                watcher->onReadable_(generation);
        });
    // A connection nobody watches would not be read, and holding it would keep connect_ from
    // making another.
    if (watchId_ == 0) {
        listener_.reset();
        return;
    }
    // Whatever committed while no connection listened.
    poller_->poll();
}

void NotifiedChangeFeedWatcher::onReadable_(std::uint64_t generation)
{
    if (generation != generation_ || !running_ || !listener_)
        return;
    PgOutcome outcome;
    if (!listener_->consumeInput(outcome)) {
        RY_LOG_WARNING(kNotifiedChangeFeedWatcherCategory)
            << "[ChangeFeedWatcher] change notifications interrupted: " << outcome.message;
        dropListener_();
        return;
    }
    // Several notifications make one poll, and what they carry is not used; readiness without a
    // complete notification causes none.
    if (!listener_->takeNotifications().empty())
        poller_->poll();
}
