#include "core/remote/HeartbeatTask.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/RegistryTable.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/runtime/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyLogStream.h"
#include "core/runtime/RyObjectRuntimeBridge.h"

#include <map>
#include <mutex>

namespace ry::ipc::detail {

namespace {

constexpr const char* kCategory = "ry.core.remote.heartbeattask";
constexpr int kHeartbeatLane = 3;

std::atomic<bool> pausedFlag{false};

struct Task {
    HeartbeatToken token;
    std::uint32_t intervalMs = 1000;
    std::function<void()> callable;

    void tick() const
    {
        if (token->load(std::memory_order_acquire) && !pausedFlag.load(std::memory_order_acquire)) {
            try {
                callable();
            } catch (...) {
                // A heartbeat swallows its failures; the next tick tries again.
            }
        }
    }
};

void startOn(RyCoreApplication* app, const std::shared_ptr<Task>& task);
bool moveToFallback(const std::shared_ptr<Task>& task);

// Lives in the periodic timer's callback: the application destroys it with
// its timers, and a task still wanted then moves to the fallback core thread.
class HomeGuard {
public:
    explicit HomeGuard(std::shared_ptr<Task> task) : task_(std::move(task)) {}
    HomeGuard(const HomeGuard&) = delete;
    HomeGuard& operator=(const HomeGuard&) = delete;
    ~HomeGuard()
    {
        if (task_->token->load(std::memory_order_acquire) && !moveToFallback(task_)) {
            RY_LOG_WARNING(kCategory) << "[Heartbeat] its loop ended and no other loop took it over";
        }
    }

private:
    std::shared_ptr<Task> task_;
};

void startOn(RyCoreApplication* app, const std::shared_ptr<Task>& task)
{
    auto timerId = std::make_shared<std::atomic<int>>(-1);
    auto guard = std::make_shared<HomeGuard>(task);
    const int id = app->addTimer(
        [app, task, timerId, guard] {
            if (!task->token->load(std::memory_order_acquire)) {
                app->removeTimer(timerId->load());
                return;
            }
            task->tick();
        },
        static_cast<int>(task->intervalMs) * 1000, false, kHeartbeatLane);
    timerId->store(id);
    // The first tick now: a zero-delay single shot, which a refused post
    // puts back until the lane takes it.
    app->addTimer([task] { task->tick(); }, 0, true, kHeartbeatLane);
}

bool moveToFallback(const std::shared_ptr<Task>& task)
{
    RyObjectRuntimeBridge::install();
    ry::atomic::Thread* fallback = ry::atomic::Thread::fallbackCoreThread();
    if (fallback == nullptr) {
        return false;
    }
    return fallback->postOnLane(
        [task] {
            if (RyCoreApplication* app = RyCoreApplication::instance()) {
                startOn(app, task);
            }
        },
        kHeartbeatLane);
}

class Starter {
public:
    void ensure(const RyString& domain, void (*beat)(const RyString&))
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (tokens_.count(domain) != 0) {
            return;
        }
        HeartbeatToken token = startHeartbeatTask(1000, [domain, beat] { beat(domain); });
        if (token) {
            tokens_[domain] = token;
        }
    }

private:
    std::mutex mutex_;
    std::map<RyString, HeartbeatToken> tokens_;
};

Starter& registryStarter()
{
    static Starter* starter = new Starter();
    return *starter;
}

Starter& subscribersStarter()
{
    static Starter* starter = new Starter();
    return *starter;
}

}  // namespace

HeartbeatToken startHeartbeatTask(std::uint32_t intervalMs, std::function<void()> callable)
{
    auto task = std::make_shared<Task>();
    task->token = std::make_shared<std::atomic<bool>>(true);
    task->intervalMs = intervalMs;
    task->callable = std::move(callable);
    RyCoreApplication* own = RyCoreApplication::instance();
    if (own != nullptr && ry::plat::currentThreadId() == ry::plat::currentProcessId()) {
        startOn(own, task);
        return task->token;
    }
    if (moveToFallback(task)) {
        return task->token;
    }
    if (own != nullptr) {
        startOn(own, task);
        return task->token;
    }
    return nullptr;
}

void ensureRegistryHeartbeat(const RyString& domain)
{
    registryStarter().ensure(domain, &RegistryTable::heartbeat);
}

void ensureSubscribersHeartbeat(const RyString& domain)
{
    subscribersStarter().ensure(domain, &SubscribersRegistryTable::heartbeat);
}

void TEST_setHeartbeatsPaused(bool paused) noexcept
{
    pausedFlag.store(paused, std::memory_order_release);
}

bool heartbeatsPaused() noexcept
{
    return pausedFlag.load(std::memory_order_acquire);
}

}  // namespace ry::ipc::detail
