// RuntimeProfiler: records the units of work of the loops it is attached to.
//
// Attach one with RyCoreApplication::addRuntimeProfiler. Each unit the loop
// runs inside a scope ("posted_event" kind 1 with its lane, "object_event"
// kind 2 value 2, "timer" kind 3 with its lane) is pushed on the profiler's
// scope stack and, when it closes, stored as a ProfileSample in a fixed ring
// (at most capacity - 1 unread samples; later ones are counted as dropped,
// never overwriting unread ones). Flags: loopEvents (takes part in loop
// scopes), enabled (may be bound to threads; cleared when its application is
// destroyed), active (records samples), timing (scopes take start times and
// the current scope is published; without it durations are 0 and the current
// scope shows the idle values, kind 5 value 2).
//
// Threads: scopes, bindings and samples change on the loop thread; the ring
// reader (takeSamples), the counters, flags and the stored load sample may be
// used from any thread. Every live profiler is listed in a process registry
// until its application is destroyed or the profiler itself is.
#pragma once

#include "core/runtime/LoadSample.h"
#include "core/runtime/RyRuntimeProfiler.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct ProfileSample {
    std::int32_t kind = 0;
    const char* name = "";
    std::int64_t durationUs = 0;
    std::uint64_t threadHash = 0;
    std::int32_t value = 0;
};

struct ProfileScope {
    int kind = 5;
    const char* name = "";
    int value = 2;
    bool timed = true;
    std::uint64_t sequence = 0;
    std::int64_t accumulatedNs = 0;
    std::int64_t startNs = 0;  // 0 without timing
};

class RuntimeProfiler : public RyRuntimeProfiler {
public:
    struct Flags {
        bool loopEvents = true;
        bool enabled = true;
        bool active = true;
        bool timing = true;
    };
    // What the top scope shows (idle: sequence 0, start 0, kind 5, value 2,
    // empty name).
    struct CurrentScope {
        std::uint64_t sequence = 0;
        std::int64_t startNs = 0;
        int kind = 5;
        int value = 2;
        const char* name = "";
    };

    // A ring holding up to `ringCapacity` - 1 samples (capacity at least 2).
    static std::shared_ptr<RuntimeProfiler> create(std::size_t ringCapacity, Flags flags);
    ~RuntimeProfiler() override;

    // RyRuntimeProfiler
    bool recordsLoopActivity() const override;
    bool isEnabled() const override;
    void bindToCurrentThread() override;
    void beginScope(int kind, const char* name, std::int64_t value) override;
    void endScope(int kind, const char* name, std::int64_t value) override;
    void onWorkItemStarted(int lane, bool resumed) override;
    void onWorkItemFinished(int lane, bool resumed, std::int64_t durationUs) override;
    void applicationDestroyed() override;

    void pushScope(int kind, const char* name, int value, bool timed);
    void popScope();
    void recordSample(int kind, const char* name, std::int64_t durationUs, int value);

    // The unread samples, oldest first; the read index moves past them.
    std::vector<ProfileSample> takeSamples();
    std::uint64_t droppedSamples() const noexcept { return dropped_.load(std::memory_order_acquire); }
    std::size_t ringCapacity() const noexcept { return ring_.size(); }
    CurrentScope currentScope() const;
    std::size_t scopeDepth() const noexcept { return scopes_.size(); }

    void setLoadSample(const LoadSample& sample) override;
    LoadSample loadSample() const;

    void setFlags(Flags flags) noexcept;
    Flags flags() const noexcept;

    bool isBound() const noexcept { return bound_.load(std::memory_order_acquire); }
    std::uint64_t boundThreadHash() const noexcept { return threadHash_.load(std::memory_order_acquire); }
    std::uint32_t boundNativeThreadId() const noexcept { return nativeThreadId_.load(std::memory_order_acquire); }
    std::uint64_t workItemsStarted() const noexcept { return workItemsStarted_.load(std::memory_order_acquire); }

    // The profilers bound to the calling thread, in binding order, and the
    // one bound last.
    static std::vector<RuntimeProfiler*> currentThreadProfilers();
    static RuntimeProfiler* currentThreadProfiler();

    // Process registry.
    static bool isRegistered(const RuntimeProfiler* profiler);
    static void unregisterProfiler(const RuntimeProfiler* profiler);

private:
    RuntimeProfiler(std::size_t ringCapacity, Flags flags);
    void updateCurrentScope_();

    // Flags: any thread.
    std::atomic<bool> loopEvents_;
    std::atomic<bool> enabled_;
    std::atomic<bool> active_;
    std::atomic<bool> timing_;

    // The ring: written by the loop thread, read by takeSamples anywhere.
    std::vector<ProfileSample> ring_;
    std::atomic<std::size_t> writeIndex_{0};
    std::atomic<std::size_t> readIndex_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex readerMutex_;  // one reader at a time

    mutable std::mutex loadMutex_;
    LoadSample loadSample_;

    std::atomic<std::uint64_t> scopeSequence_{0};
    std::atomic<std::uint64_t> workItemsStarted_{0};

    // Binding: set once, on the first thread bound.
    std::atomic<std::uint64_t> threadHash_{0};
    std::atomic<std::uint32_t> nativeThreadId_{0};
    std::atomic<bool> bound_{false};

    // Loop thread only.
    std::vector<ProfileScope> scopes_;

    // Published current scope: currentMutex_.
    mutable std::mutex currentMutex_;
    CurrentScope current_;
};
