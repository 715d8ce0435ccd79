// RyThread: an object that owns a started thread with its own event loop.
//
// start() starts the owned record's thread (its own RyCoreApplication and
// loop) and posts a call of run() to it; "started" is emitted on the new
// thread before run(), "finished" on that thread as it ends. quit() asks the
// loop to stop; the destructor stops and joins the thread (so it returns only
// after the thread ended) and must not run on that thread.
//
// Threads: construct, start, quit and destroy from the owning thread; post()
// from any thread. current() answers, on a thread started by a RyThread, that
// RyThread. Warnings (category "ry.core.runtime.rythread"): "start() called on
// RyThread with no handle", "start() called on already-running RyThread '<name>'".
#pragma once

#include "core/object/RyObject.h"
#include "core/types/RyString.h"

#include <functional>
#include <memory>

namespace ry::atomic {
class Thread;
}

class RyThread : public RyObject {
public:
    explicit RyThread(const RyString& name = RyString(), RyObject* parent = nullptr);
    ~RyThread() override;

    RY_OBJECT_CLASS(RyThread, RyObject)

    // False with a warning when there is no record or it already runs;
    // otherwise the record's start result.
    virtual bool start();
    // Runs on the new thread right after a successful start; empty here.
    virtual void run();

    void quit();
    // Waits until the thread has ended (nothing when it is not started).
    void wait();
    bool isRunning() const;

    // Posts on the thread's loop (kept pending before start); false without a
    // record (the callable is destroyed) or when the loop refused it.
    bool post(std::function<void()> callable, int lane = 2);

    const RyString& name() const noexcept { return name_; }
    ry::atomic::Thread* record() const noexcept { return record_; }

    static RyThread* current();

    // Signals.
    void started();
    void finished();

private:
    void installRecordCallbacks_();
    void teardown_();

    std::unique_ptr<ry::atomic::Thread> ownedRecord_;
    ry::atomic::Thread* record_ = nullptr;
    RyString name_;
};
