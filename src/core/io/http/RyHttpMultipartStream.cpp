/*
 * Parses a multipart body piece by piece as a state machine over a growing input buffer. begin()
 * sets limits, folder and delimiters; after that the caller alternates append() and process(),
 * which consumes what it can decide on and keeps the rest for the next call. Part data goes
 * through writeData() either into memory or through a write buffer into a spool file, and
 * finishPart() moves the finished part into the list. Files belong to the stream until takeParts()
 * hands their parts over, and abort() deletes those it still owns.
 */
#include "core/io/http/RyHttpMultipartStream.h"

#include "core/fs/RyDirFunctions.h"
#include "core/fs/RyDirPlatform.h"
#include "core/io/http/RyHttpMultipartFunctions.h"
#include "core/platform/fs/PrivateFile.h"
#include "core/platform/thread/ThreadIdentity.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// One counter for the whole process: a pipelined request, or a new stream at
// a freed one's address, never reuses a name whose file a handler may still
// read.
std::atomic<std::uint64_t> g_spoolCounter{0};

// A run of names that all exist means something else owns the folder's
// namespace; give up rather than loop.
constexpr int kMaxNameAttempts = 1000;

std::string spoolName(std::uint64_t counter)
{
    return "multipart_" + std::to_string(ry::plat::currentProcessId()) + "_" + std::to_string(counter) + ".part";
}

}  // namespace

RyHttpMultipartStream::~RyHttpMultipartStream()
{
    // Parts already handed out by takeParts() are no longer listed, so their files survive the
    // stream.
    abort();
}

std::string RyHttpMultipartStream::TEST_nextSpoolName()
{
    // Reads the counter without advancing it; another stream may use this name first.
    return spoolName(g_spoolCounter.load());
}

bool RyHttpMultipartStream::begin(const RyString& boundary, const RyHttpServerLimits& limits, const RyString& tempDir,
                                  RyString& error)
{
    // Runs before the boundary is checked, so even a failed begin() forgets the previous body. It
    // deletes no files; an unfinished body's files go only through abort().
    reset();
    if (boundary.isEmpty() || boundary.size() > kRyHttpMaxBoundaryBytes) {
        error = "Missing multipart boundary";
        return false;
    }
    limits_ = limits;
    RyString folder = tempDir.isEmpty() ? RyString("http_multipart_tmp") : tempDir;
    if (limits_.streamMultipartToDisk) {
        folder.replace("\\", "/");
        folder = RyDirPlatform::instance().absolutePath(folder);
        std::string path = folder.toStdString();
        // Trailing slashes would make rfind return the folder itself as its parent: "/a/b/"
        // becomes "/a/b", whose parent is "/a". The size test preserves a bare "/".
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const std::size_t slash = path.rfind('/');
        // A path with no slash, or only a leading one, has no parent to create. The last folder is
        // left to preparePrivateFolder, which applies the private-folder rules.
        const bool parentsOk = slash == std::string::npos || slash == 0
            || ensureDirectoryExists(RyString(path.substr(0, slash)));
        if (!parentsOk || !ry::plat::preparePrivateFolder(path)) {
            error = "Unable to create multipart temp directory";
            return false;
        }
        folder = RyString(path);
    }
    tempDir_ = folder;
    delimiter_ = "--" + boundary.toStdString();
    crlfDelimiter_ = "\r\n" + delimiter_;
    return true;
}

void RyHttpMultipartStream::append(const char* data, std::size_t length)
{
    buffer_.append(data, length);
    peakBuffer_ = std::max<std::uint64_t>(peakBuffer_, buffer_.size());
}

bool RyHttpMultipartStream::fail(RyString& error, const char* text)
{
    state_ = State::Failed;
    error = text;
    return false;
}

void RyHttpMultipartStream::consume(std::size_t count)
{
    buffer_.remove(0, static_cast<std::int64_t>(count));
}

bool RyHttpMultipartStream::bufferStartsWith(std::size_t at, const std::string& bytes) const
{
    // The size test comes first so that memcmp never reads past the buffered bytes.
    return buffer_.size() >= at + bytes.size() && std::memcmp(buffer_.data() + at, bytes.data(), bytes.size()) == 0;
}

