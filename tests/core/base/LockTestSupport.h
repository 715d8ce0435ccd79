// Helpers for the lock and logger tests: a thread joined under a hang guard,
// a wait until a thread is parked in the kernel, and a thread with a chosen
// stack size.
#pragma once

#include "core/base/RyLogger.h"
#include "core/platform/thread/ThreadIdentity.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace locktest {

// Long enough never to fire on a loaded machine; only a hang reaches it.
constexpr std::chrono::seconds kHangGuard{60};

[[noreturn]] inline void reportHang(const std::string& what)
{
    std::fprintf(stderr, "HANG: %s did not happen within %lld s\n", what.c_str(),
                 static_cast<long long>(kHangGuard.count()));
    std::fflush(stderr);
    std::abort();  // a hung thread cannot be joined; end loudly
}

// A thread whose join fails loudly instead of hanging.
class GuardedThread {
public:
    explicit GuardedThread(std::function<void()> body)
    {
        std::promise<void> finished;
        done_ = finished.get_future();
        thread_ = std::thread([this, body = std::move(body), finished = std::move(finished)]() mutable {
            tid_.store(ry::plat::currentThreadId());
            body();
            finished.set_value();
        });
    }
    GuardedThread(const GuardedThread&) = delete;
    GuardedThread& operator=(const GuardedThread&) = delete;
    ~GuardedThread()
    {
        if (thread_.joinable())
            join("a helper thread's end");
    }

    void join(const std::string& what)
    {
        if (done_.wait_for(kHangGuard) != std::future_status::ready)
            reportHang(what);
        thread_.join();
    }

    // Kernel thread id, once the thread runs.
    std::uint32_t tid() const
    {
        while (tid_.load() == 0)
            std::this_thread::yield();
        return tid_.load();
    }

private:
    std::atomic<std::uint32_t> tid_{0};
    std::future<void> done_;
    std::thread thread_;
};

// Scheduler state letter of thread `tid` of this process ('R', 'S', ...);
// 'X' once the thread has ended.
inline char threadState(std::uint32_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 'X' : text[close + 2];
}

// Waits until thread `tid` sleeps in the kernel and answers true, or answers
// false when the thread ended first. Call it right after the thread has
// announced that its next step is a blocking acquisition, so the sleep is that
// acquisition.
[[nodiscard]] inline bool waitUntilParked(std::uint32_t tid, const std::string& what)
{
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
        const char state = threadState(tid);
        if (state == 'S')
            return true;
        if (state == 'X')
            return false;
        if (std::chrono::steady_clock::now() > deadline)
            reportHang(what);
        std::this_thread::yield();
    }
}

// Runs `body` on a thread with a `stackBytes` stack and waits for it.
inline void runOnStack(std::size_t stackBytes, std::function<void()> body)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, entry, &body), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

// One line through the logger's full path, as a log macro writes it.
inline void writeLine(RyLogLevel level, const char* category, std::string_view message)
{
    RyLogger::instance().write(RyLogContext{__FILE__, __LINE__, __func__, level, category}, message);
}

}  // namespace locktest
