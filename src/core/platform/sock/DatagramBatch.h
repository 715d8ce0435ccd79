// Many datagrams per system call on a UDP socket: a batch of preallocated
// receive slots (recvmmsg), gathered sends to several addresses (sendmmsg),
// one buffer sent as a run of equal datagrams (UDP segmentation offload), and
// the receive side's coalescing of such runs (UDP GRO).
//
// Nothing here changes what travels: a segmented send leaves as one datagram
// per segment, and a GRO buffer holds whole datagrams back to back, each of
// the reported segment size but the last, which forEachDatagram splits
// again. Every call is non-blocking (MSG_DONTWAIT) and retried when
// interrupted; failures are the framework's socket numbers (the 10000 range;
// ENOMEM passes through as 12). The calls take the socket's descriptor as it
// is and do not re-arm a bound SocketEvent: they are for a socket whose
// owner handed it to a batch reader and stopped its own watch.
//
// Threads: a batch belongs to one thread at a time; the functions may run on
// any thread that keeps the socket open for the call's duration.
#pragma once

#include "core/platform/sock/Socket.h"
#include "core/platform/sock/SocketAddress.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ry::plat::sock {

enum class SendErrorKind : std::uint8_t {
    Transient,  // would block, no buffer space, out of memory: the socket is fine, try later
    Hard,       // anything else (unreachable, refused, bad address, closed ...)
};

// Transient for 10035, 10055 and 12; Hard for every other non-zero number.
SendErrorKind classifySendError(int socketError) noexcept;

class DatagramBatch {
public:
    // One received buffer: a datagram, or under GRO a run of datagrams from
    // one source.
    struct Slot {
        std::size_t length = 0;         // bytes in the slot (at most the slot capacity)
        bool truncated = false;         // the datagram was longer than the slot; the rest is lost
        std::uint16_t segmentSize = 0;  // GRO: size of each datagram in the run; 0: one datagram
        SocketAddress source;
    };

    static constexpr std::size_t kMaxSlots = 1024;

    // `slots` buffers of `slotCapacity` bytes each (both at least 1; slots at
    // most kMaxSlots). A GRO receiver needs 65535-byte slots, or runs arrive
    // cut.
    DatagramBatch(std::size_t slots, std::size_t slotCapacity);
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    std::size_t slots() const noexcept { return slots_.size(); }
    std::size_t slotCapacity() const noexcept { return capacity_; }
    // Slots the last receive filled.
    std::size_t size() const noexcept { return filled_; }
    const Slot& at(std::size_t index) const { return slots_[index]; }
    const std::uint8_t* data(std::size_t index) const { return storage_.data() + index * capacity_; }
    std::uint8_t* data(std::size_t index) { return storage_.data() + index * capacity_; }

    // Calls visit(const std::uint8_t* datagram, std::size_t length) for each
    // datagram of slot `index`, in order: the slot itself, or its run split
    // at the segment size.
    template <class Visit>
    void forEachDatagram(std::size_t index, Visit&& visit) const
    {
        const Slot& slot = slots_[index];
        const std::uint8_t* at = data(index);
        std::size_t left = slot.length;
        if (slot.segmentSize == 0) {
            visit(at, left);
            return;
        }
        while (left > 0) {
            const std::size_t piece = left < slot.segmentSize ? left : slot.segmentSize;
            visit(at, piece);
            at += piece;
            left -= piece;
        }
    }

private:
    friend struct BatchAccess;
    struct Native;

    std::size_t capacity_;
    std::vector<std::uint8_t> storage_;
    std::vector<Slot> slots_;
    std::size_t filled_ = 0;
    std::unique_ptr<Native> native_;  // the system's message headers, made once
};

struct [[nodiscard]] BatchResult {
    std::size_t count = 0;  // slots filled, or datagrams sent
    int error = 0;          // 0; else the socket number of the first failure (10035: nothing now)
};

// Fills as many slots as datagrams wait, at most all (the batch's size()
// tells how many); count 0 with 10035 when none waits.
BatchResult receiveDatagrams(const Socket& socket, DatagramBatch& batch);

struct OutgoingDatagram {
    const void* data = nullptr;
    std::size_t size = 0;
    const SocketAddress* to = nullptr;  // null: the connected peer
};

// Sends `count` datagrams in order, in as few calls as it can; stops at the
// first failure. count says how many left (the first `count` of them); the
// failed one and those after it did not go.
BatchResult sendDatagrams(const Socket& socket, const OutgoingDatagram* datagrams, std::size_t count);

// The most segments one segmented send takes, and its largest buffer.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxSegmentedBytes = 65507;

// `size` bytes to `to` as datagrams of `segmentSize` bytes each (the last
// may be shorter), in one call. More than kMaxSegments segments, more than
// kMaxSegmentedBytes, or a segment size of 0 fail with 10040 and send
// nothing. bytes is `size` when all went; a failure sends none.
IoResult sendSegmented(const Socket& socket, const void* data, std::size_t size, std::size_t segmentSize,
                       const SocketAddress& to);

// Makes every later sendSegmented fail as a kernel or route without
// segmentation offload does (10045, nothing sent) until called with false;
// any thread, process-wide. For tests of the callers' fall-back.
void TEST_refuseSegmentedSends(bool refuse) noexcept;

// Asks the kernel to coalesce runs of datagrams from one source into one
// receive (the slot's segmentSize). 0, or the socket number (a kernel
// without it refuses).
[[nodiscard]] int enableUdpGro(const Socket& socket);
// Whether a segmented send is possible on this socket (the kernel knows the
// option); asks without sending.
bool segmentationAvailable(const Socket& socket);

// Sets the send and receive buffers to the given sizes (a value <= 0 leaves
// that side alone): forced past the system's limit when the process is
// permitted, else within it. 0, or the socket number of the first refusal.
[[nodiscard]] int setSocketBuffers(const Socket& socket, int sendBytes, int receiveBytes);
// The sizes in force as the kernel reports them (it doubles what was asked,
// for its own bookkeeping); -1 where it cannot be read.
void socketBufferSizes(const Socket& socket, int& sendBytes, int& receiveBytes);

}  // namespace ry::plat::sock
