#include "core/io/http/RyHttpResponseReader.h"

#include "core/io/http/RyHttpText.h"

#include <algorithm>
#include <string_view>


namespace {

// How much of a hostile size line reaches the log.
constexpr std::size_t kLoggedLineMax = 64;

// Hex digits only; false when not a number or above `allowed`. Looser than
// the server's readChunkSizeLine around the digits (blanks before ";" and
// control bytes in extensions pass), stricter in the bound.
bool readBoundedChunkSize(std::string_view text, std::int64_t allowed, std::int64_t& size)
{
    if (text.empty())
        return false;
    std::int64_t v = 0;
    for (char c : text) {
        const int d = httpHexDigit(c);
        if (d < 0 || v > allowed / 16 || d > allowed - v * 16)
            return false;
        v = v * 16 + d;
    }
    size = v;
    return true;
}

// A hostile line made fit for one log line: cut short, control bytes shown
// as '?'.
std::string loggableLine(std::string_view text)
{
    std::string out(text.substr(0, kLoggedLineMax));
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    if (text.size() > kLoggedLineMax)
        out += "...";
    return out;
}

}  // namespace

void RyHttpResponseReader::start(bool headRequest, std::int64_t maxBodySize)
{
    *this = RyHttpResponseReader();
    headRequest_ = headRequest;
    maxBodySize_ = maxBodySize;
}

RyHttpResponseReader::Step RyHttpResponseReader::feed(const char* data, std::size_t size)
{
    if (step_ != Step::NeedMore)
        return step_;
    if (size > 0) {
        buffer_.append(data, size);
        bufferPeak_ = std::max<std::uint64_t>(bufferPeak_, buffer_.size());
    }
    process_();
    return step_;
}

RyHttpResponseReader::Step RyHttpResponseReader::finishAtClose()
{
    if (step_ != Step::NeedMore)
        return step_;
    process_();
    if (step_ != Step::NeedMore)
        return step_;
    if (headComplete_ && !chunked_ && contentLength_ < 0) {
        complete_();
        return step_;
    }
    fail_(Incomplete, "connection closed before the response was complete");
    return step_;
}

RyByteArray RyHttpResponseReader::takeBody()
{
    RyByteArray out = std::move(body_);
    body_ = RyByteArray();
    if (out.isNull() && step_ == Step::Complete)
        out.ensureNotNull_();
    return out;
}

void RyHttpResponseReader::process_()
{
    if (!headComplete_ && !processHead_())
        return;
    if (step_ != Step::NeedMore)
        return;
    if (chunked_) {
        processChunked_();
        return;
    }
    if (contentLength_ < 0) {
        if (!buffer_.isEmpty()) {
            if (!appendBody_(buffer_.data(), buffer_.size()))
                return;
            buffer_.remove(0, static_cast<std::int64_t>(buffer_.size()));
        }
        return;
    }
    const std::int64_t missing = contentLength_ - bodyReceived_;
    const std::int64_t take = std::min<std::int64_t>(missing, static_cast<std::int64_t>(buffer_.size()));
    if (take > 0) {
        if (!appendBody_(buffer_.data(), static_cast<std::uint64_t>(take)))
            return;
        buffer_.remove(0, take);
    }
    if (bodyReceived_ == contentLength_)
        complete_();
}

// Reads heads until a final one is in. True when it is and a body may follow.
bool RyHttpResponseReader::processHead_()
{
    for (;;) {
        if (buffer_.size() < 4)
            return false;
        const std::int64_t from = headScanFrom_ > 3 ? static_cast<std::int64_t>(headScanFrom_ - 3) : 0;
        const std::int64_t end = buffer_.indexOf("\r\n\r\n", 4, from);
        if (end < 0 || static_cast<std::uint64_t>(end) + 4 > kMaxHeadSize) {
            if (end >= 0 || buffer_.size() >= kMaxHeadSize) {
                fail_(HeadTooLarge, "response head too large");
                return false;
            }
            headScanFrom_ = buffer_.size();
            return false;
        }
        const std::uint64_t headLength = static_cast<std::uint64_t>(end) + 4;
        RyString headText(std::string(buffer_.data(), headLength));
        buffer_.remove(0, static_cast<std::int64_t>(headLength));
        headScanFrom_ = 0;
        parseHead_(headText);
        if (status_ >= 100 && status_ <= 199 && status_ != 101)
            continue;
        rawHeaders_ = std::move(headText);
        headComplete_ = true;
        if (headRequest_ || contentLength_ == 0) {
            complete_();
            return false;
        }
        if (!chunked_ && contentLength_ > maxBodySize_) {
            fail_(BodyTooLarge, "response body too large");
            return false;
        }
        return true;
    }
}

