/*
 * Exercises the thread record through its whole life: construction, lookup of the calling thread's
 * record, the set of attached objects, and destruction. Static queries take a record's address,
 * with or without its serial, and must answer correctly even when that record is already gone. The
 * serial tells a record from a later one built at the same address. Lookup tests run on fresh
 * threads, because the current record is found through a per-thread cache backed by a map. The
 * last test races attach, detach and inspect against deletion.
 */
#include "core/base/AtomicThread.h"

#include "core/platform/thread/ThreadIdentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

using ry::atomic::Thread;

namespace {

// The records only store object pointers; these are never dereferenced.
RyObject* fakeObject(std::uintptr_t n)
{
    // Distinct numbers give distinct multiples of 16: 1 becomes 0x10 and 3 becomes 0x30. Callers
    // start from 1, since 0 would produce a null pointer.
    return reinterpret_cast<RyObject*>(n * 16);
}

// Runs `body` on a fresh thread that has no record, and waits for it.
template <typename F>
void onBareThread(F body)
{
    // A new thread starts with no cached record, whatever the test runner's own thread has left
    // behind. Joining before returning keeps checks made in the body inside the running test.
    std::thread worker(body);
    worker.join();
}

}  // namespace

TEST(AtomicThreadTest, ConstructorsSetFields)
{
    Thread named("worker");
    EXPECT_EQ(named.name(), "worker");
    // With only a name, the record belongs to no native thread yet, so its id stays 0.
    EXPECT_EQ(named.nativeThreadId(), 0u);
    EXPECT_FALSE(named.isRunning());
    EXPECT_FALSE(named.isAdopted());
    EXPECT_EQ(named.applicationLocked_(), nullptr);
    EXPECT_TRUE(Thread::isAlive(&named));

    Thread adopted(nullptr, "MainThread", true);
    EXPECT_EQ(adopted.nativeThreadId(), ry::plat::currentThreadId());
    EXPECT_TRUE(adopted.isRunning());
    EXPECT_TRUE(adopted.isAdopted());

    // The flag decides both running and adopted, but not the id: with false, the calling thread's
    // id is still recorded.
    Thread notAdopted(nullptr, "plain", false);
    EXPECT_EQ(notAdopted.nativeThreadId(), ry::plat::currentThreadId());
    EXPECT_FALSE(notAdopted.isRunning());
    EXPECT_FALSE(notAdopted.isAdopted());

    EXPECT_NE(named.serial(), 0u);
    EXPECT_NE(named.serial(), adopted.serial());
    EXPECT_NE(adopted.serial(), notAdopted.serial());
}

TEST(AtomicThreadTest, LivenessFollowsLifetimeAndSerial)
{
    EXPECT_FALSE(Thread::isAlive(nullptr));
    EXPECT_FALSE(Thread::inspect(nullptr).alive);

    // Placement new into one buffer guarantees that the second record reuses the first one's
    // address, which heap allocation would not.
    alignas(Thread) unsigned char storage[sizeof(Thread)];
    Thread* first = new (storage) Thread(nullptr, "first", true);
    const std::uint64_t firstSerial = first->serial();
    EXPECT_TRUE(Thread::isAlive(first, firstSerial));
    EXPECT_FALSE(Thread::isAlive(first, firstSerial + 1000));
    // An explicit serial of 0 is not a wildcard. Only the call without a serial asks about the
    // address alone.
    EXPECT_FALSE(Thread::isAlive(first, 0));

    const Thread::Snapshot seen = Thread::inspect(first, firstSerial);
    EXPECT_TRUE(seen.alive);
    EXPECT_TRUE(seen.running);
    EXPECT_EQ(seen.nativeId, ry::plat::currentThreadId());
    EXPECT_EQ(seen.serial, firstSerial);

    // Ends the record's life but keeps the storage, so the same address can be queried while
    // nothing lives there.
    first->~Thread();
    EXPECT_FALSE(Thread::isAlive(first));
    EXPECT_FALSE(Thread::isAlive(first, firstSerial));

    // A new record at the same address is alive by address, not as the old one.
    Thread* second = new (storage) Thread("second");
    EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    EXPECT_TRUE(Thread::isAlive(second));
    EXPECT_FALSE(Thread::isAlive(second, firstSerial));
    EXPECT_FALSE(Thread::inspect(second, firstSerial).alive);
    EXPECT_TRUE(Thread::isAlive(second, second->serial()));
    second->~Thread();
}

TEST(AtomicThreadTest, CurrentThreadFromCacheAndMap)
{
    onBareThread([] {
        EXPECT_EQ(Thread::currentThread(), nullptr);

        auto record = std::make_unique<Thread>(nullptr, "adopted", true);
        record->registerCurrentThread_();
        EXPECT_EQ(record->nativeThreadId(), ry::plat::currentThreadId());
        EXPECT_EQ(Thread::currentThread(), record.get());

        // Without the cache the map still finds it, and the cache is refilled.
        EXPECT_EQ(Thread::setCurrentThreadCache_(nullptr), record.get());
        EXPECT_EQ(Thread::currentThread(), record.get());
        // Getting the record back here proves that the lookup above stored it in the cache again.
        // The cache is now empty, so unregistering is tested with only the map entry left.
        EXPECT_EQ(Thread::setCurrentThreadCache_(nullptr), record.get());

        record->unregisterCurrentThread_();
        EXPECT_EQ(Thread::currentThread(), nullptr);
    });
}

