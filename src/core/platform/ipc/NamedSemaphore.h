// A named counting semaphore shared by every process of the scope (a
// process-shared sem_t in a page of its own).
//
// The count and maximum given to the creating opener hold; later openers get
// the existing semaphore unchanged. The largest maximum is 0x7FFFFFFF.
// One owner per handle; the operations are safe from any thread.
#pragma once

#include "core/platform/ipc/NamedObjectFile.h"

namespace ry::plat {

class NamedSemaphore {
public:
    // `initialCount` is clamped to `maximumCount`, which is clamped to 0x7FFFFFFF.
    [[nodiscard]] IpcOpenResult open(std::string_view name, std::uint32_t initialCount,
                                     std::uint32_t maximumCount);

    // Raises the count by up to `n`, stopping at the maximum; answers how many
    // were released.
    std::uint32_t release(std::uint32_t n) noexcept;

    // Takes one count if available, without waiting.
    bool tryAcquire() noexcept;
    // Waits up to `timeoutMs` for one count.
    bool acquireWithin(std::uint32_t timeoutMs) noexcept;
    // The current count (-1 when closed).
    int value() const noexcept;

    void close() noexcept { file_.close(); }
    bool isOpen() const noexcept { return file_.isOpen(); }

private:
    NamedObjectFile file_;
};

}  // namespace ry::plat