bool RyHttpMultipartStream::process(RyString& error)
{
    // Each continue re-enters the switch with the new state or the shortened buffer. Returning
    // true means either that more bytes are needed or that the body is done; state() tells which.
    for (;;) {
        switch (state_) {
        case State::Failed:
            // Later calls get this general text, whatever specific text the first failure gave.
            error = "Malformed multipart body";
            return false;
        case State::Done:
            // Whatever arrives after the closing delimiter is dropped here, so it cannot pile up.
            buffer_.resize(0);
            return true;
        case State::Preamble: {
            if (!preambleCrlfSkipped_) {
                if (buffer_.size() < 2)
                    return true;
                // Set before the comparison so that one leading line break at most is skipped,
                // even when the next call resumes in this state.
                preambleCrlfSkipped_ = true;
                if (bufferStartsWith(0, "\r\n")) {
                    consume(2);
                    continue;
                }
            }
            // The two bytes after the delimiter tell a closing one ("--") from the start of a part
            // (a line break), so both must have arrived.
            if (buffer_.size() < delimiter_.size() + 2)
                return true;
            if (!bufferStartsWith(0, delimiter_))
                return fail(error, "Malformed multipart boundary");
            // A closing delimiter here means a body without parts, which is accepted.
            if (bufferStartsWith(delimiter_.size(), "--")) {
                consume(delimiter_.size() + 2);
                if (bufferStartsWith(0, "\r\n"))
                    consume(2);
                state_ = State::Done;
                continue;
            }
            if (!bufferStartsWith(delimiter_.size(), "\r\n"))
                return fail(error, "Malformed multipart boundary delimiter");
            consume(delimiter_.size() + 2);
            state_ = State::PartHeaders;
            continue;
        }
        case State::PartHeaders: {
            const std::int64_t end = buffer_.indexOf("\r\n\r\n", 4);
            if (end < 0) {
                // The 4 is the terminator's length. With a limit of 100, more than 104 bytes
                // without a terminator means the block must exceed the limit. A complete block of
                // 101 bytes is refused by parsePartHeaders with the same text.
                if (buffer_.size() > limits_.maxMultipartPartHeaderBytes + 4)
                    return fail(error, "Multipart part headers too large");
                return true;
            }
            current_ = RyHttpMultipartPart();
            if (!parsePartHeaders(std::string_view(buffer_.data(), static_cast<std::size_t>(end)), limits_,
                                  current_.headers, error)
                || !describePart(current_, error)) {
                state_ = State::Failed;
                return false;
            }
            consume(static_cast<std::size_t>(end) + 4);
            currentBytes_ = 0;
            inPart_ = true;
            state_ = State::PartData;
            // Only file parts are spooled; with spooling off, their data is kept in memory like a
            // field's.
            if (current_.isFile && limits_.streamMultipartToDisk && !openSpoolFile(error))
                return false;
            continue;
        }
        case State::PartData: {
            if (!inPart_)
                return fail(error, "Multipart state mismatch");
            const std::int64_t found = buffer_.indexOf(crlfDelimiter_.data(), crlfDelimiter_.size());
            if (found < 0) {
                // The last bytes may be the start of a delimiter split across two appends, so one
                // byte less than its length is held back. For "\r\n--X" that is 4: of 100 buffered
                // bytes without a match, 96 are written and 4 stay.
                const std::size_t keep = crlfDelimiter_.size() - 1;
                if (buffer_.size() <= keep)
                    return true;
                const std::size_t n = buffer_.size() - keep;
                if (!writeData(buffer_.data(), n, error))
                    return false;
                consume(n);
                return true;
            }
            // Data is written and consumed before the wait below, so if the two deciding bytes are
            // missing, the next call finds the delimiter at 0 and writes nothing twice.
            if (found > 0) {
                if (!writeData(buffer_.data(), static_cast<std::size_t>(found), error))
                    return false;
                consume(static_cast<std::size_t>(found));
            }
            if (buffer_.size() < crlfDelimiter_.size() + 2)
                return true;
            const bool closing = bufferStartsWith(crlfDelimiter_.size(), "--");
            if (!closing && !bufferStartsWith(crlfDelimiter_.size(), "\r\n"))
                return fail(error, "Malformed multipart boundary delimiter");
            consume(crlfDelimiter_.size() + 2);
            if (!finishPart(error))
                return false;
            if (closing) {
                if (bufferStartsWith(0, "\r\n"))
                    consume(2);
                state_ = State::Done;
            } else {
                state_ = State::PartHeaders;
            }
            continue;
        }
        }
    }
}

bool RyHttpMultipartStream::openSpoolFile(RyString& error)
{
    current_.storedOnDisk = true;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        // The counter advances on each attempt, so a name that turned out to be taken is not tried
        // again.
        const std::string name = spoolName(g_spoolCounter.fetch_add(1));
        const ry::plat::PrivateFileOpen result = ry::plat::createPrivateFile(tempDir_.view(), name, currentFile_);
        if (result == ry::plat::PrivateFileOpen::Ok) {
            current_.tempFilePath = tempDir_ + "/" + RyString(name);
            return true;
        }
        // A result that is neither Ok nor Failed moves on to the next name; Failed ends the search
        // at once.
        if (result == ry::plat::PrivateFileOpen::Failed)
            break;
    }
    // Without a file the part must not claim one, since abort() decides on deletion by this flag
    // and the path.
    current_.storedOnDisk = false;
    return fail(error, "Unable to open multipart temp file");
}

