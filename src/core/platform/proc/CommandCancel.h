// A cancel switch for the system tools a thread runs.
//
// A thread makes a CommandCancel its current one with a Scope; while it is
// raised, CommandRunner::run on that thread refuses to start a tool
// (errorNumber kCancelledError, not started), and a run already under way
// kills the tool's whole group and answers the same number. This lets an
// owner that must tear down stop a worker that is busy in a long series of
// tool runs, without waiting for each one's time limit.
//
// Threads: cancel(), reset() and isCancelled() from any thread; a Scope
// belongs to the thread that made it and must end there. The object must
// outlive every Scope and every run that uses it. Without an event
// descriptor (the system refused one) the flag still refuses new runs; a
// run under way then ends only at its own time limit.
#pragma once

#include <atomic>

namespace ry::plat::proc {

class CommandCancel {
public:
    // The framework's "operation cancelled" number.
    static constexpr int kCancelledError = 1223;

    CommandCancel();
    ~CommandCancel();
    CommandCancel(const CommandCancel&) = delete;
    CommandCancel& operator=(const CommandCancel&) = delete;

    // Raises the switch; it stays raised until reset().
    void cancel() noexcept;
    // Lowers the switch: runs start again.
    void reset() noexcept;
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // A descriptor that is readable exactly while the switch is raised, or -1.
    int eventDescriptor() const noexcept { return eventFd_; }
    // Blocks until the switch is raised; false when it is not after
    // timeoutMs (negative: no limit).
    bool waitUntilCancelled(int timeoutMs = -1) const noexcept;

    // The calling thread's current switch, or null.
    static CommandCancel* current() noexcept;

    // Makes `cancel` the calling thread's current switch for the scope's life
    // and restores the previous one after.
    class Scope {
    public:
        explicit Scope(CommandCancel& cancel) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CommandCancel* previous_;
    };

private:
    std::atomic<bool> cancelled_{false};
    int eventFd_ = -1;
};

}  // namespace ry::plat::proc
