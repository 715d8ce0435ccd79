#include "core/remote/HeartbeatTask.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/NotifyWatch.h"
#include "core/remote/RegistryTable.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/runtime/RyCoreApplication.h"

#include <map>
#include <mutex>
#include <vector>

namespace ry::ipc::detail {

namespace {

constexpr int kHeartbeatLane = 3;

std::atomic<bool> pausedFlag{false};
// Loops scheduled on an application or waiting for one.
std::atomic<std::size_t> liveTasks{0};

struct Task {
    HeartbeatToken token;
    std::uint32_t intervalMs = 1000;
    std::function<void()> callable;
    // Where the periodic timer runs now (guarded by the homes mutex).
    RyCoreApplication* app = nullptr;
    std::uint64_t appInstance = 0;
    int timerId = -1;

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
void rehome(RyCoreApplication* gone, const std::shared_ptr<Task>& task);

// The main thread's application, once seen, and the tasks whose loop ended
// with nowhere to go (the next starter call from a loop thread adopts them).
struct Homes {
    std::mutex mutex;
    RyCoreApplication* mainApp = nullptr;  // used only while it exists as mainInstance
    std::uint64_t mainInstance = 0;
    std::vector<std::shared_ptr<Task>> homeless;
};

Homes& homes()
{
    static auto* all = new Homes();
    return *all;
}

// Lives in the periodic timer's callback: the application destroys it with
// its timers, and a task still wanted then moves on.
class HomeGuard {
public:
    HomeGuard(RyCoreApplication* app, std::shared_ptr<Task> task) : app_(app), task_(std::move(task)) {}
    HomeGuard(const HomeGuard&) = delete;
    HomeGuard& operator=(const HomeGuard&) = delete;
    ~HomeGuard() { rehome(app_, task_); }

private:
    RyCoreApplication* app_;
    std::shared_ptr<Task> task_;
};

void startOn(RyCoreApplication* app, const std::shared_ptr<Task>& task)
{
    auto timerId = std::make_shared<std::atomic<int>>(-1);
    auto guard = std::make_shared<HomeGuard>(app, task);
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
    task->app = app;
    task->appInstance = app->instanceNumber();
    task->timerId = id;
    // The first tick now: a zero-delay single shot, which a refused post
    // puts back until the lane takes it.
    app->addTimer([task] { task->tick(); }, 0, true, kHeartbeatLane);
}

void rehome(RyCoreApplication* gone, const std::shared_ptr<Task>& task)
{
    // A stopped task ends here without a lock: stopTask removes its timer
    // under the applications lock, and the guard dies right then.
    if (!task->token->load(std::memory_order_acquire)) {
        liveTasks.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    Homes& all = homes();
    std::lock_guard<std::mutex> hold(all.mutex);
    if (all.mainApp == gone || !applicationExists(all.mainApp, all.mainInstance)) {
        all.mainApp = nullptr;
    }
    if (all.mainApp != nullptr) {
        startOn(all.mainApp, task);
    } else {
        all.homeless.push_back(task);
    }
}

bool onMainThread() noexcept
{
    return ry::plat::currentThreadId() == ry::plat::currentProcessId();
}

// The loop a new or homeless task should run on: the main thread's
// application when known, else the caller's; null without either.
RyCoreApplication* homeForCaller(Homes& all)
{
    RyCoreApplication* own = RyCoreApplication::instance();
    if (own != nullptr && onMainThread()) {
        all.mainApp = own;
        all.mainInstance = own->instanceNumber();
    }
    if (all.mainApp != nullptr && !applicationExists(all.mainApp, all.mainInstance)) {
        all.mainApp = nullptr;
    }
    return all.mainApp != nullptr ? all.mainApp : own;
}

void startAt(Homes&, RyCoreApplication* home, const std::shared_ptr<Task>& task)
{
    startOn(home, task);
}

std::shared_ptr<Task> startTask(std::uint32_t intervalMs, std::function<void()> callable)
{
    adoptHomelessHeartbeats();
    auto task = std::make_shared<Task>();
    task->token = std::make_shared<std::atomic<bool>>(true);
    task->intervalMs = intervalMs;
    task->callable = std::move(callable);
    Homes& all = homes();
    std::lock_guard<std::mutex> hold(all.mutex);
    RyCoreApplication* home = homeForCaller(all);
    if (home == nullptr) {
        return nullptr;
    }
    liveTasks.fetch_add(1, std::memory_order_acq_rel);
    startAt(all, home, task);
    return task;
}

// Clears the token and takes the periodic timer off its loop at once, so the
// task's work ends now rather than at its next turn. Not under the homes
// mutex: the timer's guard may die inside the removal.
void stopTask(const std::shared_ptr<Task>& task)
{
    task->token->store(false, std::memory_order_release);
    RyCoreApplication* app = nullptr;
    std::uint64_t instance = 0;
    int id = -1;
    {
        std::lock_guard<std::mutex> hold(homes().mutex);
        app = task->app;
        instance = task->appInstance;
        id = task->timerId;
    }
    if (app != nullptr && id >= 0) {
        (void)RyCoreApplication::removeTimerIfRegistered(app, instance, id);
    }
}

class Starter {
public:
    void ensure(const RyString& domain, void (*beat)(const RyString&))
    {
        adoptHomelessHeartbeats();
        std::lock_guard<std::mutex> hold(mutex_);
        if (tasks_.count(domain) != 0) {
            return;
        }
        std::shared_ptr<Task> task = startTask(1000, [domain, beat] { beat(domain); });
        if (task) {
            tasks_[domain] = task;
        }
    }

    bool endIfUnused(const RyString& domain, const std::function<bool()>& inUse, const std::function<void()>& ended)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (inUse && inUse()) {
            return false;
        }
        const auto found = tasks_.find(domain);
        if (found != tasks_.end()) {
            stopTask(found->second);
            tasks_.erase(found);
        }
        if (ended) {
            ended();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::map<RyString, std::shared_ptr<Task>> tasks_;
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
    const std::shared_ptr<Task> task = startTask(intervalMs, std::move(callable));
    return task ? task->token : nullptr;
}

void adoptHomelessHeartbeats()
{
    Homes& all = homes();
    std::lock_guard<std::mutex> hold(all.mutex);
    if (all.homeless.empty()) {
        (void)homeForCaller(all);
        return;
    }
    RyCoreApplication* home = homeForCaller(all);
    if (home == nullptr) {
        return;
    }
    for (const std::shared_ptr<Task>& task : all.homeless) {
        if (task->token->load(std::memory_order_acquire)) {
            startAt(all, home, task);
        } else {
            liveTasks.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    all.homeless.clear();
}

void ensureRegistryHeartbeat(const RyString& domain)
{
    registryStarter().ensure(domain, &RegistryTable::heartbeat);
}

void ensureSubscribersHeartbeat(const RyString& domain)
{
    subscribersStarter().ensure(domain, &SubscribersRegistryTable::heartbeat);
}

bool endRegistryHeartbeatIfUnused(const RyString& domain, const std::function<bool()>& inUse,
                                  const std::function<void()>& ended)
{
    return registryStarter().endIfUnused(domain, inUse, ended);
}

bool endSubscribersHeartbeatIfUnused(const RyString& domain, const std::function<bool()>& inUse)
{
    return subscribersStarter().endIfUnused(domain, inUse, {});
}

std::size_t heartbeatTaskCount() noexcept
{
    return liveTasks.load(std::memory_order_acquire);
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
