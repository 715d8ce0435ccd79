// Giving freed heap memory back to the system. The allocator keeps what a
// burst of large, short-lived buffers freed; a long-running program that
// handled one returns it here. Safe on any thread; it may take a few
// milliseconds on a large heap.
#pragma once

#include <cstddef>

namespace ry::plat {

// Blocks of at least `bytes` get pages of their own, returned to the system
// as soon as they are freed; otherwise the allocator raises that bound after
// each large free and keeps later large blocks in its heap. For the whole
// process; call at start-up.
void mapLargeBlocksApart(std::size_t bytes) noexcept;

// Returns free heap pages to the system where the allocator can.
void releaseFreeHeapMemory() noexcept;

}  // namespace ry::plat