bool RyHttpMultipartStream::flushPending()
{
    if (pending_.empty())
        return true;
    largestWrite_ = std::max<std::uint64_t>(largestWrite_, pending_.size());
    const bool ok = ry::plat::writeAllToFd(currentFile_.get(), pending_.data(), pending_.size());
    // Cleared even when the write failed, so these bytes are not tried again.
    pending_.clear();
    return ok;
}

bool RyHttpMultipartStream::writeData(const char* data, std::size_t length, RyString& error)
{
    currentBytes_ += length;
    current_.size = currentBytes_;
    if (current_.storedOnDisk) {
        if (!currentFile_)
            return fail(error, "Multipart file stream not open");
        while (length > 0) {
            // pending_ is flushed as soon as it is full, so room is at least 1 here. With 60 KiB
            // pending and 10 KiB arriving, 4 KiB fill the chunk, 64 KiB are written, and the
            // remaining 6 KiB wait.
            const std::size_t room = kWriteChunkBytes - pending_.size();
            const std::size_t n = std::min(room, length);
            if (pending_.capacity() < kWriteChunkBytes)
                pending_.reserve(kWriteChunkBytes);
            pending_.append(data, n);
            peakPending_ = std::max<std::uint64_t>(peakPending_, pending_.size());
            data += n;
            length -= n;
            if (pending_.size() == kWriteChunkBytes && !flushPending())
                return fail(error, "Unable to write multipart file data");
        }
        return true;
    }
    // The total is checked before appending, so a field may reach the limit exactly. The limit
    // applies only to parts that are not files.
    if (!current_.isFile && current_.data.size() + length > limits_.maxMultipartFieldBytes)
        return fail(error, "Multipart form field too large");
    current_.data.append(data, length);
    return true;
}

bool RyHttpMultipartStream::finishPart(RyString& error)
{
    if (!inPart_)
        return fail(error, "Multipart state mismatch");
    if (currentFile_) {
        // Writes the tail smaller than a full chunk, and must run before the descriptor is closed.
        const bool flushed = flushPending();
        currentFile_.reset();
        if (!flushed)
            return fail(error, "Unable to write multipart file data");
    }
    // On this failure current_ still holds its path, so abort() can remove the extra part's file.
    if (parts_.size() >= limits_.maxMultipartParts)
        return fail(error, "Too many multipart parts");
    if (!current_.isFile && !current_.name.isEmpty())
        fields_[current_.name] = RyString(current_.data);
    parts_.push_back(std::move(current_));
    // Moving from a part need not clear its flags, so a fresh value keeps abort() from treating
    // the listed part's file as the current one too.
    current_ = RyHttpMultipartPart();
    currentBytes_ = 0;
    inPart_ = false;
    return true;
}

void RyHttpMultipartStream::abort()
{
    // Pending bytes are discarded unwritten, because the file is about to be deleted.
    currentFile_.reset();
    pending_.clear();
    if (current_.storedOnDisk && !current_.tempFilePath.isEmpty())
        ry::plat::removeFileAtPath(current_.tempFilePath.view());
    current_ = RyHttpMultipartPart();
    for (RyHttpMultipartPart& part : parts_) {
        if (part.storedOnDisk && !part.tempFilePath.isEmpty())
            ry::plat::removeFileAtPath(part.tempFilePath.view());
    }
    parts_.clear();
    fields_.clear();
    inPart_ = false;
}

void RyHttpMultipartStream::reset()
{
    if (currentFile_) {
        // The file stays on disk here, so its buffered tail is written before closing, unlike in
        // abort().
        flushPending();
        currentFile_.reset();
    }
    pending_.clear();
    state_ = State::Preamble;
    limits_ = RyHttpServerLimits();
    tempDir_.clear();
    delimiter_.clear();
    crlfDelimiter_.clear();
    buffer_.resize(0);
    parts_.clear();
    fields_.clear();
    current_ = RyHttpMultipartPart();
    currentBytes_ = 0;
    inPart_ = false;
    preambleCrlfSkipped_ = false;
}

std::vector<RyHttpMultipartPart> RyHttpMultipartStream::takeParts()
{
    std::vector<RyHttpMultipartPart> out = std::move(parts_);
    // An explicitly empty list guarantees that abort() and the destructor leave the handed-out
    // files alone; removing them is now up to the caller.
    parts_.clear();
    return out;
}

RyHttpHeaderMap RyHttpMultipartStream::takeFields()
{
    RyHttpHeaderMap out = std::move(fields_);
    fields_.clear();
    return out;
}
