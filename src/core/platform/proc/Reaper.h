// The process-wide reaper: a thread, made on the first hand-over and never
// joined, that waits on the pidfds handed to it, reaps each child once it has
// exited and closes its pidfd. It never reaps a child it was not handed
// (nothing here waits for "any child").
//
// Threads: adopt() from any thread.
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <cstddef>
#include <cstdint>

namespace ry::plat::proc {

class Reaper {
public:
    static Reaper& instance();

    // Takes `pidfd` of child `pid`. When the reaper thread cannot be made the
    // child is killed and reaped here instead, so it never stays a zombie.
    void adopt(UniqueFd pidfd, std::uint32_t pid) noexcept;

    // How many handed children are not reaped yet. Tests only.
    std::size_t TEST_pendingCount() const noexcept;

private:
    Reaper() = default;
    ~Reaper() = delete;
};

}  // namespace ry::plat::proc
