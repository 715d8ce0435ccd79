/*
 * Tracks which thread records exist and which one belongs to the calling thread. Each constructor
 * enters the record in the live set under a fresh serial, and the destructor removes it first, so
 * the static tests can look up a bare pointer before touching what it points to. Registration
 * fills the map from native id to record and a per-thread cache; currentThread tries the cache,
 * then the map.
 */
#include "core/runtime/AtomicThread.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/runtime/RyMutexLocker.h"

#include <map>
#include <unordered_map>

namespace ry::atomic {

namespace {

// Both registries are allocated once and never freed: threads the framework
// never stops (the fallback core thread among them) still test liveness while
// static destructors run at process exit.
// Framework locks rather than std::mutex: the watchdog never pre-empts a
// fiber that holds one.
struct LiveThreads {
    RyMutex mutex;
    std::unordered_map<const Thread*, std::uint64_t> records;  // record -> serial
};

struct ThreadMap {
    RyMutex mutex;
    std::map<std::uint32_t, Thread*> records;  // native id -> record
};

LiveThreads& liveThreads()
{
    static LiveThreads* const registry = new LiveThreads;
    return *registry;
}

ThreadMap& threadMap()
{
    static ThreadMap* const registry = new ThreadMap;
    return *registry;
}

thread_local Thread* cachedRecord = nullptr;

std::uint64_t nextSerial()
{
    // Counting starts at 1, so 0 is not a serial handed out here and can mean "none" in inspect
    // and detachObjectIfAlive. Relaxed order is enough because only uniqueness matters.
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Thread::Thread(std::string name)
    : name_(std::move(name)), serial_(nextSerial())
{
    enterLiveSet_();
}

Thread::Thread(RyCoreApplication* application, std::string name, bool adopted)
    : name_(std::move(name)),
      nativeId_(ry::plat::currentThreadId()),
      running_(adopted ? 1 : 0),
      adopted_(adopted ? 1 : 0),
      application_(application),
      serial_(nextSerial())
{
    enterLiveSet_();
}

void Thread::enterLiveSet_()
{
    LiveThreads& live = liveThreads();
    RyMutexLocker hold(&live.mutex);
    live.records[this] = serial_;
}

Thread::~Thread()
{
    {
        // Waits for a test that holds the mutex to finish with the record. The block ends this
        // hold before the map's mutex is taken.
        LiveThreads& live = liveThreads();
        RyMutexLocker hold(&live.mutex);
        live.records.erase(this);
    }
    // A destroyed record must not be found again by currentThread: other
    // threads would get a dangling pointer from the map.
    {
        ThreadMap& map = threadMap();
        RyMutexLocker hold(&map.mutex);
        // The map is searched by value because nativeId_ keeps just the latest id: a record
        // registered on thread 10 and then on 11 has two entries, and a lookup by id would leave
        // the one for 10.
        for (auto it = map.records.begin(); it != map.records.end();) {
            if (it->second == this) {
                it = map.records.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (cachedRecord == this) {
        cachedRecord = nullptr;
    }
    clearObjects_();
}

Thread* Thread::currentThread()
{
    if (cachedRecord != nullptr) {
        return cachedRecord;
    }
    const std::uint32_t id = ry::plat::currentThreadId();
    ThreadMap& map = threadMap();
    RyMutexLocker hold(&map.mutex);
    const auto it = map.records.find(id);
    // A miss is not cached, so a later call still finds a record registered in between.
    if (it == map.records.end()) {
        return nullptr;
    }
    cachedRecord = it->second;
    return cachedRecord;
}

Thread* Thread::fallbackCoreThread()
{
    return nullptr;
}

bool Thread::isAlive(const Thread* record)
{
    return inspect(record).alive;
}

bool Thread::isAlive(const Thread* record, std::uint64_t serial)
{
    return inspect(record, serial).alive;
}

Thread::Snapshot Thread::inspect(const Thread* record)
{
    Snapshot seen;
    if (record == nullptr) {
        return seen;
    }
    LiveThreads& live = liveThreads();
    RyMutexLocker hold(&live.mutex);
    const auto it = live.records.find(record);
    if (it == live.records.end()) {
        return seen;
    }
    seen.alive = true;
    seen.serial = it->second;
    // The destructor needs this same mutex to leave the set, so a record found above cannot go
    // away while its atomics are read.
    seen.running = record->isRunning();
    seen.nativeId = record->nativeThreadId();
    return seen;
}

Thread::Snapshot Thread::inspect(const Thread* record, std::uint64_t serial)
{
    if (serial == 0) {
        return Snapshot{};
    }
    Snapshot seen;
    if (record == nullptr) {
        return seen;
    }
    LiveThreads& live = liveThreads();
    RyMutexLocker hold(&live.mutex);
    const auto it = live.records.find(record);
    // If a record with serial 7 is destroyed and one with serial 9 is built at its address, the
    // lookup finds 9 and a holder of 7 is told "not alive".
    if (it == live.records.end() || it->second != serial) {
        return seen;
    }
    seen.alive = true;
    seen.serial = serial;
    seen.running = record->isRunning();
    seen.nativeId = record->nativeThreadId();
    return seen;
}

// The answer is the serial to keep beside the pointer for detachObjectIfAlive; that call refuses
// 0, so a failed attach needs no special handling later.
std::uint64_t Thread::attachObjectIfAlive(Thread* record, RyObject* object)
{
    if (record == nullptr) {
        return 0;
    }
    LiveThreads& live = liveThreads();
    RyMutexLocker hold(&live.mutex);
    const auto it = live.records.find(record);
    if (it == live.records.end()) {
        return 0;
    }
    record->addObject(object);
    return it->second;
}

bool Thread::detachObjectIfAlive(Thread* record, std::uint64_t serial, RyObject* object)
{
    if (record == nullptr || serial == 0) {
        return false;
    }
    LiveThreads& live = liveThreads();
    RyMutexLocker hold(&live.mutex);
    const auto it = live.records.find(record);
    if (it == live.records.end() || it->second != serial) {
        return false;
    }
    record->removeObject(object);
    return true;
}

void Thread::addObject(RyObject* object)
{
    RyMutexLocker hold(&objectsMutex_);
    objects_.insert(object);
}

void Thread::removeObject(RyObject* object)
{
    RyMutexLocker hold(&objectsMutex_);
    objects_.erase(object);
}

void Thread::clearObjects_()
{
    RyMutexLocker hold(&objectsMutex_);
    objects_.clear();
}

std::set<RyObject*> Thread::objects() const
{
    RyMutexLocker hold(&objectsMutex_);
    // The copy is complete before the locker lets go, so a caller can walk it while other threads
    // change the set. It holds plain pointers and does not keep the objects alive.
    return objects_;
}

RyCoreApplication* Thread::applicationLocked_() const
{
    std::lock_guard<std::mutex> hold(stateMutex_);
    return application_;
}

void Thread::registerCurrentThread_()
{
    const std::uint32_t id = ry::plat::currentThreadId();
    // The id is stored before the record enters the map, so a thread that finds the record there
    // also reads its id.
    nativeId_.store(id, std::memory_order_release);
    {
        ThreadMap& map = threadMap();
        RyMutexLocker hold(&map.mutex);
        map.records[id] = this;
    }
    cachedRecord = this;
}

void Thread::unregisterCurrentThread_()
{
    if (cachedRecord == this) {
        cachedRecord = nullptr;
    }
    const std::uint32_t id = nativeThreadId();
    ThreadMap& map = threadMap();
    RyMutexLocker hold(&map.mutex);
    map.records.erase(id);
}

Thread* Thread::setCurrentThreadCache_(Thread* record)
{
    Thread* previous = cachedRecord;
    cachedRecord = record;
    return previous;
}

}  // namespace ry::atomic
