// RyWriteQueue: the bytes a socket has accepted and not yet handed to the
// network, as a list of pieces.
//
// A piece is either bytes or a range of an open file. Bytes handed over as an
// RyByteArray are kept as they are (never copied); copied-in bytes join the
// last piece while that one is a copied piece below kJoinBytes and not the
// front, so a run of small writes stays a few pieces and the front piece's
// bytes never move while it is being sent. Sending takes bytes off the front only: no
// piece is ever shifted or compacted, so sending a large body costs no copy
// beyond the one the caller made. A file range is sent by the kernel from the
// file (ry::plat::sock::Socket::sendFile); the queue owns its descriptor and
// closes it once the range is sent or dropped.
//
// Threads: one owner (the socket's thread); no locks. Memory: what it holds is
// bounded by the socket's write high-water mark, not here.
#pragma once

#include "core/platform/handle/UniqueFd.h"
#include "core/platform/sock/Socket.h"
#include "core/types/RyByteArray.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

class RyWriteQueue {
public:
    // Copied bytes join the last piece while it stays below this size.
    static constexpr std::size_t kJoinBytes = 64 * 1024;

    RyWriteQueue() = default;
    RyWriteQueue(RyWriteQueue&&) noexcept = default;
    RyWriteQueue& operator=(RyWriteQueue&&) noexcept = default;
    RyWriteQueue(const RyWriteQueue&) = delete;
    RyWriteQueue& operator=(const RyWriteQueue&) = delete;

    // Unsent bytes, file ranges included.
    std::uint64_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Pieces held (for tests of how writes are kept).
    std::size_t pieceCount() const noexcept { return pieces_.size(); }

    // Queues a copy of `bytes`; nothing for empty bytes.
    void append(std::string_view bytes);
    // Queues `bytes` themselves; nothing for an empty array.
    void append(RyByteArray&& bytes);
    // Queues bytes held by others, sent from where they are: the queue keeps
    // them alive until sent and never writes to them. Nothing for null or
    // empty.
    void append(std::shared_ptr<const RyByteArray> bytes);
    // Queues `length` bytes of `file` from `offset`, keeping the descriptor
    // open until they are sent. Nothing for length 0 or a null or invalid file.
    void appendFile(std::shared_ptr<const ry::plat::UniqueFd> file, std::uint64_t offset, std::uint64_t length);

    // Whether the front piece is a file range (sendFrontFile, not gather).
    bool frontIsFile() const noexcept { return !pieces_.empty() && pieces_.front().file != nullptr; }
    // The leading byte pieces, up to `most` of them and up to the first file
    // range; answers how many were written to `out`.
    std::size_t gather(ry::plat::sock::Socket::SendPiece* out, std::size_t most) const noexcept;
    // The unsent part of the front piece, which must hold bytes.
    std::string_view frontBytes() const noexcept;
    // One kernel send of the front file range (frontIsFile() must hold) of at
    // most `most` bytes. A file that ends before the range does answers
    // bytes -1 with ry::plat::sock::kConnectionAborted: what the peer was
    // promised can no longer be sent.
    ry::plat::sock::IoResult sendFrontFile(ry::plat::sock::Socket& socket, std::size_t most);

    // Takes `sent` bytes (at most size()) off the front.
    void consume(std::uint64_t sent) noexcept;
    void clear() noexcept;

private:
    struct Piece {
        RyByteArray bytes;
        std::shared_ptr<const RyByteArray> shared;  // sent in place of `bytes` when set
        std::shared_ptr<const ry::plat::UniqueFd> file;  // null for bytes
        // Unsent bytes start here (in `bytes`, or in the file).
        std::uint64_t offset = 0;
        // The file range's unsent length; for bytes, bytes.size() - offset.
        std::uint64_t fileLeft = 0;
        bool joinable = false;  // copied bytes that later copies may join

        const RyByteArray& held() const noexcept { return shared != nullptr ? *shared : bytes; }
        std::uint64_t left() const noexcept
        {
            return file != nullptr ? fileLeft : static_cast<std::uint64_t>(held().size()) - offset;
        }
    };

    std::deque<Piece> pieces_;
    std::uint64_t size_ = 0;
};
