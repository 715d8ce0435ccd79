/*
 * Carries out one worker's device actions over lent sockets and the adapter, gathering sealed
 * frames so that runs to one address can leave in a single call. frameRoom and sendFrame append
 * frames back to back in one buffer, with a record per frame; a flush cuts the records into runs,
 * sends them, and reports each outcome to the plane. Packets for the adapter go through the
 * coalescer when there is one and are written at flush, after the sends. Datagrams handed to the
 * agent's thread leave a fence per session, so later frames of that session wait until the earlier
 * ones are handled.
 */
#include "client/agent/mesh/MeshDataPlaneBatchIo.h"

#include "client/agent/mesh/MeshFastRouteAuthority.h"
#include "core/io/RyTun.h"
#include "core/io/RyTunCoalescer.h"
#include "core/io/RyTunFlowHash.h"
#include "core/io/RyUdpSocket.h"
#include "core/base/RyLogStream.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/thread/ReadinessWait.h"

#include <algorithm>
#include <string>

namespace sock = ry::plat::sock;
namespace tun = ry::plat::tun;

namespace {

constexpr const char* kThreadsCategory = "halvo.mesh.dataplane";
// What a socket send failure reads as on the one-thread path.
constexpr const char* kThreadSendFailedText = "sendto failed";
// A full socket buffer gets this long to drain before the frame is dropped.
constexpr std::int64_t kWritableWaitUs = 1000;

// The framework's number for what the socket table reports: out of memory
// reads as 8 to the mesh.
int threadSendErrorNumber(int socketError)
{
    return socketError == sock::kOutOfMemory ? ry::plat::kOutOfMemory : socketError;
}

}  // namespace

MeshDataPlaneThreads::BatchIo::BatchIo(MeshDataPlane& plane, Worker worker, Devices& devices,
                                       const RyUdpSocketLease::Batch* relay, const RyUdpSocketLease::Batch* lan,
                                       bool adapterLent, RyTunCoalescer* coalescer,
                                       const MeshDataPlaneSnapshot* snapshot)
    : plane_(plane), worker_(worker), devices_(devices), relay_(relay), lan_(lan), adapterLent_(adapterLent),
      coalescer_(coalescer), queues_(1 + devices.queues.size())
{
    // The relay address is settled once here. Without a snapshot, a known address or a relay
    // lease, relayKnown_ is not set and canSend(true) answers false.
    if (snapshot != nullptr && snapshot->relayAddressKnown && relay_ != nullptr) {
        relayTo_ = sock::SocketAddress::fromIPv4(snapshot->relayAddress, snapshot->relayPort);
        // An IPv6 socket takes an IPv4 destination only in its mapped form; the endpoint paths
        // below convert for the same reason.
        if (relay_->socket()->family() == sock::Family::IPv6)
            relayTo_ = relayTo_.toIPv4Mapped();
        relayKnown_ = true;
    }
}

bool MeshDataPlaneThreads::BatchIo::canSend(bool relay) const
{
    return relay ? relay_ != nullptr && relayKnown_ : lan_ != nullptr;
}

// Hands out the tail of frames_: with 3000 bytes kept, a request for 1400 returns offset 3000 and
// grows the buffer to 4400. Growing may move the buffer, so the pointer must be used before the
// next call, and kept frames are recorded by offset, not by pointer.
std::uint8_t* MeshDataPlaneThreads::BatchIo::frameRoom(std::size_t size)
{
    dropRoom_();
    roomAt_ = frames_.size();
    frames_.resize(roomAt_ + size);
    room_ = true;
    return frames_.data() + roomAt_;
}

