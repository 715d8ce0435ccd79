// The process-wide wait service: one thread that waits on every watched
// handle and runs a registration's callback each time its handle reports.
//
// The wait thread ("RyIoWait") is started by the first registration and lives
// until the process ends. Callbacks run on it, one at a time, with no lock of
// the service held, so a callback may add, remove, re-arm or retry any
// registration, its own included. They must be short and must not block:
// every other watch of the process waits meanwhile.
//
// Reporting rules (see WaitHandleKind): a consumable event is read empty
// before its callback runs, so any number of sets before that give one call;
// a level-readiness watch reports once and then stays quiet until rearm().
//
// Descriptors: the service waits on the caller's own descriptor and holds
// none of its own, so a watch costs nothing against the descriptor limit
// (only a second watch of one descriptor gets a close-on-exec duplicate, as
// the system keeps one entry per descriptor number). The caller keeps its
// descriptor open until remove() has returned, and may close it right after.
// Reports find their registration by a 64-bit key that is never reused, so a
// reused descriptor number never reaches an old registration. A caller that
// closes its descriptor while still registered breaks that contract: the
// registration goes quiet, and once the number is added again it no longer
// touches it (rearm, setInterest and remove leave the new entry alone).
//
// Threads: every member may be called from any thread. Ownership: instance()
// is never destroyed.
#pragma once

#include "core/platform/thread/WaitHandle.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace ry::plat {

class WaitService {
public:
    // Gets the registration's key, so a callback can re-arm or retry it
    // even when it runs before add() has returned the key to its caller.
    using Callback = std::function<void(std::uint64_t key)>;

    // The service, created on first use and never destroyed.
    static WaitService& instance();

    WaitService(const WaitService&) = delete;
    WaitService& operator=(const WaitService&) = delete;

    // Starts watching `handle`; `callback` runs on the wait thread each time
    // it reports. Answers the registration's key (never 0), or 0 when the
    // handle is null, the callback empty, the descriptor closed or not one
    // the system can wait on (a regular file), a needed duplicate refused,
    // or the wait thread cannot start; then *errorNumber (when given) holds
    // the framework's error number.
    std::uint64_t add(const WaitHandle& handle, Callback callback, int* errorNumber = nullptr);

    // Ends the registration: its handle reports no more and a pending retry
    // is dropped. Returns once no callback of it runs any more, except on the
    // wait thread itself (a callback removing its own registration), where it
    // returns at once. Unknown keys and 0 do nothing.
    void remove(std::uint64_t key);

    // Level readiness: lets the handle report again (at once when it is
    // still ready). With no interest bits the watch stays disarmed (true).
    // Consumable events are always armed. False for unknown keys, for a
    // registration whose number was added again, or when the system refused.
    bool rearm(std::uint64_t key);

    // Level readiness: replaces the interest bits; the watch is re-armed with
    // them (with none it reports only a hang-up or an error). False for
    // unknown keys, other kinds or a system refusal.
    bool setInterest(std::uint64_t key, std::uint32_t interest);
    // Level readiness: replaces the interest bits the next rearm() uses,
    // leaving the watch as it is (for a change while a report is delivered).
    // False for unknown keys or other kinds.
    bool setInterestAtRearm(std::uint64_t key, std::uint32_t interest);

    // Runs the registration's callback once more on the wait thread after
    // `delayMs` milliseconds (0 or less: on the next turn), as if the handle
    // had reported, unless the registration ends first. Several requests
    // before it runs give one run, at the earliest time asked for.
    void retryLater(std::uint64_t key, int delayMs);

    // True on the wait thread.
    bool onWaitThread() const noexcept;

    // Registrations alive now.
    std::size_t registrationCount() const;
    bool hasRegistration(std::uint64_t key) const;

    // Returns once the wait thread has handled every report of a handle that
    // became ready before the call (its callback has returned), so a test can
    // tell "nothing more will come" without sleeping. False when the thread
    // does not run or the 10 s safety limit passed.
    bool TEST_settle();

private:
    WaitService();
    ~WaitService();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ry::plat
