/*
 * Carves one block of memory per kind into fixed-size buffers, then only moves pointers between
 * the free lists and the takers. The records keep their place and number for the pool's lifetime,
 * so a buffer's kind and index lead back to its own slot, which is how a return is checked. The
 * lock covers the free lists and the taken flags.
 */
#include "client/agent/mesh/MeshPacketPool.h"

#include "core/base/RyMutexLocker.h"

#include <algorithm>

namespace {

std::size_t bufferSizeOf(MeshPacketPool::Kind kind) noexcept
{
    return kind == MeshPacketPool::Kind::Frame ? MeshPacketPool::kFrameBufferSize : MeshPacketPool::kSuperBufferSize;
}

}  // namespace

MeshPacketPool::MeshPacketPool(std::size_t frameBuffers, std::size_t superBuffersPerDirection)
{
    const std::size_t supers = std::min(superBuffersPerDirection, kMaxSuperBuffers);
    const std::array<std::size_t, kKinds> counts{frameBuffers, supers, supers};
    for (std::size_t k = 0; k < kKinds; ++k) {
        const Kind kind = static_cast<Kind>(k);
        const std::size_t size = bufferSizeOf(kind);
        // All of a kind in one block: nothing is allocated after start.
        storage_[k] = counts[k] == 0 ? nullptr : std::make_unique<std::uint8_t[]>(counts[k] * size);
        // Sized before any address goes on the free list, because a later resize could move the
        // records and leave those pointers dangling.
        records_[k].resize(counts[k]);
        // Room for every buffer, so the push_back in the noexcept release never has to allocate.
        free_[k].reserve(counts[k]);
        for (std::size_t i = 0; i < counts[k]; ++i) {
            Buffer& buffer = records_[k][i];
            buffer.data = storage_[k].get() + i * size;
            buffer.capacity = size;
            buffer.kind = kind;
            buffer.index = static_cast<std::uint32_t>(i);
        }
        // Handed out from the low indexes first (the back of the list).
        for (std::size_t i = counts[k]; i > 0; --i)
            free_[k].push_back(&records_[k][i - 1]);
    }
}

MeshPacketPool::~MeshPacketPool() = default;

MeshPacketPool::Buffer* MeshPacketPool::acquire(Kind kind) noexcept
{
    const std::size_t k = static_cast<std::size_t>(kind);
    if (k >= kKinds)
        return nullptr;
    Buffer* buffer = nullptr;
    {
        RyMutexLocker hold(&lock_);
        if (free_[k].empty())
            return nullptr;
        buffer = free_[k].back();
        free_[k].pop_back();
        buffer->taken = true;
    }
    buffer->size = 0;
    // Counted before the pointer is handed out, so the matching release cannot subtract first and
    // wrap the count below zero.
    outstanding_.fetch_add(1, std::memory_order_acq_rel);
    return buffer;
}

bool MeshPacketPool::release(Buffer* buffer) noexcept
{
    if (buffer == nullptr)
        return false;
    const std::size_t k = static_cast<std::size_t>(buffer->kind);
    // Only a record of this pool: its address is inside the kind's array.
    if (k >= kKinds || buffer->index >= records_[k].size() || &records_[k][buffer->index] != buffer)
        return false;
    {
        RyMutexLocker hold(&lock_);
        // The flag changes together with the list under the lock, so a buffer still on the list is
        // refused here.
        if (!buffer->taken)
            return false;
        buffer->taken = false;
        free_[k].push_back(buffer);
    }
    outstanding_.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

std::size_t MeshPacketPool::available(Kind kind) const
{
    const std::size_t k = static_cast<std::size_t>(kind);
    if (k >= kKinds)
        return 0;
    RyMutexLocker hold(&lock_);
    return free_[k].size();
}
