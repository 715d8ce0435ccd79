// ry::atomic::Thread: the record that designates one thread of the framework.
//
// A record names a thread, knows the application whose loop runs on it and
// keeps the set of objects created on it. Records are found three ways: the
// process-wide live-thread set (is this record still there?), the calling
// thread's cached record, and the process-wide thread map from native thread
// id to record.
//
// Every record carries a serial, unique for the life of the process. Code that
// keeps a record pointer for later keeps (pointer, serial) and tests both, so a
// new record built at the address of a destroyed one is never taken for it.
//
// Threads: every static operation and every const accessor may be called from
// any thread. A record is destroyed by its owner (the object that created it;
// adopted records made by the runtime are never freed); destroying it while
// another thread still calls its members is a caller error, but the static
// tests (isAlive, inspect, attachObjectIfAlive, detachObjectIfAlive) are safe
// against a concurrent destruction: they hold the live-thread set's mutex for
// the whole test-and-use.
//
// Running threads. start() runs the record's own thread, which builds its own
// application, hands it the tasks posted so far and runs its loop until
// quit(). Posts reach the thread's loop (postOnLane) or wait in the pending
// list until one exists. The loop side comes from the runtime library through
// LoopServices; without them no thread can be started and no thread has an
// application here.
//
// Lock order: pending mutex, then state mutex, then the application's loop
// and pool locks (a post holds the state mutex while it hands the callable
// over, so the application cannot be destroyed under it).
//
// Lock order: the live-thread set's mutex may be held while a record's
// object-set mutex is taken, never the reverse; the thread map's mutex is never
// held together with either.
#pragma once

#include "core/base/RyMutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class RyCoreApplication;
class RyObject;

namespace ry::atomic {

// What became of a callable handed to a thread record.
enum class [[nodiscard]] PostResult : std::uint8_t {
    Admitted,     // the thread's loop took it and will run it
    KeptPending,  // the thread has no loop yet: kept, run once its loop exists
    Refused,      // the loop refused it (full fiber pool) or it was empty; destroyed unrun
    NoLoop,       // (the ...IfLoop forms only) no loop now; the callable stays with the caller
};

class Thread {
public:
    // A callable kept until the thread's loop exists, with the lane to post it on.
    struct PendingTask {
        std::function<void()> callable;
        int lane = 2;
        bool delivery = false;  // handed over as postDeliveryOnLane does
        int stream = -1;        // >= 0: handed over as postInOrderOnLane does
    };

    // What a liveness test saw, read in one hold of the live-thread set's mutex.
    // Every field is zero/false when the record was not found.
    struct Snapshot {
        bool alive = false;
        bool running = false;
        std::uint32_t nativeId = 0;
        std::uint64_t serial = 0;
    };

    // The loop side, installed once by the runtime library (RyCoreApplication).
    struct LoopServices {
        RyCoreApplication* (*currentApplication)() = nullptr;  // the calling thread's
        RyCoreApplication* (*createApplication)() = nullptr;   // a new one for the calling thread
        void (*destroyApplication)(RyCoreApplication*) = nullptr;
        void (*runLoop)(RyCoreApplication*) = nullptr;         // exec until quit
        void (*quitLoop)(RyCoreApplication*) = nullptr;        // any thread
        // Posts on `lane`; true when the loop admitted the callable.
        bool (*postOnLane)(RyCoreApplication*, std::function<void()>&&, int lane) = nullptr;
        // Hands over a delivery the loop keeps until its pool has room;
        // true when the loop took it.
        bool (*postDeliveryOnLane)(RyCoreApplication*, std::function<void()>&&, int lane) = nullptr;
        // Appends to the loop's ordered kept stream `stream` (see
        // RyCoreApplication::postInOrderOnLane); true when the loop took it.
        bool (*postInOrderOnLane)(RyCoreApplication*, std::function<void()>&&, int lane, int stream) = nullptr;
    };
    static void installLoopServices(const LoopServices& services);
    static bool hasLoopServices();

    // A named record: nothing started, not adopted, native id 0. Enters the
    // live-thread set.
    explicit Thread(std::string name);

    // Adopting constructor: native id = the calling thread's id; `running` and
    // `adopted` = `adopted`; the given application (may be null). Enters the
    // live-thread set. Not entered in the thread map nor cached: see
    // registerCurrentThread_.
    Thread(RyCoreApplication* application, std::string name, bool adopted);

