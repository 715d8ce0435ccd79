// RyRunnable: a task for RyThreadPool.
//
// run() is called once on a pool worker thread. With autoDelete set (the
// default) the pool owns the runnable from RyThreadPool::start on and deletes
// it after running it, and also when it does not accept it; with autoDelete
// clear the caller keeps ownership and must keep it alive until it ran.
#pragma once

class RyRunnable {
public:
    RyRunnable() = default;
    virtual ~RyRunnable();
    RyRunnable(const RyRunnable&) = delete;
    RyRunnable& operator=(const RyRunnable&) = delete;

    virtual void run() = 0;

    bool autoDelete() const noexcept { return autoDelete_; }
    void setAutoDelete(bool autoDelete) noexcept { autoDelete_ = autoDelete; }

private:
    bool autoDelete_ = true;
};
