/*
 * Measures scopes of work on a loop thread and hands the results to readers on other threads.
 * beginScope binds the profiler to the calling thread and pushes a scope; endScope pops it, works
 * out its duration and writes a sample to the ring, which takeSamples empties. After each push or
 * pop the top scope is published under its own mutex, since the stack itself is not locked. A
 * process registry and a per-thread list hold plain pointers, which the destructor removes.
 */
#include "core/runtime/RuntimeProfiler.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/thread/ThreadIdentity.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace {

struct ThreadProfilers {
    std::vector<RuntimeProfiler*> bound;  // without duplicates
    RuntimeProfiler* current = nullptr;
};

thread_local ThreadProfilers threadProfilers;

struct ProfilerRegistry {
    std::mutex mutex;
    std::vector<const RuntimeProfiler*> entries;
};

// Never freed: profilers may outlive static destruction order.
ProfilerRegistry& profilerRegistry()
{
    static ProfilerRegistry* const instance = new ProfilerRegistry;
    return *instance;
}

}  // namespace

std::shared_ptr<RuntimeProfiler> RuntimeProfiler::create(std::size_t ringCapacity, Flags flags)
{
    // One slot of the ring stays empty, so a capacity of 0 or 1 is raised to 2 to leave room for a
    // sample. The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<RuntimeProfiler> profiler(new RuntimeProfiler(std::max<std::size_t>(ringCapacity, 2), flags));
    ProfilerRegistry& r = profilerRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.entries.push_back(profiler.get());
    return profiler;
}

RuntimeProfiler::RuntimeProfiler(std::size_t ringCapacity, Flags flags)
    : loopEvents_(flags.loopEvents), enabled_(flags.enabled), active_(flags.active), timing_(flags.timing),
      ring_(ringCapacity)
{
}

RuntimeProfiler::~RuntimeProfiler()
{
    unregisterProfiler(this);
    ThreadProfilers& own = threadProfilers;
    own.bound.erase(std::remove(own.bound.begin(), own.bound.end(), this), own.bound.end());
    if (own.current == this) {
        own.current = nullptr;
    }
}

bool RuntimeProfiler::recordsLoopActivity() const
{
    return active_.load(std::memory_order_acquire) && loopEvents_.load(std::memory_order_acquire);
}

bool RuntimeProfiler::isEnabled() const
{
    return enabled_.load(std::memory_order_acquire);
}

void RuntimeProfiler::bindToCurrentThread()
{
    if (!isEnabled()) {
        return;
    }
    ThreadProfilers& own = threadProfilers;
    if (std::find(own.bound.begin(), own.bound.end(), this) == own.bound.end()) {
        own.bound.push_back(this);
    }
    own.current = this;
    bool expected = false;
    // Only the first bind wins this exchange and records its thread; binding again, even from
    // another thread, leaves the recorded ids alone.
    if (bound_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        threadHash_.store(std::hash<std::thread::id>{}(std::this_thread::get_id()), std::memory_order_release);
        nativeThreadId_.store(ry::plat::currentThreadId(), std::memory_order_release);
    }
}

void RuntimeProfiler::beginScope(int kind, const char* name, std::int64_t value)
{
    bindToCurrentThread();
    pushScope(kind, name, static_cast<int>(value), true);
}

void RuntimeProfiler::endScope(int, const char*, std::int64_t)
{
    // The arguments are not compared with the open scope: the innermost one is closed, so begin
    // and end calls must nest.
    popScope();
}

void RuntimeProfiler::onWorkItemStarted(int, bool)
{
    workItemsStarted_.fetch_add(1, std::memory_order_relaxed);
}

void RuntimeProfiler::onWorkItemFinished(int, bool, std::int64_t) {}

// Clearing the flag stops new bindings, while existing ones stay. The destructor unregisters
// again, which then finds nothing to remove.
void RuntimeProfiler::applicationDestroyed()
{
    enabled_.store(false, std::memory_order_release);
    unregisterProfiler(this);
}

void RuntimeProfiler::pushScope(int kind, const char* name, int value, bool timed)
{
    ProfileScope scope;
    scope.kind = kind;
    scope.name = name != nullptr ? name : "";
    scope.value = value;
    scope.timed = timed;
    // Adding 1 makes the first scope number 1, because 0 marks the idle state in CurrentScope.
    scope.sequence = scopeSequence_.fetch_add(1, std::memory_order_relaxed) + 1;
    scope.startNs = timing_.load(std::memory_order_acquire) ? ry::plat::steadyNanoseconds() : 0;
    scopes_.push_back(scope);
    updateCurrentScope_();
}

