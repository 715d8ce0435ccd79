#include "core/platform/crypto/RawDeflate.h"

#include <climits>
#include <new>
#include <zlib.h>

namespace ry::plat {

namespace {

FlateStatus mapResult(int rc) noexcept
{
    switch (rc) {
    case Z_OK:
        return FlateStatus::Ok;
    case Z_STREAM_END:
        return FlateStatus::StreamEnd;
    case Z_BUF_ERROR:
        return FlateStatus::BufferError;
    default:
        return FlateStatus::Failed;
    }
}

// zlib counts in 32-bit units; larger inputs are handed over in slices.
constexpr std::size_t kMaxSlice = UINT_MAX;

struct Input {
    const unsigned char* next = nullptr;
    std::size_t left = 0;
};

void feed(z_stream& z, Input& in) noexcept
{
    if (z.avail_in == 0 && in.left > 0) {
        const std::size_t slice = in.left < kMaxSlice ? in.left : kMaxSlice;
        z.next_in = const_cast<unsigned char*>(in.next);
        z.avail_in = static_cast<uInt>(slice);
        in.next += slice;
        in.left -= slice;
    }
}

}  // namespace

struct RawDeflateStream::State {
    z_stream z{};
    Input in;
};

struct RawInflateStream::State {
    z_stream z{};
    Input in;
};

RawDeflateStream::RawDeflateStream() noexcept = default;
RawDeflateStream::~RawDeflateStream() { end(); }

bool RawDeflateStream::begin(int windowBits) noexcept
{
    end();
    if (windowBits < 9 || windowBits > 15)
        return false;
    auto* state = new (std::nothrow) State();
    if (state == nullptr)
        return false;
    if (deflateInit2(&state->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete state;
        return false;
    }
    state_.reset(state);
    return true;
}

void RawDeflateStream::end() noexcept
{
    if (state_) {
        deflateEnd(&state_->z);
        state_.reset();
    }
}

void RawDeflateStream::setInput(const void* data, std::size_t size) noexcept
{
    if (!state_)
        return;
    state_->in.next = static_cast<const unsigned char*>(data);
    state_->in.left = size;
    state_->z.avail_in = 0;
    state_->z.next_in = nullptr;
}

std::size_t RawDeflateStream::inputLeft() const noexcept
{
    return state_ ? state_->in.left + state_->z.avail_in : 0;
}

FlateStatus RawDeflateStream::syncFlushPass(void* out, std::size_t capacity, std::size_t* produced) noexcept
{
    *produced = 0;
    if (!state_ || out == nullptr || capacity == 0 || capacity > kMaxSlice)
        return FlateStatus::Failed;
    z_stream& z = state_->z;
    feed(z, state_->in);
    z.next_out = static_cast<unsigned char*>(out);
    z.avail_out = static_cast<uInt>(capacity);
    FlateStatus status = FlateStatus::Ok;
    for (;;) {
        status = mapResult(deflate(&z, Z_SYNC_FLUSH));
        if (status != FlateStatus::Ok || z.avail_out == 0 || state_->in.left == 0)
            break;
        feed(z, state_->in);
    }
    *produced = capacity - z.avail_out;
    return status;
}

RawInflateStream::RawInflateStream() noexcept = default;
RawInflateStream::~RawInflateStream() { end(); }

bool RawInflateStream::begin(int windowBits) noexcept
{
    end();
    if (windowBits < 8 || windowBits > 15)
        return false;
    auto* state = new (std::nothrow) State();
    if (state == nullptr)
        return false;
    if (inflateInit2(&state->z, -windowBits) != Z_OK) {
        delete state;
        return false;
    }
    state_.reset(state);
    return true;
}

void RawInflateStream::end() noexcept
{
    if (state_) {
        inflateEnd(&state_->z);
        state_.reset();
    }
}

void RawInflateStream::setInput(const void* data, std::size_t size) noexcept
{
    if (!state_)
        return;
    state_->in.next = static_cast<const unsigned char*>(data);
    state_->in.left = size;
    state_->z.avail_in = 0;
    state_->z.next_in = nullptr;
}

std::size_t RawInflateStream::inputLeft() const noexcept
{
    return state_ ? state_->in.left + state_->z.avail_in : 0;
}

FlateStatus RawInflateStream::syncFlushPass(void* out, std::size_t capacity, std::size_t* produced) noexcept
{
    *produced = 0;
    if (!state_ || out == nullptr || capacity == 0 || capacity > kMaxSlice)
        return FlateStatus::Failed;
    z_stream& z = state_->z;
    feed(z, state_->in);
    z.next_out = static_cast<unsigned char*>(out);
    z.avail_out = static_cast<uInt>(capacity);
    FlateStatus status = FlateStatus::Ok;
    for (;;) {
        status = mapResult(inflate(&z, Z_SYNC_FLUSH));
        if (status != FlateStatus::Ok || z.avail_out == 0 || state_->in.left == 0)
            break;
        feed(z, state_->in);
    }
    *produced = capacity - z.avail_out;
    return status;
}

}  // namespace ry::plat
