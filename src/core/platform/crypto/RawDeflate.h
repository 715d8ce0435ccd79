// Raw deflate streams (RFC 1951, no zlib or gzip wrapper), driven one output
// pass at a time with a sync flush, for message compression on the wire.
//
// One stream is used by one thread at a time. Nothing throws: a stream that
// could not begin is inactive and every pass answers Failed.
#pragma once

#include <cstddef>
#include <memory>

namespace ry::plat {

enum class FlateStatus {
    Ok,           // progress was made
    StreamEnd,    // inflate: the final block was read
    BufferError,  // no progress was possible (no input left, or no room)
    Failed        // corrupt data, or the stream is not active
};

// Compressor: default level, memory level 8, default strategy.
class RawDeflateStream {
public:
    RawDeflateStream() noexcept;
    ~RawDeflateStream();
    RawDeflateStream(const RawDeflateStream&) = delete;
    RawDeflateStream& operator=(const RawDeflateStream&) = delete;

    // Ends any earlier stream, then begins one with a window of 2^windowBits
    // bytes; false when the library refuses the size (it takes 9 to 15).
    bool begin(int windowBits) noexcept;
    bool isActive() const noexcept { return state_ != nullptr; }
    void end() noexcept;
    // Starts a new stream with the same window in the memory the active one
    // holds (nothing of the earlier input carries over); false when none is
    // active.
    bool reset() noexcept;

    // The bytes stay the caller's and must live until they are consumed.
    void setInput(const void* data, std::size_t size) noexcept;
    std::size_t inputLeft() const noexcept;
    // One pass with a sync flush into `out`; `*produced` bytes were written.
    FlateStatus syncFlushPass(void* out, std::size_t capacity, std::size_t* produced) noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Decompressor.
class RawInflateStream {
public:
    RawInflateStream() noexcept;
    ~RawInflateStream();
    RawInflateStream(const RawInflateStream&) = delete;
    RawInflateStream& operator=(const RawInflateStream&) = delete;

    // As RawDeflateStream::begin; the library takes 8 to 15 here.
    bool begin(int windowBits) noexcept;
    bool isActive() const noexcept { return state_ != nullptr; }
    void end() noexcept;
    // As RawDeflateStream::reset.
    bool reset() noexcept;

    void setInput(const void* data, std::size_t size) noexcept;
    std::size_t inputLeft() const noexcept;
    FlateStatus syncFlushPass(void* out, std::size_t capacity, std::size_t* produced) noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ry::plat
