/*
 * Runs zlib's raw deflate and inflate as resumable passes over buffers the caller owns. After
 * begin, setInput records the input without copying it, and each syncFlushPass feeds it to zlib in
 * slices until the output is full, the input is used up or zlib stops. Both stream classes share
 * the Flate state and its helpers. The input must stay alive and unchanged until inputLeft reaches
 * zero or other input replaces it.
 */
#include "core/platform/crypto/RawDeflate.h"

#include <climits>
#include <memory>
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
    // zlib could make no progress; the stream is still usable once it gets more input or output
    // space.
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
    // Refills only when zlib has consumed the last slice, since overwriting next_in earlier would
    // lose unread bytes. An input of 5368709120 bytes goes over as 4294967295 and then 1073741825.
    if (z.avail_in == 0 && in.left > 0) {
        const std::size_t slice = in.left < kMaxSlice ? in.left : kMaxSlice;
        z.next_in = const_cast<unsigned char*>(in.next);
        z.avail_in = static_cast<uInt>(slice);
        in.next += slice;
        in.left -= slice;
    }
}

// The stream and the caller's input not yet handed to zlib.
struct Flate {
    // Zeroed, so zalloc and zfree are null and zlib uses its default allocator.
    z_stream z{};
    Input in;
};

// A new stream that `init` set up; null when memory or zlib refuses.
template <typename State, typename Init>
std::unique_ptr<State> startFlate(Init init) noexcept
{
    std::unique_ptr<State> state(new (std::nothrow) State());
    // A failed init leaves zlib holding nothing, so dropping the object is enough without an End
    // call.
    if (state && init(&state->z) != Z_OK)
        state.reset();
    return state;
}

void setFlateInput(Flate* state, const void* data, std::size_t size) noexcept
{
    if (state == nullptr)
        return;
    state->in.next = static_cast<const unsigned char*>(data);
    state->in.left = size;
    state->z.avail_in = 0;
    state->z.next_in = nullptr;
}

std::size_t flateInputLeft(const Flate* state) noexcept
{
    // Counts both the bytes not yet handed over and those zlib holds but has not read.
    return state != nullptr ? state->in.left + state->z.avail_in : 0;
}

// One sync-flush pass of `step` (deflate or inflate) into `out`, slice after
// slice, until the output is full, the input is used up or zlib stops.
FlateStatus flatePass(Flate* state, int (*step)(z_streamp, int), void* out, std::size_t capacity,
                      std::size_t* produced) noexcept
{
    *produced = 0;
    if (state == nullptr || out == nullptr || capacity == 0 || capacity > kMaxSlice)
        return FlateStatus::Failed;
    z_stream& z = state->z;
    feed(z, state->in);
    z.next_out = static_cast<unsigned char*>(out);
    z.avail_out = static_cast<uInt>(capacity);
    FlateStatus status = FlateStatus::Ok;
    for (;;) {
        status = mapResult(step(&z, Z_SYNC_FLUSH));
        // A full output buffer also ends the pass with Ok although zlib may still hold data, so Ok
        // alone does not mean everything was delivered.
        if (status != FlateStatus::Ok || z.avail_out == 0 || state->in.left == 0)
            break;
        feed(z, state->in);
    }
    *produced = capacity - z.avail_out;
    return status;
}

}  // namespace

struct RawDeflateStream::State : Flate {};

struct RawInflateStream::State : Flate {};

RawDeflateStream::RawDeflateStream() noexcept = default;
RawDeflateStream::~RawDeflateStream() { end(); }

bool RawDeflateStream::begin(int windowBits) noexcept
{
    // Releases an earlier stream first, so begin may be called again; after a failed begin no
    // stream is left.
    end();
    // zlib has no raw deflate with a 256-byte window, so 8 is refused here while inflate accepts
    // it.
    if (windowBits < 9 || windowBits > 15)
        return false;
    state_ = startFlate<State>([windowBits](z_streamp z) {
        return deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8, Z_DEFAULT_STRATEGY);
    });
    return state_ != nullptr;
}

void RawDeflateStream::end() noexcept
{
    if (state_) {
        // Must come before the reset: destroying State does not release the memory zlib allocated
        // behind z.
        deflateEnd(&state_->z);
        state_.reset();
    }
}

bool RawDeflateStream::reset() noexcept
{
    if (!state_)
        return false;
    // Unread input belongs to the old stream and is dropped; deflateReset then keeps the
    // allocations and settings.
    setFlateInput(state_.get(), nullptr, 0);
    return deflateReset(&state_->z) == Z_OK;
}

void RawDeflateStream::setInput(const void* data, std::size_t size) noexcept
{
    setFlateInput(state_.get(), data, size);
}

std::size_t RawDeflateStream::inputLeft() const noexcept
{
    return flateInputLeft(state_.get());
}

FlateStatus RawDeflateStream::syncFlushPass(void* out, std::size_t capacity, std::size_t* produced) noexcept
{
    return flatePass(state_.get(), &deflate, out, capacity, produced);
}

RawInflateStream::RawInflateStream() noexcept = default;
RawInflateStream::~RawInflateStream() { end(); }

bool RawInflateStream::begin(int windowBits) noexcept
{
    end();
    if (windowBits < 8 || windowBits > 15)
        return false;
    // The negative value selects raw data, without zlib header or checksum.
    state_ = startFlate<State>([windowBits](z_streamp z) { return inflateInit2(z, -windowBits); });
    return state_ != nullptr;
}

void RawInflateStream::end() noexcept
{
    if (state_) {
        inflateEnd(&state_->z);
        state_.reset();
    }
}

bool RawInflateStream::reset() noexcept
{
    if (!state_)
        return false;
    setFlateInput(state_.get(), nullptr, 0);
    return inflateReset(&state_->z) == Z_OK;
}

void RawInflateStream::setInput(const void* data, std::size_t size) noexcept
{
    setFlateInput(state_.get(), data, size);
}

std::size_t RawInflateStream::inputLeft() const noexcept
{
    return flateInputLeft(state_.get());
}

// StreamEnd means the final block was decoded; bytes behind it stay unread and show up in
// inputLeft.
FlateStatus RawInflateStream::syncFlushPass(void* out, std::size_t capacity, std::size_t* produced) noexcept
{
    return flatePass(state_.get(), &inflate, out, capacity, produced);
}

}  // namespace ry::plat
