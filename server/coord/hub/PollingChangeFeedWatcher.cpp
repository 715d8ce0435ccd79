/*
 * Reads the feed page by page from lastSeq_: poll starts a ReadTask, and its rows are posted back
 * to onRows_, which advances lastSeq_, calls the handler and polls again if the page was full or a
 * poll came meanwhile. reading_ keeps a run to one read at a time, and generation_ tells which run
 * a result belongs to. The store must outlive reads under way, as neither stop nor the destructor
 * waits for them.
 */
#include "server/coord/hub/PollingChangeFeedWatcher.h"

#include "server/coord/store/CoordStore.h"

#include "core/base/AtomicThread.h"
#include "core/base/RyLogStream.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyRunnable.h"
#include "core/runtime/RyThreadPool.h"
#include "core/runtime/RyTimer.h"

#include <utility>

namespace {

constexpr const char* kPollingChangeFeedWatcherCategory = "coord.hub";

class ReadTask : public RyRunnable {
public:
    ReadTask(CoordStore& store, std::int64_t afterSeq, int pageRows,
             std::function<void(bool, std::vector<ChangeRecord>)> done)
        : store_(store), afterSeq_(afterSeq), pageRows_(pageRows), done_(std::move(done))
    {
    }
    void run() override
    {
        CoordResult<std::vector<ChangeRecord>> rows =
            store_.changesSince(afterSeq_, pageRows_);
        if (!rows.ok()) {
            RY_LOG_WARNING(kPollingChangeFeedWatcherCategory) << "[ChangeFeedWatcher] change feed not read: " << rows.message;
        }
        done_(rows.ok(), std::move(rows.value));
    }

private:
    CoordStore& store_;
    std::int64_t afterSeq_;
    int pageRows_;
    std::function<void(bool, std::vector<ChangeRecord>)> done_;
};

}  // namespace

PollingChangeFeedWatcher::PollingChangeFeedWatcher(CoordStore& store, RyThreadPool& pool, int intervalMs,
                                                   int pageRows, RyObject* parent)
    : RyObject(parent), store_(store), pool_(pool), pageRows_(pageRows > 0 ? pageRows : kPageRows)
{
    timer_ = new RyTimer(intervalMs > 0 ? intervalMs : kDefaultIntervalMs, this);
    RyObject::connectReceiver(timer_, &RyTimer::timeout, this, &PollingChangeFeedWatcher::poll);
}

PollingChangeFeedWatcher::~PollingChangeFeedWatcher()
{
    stop();
}

void PollingChangeFeedWatcher::start(std::int64_t afterSeq, Handler handler)
{
    stop();
    handler_ = std::move(handler);
    // A negative afterSeq means from now on: pages are read from 0 without delivery until a short
    // one. With 1200 rows and pages of 500 that is 500, 500 and 200; what comes after is
    // delivered.
    skipping_ = afterSeq < 0;
    lastSeq_ = afterSeq < 0 ? 0 : afterSeq;
    running_ = true;
    timer_->start();
    poll();
}

void PollingChangeFeedWatcher::stop()
{
    ++generation_;
    running_ = false;
    // The old read may still be on its worker; cleared so that a following start can read at once.
    reading_ = false;
    again_ = false;
    handler_ = nullptr;
    if (timer_ != nullptr)
        timer_->stop();
}

void PollingChangeFeedWatcher::poll()
{
    if (!running_)
        return;
    if (reading_) {
        // The read under way may have started before what woke us: one more
        // read follows it.
        again_ = true;
        return;
    }
    again_ = false;
    reading_ = true;
    const std::uint64_t generation = generation_;
    RyPointer<PollingChangeFeedWatcher> self(this);
    ry::atomic::Thread* owner = thread();
    auto* task = new ReadTask(store_, lastSeq_, pageRows_, [self, owner, generation](bool ok, std::vector<ChangeRecord> rows) {
        auto deliver = [self, generation, ok, rows = std::move(rows)]() mutable {
            if (PollingChangeFeedWatcher* watcher = self.data())
                watcher->onRows_(generation, ok, std::move(rows));
        };
        if (owner != nullptr)
            (void)owner->postDeliveryOnLane(std::move(deliver), 2);
    });
    if (!pool_.tryStart(task)) {
        // The pool is saturated: the next tick tries again from here.
        delete task;
        reading_ = false;
    }
}

void PollingChangeFeedWatcher::onRows_(std::uint64_t generation, bool ok, std::vector<ChangeRecord> rows)
{
    // A result of an earlier run leaves reading_ alone, which may stand for a read of the present
    // one.
    if (generation != generation_ || !running_)
        return;
    reading_ = false;
    if (!ok)
        return;
    const bool full = rows.size() >= static_cast<std::size_t>(pageRows_);
    // Relies on changesSince giving rows in rising seq. Moved on before the handler runs, so a
    // handler that restarts the watcher keeps the position it gave.
    if (!rows.empty())
        lastSeq_ = rows.back().seq;
    if (!skipping_ && !rows.empty() && handler_) {
        // The handler may stop or restart the watcher.
        Handler handler = handler_;
        handler(rows);
        // After a restart the fields below belong to the new run; going on could end its skipping_
        // too early.
        if (generation != generation_ || !running_)
            return;
    }
    if (!full)
        skipping_ = false;
    // A full page may have more behind it; a feed that ends exactly there costs one empty read.
    // poll clears again_, so one read answers both reasons.
    if (full || again_)
        poll();
}
