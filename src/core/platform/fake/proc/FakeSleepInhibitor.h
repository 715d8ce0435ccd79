// A sleep inhibitor for tests: hands out blocks without asking any bus and
// counts blocks and releases. setFailing(true) makes block() answer an
// inactive block, as a machine without a login manager does.
// ScopedFakeSleepInhibitor makes one current for its lifetime. Threads: any;
// the counters are atomic.
#pragma once

#include "core/platform/proc/SleepInhibitor.h"

#include <atomic>
#include <string>

namespace ry::plat::proc {

class FakeSleepInhibitor : public SleepInhibitor {
public:
    void setFailing(bool failing) { failing_.store(failing); }
    int blocks() const { return blocks_.load(); }
    int releases() const { return releases_.load(); }
    int attempts() const { return attempts_.load(); }
    // Blocks handed out and not yet released.
    int held() const { return blocks_.load() - releases_.load(); }

    SleepBlock block(const std::string&, const std::string&) override
    {
        attempts_.fetch_add(1);
        if (failing_.load())
            return {};
        blocks_.fetch_add(1);
        return SleepBlock([this] { releases_.fetch_add(1); });
    }

private:
    std::atomic<bool> failing_{false};
    std::atomic<int> attempts_{0};
    std::atomic<int> blocks_{0};
    std::atomic<int> releases_{0};
};

class ScopedFakeSleepInhibitor : public FakeSleepInhibitor {
public:
    ScopedFakeSleepInhibitor() : previous_(SleepInhibitor::TEST_install(this)) {}
    ~ScopedFakeSleepInhibitor() override { SleepInhibitor::TEST_install(previous_); }
    ScopedFakeSleepInhibitor(const ScopedFakeSleepInhibitor&) = delete;
    ScopedFakeSleepInhibitor& operator=(const ScopedFakeSleepInhibitor&) = delete;

private:
    SleepInhibitor* previous_;
};

}  // namespace ry::plat::proc
