// A set of descriptors one thread waits on together, with the readiness of
// each reported under a 64-bit token the caller chose.
//
// Level-triggered: a descriptor stays reported for as long as it is ready
// for what its entry asks, so a caller that leaves data unread is told
// again on its next wait. A hang-up or an error is reported whatever the
// interest, so an entry that must stay quiet is removed rather than given
// an empty interest.
//
// The descriptors are not owned: the caller keeps each open while it is in
// the set and removes it before closing it, unless the close releases the
// descriptor's last reference to its open file, which takes it out of the
// set by itself. One descriptor number is held
// once; a second add of the same number answers the "already exists" error
// number and changes nothing.
//
// Threads: add, modify and remove from any thread; wait from one thread at a
// time. Not copyable or movable.
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <cstdint>

namespace ry::plat {

// Report bits beside the level interest bits of WaitHandle.h
// (kWaitReadable, kWaitWritable, kWaitPeerClosed).
inline constexpr std::uint32_t kReadyError = 8;
inline constexpr std::uint32_t kReadyHangUp = 16;

class ReadinessSet {
public:
    struct Report {
        std::uint64_t token = 0;
        std::uint32_t bits = 0;  // the interest bits ready, kReadyError, kReadyHangUp
    };

    // Creates the set; valid() tells whether that worked, creationError()
    // gives the framework's error number when it did not.
    ReadinessSet() noexcept;
    ~ReadinessSet() = default;
    ReadinessSet(const ReadinessSet&) = delete;
    ReadinessSet& operator=(const ReadinessSet&) = delete;

    bool valid() const noexcept { return fd_.valid(); }
    int creationError() const noexcept { return creationError_; }

    // Each answers 0 on success, else the framework's error number (the
    // system's refusal, or "bad descriptor" on an invalid set).
    int add(int fd, std::uint32_t interest, std::uint64_t token) noexcept;
    int modify(int fd, std::uint32_t interest, std::uint64_t token) noexcept;
    int remove(int fd) noexcept;
    // The number add answers for a descriptor the set holds already.
    static int alreadyHeldError() noexcept;

    // Waits until a descriptor reports or `timeoutUs` microseconds have
    // passed (0: only looks; negative: no time-out) and fills up to
    // `capacity` reports. Answers how many (0 on time-out, on an
    // interruption by a signal and on an invalid set), or minus the
    // framework's error number.
    int wait(Report* reports, int capacity, std::int64_t timeoutUs) noexcept;

private:
    UniqueFd fd_;
    int creationError_ = 0;
};

}  // namespace ry::plat
