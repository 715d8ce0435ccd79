/*
 * Moves UDP datagrams in batches, many per system call, and uses the kernel's segmentation
 * offload. A DatagramBatch owns fixed slots and the headers recvmmsg needs; receiveDatagrams()
 * points the headers at the slots and then records length, source and segment size in each filled
 * slot. sendDatagrams() works from the caller's array instead, and sendSegmented() gives the
 * kernel one buffer to cut into datagrams. The transfers do not block, and errors come back as
 * translated numbers.
 */
#include "core/platform/sock/DatagramBatch.h"

#include "core/platform/handle/ErrorNumbers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace ry::plat::sock {

namespace {

// recvmmsg and sendmmsg take at most this many messages per call.
constexpr std::size_t kMessagesPerCall = 1024;

// Room for the one control message either direction carries (the GRO
// segment size is an int, the send's segment size a u16).
constexpr std::size_t kBatchControlBytes = CMSG_SPACE(sizeof(int));

// Reads errno, so it has to run before another call can overwrite it.
int batchSocketError() noexcept
{
    return socketErrorNumber(errno);
}

std::atomic<bool> gRefuseSegmentedSends{false};

}  // namespace

// Separates shortages that can pass, where the same send may succeed later, from errors that count
// as final.
SendErrorKind classifySendError(int socketError) noexcept
{
    switch (socketError) {
    case kWouldBlock:
    case kNoBufferSpace:
    case kOutOfMemory:
        return SendErrorKind::Transient;
    default:
        return SendErrorKind::Hard;
    }
}

// Parallel arrays with one element, or one run of kBatchControlBytes, per slot. The headers point
// into pieces and control, so neither may be resized between filling the headers and the system
// call.
struct DatagramBatch::Native {
    std::vector<mmsghdr> messages;
    std::vector<iovec> pieces;
    std::vector<std::uint8_t> control;
};

// Reaches the private parts for the receive function.
struct BatchAccess {
    static DatagramBatch::Native& native(DatagramBatch& batch) { return *batch.native_; }
    static std::vector<DatagramBatch::Slot>& slots(DatagramBatch& batch) { return batch.slots_; }
    static void setFilled(DatagramBatch& batch, std::size_t filled) { batch.filled_ = filled; }
};

// Both sizes are forced into range: a request for 0 slots of 0 bytes gives one slot of one byte.
// storage_ is sized from capacity_, so capacity_ has to come first in the class.
DatagramBatch::DatagramBatch(std::size_t slots, std::size_t slotCapacity)
    : capacity_(std::max<std::size_t>(slotCapacity, 1)),
      storage_(std::clamp<std::size_t>(slots, 1, kMaxSlots) * capacity_),
      slots_(std::clamp<std::size_t>(slots, 1, kMaxSlots)),
      native_(std::make_unique<Native>())
{
    const std::size_t n = slots_.size();
    native_->messages.resize(n);
    native_->pieces.resize(n);
    native_->control.assign(n * kBatchControlBytes, 0);
}

// Defined here because unique_ptr can delete Native only where that type is complete.
DatagramBatch::~DatagramBatch() = default;

BatchResult receiveDatagrams(const Socket& socket, DatagramBatch& batch)
{
    auto& native = BatchAccess::native(batch);
    std::vector<DatagramBatch::Slot>& slots = BatchAccess::slots(batch);
    // A failed receive then leaves the batch empty instead of showing the datagrams of the
    // previous one.
    BatchAccess::setFilled(batch, 0);
    const std::size_t n = slots.size();
    for (std::size_t i = 0; i < n; ++i) {
        native.pieces[i] = iovec{batch.data(i), batch.slotCapacity()};
        msghdr& header = native.messages[i].msg_hdr;
        // The kernel writes lengths and flags into the header, so it is rebuilt for each receive.
        header = msghdr{};
        header.msg_name = slots[i].source.data();
        header.msg_namelen = static_cast<socklen_t>(SocketAddress::kStorageSize);
        header.msg_iov = &native.pieces[i];
        header.msg_iovlen = 1;
        header.msg_control = native.control.data() + i * kBatchControlBytes;
        header.msg_controllen = kBatchControlBytes;
        native.messages[i].msg_len = 0;
    }
    int got = 0;
    do {
        got = ::recvmmsg(socket.nativeHandle(), native.messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT,
                         nullptr);
    } while (got < 0 && errno == EINTR);
    BatchResult result;
    if (got < 0) {
        result.error = batchSocketError();
        return result;
    }
    for (int i = 0; i < got; ++i) {
        const msghdr& header = native.messages[static_cast<std::size_t>(i)].msg_hdr;
        DatagramBatch::Slot& slot = slots[static_cast<std::size_t>(i)];
        // Capped so that the length never reaches beyond the slot's own bytes.
        slot.length = std::min<std::size_t>(native.messages[static_cast<std::size_t>(i)].msg_len, batch.slotCapacity());
        // The datagram was longer than the slot, and the rest of it is lost.
        slot.truncated = (header.msg_flags & MSG_TRUNC) != 0;
        slot.source.setLength(header.msg_namelen);
        // Zero marks a single datagram. A slot of 3000 bytes with segment size 1200 holds three:
        // 1200, 1200 and 600 bytes.
        slot.segmentSize = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                // A run of one, or a size that covers the slot, is one datagram.
                if (size > 0 && static_cast<std::size_t>(size) < slot.length)
                    slot.segmentSize = static_cast<std::uint16_t>(size);
            }
        }
    }
    BatchAccess::setFilled(batch, static_cast<std::size_t>(got));
    result.count = static_cast<std::size_t>(got);
    return result;
}

