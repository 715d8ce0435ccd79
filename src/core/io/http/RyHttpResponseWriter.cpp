#include "core/io/http/RyHttpResponseWriter.h"

#include "core/base/RyLogStream.h"
#include "core/io/RyAbstractSocket.h"
#include "core/io/RyFile.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpExchange.h"
#include "core/io/http/RyHttpText.h"
#include "core/object/RyPointer.h"
#include "core/platform/fs/FileOps.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

namespace {

// The session's category: the warning texts are the session's.
const char* const kHttpResponseWriterCategory = "ry.core.io.ryhttpsession";
constexpr std::uint64_t kDefaultMaxFileSlice = 16ull * 1024 * 1024;

bool cleanResponseValue(const RyString& value)
{
    for (char c : value.view()) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

}  // namespace

RyHttpResponseWriter::RyHttpResponseWriter(RyObject* owner, Handler failed, Handler resume)
    : owner_(owner), failed_(std::move(failed)), resume_(std::move(resume))
{
    lastWriteTime_ = ryHttpSteadyNowNs();
}

RyHttpResponseWriter::~RyHttpResponseWriter()
{
    dropFileStream_();
}

void RyHttpResponseWriter::reset()
{
    bodyMode_ = BodyMode::None;
    responseQueued_ = false;
    dropFileStream_();
    chunkQueue_.clear();
    chunkIndex_ = 0;
    terminatorSent_ = false;
    rawChunks_ = false;
}

bool RyHttpResponseWriter::openFileBody(const RyHttpResponse& response, std::uint64_t maxChunkBytes)
{
    dropFileStream_();
    fileChunkSize_ = fileSliceBytes(response.fileChunkSize, maxChunkBytes);
    if (plainTcp_()) {
        ry::plat::UniqueFd file = ry::plat::openRegularFileForReading(response.filePath.view());
        if (file.valid()) {
            kernelFile_ = std::make_shared<const ry::plat::UniqueFd>(std::move(file));
            kernelFileOffset_ = response.fileOffset;
            fileRemaining_ = response.fileLength;
            return true;
        }
    }
    auto* file = new RyFile(response.filePath, owner_);
    bool opened = false;
    try {
        opened = file->openBinary(0);
        if (opened)
            file->seek(static_cast<std::int64_t>(response.fileOffset));
    } catch (const std::exception&) {
        opened = false;
    }
    if (!opened) {
        delete file;
        return false;
    }
    fileStream_ = file;
    fileRemaining_ = response.fileLength;
    return true;
}

void RyHttpResponseWriter::start(RyHttpResponse&& response, bool http10, bool& closeAfter)
{
    if (response.chunked && !response.headOnly && http10) {
        // HTTP/1.0 cannot read chunked coding: the close ends the body.
        rawChunks_ = true;
        closeAfter = true;
    }
    const bool plainBody = !response.headOnly && !response.fileBody && !response.chunked;
    const bool oneWrite = plainBody && response.bodyBytes().size() <= kOneWriteBodyBytes;
    // A large in-memory body on plain TCP leaves with the head in one
    // gathered send and is handed to the socket without a copy.
    const bool gathered = plainBody && !oneWrite && plainTcp_();
    if (response.fileBody && !response.headOnly && kernelFile_ != nullptr && plainTcp_()) {
        bodyMode_ = BodyMode::File;
        writeKernelFileSlice_(headText_(response, closeAfter, nullptr));
        return;
    }
    if (gathered) {
        RyString head = headText_(response, closeAfter, nullptr);
        auto* tcp = static_cast<RyTcpSocket*>(socket_);
        if (response.sharedBody != nullptr)
            writeThrough_([&] { return tcp->writeHeadAndBody(head, std::move(response.sharedBody)); });
        else
            writeThrough_([&] { return tcp->writeHeadAndBody(head, std::move(response.body)); });
        if (socket_ != nullptr)
            responseQueued_ = true;
        return;
    }
    writeRaw(headText_(response, closeAfter, oneWrite ? &response.bodyBytes() : nullptr));
    if (socket_ == nullptr)
        return;

    if (response.headOnly) {
        responseQueued_ = true;
    } else if (response.fileBody) {
        bodyMode_ = BodyMode::File;
    } else if (response.chunked) {
        if (response.chunks.empty()) {
            if (response.sharedBody != nullptr && !response.sharedBody->isEmpty())
                chunkQueue_.push_back(*response.sharedBody);
            else if (!response.body.isEmpty())
                chunkQueue_.push_back(std::move(response.body));
        } else {
            chunkQueue_ = std::move(response.chunks);
        }
        bodyMode_ = BodyMode::Chunks;
    } else {
        if (!oneWrite)
            writeRaw(RyString(response.bodyBytes()));
        responseQueued_ = true;
    }
    // Output that drained inside the writes was reported as a deferred
    // continuation; output that did not comes with "writeFinished".
}

RyString RyHttpResponseWriter::headText_(const RyHttpResponse& response, bool closeAfter,
                                         const RyByteArray* inlineBody)
{
    const bool chunkedCoding = response.chunked && !response.headOnly && !rawChunks_;
    const bool framed = !response.chunked || response.headOnly;  // carries a content-length
    std::string head;
    head.reserve(256 + (inlineBody ? inlineBody->size() : 0));
    head += "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += response.reason.empty() ? std::string(reasonPhrase(response.status)) : response.reason.toStdString();
    head += "\r\n";
    bool ownConnection = false;
    bool ownLength = false;
    for (const auto& [rawName, value] : response.headers) {
        const std::string name = toLowerCopy(rawName.trimmed().view());
        if (name.empty())
            continue;
        if (!isHttpToken(name) || !cleanResponseValue(value)) {
            RY_LOG_WARNING(kHttpResponseWriterCategory) << "[RyHttpSession] invalid response header dropped";
            continue;
        }
        if (name == "transfer-encoding")
            continue;  // written by the writer for a chunked body only
        if (name == "content-length") {
            // A head-only answer may state the length of the body it would
            // carry; otherwise the real length is written below.
            if (!(response.headOnly && framed))
                continue;
            ownLength = true;
        }
        if (name == "connection") {
            if (closeAfter)
                continue;
            ownConnection = true;
        }
        head += name;
        head += ": ";
        head += value.toStdString();
        head += "\r\n";
    }
    if (framed && !ownLength) {
        const std::uint64_t length = response.fileBody ? response.fileLength : response.bodyBytes().size();
        head += "content-length: ";
        head += std::to_string(length);
        head += "\r\n";
    }
    if (chunkedCoding)
        head += "transfer-encoding: chunked\r\n";
    if (closeAfter)
        head += "connection: close\r\n";
    else if (!ownConnection)
        head += "connection: keep-alive\r\n";
    head += "\r\n";
    if (inlineBody != nullptr && !inlineBody->isEmpty())
        head.append(inlineBody->data(), inlineBody->size());
    return RyString(std::move(head));
}

void RyHttpResponseWriter::writeRaw(const RyString& text)
{
    if (socket_ == nullptr || text.empty())
        return;
    writeThrough_([&] { return socket_->write(text); });
}

template <typename Write>
void RyHttpResponseWriter::writeThrough_(Write&& write)
{
    inSocketWrite_ = true;
    const bool written = write();
    inSocketWrite_ = false;
    lastWriteTime_ = ryHttpSteadyNowNs();
    // A slot of the write may have closed the owner, which drops the socket.
    if (socket_ == nullptr)
        return;
    if (!written) {
        // Not connected any more: nothing will report progress.
        if (failed_)
            failed_();
        return;
    }
    if (writeFinishedPending_) {
        writeFinishedPending_ = false;
        scheduleContinuation_();
    }
}

bool RyHttpResponseWriter::deferIfInsideWrite() noexcept
{
    if (!inSocketWrite_)
        return false;
    writeFinishedPending_ = true;
    return true;
}

void RyHttpResponseWriter::scheduleContinuation_()
{
    if (continuationScheduled_)
        return;
    continuationScheduled_ = true;
    RyPointer<RyObject> owner(owner_);
    RyHttpResponseWriter* writer = this;  // lives as long as its owner
    auto run = [owner, writer] {
        if (owner.data() == nullptr)
            return;
        writer->continuationScheduled_ = false;
        if (writer->resume_)
            writer->resume_();
    };
    RyCoreApplication* application = RyCoreApplication::instance();
    // A refused post would leave continuationScheduled_ set and the response
    // stalled for good: the loop keeps this one (one per writer) while its
    // pool is full.
    if (application == nullptr || !application->postDeliveryOnLane(run, 2, true))
        RyTimer::singleShot(0, std::move(run));
}

void RyHttpResponseWriter::writeChunk_(const RyByteArray& piece)
{
    if (piece.isEmpty())
        return;
    if (rawChunks_) {
        writeRaw(RyString(piece));
        return;
    }
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(piece.size()));
    std::string text(size, static_cast<std::size_t>(n));
    text.append(piece.data(), piece.size());
    text += "\r\n";
    writeRaw(RyString(std::move(text)));
}