void RuntimeProfiler::popScope()
{
    if (scopes_.empty()) {
        return;
    }
    const std::int64_t nowNs = ry::plat::steadyNanoseconds();
    const ProfileScope scope = scopes_.back();
    scopes_.pop_back();
    updateCurrentScope_();
    if (scope.timed) {
        // The scope's own start time decides, not the timing flag as it is now, so a scope opened
        // without timing keeps duration 0 if the flag is switched on before it closes. A start of
        // 5000000 ns and an end of 7500000 ns give 2500 us; fractions are cut off.
        const std::int64_t durationUs =
            scope.startNs != 0 ? (scope.accumulatedNs + nowNs - scope.startNs) / 1000 : scope.accumulatedNs / 1000;
        recordSample(scope.kind, scope.name, durationUs, scope.value);
    }
}

void RuntimeProfiler::recordSample(int kind, const char* name, std::int64_t durationUs, int value)
{
    if (!active_.load(std::memory_order_acquire)) {
        return;
    }
    const std::size_t write = writeIndex_.load(std::memory_order_relaxed);
    const std::size_t next = write + 1 == ring_.size() ? 0 : write + 1;
    // The ring is full when the next write position meets the read index. With capacity 4 and read
    // index 0, samples fill slots 0 to 2; at write index 3 the next position wraps to 0, so the
    // new sample is dropped. Equal indexes can then only mean an empty ring.
    if (next == readIndex_.load(std::memory_order_acquire)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Just the name pointer is stored, so the text must outlive the sample; string literals do.
    ring_[write] = ProfileSample{kind, name != nullptr ? name : "", durationUs,
                                 threadHash_.load(std::memory_order_acquire), value};
    // Stored after the slot is filled: a reader that sees the new index also sees the whole
    // sample.
    writeIndex_.store(next, std::memory_order_release);
}

std::vector<ProfileSample> RuntimeProfiler::takeSamples()
{
    std::lock_guard<std::mutex> hold(readerMutex_);
    std::vector<ProfileSample> taken;
    std::size_t read = readIndex_.load(std::memory_order_relaxed);
    // Read once, so samples added during the loop wait for the next call.
    const std::size_t write = writeIndex_.load(std::memory_order_acquire);
    while (read != write) {
        taken.push_back(ring_[read]);
        read = read + 1 == ring_.size() ? 0 : read + 1;
    }
    // Moved only after the copies are made, so the writer cannot reuse a slot that is still being
    // read.
    readIndex_.store(read, std::memory_order_release);
    return taken;
}

void RuntimeProfiler::updateCurrentScope_()
{
    CurrentScope shown;
    // A top scope opened without timing is published as idle, even when a timed scope lies below
    // it.
    if (timing_.load(std::memory_order_acquire) && !scopes_.empty() && scopes_.back().startNs != 0) {
        const ProfileScope& top = scopes_.back();
        shown = CurrentScope{top.sequence, top.startNs, top.kind, top.value, top.name};
    }
    std::lock_guard<std::mutex> hold(currentMutex_);
    current_ = shown;
}

RuntimeProfiler::CurrentScope RuntimeProfiler::currentScope() const
{
    std::lock_guard<std::mutex> hold(currentMutex_);
    return current_;
}

void RuntimeProfiler::setLoadSample(const LoadSample& sample)
{
    std::lock_guard<std::mutex> hold(loadMutex_);
    loadSample_ = sample;
}

LoadSample RuntimeProfiler::loadSample() const
{
    std::lock_guard<std::mutex> hold(loadMutex_);
    return loadSample_;
}

void RuntimeProfiler::setFlags(Flags flags) noexcept
{
    loopEvents_.store(flags.loopEvents, std::memory_order_release);
    enabled_.store(flags.enabled, std::memory_order_release);
    active_.store(flags.active, std::memory_order_release);
    timing_.store(flags.timing, std::memory_order_release);
}

RuntimeProfiler::Flags RuntimeProfiler::flags() const noexcept
{
    return Flags{loopEvents_.load(), enabled_.load(), active_.load(), timing_.load()};
}

std::vector<RuntimeProfiler*> RuntimeProfiler::currentThreadProfilers()
{
    return threadProfilers.bound;
}

RuntimeProfiler* RuntimeProfiler::currentThreadProfiler()
{
    return threadProfilers.current;
}

bool RuntimeProfiler::isRegistered(const RuntimeProfiler* profiler)
{
    ProfilerRegistry& r = profilerRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    // Compares addresses without following them, so the profiler asked about may already be gone.
    return std::find(r.entries.begin(), r.entries.end(), profiler) != r.entries.end();
}

void RuntimeProfiler::unregisterProfiler(const RuntimeProfiler* profiler)
{
    ProfilerRegistry& r = profilerRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.entries.erase(std::remove_if(r.entries.begin(), r.entries.end(),
                                   [profiler](const RuntimeProfiler* entry) {
                                       return entry == nullptr || entry == profiler;
                                   }),
                    r.entries.end());
}