TEST(AtomicThreadTest, CacheAloneAndDestroyedRegisteredRecord)
{
    onBareThread([] {
        Thread named("cached only");
        // This record is never registered, so the cache is the only way to find it, and clearing
        // the cache loses it. Caching also leaves its native id at 0.
        EXPECT_EQ(Thread::setCurrentThreadCache_(&named), nullptr);
        EXPECT_EQ(Thread::currentThread(), &named);
        EXPECT_EQ(named.nativeThreadId(), 0u);
        EXPECT_EQ(Thread::setCurrentThreadCache_(nullptr), &named);
        EXPECT_EQ(Thread::currentThread(), nullptr);

        // A record destroyed while registered is found neither in the cache nor in the map.
        auto record = std::make_unique<Thread>(nullptr, "gone", true);
        record->registerCurrentThread_();
        record.reset();
        EXPECT_EQ(Thread::currentThread(), nullptr);
        // The lookup before this could have been answered from the cache. Emptying it forces the
        // next one to the map, which must not hold the destroyed record either.
        Thread::setCurrentThreadCache_(nullptr);
        EXPECT_EQ(Thread::currentThread(), nullptr);
    });
}

TEST(AtomicThreadTest, ObjectSetAttachAndDetach)
{
    auto record = std::make_unique<Thread>("objects");
    const std::uint64_t serial = record->serial();

    EXPECT_EQ(Thread::attachObjectIfAlive(nullptr, fakeObject(1)), 0u);
    // A successful attach returns the record's serial and a refused one returns 0, so the result
    // serves both as a success flag and as the key for a later detach.
    EXPECT_EQ(Thread::attachObjectIfAlive(record.get(), fakeObject(1)), serial);
    EXPECT_EQ(Thread::attachObjectIfAlive(record.get(), fakeObject(2)), serial);
    record->addObject(fakeObject(3));
    EXPECT_EQ(record->objects(), (std::set<RyObject*>{fakeObject(1), fakeObject(2), fakeObject(3)}));

    struct Case {
        const char* name;
        std::uint64_t serial;
        RyObject* object;
        bool expected;
    };
    // The rows run in order on one record. The first two must leave object 1 attached, the third
    // removes it, and the fourth changes nothing because object 9 was never there. The result
    // reports whether the record matched, not whether an object was removed, and objects 2 and 3
    // remain.
    const Case cases[] = {
        {"wrong serial", serial + 1000, fakeObject(1), false},
        {"serial zero", 0, fakeObject(1), false},
        {"right serial", serial, fakeObject(1), true},
        {"absent object still answers alive", serial, fakeObject(9), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Thread::detachObjectIfAlive(record.get(), c.serial, c.object), c.expected);
    }
    EXPECT_EQ(record->objects(), (std::set<RyObject*>{fakeObject(2), fakeObject(3)}));

    record->removeObject(fakeObject(2));
    EXPECT_EQ(record->objects(), (std::set<RyObject*>{fakeObject(3)}));
    record->clearObjects_();
    EXPECT_TRUE(record->objects().empty());

    // Kept as a number: the address is only looked up after the delete.
    volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(record.get());
    record.reset();
    Thread* dead = reinterpret_cast<Thread*>(address);
    EXPECT_EQ(Thread::attachObjectIfAlive(dead, fakeObject(4)), 0u);
    EXPECT_FALSE(Thread::detachObjectIfAlive(dead, serial, fakeObject(4)));
}

// Records die while other threads attach and detach objects on them; the
// sanitizer build checks that no freed record is touched.
TEST(AtomicThreadTest, RecordDestroyedWhileObjectsComeAndGo)
{
    constexpr int kRounds = 200;
    constexpr int kWorkers = 3;
    for (int round = 0; round < kRounds; ++round) {
        auto* record = new Thread("short-lived");
        const std::uint64_t serial = record->serial();
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([record, serial, w, &ready] {
                ready.fetch_add(1);
                for (std::uintptr_t i = 1; i <= 50; ++i) {
                    // Each worker uses its own range, 1 to 50, 1001 to 1050 and 2001 to 2050, so
                    // no two workers attach or detach the same object.
                    RyObject* object = fakeObject(static_cast<std::uintptr_t>(w) * 1000 + i);
                    // Attach goes by address alone, which is enough here: the next round's record
                    // is created only after these workers are joined, so none of them can meet a
                    // successor at a reused address.
                    if (Thread::attachObjectIfAlive(record, object) != 0) {
                        Thread::detachObjectIfAlive(record, serial, object);
                    }
                    (void)Thread::inspect(record, serial);
                }
            });
        }
        // Deleting only after all workers have started makes it likely, though not certain, that
        // the delete lands amid their loops.
        while (ready.load() < kWorkers) {
            std::this_thread::yield();
        }
        // Kept as a number: the address is only looked up after the delete.
        volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(record);
        delete record;
        // The workers hold a reference to this round's counter, so they must end before it goes
        // out of scope.
        for (std::thread& worker : workers) {
            worker.join();
        }
        EXPECT_FALSE(Thread::isAlive(reinterpret_cast<const Thread*>(address), serial));
    }
}
