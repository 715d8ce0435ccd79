/*
 * Wraps an ry::atomic::Thread record as a RyObject. The constructor creates and registers the
 * record, start() launches it and posts run() to its loop, and the record's callbacks emit
 * "started" and "finished" on the new thread. Destruction unregisters, quits and joins before the
 * record is freed.
 */
#include "core/runtime/RyThread.h"

#include "core/base/AtomicThread.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyMutex.h"
#include "core/base/RyMutexLocker.h"
#include "core/runtime/RyObjectRuntimeBridge.h"

#include <map>

namespace {

constexpr const char* kThreadCategory = "ry.core.runtime.rythread";

// Set before "started" is emitted and cleared after "finished", so slots of both signals running
// on this thread get their RyThread from current().
thread_local RyThread* currentRyThread = nullptr;

struct ThreadRecordMap {
    RyMutex mutex{0};
    std::map<ry::atomic::Thread*, RyThread*> byRecord;
};

ThreadRecordMap& threadRecordMap()
{
    // Never freed, so a RyThread destroyed during static destruction still finds the map and its
    // mutex.
    static ThreadRecordMap* const instance = new ThreadRecordMap;
    return *instance;
}

}  // namespace

RyThread::RyThread(const RyString& name, RyObject* parent)
    : RyObject(parent), ownedRecord_(std::make_unique<ry::atomic::Thread>(name.toStdString())),
      record_(ownedRecord_.get()), name_(name)
{
    RyObjectRuntimeBridge::install();
    {
        ThreadRecordMap& map = threadRecordMap();
        RyMutexLocker hold(&map.mutex);
        map.byRecord[record_] = this;
    }
    installRecordCallbacks_();
}

RyThread::~RyThread()
{
    teardown_();
}

void RyThread::installRecordCallbacks_()
{
    RyThread* self = this;
    // The callbacks check pointer and serial together, so an object created later at the same
    // address is not mistaken for this one.
    const std::uint64_t serial = this->serial();
    record_->setStartedCallback([self, serial] {
        currentRyThread = self;
        if (RyObject::isAlive(self, serial)) {
            self->started();
        }
    });
    record_->setFinishedCallback([self, serial] {
        if (RyObject::isAlive(self, serial)) {
            self->finished();
        }
        // Cleared even when the object is already gone, or current() would return a dangling
        // pointer.
        currentRyThread = nullptr;
    });
}

void RyThread::teardown_()
{
    if (record_ == nullptr) {
        return;
    }
    {
        ThreadRecordMap& map = threadRecordMap();
        RyMutexLocker hold(&map.mutex);
        map.byRecord.erase(record_);
    }
    // The loop has to be asked to stop before the join, which would otherwise wait for a loop that
    // keeps running. The map mutex is already released here.
    quit();
    record_->join();
    record_->removeObject(this);
    record_ = nullptr;
    ownedRecord_.reset();
}

bool RyThread::start()
{
    if (record_ == nullptr) {
        RY_LOG_WARNING(kThreadCategory) << "start() called on RyThread with no handle";
        return false;
    }
    if (record_->isRunning()) {
        RY_LOG_WARNING(kThreadCategory) << "start() called on already-running RyThread '" << name_.toStdString() << "'";
        return false;
    }
    const bool ok = record_->start();
    if (ok) {
        RyThread* self = this;
        // run() is posted, not called, so it executes on the new thread; it is skipped if the
        // RyThread has died by then.
        const std::uint64_t serial = this->serial();
        (void)record_->post([self, serial] {
            if (RyObject::isAlive(self, serial)) {
                self->run();
            }
        });
    }
    return ok;
}

void RyThread::run()
{
}

void RyThread::quit()
{
    if (record_ != nullptr && record_->isRunning() && !record_->isAdopted()) {
        record_->quit();
    }
}

void RyThread::wait()
{
    if (record_ != nullptr) {
        record_->join();
    }
}

bool RyThread::isRunning() const
{
    return record_ != nullptr && record_->isRunning();
}

bool RyThread::post(std::function<void()> callable, int lane)
{
    if (record_ == nullptr) {
        return false;
    }
    // Every result but Admitted reads as false, so false alone does not prove that the callable
    // was dropped.
    return record_->postOnLane(std::move(callable), lane) == ry::atomic::PostResult::Admitted;
}

RyThread* RyThread::current()
{
    return currentRyThread;
}

void RyThread::started()
{
    // The signal's key is this method's own pointer, the same one a listener passes when
    // connecting.
    emitSignalByNameAndKey("started", RySignalKey::of(&RyThread::started));
}

void RyThread::finished()
{
    emitSignalByNameAndKey("finished", RySignalKey::of(&RyThread::finished));
}
