// PreemptTarget: forces one thread off an overrunning fiber, at a safe point.
//
// A watchdog thread asks, with request(), that the target thread leave a
// given fiber. The decision is taken on the target thread itself, inside a
// signal handler (a real-time signal reserved for this, SA_SIGINFO |
// SA_RESTART, run on the thread's alternate signal stack when it has one).
// The thread is redirected only when all of these hold at the interrupted
// instruction:
//   - the fiber running is still the one asked about;
//   - the owner's safe-point test (given to prepare) answers true: it checks
//     on the thread that no framework lock or no-preempt section is held and
//     that the work item is still the one the request was made for;
//   - the instruction lies in an executable segment of the program image
//     itself, never in a shared library (libc, libstdc++, the loader, ...).
// A redirected thread resumes in the redirect routine on the fiber's own
// stack, as if it had been called there with a null return address (stack
// pointer below the 128-byte red zone, aligned for a call); the routine must
// never return. The `requested` flag given to prepare then reads
// kRedirected. When any test fails the thread goes on unchanged and the flag
// is cleared (0), so the watchdog may ask again later.
//
// The fiber is named by address only and never read off the target thread,
// so a request racing with the fiber's deletion reads no freed memory; a new
// fiber or a new item at the same address is told apart by the work-item
// stamp the request carries.
//
// Threads: prepare on any thread, before the first request; request on the
// watchdog thread (one requester per target). Ownership: the owner keeps the
// target alive, and in place, until no request can still be in flight (after
// its watchdog thread ended).
#pragma once

#include <atomic>
#include <cstdint>

namespace ry::plat {

class Fiber;

class PreemptTarget {
public:
    // Values of the `requested` flag: 0 none, 1 asked (set by the owner
    // before request()), kRedirected once the thread was sent away.
    static constexpr std::uint8_t kRequested = 1;
    static constexpr std::uint8_t kRedirected = 2;

    using Redirect = void (*)();
    // Runs inside the signal handler on the target thread: only
    // async-signal-safe work (atomics, thread_locals already made).
    // `owner` is the value given to prepare; `fiber` and `stamp` those of
    // the request being decided.
    using SafePoint = bool (*)(void* owner, const Fiber* fiber, std::int64_t stamp) noexcept;

    // How a request went out.
    enum class Sent {
        Sent,      // the signal is on its way; the thread decides
        NoThread,  // the target thread no longer exists
        Failed,    // the signal could not be queued (see errorNumber)
    };

    PreemptTarget() = default;
    ~PreemptTarget();
    PreemptTarget(const PreemptTarget&) = delete;
    PreemptTarget& operator=(const PreemptTarget&) = delete;

    // Binds the target to the thread with handle `threadHandle`
    // (currentThreadHandle() of that thread). Installs the process's handler
    // and learns the program image's executable segments on the first call
    // in the process. False, with the framework's error number in
    // *errorNumber, when the handler cannot be installed or 64 targets are
    // already bound. A second call answers true and changes nothing.
    bool prepare(std::uint64_t threadHandle, Redirect redirect, SafePoint safePoint, void* owner,
                 std::atomic<std::uint8_t>* requested, int* errorNumber = nullptr);

    // Asks the bound thread to leave `fiber` (not dereferenced here) while it
    // still runs the work item stamped `stamp`. *errorNumber gets the
    // framework's error number when not Sent.
    Sent request(const Fiber* fiber, std::int64_t stamp, int* errorNumber = nullptr);

    // Outcomes decided on the thread so far (for tests and diagnostics).
    std::uint64_t redirectCount() const noexcept { return redirects_.load(std::memory_order_relaxed); }
    std::uint64_t declineCount() const noexcept { return declines_.load(std::memory_order_relaxed); }
    const std::atomic<std::uint64_t>& redirectCounter() const noexcept { return redirects_; }

private:
    static void onSignal_(int signalNumber, void* info, void* context);
    void decide_(void* context) noexcept;

    std::uint64_t threadHandle_ = 0;
    Redirect redirect_ = nullptr;
    SafePoint safePoint_ = nullptr;
    void* owner_ = nullptr;
    std::atomic<std::uint8_t>* requested_ = nullptr;
    bool registered_ = false;
    std::atomic<const Fiber*> wanted_{nullptr};
    std::atomic<std::int64_t> wantedStamp_{0};
    std::atomic<std::uint64_t> redirects_{0};
    std::atomic<std::uint64_t> declines_{0};
};

}  // namespace ry::plat
