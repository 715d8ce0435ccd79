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
// Lock order: the live-thread set's mutex may be held while a record's
// object-set mutex is taken, never the reverse; the thread map's mutex is never
// held together with either.
#pragma once

#include "core/runtime/RyMutex.h"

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

class Thread {
public:
    // A callable kept until the thread's loop exists, with the lane to post it on.
    struct PendingTask {
        std::function<void()> callable;
        int lane = 2;
    };

    // What a liveness test saw, read in one hold of the live-thread set's mutex.
    // Every field is zero/false when the record was not found.
    struct Snapshot {
        bool alive = false;
        bool running = false;
        std::uint32_t nativeId = 0;
        std::uint64_t serial = 0;
    };

    // A named record: nothing started, not adopted, native id 0. Enters the
    // live-thread set.
    explicit Thread(std::string name);

    // Adopting constructor: native id = the calling thread's id; `running` and
    // `adopted` = `adopted`; the given application (may be null). Enters the
    // live-thread set. Not entered in the thread map nor cached: see
    // registerCurrentThread_.
    Thread(RyCoreApplication* application, std::string name, bool adopted);

    // Leaves the live-thread set first, so every test of this record fails
    // from then on; drops the thread map entries and the calling thread's
    // cached pointer that still name it; then clears the object set.
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The calling thread's record: its cached record, else the thread map's
    // entry for its native id (then cached), else null.
    static Thread* currentThread();

    // The process's fallback core thread record; null while no fallback thread
    // runs.
    static Thread* fallbackCoreThread();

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

    mutable std::mutex stateMutex_;
    RyCoreApplication* application_ = nullptr;       // guarded by stateMutex_
    RyCoreApplication* ownedApplication_ = nullptr;  // created by the record's own thread

    std::condition_variable startedCondition_;  // used with startMutex_
    std::mutex startMutex_;
    bool startedFlag_ = false;  // guarded by startMutex_

    mutable RyMutex objectsMutex_{0};
    std::set<RyObject*> objects_;  // guarded by objectsMutex_

    std::mutex pendingMutex_;
    std::vector<PendingTask> pendingTasks_;  // guarded by pendingMutex_

    std::mutex callbackMutex_;
    std::function<void()> startedCallback_;   // guarded by callbackMutex_
    std::function<void()> finishedCallback_;  // guarded by callbackMutex_

    const std::uint64_t serial_;

    void enterLiveSet_();
};

}  // namespace ry::atomic
