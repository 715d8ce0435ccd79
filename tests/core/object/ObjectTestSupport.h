// Test helpers for the object model: a thread record for the test thread,
// temporary "current record" switches, records of other native threads, and a
// recording hand-over that keeps every queued or blocking delivery so a test
// can run or drop it later.
#pragma once

#include "core/object/RyObject.h"
#include "core/object/RyObjectRuntimeHooks.h"
#include "core/base/AtomicThread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace objtest {

using ry::atomic::Thread;

// A copy of `pointer` the compiler cannot trace, for comparing with an
// address after the object there was freed (the tests never dereference it).
template <typename T>
T* opaqueCopy(T* pointer)
{
    volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(pointer);
    return reinterpret_cast<T*>(address);
}

// An address at which a T lived and died; nothing lives there while this
// holder exists.
template <typename T>
class DeadObject {
public:
    DeadObject()
    {
        T* object = new (storage_) T;
        object->~T();
        pointer_ = opaqueCopy(object);
    }
    T* get() const { return pointer_; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    T* pointer_ = nullptr;
};

// Makes `record` the calling thread's cached record for the scope, so
// objects built meanwhile belong to it.
class ScopedCurrentRecord {
public:
    explicit ScopedCurrentRecord(Thread* record) : previous_(Thread::setCurrentThreadCache_(record)) {}
    ~ScopedCurrentRecord() { Thread::setCurrentThreadCache_(previous_); }
    ScopedCurrentRecord(const ScopedCurrentRecord&) = delete;
    ScopedCurrentRecord& operator=(const ScopedCurrentRecord&) = delete;

private:
    Thread* previous_;
};

// An adopted (running) record whose native id is that of a short-lived
// helper thread, so it differs from the test thread's id.
inline std::unique_ptr<Thread> recordOfAnotherThread(const std::string& name)
{
    std::unique_ptr<Thread> record;
    std::thread helper([&] { record = std::make_unique<Thread>(nullptr, name, true); });
    helper.join();
    return record;
}

// Every delivery handed over by executeQueuedOnThread / executeBlockingOnThread.
struct HandOverEntry {
    std::string kind;  // "queue" or "block"
    Thread* target = nullptr;
    Thread* reference = nullptr;
    std::function<void()> callable;
};

class RecordingHandOver {
public:
    static void install()
    {
        clear();
        RyObjectRuntimeHooks::setQueueHandOver(&RecordingHandOver::queue);
        RyObjectRuntimeHooks::setBlockHandOver(&RecordingHandOver::block);
    }
    static void uninstall()
    {
        RyObjectRuntimeHooks::setQueueHandOver(nullptr);
        RyObjectRuntimeHooks::setBlockHandOver(nullptr);
        clear();
    }
    // Takes every kept entry, leaving none.
    static std::vector<HandOverEntry> take()
    {
        std::lock_guard<std::mutex> hold(mutex());
        std::vector<HandOverEntry> out;
        out.swap(entries());
        return out;
    }
    static void clear() { (void)take(); }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<HandOverEntry>& entries()
    {
        static std::vector<HandOverEntry> e;
        return e;
    }
    static void queue(Thread* target, std::function<void()> callable)
    {
        std::lock_guard<std::mutex> hold(mutex());
        entries().push_back(HandOverEntry{"queue", target, nullptr, std::move(callable)});
    }
    static void block(Thread* target, Thread* reference, std::function<void()> callable)
    {
        std::lock_guard<std::mutex> hold(mutex());
        entries().push_back(HandOverEntry{"block", target, reference, std::move(callable)});
    }
};

// Gives the test thread its own adopted record, registered as its cached
// record and in the thread map, and removed at the end; the hand-over hooks
// are unset on both sides of every test.
class RecordFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        RecordingHandOver::uninstall();
        RyObjectRuntimeHooks::setApplicationDelivery(nullptr);
        record_ = std::make_unique<Thread>(nullptr, "TestThread", true);
        record_->registerCurrentThread_();
    }
    void TearDown() override
    {
        RecordingHandOver::uninstall();
        RyObjectRuntimeHooks::setApplicationDelivery(nullptr);
        record_->unregisterCurrentThread_();
        record_.reset();
    }

    Thread* record() const { return record_.get(); }

private:
    std::unique_ptr<Thread> record_;
};

}  // namespace objtest

// A sender with signals of three argument lists, written the way every
// signal is.
class TestSender : public RyObject {
public:
    explicit TestSender(RyObject* parent = nullptr) : RyObject(parent) {}
    RY_OBJECT_CLASS(TestSender, RyObject)

    void ping()
    {
        emitSignalByNameAndKey("ping", RySignalKey::of(&TestSender::ping));
    }
    void number(int value)
    {
        emitSignalByNameAndKey("number", RySignalKey::of(&TestSender::number), value);
    }
    void text(const RyString& value)
    {
        emitSignalByNameAndKey("text", RySignalKey::of(&TestSender::text), value);
    }
};
