// A gate that background tasks or step hooks wait at until the test opens
// it, counting how many arrived, so a test waits for the state it needs
// rather than for time.
#pragma once

#include "core/base/RyMutex.h"

#include <condition_variable>
#include <mutex>

namespace tabletest {

class HoldGate {
public:
    // Later arrivals wait; the count starts again.
    void close()
    {
        std::lock_guard<RyMutex> lock(mutex_);
        open_ = false;
        held_ = 0;
    }
    void open()
    {
        {
            std::lock_guard<RyMutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // How many arrived since the gate closed.
    int held()
    {
        std::lock_guard<RyMutex> lock(mutex_);
        return held_;
    }
    // Counts the caller and waits while the gate is closed.
    void hold()
    {
        std::unique_lock<RyMutex> lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }

private:
    RyMutex mutex_;
    std::condition_variable_any changed_;
    bool open_ = true;
    int held_ = 0;
};

}  // namespace tabletest