void RyHttpResponseReader::parseHead_(const RyString& headText)
{
    status_ = 0;
    reason_ = RyString();
    headers_.clear();
    contentLength_ = -1;
    chunked_ = false;
    std::string_view rest = headText.view();
    bool statusSeen = false;
    while (!rest.empty()) {
        const std::size_t crlf = rest.find("\r\n");
        const std::string_view line = rest.substr(0, crlf);
        rest = crlf == std::string_view::npos ? std::string_view() : rest.substr(crlf + 2);
        if (line.empty())
            continue;
        if (!statusSeen) {
            statusSeen = true;
            const std::size_t first = line.find(' ');
            if (first == std::string_view::npos)
                continue;
            const std::size_t second = line.find(' ', first + 1);
            const std::string_view code =
                line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
            std::uint64_t value = 0;
            status_ = readDecimal(code, 999999999, value) ? static_cast<int>(value) : 0;
            if (second != std::string_view::npos)
                reason_ = RyString(httpTrimView(line.substr(second + 1)));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        headers_[RyString(toLowerCopy(httpTrimView(line.substr(0, colon))))] = RyString(httpTrimView(line.substr(colon + 1)));
    }
    const auto length = headers_.find(RyString("content-length"));
    if (length != headers_.end())
        contentLength_ = readContentLengthSaturating(length->second.view());
    const auto coding = headers_.find(RyString("transfer-encoding"));
    if (coding != headers_.end() && toLowerCopy(coding->second.view()).find("chunked") != std::string::npos)
        chunked_ = true;
}

void RyHttpResponseReader::processChunked_()
{
    while (step_ == Step::NeedMore) {
        if (chunkCrlfPending_) {
            if (buffer_.size() < 2)
                return;
            if (buffer_.data()[0] != '\r' || buffer_.data()[1] != '\n') {
                fail_(MissingChunkCrlf, "missing CRLF after chunk");
                return;
            }
            buffer_.remove(0, 2);
            chunkCrlfPending_ = false;
            chunkSize_ = -1;
            continue;
        }
        if (chunkSize_ < 0) {
            if (buffer_.size() < 2)
                return;
            const std::int64_t crlf = buffer_.indexOf("\r\n", 2);
            const bool tooLong = crlf < 0 ? buffer_.size() > kMaxChunkSizeLine
                                          : static_cast<std::uint64_t>(crlf) >= kMaxChunkSizeLine;
            if (crlf < 0 && !tooLong)
                return;
            const std::string_view whole(buffer_.data(), crlf < 0 ? buffer_.size() : static_cast<std::size_t>(crlf));
            const std::string_view line = httpTrimView(whole);
            std::int64_t size = -1;
            bool valid = !tooLong;
            if (valid) {
                const std::size_t semicolon = line.find(';');
                valid = readBoundedChunkSize(httpTrimView(line.substr(0, semicolon)), maxBodySize_ - bodyReceived_, size);
            }
            if (!valid) {
                fail_(InvalidChunkSize, "invalid chunk size: " + loggableLine(line));
                return;
            }
            buffer_.remove(0, crlf + 2);
            if (size == 0) {
                complete_();
                return;
            }
            chunkSize_ = size;
            continue;
        }
        // Chunk data moves into the body as it arrives, so the buffer stays
        // small whatever the chunk size.
        if (buffer_.isEmpty())
            return;
        const std::int64_t take = std::min<std::int64_t>(chunkSize_, static_cast<std::int64_t>(buffer_.size()));
        if (!appendBody_(buffer_.data(), static_cast<std::uint64_t>(take)))
            return;
        buffer_.remove(0, take);
        chunkSize_ -= take;
        if (chunkSize_ == 0)
            chunkCrlfPending_ = true;
    }
}

bool RyHttpResponseReader::appendBody_(const char* data, std::uint64_t length)
{
    if (static_cast<std::int64_t>(length) > maxBodySize_ - bodyReceived_) {
        fail_(BodyTooLarge, "response body too large");
        return false;
    }
    body_.append(data, length);
    bodyReceived_ += static_cast<std::int64_t>(length);
    return true;
}

void RyHttpResponseReader::complete_()
{
    step_ = Step::Complete;
    buffer_ = RyByteArray();
}

void RyHttpResponseReader::fail_(Error error, std::string text)
{
    step_ = Step::Failed;
    error_ = error;
    errorText_ = std::move(text);
    buffer_ = RyByteArray();
}
