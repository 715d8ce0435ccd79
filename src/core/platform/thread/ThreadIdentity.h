// Native identities of the calling thread and process.
//
// The thread id is the kernel's (gettid), never 0, so 0 keeps meaning "no
// owner" in lock and thread records. Safe on any thread.
#pragma once

#include <cstdint>

namespace ry::plat {

std::uint32_t currentThreadId() noexcept;
std::uint32_t currentProcessId() noexcept;

}  // namespace ry::plat