MeshDataPlaneIo::FrameSend MeshDataPlaneThreads::BatchIo::sendFrame(const SendTicket& ticket, const std::uint8_t* frame,
                                                                    std::size_t size, int& error, RyString& errorText)
{
    // Only the exact start of the current room counts as sealed in place; any other pointer is
    // copied to the tail after the unused room is cut off.
    const bool inRoom = room_ && frame == frames_.data() + roomAt_ && roomAt_ + size <= frames_.size();
    if (!inRoom)
        dropRoom_();
    // Finished with an error means this frame gets no later sendFinished report, so the caller
    // must act on the error itself.
    if (!canSend(ticket.relay)) {
        dropRoom_();
        errorText = kThreadSendFailedText;
        error = sock::kNotConnected;
        return FrameSend::Finished;
    }
    Kept kept;
    kept.ticket = ticket;
    kept.frameAt = inRoom ? roomAt_ : frames_.size();
    kept.frameSize = size;
    // The packet is not copied: a hard error opens the kept frame
    // again for it, as for a sequenced frame.
    kept.ticket.packet = nullptr;
    kept.ticket.packetSize = 0;
    if (ticket.relay) {
        kept.to = relayTo_;
    } else {
        kept.to = sock::SocketAddress::fromIPv4(ticket.address, ticket.port);
        if (lan_->socket()->family() == sock::Family::IPv6)
            kept.to = kept.to.toIPv4Mapped();
    }
    if (inRoom) {
        // The sealed frame may be shorter than the room asked for. Trimming makes the next frame
        // start right behind it, which a segmented send relies on.
        frames_.resize(roomAt_ + size);
        room_ = false;
    } else {
        frames_.insert(frames_.end(), frame, frame + size);
    }
    // When this frame reaches the kMaxKept bound, the flush reports its outcome before Queued is
    // returned, so the caller must not expect the report to come later.
    kept_.push_back(kept);
    if (kept_.size() >= kMaxKept)
        flushSends_();
    return FrameSend::Queued;
}

int MeshDataPlaneThreads::BatchIo::sendToRelay(const std::uint8_t* frame, std::size_t size, RyString& errorText)
{
    if (relay_ == nullptr || !relayKnown_) {
        errorText = kThreadSendFailedText;
        return sock::kNotConnected;
    }
    // This goes out at once, while frames already kept stay behind until the next flush.
    return sendOne_(*relay_->socket(), frame, size, relayTo_, errorText);
}

int MeshDataPlaneThreads::BatchIo::sendToEndpoint(const std::uint8_t* frame, std::size_t size, std::uint32_t address,
                                                  std::uint16_t port, RyString& errorText)
{
    if (lan_ == nullptr) {
        errorText = kThreadSendFailedText;
        return sock::kNotConnected;
    }
    sock::SocketAddress to = sock::SocketAddress::fromIPv4(address, port);
    if (lan_->socket()->family() == sock::Family::IPv6)
        to = to.toIPv4Mapped();
    return sendOne_(*lan_->socket(), frame, size, to, errorText);
}

bool MeshDataPlaneThreads::BatchIo::writeToAdapter(const std::uint8_t* packet, std::size_t size)
{
    if (!adapterLent_)
        return false;
    // With a coalescer, true means gathered, not written; a refusal by the adapter then shows only
    // in flush, where the packet is dropped.
    if (coalescer_ != nullptr) {
        coalescer_->add(packet, size);
        return true;
    }
    return write_(tun::TunVnetHeader{}, packet, size);
}

void MeshDataPlaneThreads::BatchIo::handOverPacket(const std::uint8_t* packet, std::size_t size)
{
    (void)devices_.tun->injectPacket(packet, size);
}

void MeshDataPlaneThreads::BatchIo::handOverDatagram(MeshFastPath::InboundSource from, const std::uint8_t* datagram,
                                                     std::size_t size, std::uint32_t address, std::uint16_t port)
{
    Devices::Socket& socket = from == MeshFastPath::InboundSource::Offline ? devices_.lan : devices_.relay;
    if (!socket.socket->injectDatagram(RyByteArray(reinterpret_cast<const char*>(datagram), size),
                                       MeshFastRouteAuthority::dotted(address), port) ||
        !ownsSocket_(from))
        return;
    // Only a datagram that parses as a frame names a session, so anything else needs no fence.
    MeshFastPath::FrameView frame;
    if (MeshFastPath::parseFrame(datagram, size, frame) != MeshFastPath::FrameParse::Frame)
        return;
    // At least the number the queue gave this datagram.
    const std::uint64_t number = socket.socket->queuedCount();
    // A session's newer number replaces its older one, since handling through the newer covers
    // both. After session a at 41 and session b at 45, fenceMax is 45.
    socket.fences[std::string(frame.sessionId)] = number;
    socket.fenceMax = std::max(socket.fenceMax, number);
}