BatchResult sendDatagrams(const Socket& socket, const OutgoingDatagram* datagrams, std::size_t count)
{
    BatchResult result;
    mmsghdr messages[64];
    iovec pieces[64];
    // The arrays limit a call to 64 messages, so 150 datagrams go out as 64, 64 and 22.
    const std::size_t perCall = std::min<std::size_t>(sizeof messages / sizeof messages[0], kMessagesPerCall);
    while (result.count < count) {
        const std::size_t chunk = std::min(perCall, count - result.count);
        for (std::size_t i = 0; i < chunk; ++i) {
            const OutgoingDatagram& d = datagrams[result.count + i];
            pieces[i] = iovec{const_cast<void*>(d.data), d.size};
            msghdr& header = messages[i].msg_hdr;
            header = msghdr{};
            // Without an address the datagram goes to the peer the socket is connected to.
            if (d.to != nullptr) {
                header.msg_name = const_cast<void*>(d.to->data());
                header.msg_namelen = static_cast<socklen_t>(d.to->length());
            }
            header.msg_iov = &pieces[i];
            header.msg_iovlen = 1;
            messages[i].msg_len = 0;
        }
        int sent = 0;
        do {
            sent = ::sendmmsg(socket.nativeHandle(), messages, static_cast<unsigned>(chunk), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        // result.count keeps what earlier calls sent, so the caller can go on from that index.
        if (sent < 0) {
            result.error = batchSocketError();
            return result;
        }
        // A short count means the next one failed; the next call reports why.
        result.count += static_cast<std::size_t>(sent);
        // No progress and no error: returning here keeps the loop from spinning.
        if (sent == 0) {
            result.error = kWouldBlock;
            return result;
        }
    }
    return result;
}

IoResult sendSegmented(const Socket& socket, const void* data, std::size_t size, std::size_t segmentSize,
                       const SocketAddress& to)
{
    // The zero test has to come first, as the division relies on it. A partial last segment counts
    // too: 2500 bytes in segments of 1000 make (2500 + 999) / 1000 = 3. The size travels as a
    // 16-bit value, hence the limit of 0xFFFF.
    if (segmentSize == 0 || segmentSize > 0xFFFF || size > kMaxSegmentedBytes
        || (size + segmentSize - 1) / segmentSize > kMaxSegments)
        return IoResult{-1, kMessageSize};
    // What the kernel answers where the route's device cannot segment.
    if (gRefuseSegmentedSends.load(std::memory_order_relaxed))
        return IoResult{-1, socketErrorNumber(EOPNOTSUPP)};
    iovec piece{const_cast<void*>(data), size};
    // The CMSG macros treat these bytes as a cmsghdr, which needs its alignment.
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr header{};
    header.msg_name = const_cast<void*>(to.data());
    header.msg_namelen = static_cast<socklen_t>(to.length());
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts.
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t segment = static_cast<std::uint16_t>(segmentSize);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    ssize_t n = 0;
    do {
        n = ::sendmsg(socket.nativeHandle(), &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return IoResult{-1, batchSocketError()};
    return IoResult{n, 0};
}

void TEST_refuseSegmentedSends(bool refuse) noexcept
{
    gRefuseSegmentedSends.store(refuse, std::memory_order_relaxed);
}

int enableUdpGro(const Socket& socket)
{
    const int on = 1;
    if (::setsockopt(socket.nativeHandle(), SOL_UDP, UDP_GRO, &on, sizeof on) != 0)
        return batchSocketError();
    return 0;
}

// Only whether the kernel knows the option matters here; the value read is ignored.
bool segmentationAvailable(const Socket& socket)
{
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(socket.nativeHandle(), SOL_UDP, UDP_SEGMENT, &value, &length) == 0;
}

int setSocketBuffers(const Socket& socket, int sendBytes, int receiveBytes)
{
    const int fd = socket.nativeHandle();
    // The FORCE options go past the system-wide limit but need CAP_NET_ADMIN; without it the plain
    // option is used, which the kernel caps. A size of 0 or less leaves the buffer as it is.
    const auto apply = [fd](int forced, int plain, int bytes) {
        if (bytes <= 0)
            return 0;
        if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) == 0)
            return 0;
        if (::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes) == 0)
            return 0;
        return batchSocketError();
    };
    const int sendError = apply(SO_SNDBUFFORCE, SO_SNDBUF, sendBytes);
    const int receiveError = apply(SO_RCVBUFFORCE, SO_RCVBUF, receiveBytes);
    // Both buffers are tried even if the first fails, and the send error is reported first.
    return sendError != 0 ? sendError : receiveError;
}

void socketBufferSizes(const Socket& socket, int& sendBytes, int& receiveBytes)
{
    // Linux doubles the size it is given to allow for its bookkeeping, and this reads the doubled
    // value; -1 marks a failed query.
    const auto read = [&socket](int option) {
        int value = 0;
        socklen_t length = sizeof value;
        return ::getsockopt(socket.nativeHandle(), SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
    };
    sendBytes = read(SO_SNDBUF);
    receiveBytes = read(SO_RCVBUF);
}

}  // namespace ry::plat::sock
