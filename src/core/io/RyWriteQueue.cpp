/*
 * Holds outgoing data in order as a deque of pieces and drops it from the front once sent. Appends
 * add at the back and raise size_; gather, frontBytes and sendFrontFile read the front without
 * advancing it. The caller then reports the bytes really sent to consume, which moves the offsets.
 * size_ stays the sum of the unsent parts, and empty pieces are never queued.
 */
#include "core/io/RyWriteQueue.h"

#include <algorithm>
#include <utility>

namespace sock = ry::plat::sock;

void RyWriteQueue::append(std::string_view bytes)
{
    if (bytes.empty())
        return;
    // Never into the front piece: a TLS write that must be retried has to
    // see the very bytes, at the same address, it was first given.
    if (pieces_.size() > 1) {
        Piece& last = pieces_.back();
        // With 60000 bytes in the last piece, 5000 more still join (65000 of 65536), but 6000
        // would start a new piece.
        if (last.joinable && last.bytes.size() + bytes.size() <= kJoinBytes) {
            last.bytes.append(bytes.data(), bytes.size());
            size_ += bytes.size();
            return;
        }
    }
    Piece piece;
    piece.bytes = RyByteArray(bytes.data(), bytes.size());
    piece.joinable = bytes.size() < kJoinBytes;
    pieces_.push_back(std::move(piece));
    size_ += bytes.size();
}

void RyWriteQueue::append(RyByteArray&& bytes)
{
    if (bytes.isEmpty())
        return;
    // The size is read before the move, since a moved-from array need not keep it.
    const std::uint64_t size = bytes.size();
    Piece piece;
    piece.bytes = std::move(bytes);
    pieces_.push_back(std::move(piece));
    size_ += size;
}

void RyWriteQueue::append(std::shared_ptr<const RyByteArray> bytes)
{
    if (bytes == nullptr || bytes->isEmpty())
        return;
    const std::uint64_t size = bytes->size();
    Piece piece;
    piece.shared = std::move(bytes);
    pieces_.push_back(std::move(piece));
    size_ += size;
}

void RyWriteQueue::appendFile(std::shared_ptr<const ry::plat::UniqueFd> file, std::uint64_t offset,
                              std::uint64_t length)
{
    if (length == 0 || file == nullptr || !file->valid())
        return;
    Piece piece;
    piece.file = std::move(file);
    piece.offset = offset;
    piece.fileLeft = length;
    pieces_.push_back(std::move(piece));
    size_ += length;
}

std::size_t RyWriteQueue::gather(sock::Socket::SendPiece* out, std::size_t most) const noexcept
{
    std::size_t count = 0;
    for (const Piece& piece : pieces_) {
        // Stopping at a file range keeps the order: bytes queued behind it must not overtake it.
        if (count == most || piece.file != nullptr)
            break;
        out[count].data = piece.held().data() + piece.offset;
        out[count].size = static_cast<std::size_t>(piece.left());
        ++count;
    }
    return count;
}

std::string_view RyWriteQueue::frontBytes() const noexcept
{
    if (pieces_.empty() || pieces_.front().file != nullptr)
        return {};
    const Piece& front = pieces_.front();
    return std::string_view(front.held().data() + front.offset, static_cast<std::size_t>(front.left()));
}

sock::IoResult RyWriteQueue::sendFrontFile(sock::Socket& socket, std::size_t most)
{
    Piece& front = pieces_.front();
    // The minimum is taken in 64 bits, so a range longer than size_t can hold is cut to most
    // rather than truncated.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(front.fileLeft, most));
    const sock::IoResult r = socket.sendFile(*front.file, front.offset, want);
    // Asking for 0 bytes may rightly send 0, so only a non-empty request counts as an early end of
    // file.
    if (r.ok() && r.bytes == 0 && want != 0)
        return sock::IoResult{-1, sock::kConnectionAborted};
    return r;
}

void RyWriteQueue::consume(std::uint64_t sent) noexcept
{
    // The clamp keeps size_ from wrapping below zero and the loop from reading the front of an
    // empty deque.
    sent = std::min(sent, size_);
    size_ -= sent;
    while (sent != 0) {
        Piece& front = pieces_.front();
        const std::uint64_t left = front.left();
        // For pieces of 100 and 50 bytes, consume(120) pops the first and moves the second's
        // offset to 20, leaving size_ at 30.
        if (sent < left) {
            front.offset += sent;
            if (front.file != nullptr)
                front.fileLeft -= sent;
            return;
        }
        // A sent piece goes at once, so its memory (or descriptor) is given
        // back as soon as the network has it.
        sent -= left;
        pieces_.pop_front();
    }
}

void RyWriteQueue::clear() noexcept
{
    pieces_.clear();
    size_ = 0;
}
