// MeshPacketPool: every packet and frame buffer the data plane's ordered
// rings and job queue can hold, allocated once when the plane starts, so no
// packet allocates. Three kinds: frame buffers of 2 KiB (one whole frame or
// packet each), and super-packet buffers of 64 KiB per direction (at most
// kMaxSuperBuffers each), for what the adapter reads or is written in one
// piece.
//
// A buffer taken with acquire() belongs to its taker until release(); it
// is handed on by pointer (the rings and the queue hold it, never a copy).
// An empty kind answers null: the caller then helps with crypto jobs until
// one comes back, and nothing is dropped for it. outstanding() is what is
// taken and not yet returned, 0 again once every path gave its buffer back.
//
// Threads: acquire, release and the counts from any thread (a framework
// lock around the free lists). The pool must outlive every buffer taken.
#pragma once

#include "core/base/RyMutex.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class MeshPacketPool {
public:
    static constexpr std::size_t kFrameBufferSize = 2048;
    static constexpr std::size_t kSuperBufferSize = 65536;
    static constexpr std::size_t kMaxSuperBuffers = 256;

    enum class Kind : std::uint8_t { Frame, OutboundSuper, InboundSuper };
    static constexpr std::size_t kKinds = 3;

    // One buffer. `data` and `capacity` are fixed; `size` is the taker's
    // (0 when acquired).
    struct Buffer {
        std::uint8_t* data = nullptr;
        std::size_t capacity = 0;
        std::size_t size = 0;
        Kind kind = Kind::Frame;
        std::uint32_t index = 0;
        bool taken = false;  // under the pool's lock
    };

    // `frameBuffers` frame buffers and `superBuffersPerDirection` (at most
    // kMaxSuperBuffers, larger asks are cut to it) of each super kind.
    MeshPacketPool(std::size_t frameBuffers, std::size_t superBuffersPerDirection);
    ~MeshPacketPool();
    MeshPacketPool(const MeshPacketPool&) = delete;
    MeshPacketPool& operator=(const MeshPacketPool&) = delete;

    // A free buffer of `kind` (size 0), or null when all are taken.
    Buffer* acquire(Kind kind) noexcept;
    // Gives `buffer` back. Null, a buffer of another pool and one already
    // returned are ignored (answer false), so a second release cannot put
    // one buffer on the free list twice.
    bool release(Buffer* buffer) noexcept;

    // Buffers taken and not returned, all kinds.
    std::size_t outstanding() const noexcept { return outstanding_.load(std::memory_order_acquire); }
    std::size_t capacity(Kind kind) const noexcept { return records_[static_cast<std::size_t>(kind)].size(); }
    std::size_t available(Kind kind) const;

private:
    // Fixed at construction.
    std::array<std::unique_ptr<std::uint8_t[]>, kKinds> storage_;
    std::array<std::vector<Buffer>, kKinds> records_;

    // Under lock_.
    mutable RyMutex lock_{0};
    std::array<std::vector<Buffer*>, kKinds> free_;

    // Lock-free.
    std::atomic<std::size_t> outstanding_{0};
};
