// Incremental multipart/form-data parser of one request body: text fields
// are kept in memory, file parts are spooled into private files in the
// temporary folder while the body arrives.
//
// One session's thread; no locks. The stream owns the spool files of the
// body it parses until they travel out with takeParts(); abort() and the
// destructor remove the files of an unfinished body. Not copyable.
//
// Spool files are "multipart_<process id>_<n>.part", n from one process-wide
// counter that never restarts; each is created exclusively (a name already
// there is skipped, never opened), mode 0600, inside a folder that is
// created 0700 when missing and refused when it is a symbolic link, not the
// effective user's or writable by group or others. File data is gathered
// into writes of at most kWriteChunkBytes.
//
// Failure texts (process and begin): "Missing multipart boundary",
// "Unable to create multipart temp directory", "Malformed multipart body",
// "Malformed multipart boundary", "Malformed multipart boundary delimiter",
// "Multipart part headers too large", "Malformed multipart part header",
// "Missing Content-Disposition in multipart part",
// "Unsupported multipart Content-Disposition",
// "Unable to open multipart temp file", "Unable to write multipart file data",
// "Multipart file stream not open", "Multipart state mismatch",
// "Multipart form field too large", "Too many multipart parts".
#pragma once

#include "core/io/http/RyHttpRecords.h"
#include "core/platform/handle/UniqueFd.h"

#include <cstdint>
#include <string>
#include <vector>

class RyHttpMultipartStream {
public:
    enum class State { Preamble = 0, PartHeaders = 1, PartData = 2, Done = 3, Failed = 4 };

    static constexpr std::size_t kWriteChunkBytes = 64 * 1024;

    RyHttpMultipartStream() = default;
    ~RyHttpMultipartStream();
    RyHttpMultipartStream(const RyHttpMultipartStream&) = delete;
    RyHttpMultipartStream& operator=(const RyHttpMultipartStream&) = delete;

    // Starts a body: reset, then the limits, the folder ("http_multipart_tmp"
    // when empty; made absolute and prepared as above when spooling to disk)
    // and the delimiters. False with the error text on failure.
    bool begin(const RyString& boundary, const RyHttpServerLimits& limits, const RyString& tempDir,
               RyString& error);

    // Adds body bytes for the next process().
    void append(const char* data, std::size_t length);

    // Consumes what the buffered bytes allow; false with the error text once
    // the body is malformed (the stream then stays Failed).
    bool process(RyString& error);

    // Closes the open file, removes the files of every part of this body (the
    // current one included) and forgets the parts.
    void abort();

    // Closes the open file without removing anything and forgets the body.
    void reset();

    State state() const noexcept { return state_; }
    bool inPart() const noexcept { return inPart_; }
    std::vector<RyHttpMultipartPart> takeParts();
    RyHttpHeaderMap takeFields();

    // Test accessors: the name the next spool file will try, the largest
    // single write so far, and the largest the input buffer and the write
    // buffer have been.
    static std::string TEST_nextSpoolName();
    std::uint64_t TEST_largestWrite() const noexcept { return largestWrite_; }
    std::uint64_t TEST_peakBuffer() const noexcept { return peakBuffer_; }
    std::uint64_t TEST_peakPending() const noexcept { return peakPending_; }

private:
    bool fail(RyString& error, const char* text);
    bool writeData(const char* data, std::size_t length, RyString& error);
    bool flushPending();
    bool openSpoolFile(RyString& error);
    bool finishPart(RyString& error);
    void consume(std::size_t count);
    bool bufferStartsWith(std::size_t at, const std::string& bytes) const;

    State state_ = State::Preamble;
    RyHttpServerLimits limits_;
    RyString tempDir_;
    std::string delimiter_;
    std::string crlfDelimiter_;
    RyByteArray buffer_;
    std::vector<RyHttpMultipartPart> parts_;
    RyHttpHeaderMap fields_;
    RyHttpMultipartPart current_;
    std::uint64_t currentBytes_ = 0;
    bool inPart_ = false;
    bool preambleCrlfSkipped_ = false;
    ry::plat::UniqueFd currentFile_;
    std::string pending_;
    std::uint64_t largestWrite_ = 0;
    std::uint64_t peakBuffer_ = 0;
    std::uint64_t peakPending_ = 0;
};