    // Leaves the live-thread set first, so every test of this record fails
    // from then on; a started record then stops its thread and joins it (never
    // destroy a started record on its own thread); drops the thread map
    // entries and the calling thread's cached pointer that still name it;
    // clears the object set, the callbacks and the pending tasks.
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The calling thread's record: its cached record, else the thread map's
    // entry for its native id (then cached); else, when the thread has an
    // application, a new adopted record "MainThread" for it (registered,
    // cached, never freed); else null.
    static Thread* currentThread();
    // As currentThread, without the thread-map look-up, naming a new record
    // `name`.
    static Thread* adoptCurrentThread(const std::string& name);

    // The process's fallback core thread "RyFallbackCoreThread", started by
    // the first call (once per process) and never stopped; null when it could
    // not be started.
    static Thread* fallbackCoreThread();

    // Starts the record's thread and waits until its loop exists or the
    // thread gave up; answers whether it came up (it may have ended since: a
    // quit of every loop can reach it at once). A thread that finds no
    // application logs a warning (category "ry.core.base.thread": "thread
    // '<name>' could not come up: <reason>") and answers false. An adopted
    // or running record answers true at once. A record whose earlier thread
    // ended unjoined is joined first. Without loop services answers false. A
    // thread that cannot be created throws std::system_error (resource
    // unavailable, try again).
    bool start();

    // postOnLane(callable, 2).
    PostResult post(std::function<void()> callable);
    // Hands `callable` to the thread's loop on `lane`: Admitted when the loop
    // took it, Refused when it refused it (logged by the loop). Without an
    // application the callable is kept pending (KeptPending) and runs once
    // the thread's loop exists. An empty callable is Refused.
    PostResult postOnLane(std::function<void()> callable, int lane);
    // Hands `callable` to the thread's loop only when the thread has an
    // application now (Admitted or Refused, as postOnLane); otherwise NoLoop,
    // `callable` left with the caller (also when it is empty). For callers
    // that must not leave work pending (a blocking caller waiting for it
    // would wait for good).
    PostResult postOnLaneIfLoop(std::function<void()>& callable, int lane);
    // As postOnLane, for a delivery that must not be lost (a socket's
    // readiness, a device's coalesced notification, a deferred deletion):
    // the loop queues it now or, when its fiber pool is full, keeps it and
    // queues it on a later pass once there is room; never refused for
    // saturation and nothing logged. The caller keeps at most one such
    // delivery pending per source, which bounds what a loop keeps. Admitted
    // when the loop took it, Refused only from a loop being destroyed;
    // without an application KeptPending, as postOnLane.
    PostResult postDeliveryOnLane(std::function<void()> callable, int lane);
    // As postOnLane, for work where each item counts and order matters (an
    // event or a slot call from another thread, a process report): the loop
    // admits it, or keeps it in its ordered stream `stream` behind what that
    // stream kept before, never refusing it for a full pool. Admitted when
    // the loop took it, Refused only from a loop being destroyed; without an
    // application KeptPending, as postOnLane.
    PostResult postInOrderOnLane(std::function<void()> callable, int lane, int stream);
    // postDeliveryOnLane's hand-over only when the thread has an application
    // now; otherwise NoLoop, `callable` left with the caller.
    PostResult postDeliveryIfLoop(std::function<void()>& callable, int lane);
    // Hands every pending task to the thread's application (destroyed unrun
    // when there is none).
    void flushPendingTasks();

    // Asks a running, not adopted record's loop to stop; any thread.
    void quit();
    // Waits for the record's thread to end. From that thread itself throws
    // std::system_error (resource deadlock would occur).
    void join();

    void setStartedCallback(std::function<void()> callback);
    void setFinishedCallback(std::function<void()> callback);
    // A stored callable for the thread's owner, replaced under the callback
    // mutex; callable() answers a copy.
    void setCallable(std::function<void()> callable);
    std::function<void()> callable() const;

    // Called by an application of thread `threadId` once it can take posts:
    // an adopted record of that thread takes it as its application; its
    // pending tasks (and posts made after them) stay pending until
    // applicationLoopStarts_, the application's first pass, hands them over,
    // so the owner can still configure the application (its fiber pool) before
    // any of them reaches it. applicationUnregistered_ is the reverse,
    // clearing the record when it still holds `application`.
    static void applicationRegistered_(RyCoreApplication* application, std::uint32_t threadId);
    static void applicationLoopStarts_(RyCoreApplication* application, std::uint32_t threadId);
    static void applicationUnregistered_(RyCoreApplication* application, std::uint32_t threadId);

