// RyHttpResponseWriter: puts one response at a time of an RyHttpSession on
// its socket: the head, then the body as in-memory bytes, a list of chunks or
// slices of a file, each next piece once the socket reports the last one
// sent.
//
// Framing is the writer's: "content-length" always states the real length
// (a head-only answer may keep the one it states), "transfer-encoding" is
// written only for a chunked body, "connection: close" whenever the caller
// says the connection closes afterwards, "connection: keep-alive" otherwise
// unless the response names its own. A header whose name is not a token or
// whose value holds CR, LF or NUL is dropped with WARNING "[RyHttpSession]
// invalid response header dropped". A head with an in-memory body of at most
// kOneWriteBodyBytes goes out in one socket write; a larger one on a plain
// RyTcpSocket is handed to the socket without a copy and leaves with the head
// in one gathered send (RyTcpSocket::writeHeadAndBody). A chunked body to an
// HTTP/1.0 peer goes out raw and the connection must close after it. A file
// body goes out in pieces of at most kFilePieceBytes (and of the response's
// slice size), one per "writeFinished". To a plain RyTcpSocket, when the path
// names a regular file, each piece is a file range the kernel sends without a
// copy (RyTcpSocket::writeHeadAndFile, the first one with the head); a file
// that ends early cuts the connection there. Any other file body (TLS, or a
// path the kernel send cannot take) is read and written piece by piece.
//
// Calls, in order for each response: reset() (also after the last one),
// openFileBody() for a file body that is to be sent, start(), then
// onWritten() for every "writeFinished" of the socket until it answers true.
// A write the socket refuses (it is no longer connected) and a file that
// yields no bytes before its length is sent run the failure handler; the
// owner closes then, and the writer writes nothing more until reset().
//
// A "writeFinished" that the socket reports inside one of the writer's own
// writes (insideWrite() is true then) is not lost: the writer posts a
// continuation to the loop (kept while the fiber pool is full; a zero timer
// without an application), which runs the resume handler while the owner
// object still lives. At most one continuation is outstanding.
//
// Threads: the owner's thread only. Ownership: the socket is borrowed
// (setSocket(nullptr) before it goes away or changes hands); the open file
// body is the writer's, closed by reset() and the destructor.
#pragma once

#include "core/io/http/RyHttpRecords.h"
#include "core/platform/handle/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class RyAbstractSocket;
class RyFile;
class RyObject;

class RyHttpResponseWriter {
public:
    using Handler = std::function<void()>;

    static constexpr std::uint64_t kOneWriteBodyBytes = 64 * 1024;
    // A file slice is read and written in pieces of at most this size, one
    // per "writeFinished", so a 2 MiB slice never holds the thread for one
    // read and copy.
    static constexpr std::uint64_t kFilePieceBytes = 64 * 1024;

    // `owner` parents the open file and guards the continuation; `failed`
    // and `resume` are described above.
    RyHttpResponseWriter(RyObject* owner, Handler failed, Handler resume);
    ~RyHttpResponseWriter();
    RyHttpResponseWriter(const RyHttpResponseWriter&) = delete;
    RyHttpResponseWriter& operator=(const RyHttpResponseWriter&) = delete;

    void setSocket(RyAbstractSocket* socket) noexcept { socket_ = socket; }

    // Forgets the response in progress and closes its file body.
    void reset();

    // Opens `response`'s file at its offset for the body; false when it
    // cannot be opened or positioned (nothing is written then).
    bool openFileBody(const RyHttpResponse& response, std::uint64_t maxChunkBytes);

    // Writes the head and what the body allows at once. `closeAfter` is
    // whether the connection closes after this response; it is set when a
    // chunked body goes raw to an HTTP/1.0 peer.
    void start(RyHttpResponse&& response, bool http10, bool& closeAfter);

    // Writes `text` as it is (the interim "100 Continue").
    void writeRaw(const RyString& text);

    // After the socket's "writeFinished": writes the body's next piece.
    // True once the whole response is with the socket and its queue is
    // empty.
    bool onWritten();

    // Inside one of the writer's socket writes: the "writeFinished" that
    // arrives now is recorded and run as a continuation after the write.
    bool deferIfInsideWrite() noexcept;

    // Steady clock (ns) of the last write or write progress.
    std::int64_t lastWriteTime() const noexcept { return lastWriteTime_; }

    // The slice size of a file body: the request's size (or maxChunkBytes,
    // or 65536), at least 4096, at most maxChunkBytes (16 MiB when 0).
    static std::uint64_t fileSliceBytes(std::uint64_t requested, std::uint64_t maxChunkBytes);

private:
    enum class BodyMode { None, File, Chunks };

    // The head's text, with `inlineBody` appended when given.
    RyString headText_(const RyHttpResponse& response, bool closeAfter, const RyByteArray* inlineBody);
    // Runs one socket write (`write` answers its result) with the
    // bookkeeping every write shares: writes that finish inside are
    // deferred, a refused one runs the failure handler.
    template <typename Write>
    void writeThrough_(Write&& write);
    void writeChunk_(const RyByteArray& piece);
    bool sendNextFileSlice_();
    // The next piece of the file body as a kernel-sent range behind `head`.
    void writeKernelFileSlice_(const RyString& head);
    bool outputDrained_() const;
    void scheduleContinuation_();
    void dropFileStream_();
    // The socket is a plain RyTcpSocket (no TLS layer of its own).
    bool plainTcp_() const;

    RyObject* owner_ = nullptr;
    Handler failed_;
    Handler resume_;
    RyAbstractSocket* socket_ = nullptr;

    // The response in progress; reset() clears these.
    BodyMode bodyMode_ = BodyMode::None;
    bool responseQueued_ = false;  // every byte of the response is with the socket
    RyFile* fileStream_ = nullptr;
    // The file body as a descriptor the socket's kernel sends read from
    // (shared with the ranges the socket still holds), and the next range's
    // start.
    std::shared_ptr<const ry::plat::UniqueFd> kernelFile_;
    std::uint64_t kernelFileOffset_ = 0;
    std::uint64_t fileRemaining_ = 0;
    std::uint64_t fileChunkSize_ = 65536;
    std::vector<RyByteArray> chunkQueue_;
    std::uint64_t chunkIndex_ = 0;
    bool terminatorSent_ = false;
    bool rawChunks_ = false;  // HTTP/1.0: pieces without chunked coding

    // Across responses.
    bool inSocketWrite_ = false;
    bool writeFinishedPending_ = false;
    bool continuationScheduled_ = false;
    std::int64_t lastWriteTime_ = 0;
};