// Answers from the cheapest test to the dearest. With fences a at 41 and b at 45 and the agent
// handled through 43, the first test on 45 fails, a is released and its fence erased, b must wait,
// and a session without a fence goes ahead.
bool MeshDataPlaneThreads::BatchIo::handOversHandled(MeshFastPath::InboundSource from, std::string_view sessionId)
{
    Devices::Socket& socket = from == MeshFastPath::InboundSource::Offline ? devices_.lan : devices_.relay;
    if (socket.fenceMax == 0 || !ownsSocket_(from))
        return true;
    if (socket.socket->handledThrough(socket.fenceMax)) {
        socket.clearFences();
        return true;
    }
    const auto it = socket.fences.find(std::string(sessionId));
    if (it == socket.fences.end())
        return true;
    // Arms the agent's wake-up when not handled yet.
    if (socket.socket->handledThrough(it->second)) {
        socket.fences.erase(it);
        return true;
    }
    // Records which number the refused datagram is waiting for.
    socket.fenceWait = it->second;
    return false;
}

void MeshDataPlaneThreads::BatchIo::flush()
{
    flushSends_();
    if (coalescer_ == nullptr || coalescer_->pending() == 0)
        return;
    coalescer_->flush([this](const tun::TunVnetHeader& header, const std::uint8_t* packet, std::size_t size) {
        // A packet the adapter refuses is dropped silently.
        (void)write_(header, packet, size);
    });
}

// Fences are kept by the worker that reads the socket; for other workers nothing is recorded and
// handOversHandled answers true.
bool MeshDataPlaneThreads::BatchIo::ownsSocket_(MeshFastPath::InboundSource from) const noexcept
{
    return worker_ == (from == MeshFastPath::InboundSource::Offline ? Worker::Lan : Worker::Relay);
}

bool MeshDataPlaneThreads::BatchIo::write_(const tun::TunVnetHeader& header, const std::uint8_t* packet,
                                           std::size_t size)
{
    if (queues_ <= 1)
        return devices_.tun->writePacketWithHeader(header, packet, size);
    // The queue follows from the packet and the queue count, not from the worker that writes it.
    return devices_.tun->writePacketWithHeader(RyTunFlowHash::queueFor(packet, size, queues_), header, packet, size);
}

// Waits at most 1000 microseconds. The results are ignored because callers try again once either
// way, and that second attempt decides.
void MeshDataPlaneThreads::BatchIo::waitWritable_(const sock::Socket& socket)
{
    ry::plat::ReadinessWait writable;
    (void)writable.add(socket.nativeHandle(), ry::plat::kWaitWritable);
    (void)writable.wait(nullptr, kWritableWaitUs);
}

// At most two attempts: a transient failure gets one wait and one retry, any other failure is
// returned straight away.
int MeshDataPlaneThreads::BatchIo::sendOne_(const sock::Socket& socket, const std::uint8_t* frame, std::size_t size,
                                            const sock::SocketAddress& to, RyString& errorText)
{
    const sock::OutgoingDatagram datagram{frame, size, &to};
    sock::BatchResult sent = sock::sendDatagrams(socket, &datagram, 1);
    if (sent.count == 1)
        return 0;
    if (sock::classifySendError(sent.error) == sock::SendErrorKind::Transient) {
        waitWritable_(socket);
        sent = sock::sendDatagrams(socket, &datagram, 1);
        if (sent.count == 1)
            return 0;
    }
    errorText = kThreadSendFailedText;
    return threadSendErrorNumber(sent.error);
}

// Cuts off room that was never filled; left in place, its bytes would sit between two kept frames
// and go out inside a segmented send.
void MeshDataPlaneThreads::BatchIo::dropRoom_()
{
    if (!room_)
        return;
    frames_.resize(roomAt_);
    room_ = false;
}

void MeshDataPlaneThreads::BatchIo::report_(std::size_t index, int socketError)
{
    Kept& kept = kept_[index];
    // The pointer is set only now because frames_ may have moved since the frame was kept. On a
    // hard error the plane opens the frame from here to recover its packet.
    kept.ticket.frame = frames_.data() + kept.frameAt;
    kept.ticket.frameSize = kept.frameSize;
    const RyString errorText = socketError == 0 ? RyString() : RyString(kThreadSendFailedText);
    plane_.sendFinished(worker_, *this, kept.ticket, socketError == 0 ? 0 : threadSendErrorNumber(socketError),
                        errorText);
}