    // Membership in the live-thread set (false for null). The second form also
    // requires the record's serial to be `serial`.
    static bool isAlive(const Thread* record);
    static bool isAlive(const Thread* record, std::uint64_t serial);

    // Liveness, running flag, native id and serial of a record in one step.
    // The second form answers "not alive" when the serial differs.
    static Snapshot inspect(const Thread* record);
    static Snapshot inspect(const Thread* record, std::uint64_t serial);

    // When `record` is alive, adds `object` to its object set and answers the
    // record's serial; otherwise answers 0 and changes nothing. Test and
    // insertion happen under one hold of the live-thread set's mutex.
    static std::uint64_t attachObjectIfAlive(Thread* record, RyObject* object);

    // When (`record`, `serial`) is alive, removes `object` from its object set
    // and answers true; otherwise answers false. Same single hold as above.
    static bool detachObjectIfAlive(Thread* record, std::uint64_t serial, RyObject* object);

    // Change `objects` under the object-set mutex.
    void addObject(RyObject* object);
    void removeObject(RyObject* object);
    void clearObjects_();

    // A copy of `objects`, taken under the object-set mutex.
    std::set<RyObject*> objects() const;

    const std::string& name() const { return name_; }
    std::uint32_t nativeThreadId() const { return nativeId_.load(std::memory_order_acquire); }
    bool isRunning() const { return running_.load(std::memory_order_acquire) != 0; }
    bool isAdopted() const { return adopted_ != 0; }
    bool isStopRequested() const { return stopRequested_.load(std::memory_order_acquire) != 0; }
    std::uint64_t serial() const { return serial_; }

    // The thread's application, read under the state mutex (null when none).
    RyCoreApplication* applicationLocked_() const;

    // Registration of the calling thread, shared by a record's own thread and
    // the adoption path: registerCurrentThread_ stores the calling thread's id
    // in this record, enters the record in the thread map under that id and
    // makes it the calling thread's cached record. unregisterCurrentThread_ is
    // the reverse: it clears the calling thread's cache (when it names this
    // record) and erases every thread-map entry of the record's id.
    void registerCurrentThread_();
    void unregisterCurrentThread_();

    // Replaces the calling thread's cached record alone (no thread map
    // change); null clears it. Answers the previous cached record.
    static Thread* setCurrentThreadCache_(Thread* record);

private:
    std::string name_;
    std::thread native_;                      // empty for an adopted record
    std::atomic<std::uint32_t> nativeId_{0};  // 0 until known
    std::atomic<std::uint8_t> running_{0};
    std::atomic<std::uint8_t> stopRequested_{0};
    std::uint8_t adopted_ = 0;                // fixed at construction

    void threadMain_();
    // The new thread's answer to its starter, set under the start mutex.
    void reportStart_(bool cameUp);
    PostResult handOver_(std::function<void()>&& callable, int lane, bool delivery, int stream = -1);
    PostResult handOverIfLoop_(std::function<void()>& callable, int lane, bool delivery);
    void quitApplication_();
    void stopAndJoinForDestruction_();
    static Thread* findByThreadId_(std::uint32_t threadId);

    mutable std::mutex stateMutex_;
    RyCoreApplication* application_ = nullptr;       // guarded by stateMutex_
    RyCoreApplication* ownedApplication_ = nullptr;  // created by the record's own thread

    std::condition_variable startedCondition_;  // used with startMutex_
    std::mutex startMutex_;
    bool startedFlag_ = false;  // guarded by startMutex_; the latest start was answered
    bool cameUp_ = false;       // guarded by startMutex_; its thread had an application

    mutable RyMutex objectsMutex_{0};
    std::set<RyObject*> objects_;  // guarded by objectsMutex_

    std::mutex pendingMutex_;
    std::vector<PendingTask> pendingTasks_;  // guarded by pendingMutex_

    mutable std::mutex callbackMutex_;
    std::function<void()> startedCallback_;   // guarded by callbackMutex_
    std::function<void()> finishedCallback_;  // guarded by callbackMutex_
    std::function<void()> storedCallable_;    // guarded by callbackMutex_

    const std::uint64_t serial_;

    void enterLiveSet_();
};

// flushPendingTasks on `record`; nothing for null.
void flushThreadPendingTasks(Thread* record);

}  // namespace ry::atomic
