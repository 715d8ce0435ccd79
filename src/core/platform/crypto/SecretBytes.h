// SecretBytes: a byte buffer for raw private keys, shared secrets and key
// derivation blocks, which wipes its storage (secureWipe) whenever the bytes
// leave it: on destruction, on reassignment, on clear() and before a growing
// append or resize gives up the old storage.
//
// Move-only, so a secret is never copied by accident; the moved-from buffer
// is empty. One owner at a time; no lock. Allocation failure propagates as
// std::bad_alloc (nothing is left unwiped).
#pragma once

#include "core/platform/crypto/SecretProtector.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ry::plat {

class SecretBytes {
public:
    SecretBytes() noexcept = default;
    // `size` zero bytes.
    explicit SecretBytes(std::size_t size) { resize(size); }
    // A copy of `size` bytes at `data` (null allowed when `size` is 0).
    SecretBytes(const void* data, std::size_t size) { append(data, size); }
    ~SecretBytes() { release_(); }

    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    SecretBytes(SecretBytes&& other) noexcept
        : storage_(std::move(other.storage_)), size_(other.size_), capacity_(other.capacity_)
    {
        other.size_ = 0;
        other.capacity_ = 0;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            release_();
            storage_ = std::move(other.storage_);
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.size_ = 0;
            other.capacity_ = 0;
        }
        return *this;
    }

    std::uint8_t* data() noexcept { return storage_.get(); }
    const std::uint8_t* data() const noexcept { return storage_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Zeroes the whole storage, then holds no bytes (the storage is kept).
    void clear() noexcept
    {
        if (storage_)
            secureWipe(storage_.get(), capacity_);
        size_ = 0;
    }

    // Room for `capacity` bytes without moving them again.
    void reserve(std::size_t capacity)
    {
        if (capacity <= capacity_)
            return;
        std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[capacity]());
        if (size_ > 0)
            std::memcpy(fresh.get(), storage_.get(), size_);
        const std::size_t keep = size_;
        release_();
        storage_ = std::move(fresh);
        capacity_ = capacity;
        size_ = keep;
    }

    // Growing adds zero bytes; shrinking wipes the bytes cut off.
    void resize(std::size_t size)
    {
        if (size > capacity_)
            reserve(size);
        if (size < size_)
            secureWipe(storage_.get() + size, size_ - size);
        else if (size > size_)
            std::memset(storage_.get() + size_, 0, size - size_);
        size_ = size;
    }

    void append(const void* data, std::size_t size)
    {
        if (size == 0)
            return;
        if (size_ + size > capacity_)
            reserve(size_ + size > 2 * capacity_ ? size_ + size : 2 * capacity_);
        std::memcpy(storage_.get() + size_, data, size);
        size_ += size;
    }

private:
    void release_() noexcept
    {
        if (storage_)
            secureWipe(storage_.get(), capacity_);
        storage_.reset();
        size_ = 0;
        capacity_ = 0;
    }

    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace ry::plat