// Sends kept_[first, end), which share one socket and one address, and reports each frame exactly
// once, whichever branch ends the run.
void MeshDataPlaneThreads::BatchIo::sendRun_(const sock::Socket& socket, Devices::Socket& slot, std::size_t first,
                                             std::size_t end)
{
    const std::size_t count = end - first;
    if (count > 1 && slot.segmentation.load(std::memory_order_relaxed)) {
        const Kept& head = kept_[first];
        // Frames lie back to back, so the span from the head's start to the last frame's end is
        // the whole payload; the kernel cuts it every head.frameSize bytes.
        const std::size_t bytes = kept_[end - 1].frameAt + kept_[end - 1].frameSize - head.frameAt;
        sock::IoResult sent =
            sock::sendSegmented(socket, frames_.data() + head.frameAt, bytes, head.frameSize, head.to);
        if (sent.error != 0 && sock::classifySendError(sent.error) == sock::SendErrorKind::Transient) {
            waitWritable_(socket);
            sent = sock::sendSegmented(socket, frames_.data() + head.frameAt, bytes, head.frameSize, head.to);
        }
        if (sent.error == 0) {
            for (std::size_t i = first; i < end; ++i)
                report_(i, 0);
            return;
        }
        // Still transient after the wait: the whole run is reported failed, and segmentation stays
        // on, since the socket was full rather than unwilling.
        if (sock::classifySendError(sent.error) == sock::SendErrorKind::Transient) {
            for (std::size_t i = first; i < end; ++i)
                report_(i, sent.error);
            return;
        }
        // Refused as a segmented send: the frames go one by one, and so
        // does every later run on this socket.
        if (slot.segmentation.exchange(false, std::memory_order_relaxed)) {
            // The exchange gives back the old value, so only the caller that turned segmentation
            // off logs it.
            RY_LOG_DEBUG(kThreadsCategory) << "[MeshDataPlane] segmented sends refused (err=" << sent.error
                                           << "): one datagram per frame on this socket";
        }
    }
    // The entries point into frames_ and kept_, so neither may grow before the loop below ends.
    std::vector<sock::OutgoingDatagram>& out = outgoing_;
    out.clear();
    for (std::size_t i = first; i < end; ++i)
        out.push_back(sock::OutgoingDatagram{frames_.data() + kept_[i].frameAt, kept_[i].frameSize, &kept_[i].to});
    std::size_t at = 0;
    bool retried = false;
    while (at < count) {
        const sock::BatchResult sent = sock::sendDatagrams(socket, out.data() + at, count - at);
        for (std::size_t i = 0; i < sent.count; ++i)
            report_(first + at + i, 0);
        at += sent.count;
        if (at == count)
            break;
        // One wait is allowed until a frame is given up. If 2 of 5 frames leave and the third is
        // blocked, sending resumes at the third; if it fails again it alone is reported, and the
        // fourth starts with a fresh retry.
        if (!retried && sock::classifySendError(sent.error) == sock::SendErrorKind::Transient) {
            retried = true;
            waitWritable_(socket);
            continue;
        }
        report_(first + at, sent.error);
        ++at;
        retried = false;
    }
}

void MeshDataPlaneThreads::BatchIo::flushSends_()
{
    dropRoom_();
    const std::size_t count = kept_.size();
    std::size_t first = 0;
    while (first < count) {
        const Kept& head = kept_[first];
        const bool relay = head.ticket.relay;
        // Not null here: sendFrame keeps a frame only after canSend has found the lease for its
        // direction.
        const RyUdpSocketLease::Batch* lease = relay ? relay_ : lan_;
        // Sizes 1400, 1400, 600, 1400 to one address make two runs: the 600 joins the first and
        // closes it, because segments before the last must be full size.
        std::size_t end = first + 1;
        std::size_t bytes = head.frameSize;
        // Equal sizes to one address; a shorter frame may end the run.
        while (end < count && end - first < sock::kMaxSegments && kept_[end].ticket.relay == relay &&
               kept_[end].to == head.to && kept_[end].frameSize <= head.frameSize &&
               bytes + kept_[end].frameSize <= sock::kMaxSegmentedBytes && kept_[end - 1].frameSize == head.frameSize) {
            bytes += kept_[end].frameSize;
            ++end;
        }
        sendRun_(*lease->socket(), relay ? devices_.relay : devices_.lan, first, end);
        first = end;
    }
    // Cleared only after the last report, since tickets point into frames_ until then.
    kept_.clear();
    frames_.clear();
}
