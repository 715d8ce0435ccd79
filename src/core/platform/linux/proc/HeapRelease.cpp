/*
 * Tunes glibc's heap, through its mmap threshold and by returning free memory on request.
 */
#include "core/platform/proc/HeapRelease.h"

#include <malloc.h>

namespace ry::plat {

void mapLargeBlocksApart(std::size_t bytes) noexcept
{
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

void releaseFreeHeapMemory() noexcept
{
    (void)::malloc_trim(0);
}

}  // namespace ry::plat