bool RyHttpResponseWriter::outputDrained_() const
{
    if (socket_ == nullptr)
        return false;
    if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket_))
        return tcp->bytesToWrite() == 0;
    return !socket_->hasPendingWrite();
}

bool RyHttpResponseWriter::onWritten()
{
    lastWriteTime_ = ryHttpSteadyNowNs();
    if (bodyMode_ == BodyMode::File)
        return sendNextFileSlice_();
    if (bodyMode_ == BodyMode::Chunks) {
        while (chunkIndex_ < chunkQueue_.size() && chunkQueue_[chunkIndex_].isEmpty())
            ++chunkIndex_;
        if (chunkIndex_ < chunkQueue_.size()) {
            writeChunk_(chunkQueue_[chunkIndex_++]);
            return false;
        }
        if (!terminatorSent_ && !rawChunks_) {
            terminatorSent_ = true;
            writeRaw("0\r\n\r\n");
            return false;
        }
        bodyMode_ = BodyMode::None;
        responseQueued_ = true;
    }
    return bodyMode_ == BodyMode::None && responseQueued_ && outputDrained_();
}

std::uint64_t RyHttpResponseWriter::fileSliceBytes(std::uint64_t requested, std::uint64_t maxChunkBytes)
{
    std::uint64_t slice = requested;
    if (slice == 0)
        slice = maxChunkBytes != 0 ? maxChunkBytes : 65536;
    slice = std::max<std::uint64_t>(slice, 4096);
    return std::min<std::uint64_t>(slice, maxChunkBytes != 0 ? maxChunkBytes : kDefaultMaxFileSlice);
}

void RyHttpResponseWriter::writeKernelFileSlice_(const RyString& head)
{
    const std::uint64_t want = std::min({fileRemaining_, fileChunkSize_, kFilePieceBytes});
    const std::uint64_t offset = kernelFileOffset_;
    kernelFileOffset_ += want;
    fileRemaining_ -= want;
    auto* tcp = static_cast<RyTcpSocket*>(socket_);
    writeThrough_([&] { return tcp->writeHeadAndFile(head, kernelFile_, offset, want); });
}

bool RyHttpResponseWriter::sendNextFileSlice_()
{
    if (kernelFile_ != nullptr && plainTcp_()) {
        if (fileRemaining_ > 0) {
            writeKernelFileSlice_(RyString());
            return false;
        }
        dropFileStream_();
        bodyMode_ = BodyMode::None;
        responseQueued_ = true;
        return outputDrained_();
    }
    if (fileStream_ == nullptr) {
        if (failed_)
            failed_();
        return false;
    }
    if (fileRemaining_ > 0) {
        const std::uint64_t want = std::min({fileRemaining_, fileChunkSize_, kFilePieceBytes});
        RyString slice;
        try {
            slice = fileStream_->read(static_cast<std::int64_t>(want));
        } catch (const std::exception&) {
            slice = RyString();
        }
        if (slice.empty()) {
            // Head and part of the body are out: only a cut connection tells.
            if (failed_)
                failed_();
            return false;
        }
        fileRemaining_ -= std::min<std::uint64_t>(fileRemaining_, slice.size());
        writeRaw(slice);
        return false;
    }
    dropFileStream_();
    bodyMode_ = BodyMode::None;
    responseQueued_ = true;
    return outputDrained_();
}

bool RyHttpResponseWriter::plainTcp_() const
{
    return socket_ != nullptr && typeid(*socket_) == typeid(RyTcpSocket);
}

void RyHttpResponseWriter::dropFileStream_()
{
    kernelFile_.reset();
    if (fileStream_ != nullptr) {
        RyFile* file = fileStream_;
        fileStream_ = nullptr;
        file->close();
        delete file;
    }
    fileRemaining_ = 0;
}
