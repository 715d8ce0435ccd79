// RyFile's binary members: openBinary, openBinaryExclusive, read, seek and the
// two copies.
#include "core/io/RyFile.h"

#include "core/fs/RyFilePlatform.h"
#include "core/io/RyFileOpenMode.h"
#include "core/platform/fs/FileStatus.h"
#include "core/platform/fs/FileStreamBuffer.h"
#include "core/platform/fs/PathSafety.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogStream.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kFileBinaryCategory = "ry.core.io.ryfile";

// The caller's bits: 1 read, 2 write, 4 at end, 8 append, 16 truncate.
constexpr int kBitRead = 1;
constexpr int kBitWrite = 2;
constexpr int kBitAtEnd = 4;
constexpr int kBitAppend = 8;
constexpr int kBitTruncate = 16;

// The standard file-open table over (read, write, append, truncate); "at end"
// plays no part in it. Empty for a combination the table lacks.
std::optional<ry::plat::FileStreamMode> modeFromBits(int bits)
{
    using ry::plat::FileStreamMode;
    // The at-end bit is masked out because it only affects the position after opening: 5 (read, at
    // end) looks up as 1 and opens for reading, while 4 alone leaves 0 and finds no entry.
    const int key = bits & (kBitRead | kBitWrite | kBitAppend | kBitTruncate);
    switch (key) {
    case kBitWrite:
    case kBitWrite | kBitTruncate:
        return FileStreamMode::Truncate;
    case kBitAppend:
    case kBitWrite | kBitAppend:
        return FileStreamMode::Append;
    case kBitRead:
        return FileStreamMode::Read;
    case kBitRead | kBitWrite:
        return FileStreamMode::ReadWrite;
    case kBitRead | kBitWrite | kBitTruncate:
        return FileStreamMode::ReadWriteTruncate;
    case kBitRead | kBitAppend:
    case kBitRead | kBitWrite | kBitAppend:
        return FileStreamMode::ReadAppend;
    // For example 17 (read with truncate) and 24 (append with truncate).
    default:
        return std::nullopt;
    }
}

// Bytes between the buffer's position and its end, when it can seek.
std::optional<std::uint64_t> remainingBytes(std::filebuf* buffer)
{
    // A move by zero only asks for the position; -1 means the buffer cannot seek.
    const std::streampos here = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(-1))
        return std::nullopt;
    const std::streampos end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    // Restored before the end is judged, so the caller's position survives a failed end query too.
    buffer->pubseekpos(here, std::ios_base::in);
    // The position can lie beyond the end after a seek past it, and the unsigned difference would
    // then wrap to a huge count.
    if (end == std::streampos(-1) || end < here)
        return std::nullopt;
    return static_cast<std::uint64_t>(end - here);
}

RyString fileNameOf(const RyString& path)
{
    // Both separators count: "dir/a.txt" and "dir\a.txt" give "a.txt", a path without one is
    // returned whole, and one ending in a separator gives empty text.
    const std::string_view text = path.view();
    const std::size_t cut = text.find_last_of("/\\");
    return cut == std::string_view::npos ? path : RyString(text.substr(cut + 1));
}

}  // namespace

bool RyFile::openBinary(int mode)
{
    if (isOpen())
        return false;
    if (path_.isEmpty()) {
        RY_LOG_ERROR(kFileBinaryCategory) << "Chemin du fichier non defini.";
    }
    // The named modes are tried before the bits, so 1 means writing and 2 appending although the
    // same numbers are the read and write bits. A value such as 3 falls through and is taken as
    // read plus write.
    std::optional<ry::plat::FileStreamMode> streamMode = ry::io::namedStreamMode(mode);
    bool atEnd = false;
    if (!streamMode) {
        RY_LOG_ERROR(kFileBinaryCategory) << "Mode d'ouverture invalide.";
        streamMode = modeFromBits(mode);
        atEnd = (mode & kBitAtEnd) != 0;
    }
    // Stays null when the bits match no table entry, so that case and a refused opening share one
    // failure path.
    std::unique_ptr<std::filebuf> opened;
    if (streamMode)
        opened = ry::plat::openFileStreamBuffer(path_.view(), *streamMode);
    if (!opened) {
        stream_.setstate(std::ios_base::failbit);
        return false;
    }
    if (atEnd)
        opened->pubseekoff(0, std::ios_base::end);
    buffer_ = std::move(opened);
    stream_.rdbuf(buffer_.get());
    // The caller's number is recorded, not the translated stream mode, and read() compares it with
    // Read.
    openMode_ = mode;
    return true;
}

bool RyFile::openBinaryExclusive()
{
    if (isOpen())
        return false;
    if (path_.isEmpty()) {
        RY_LOG_ERROR(kFileBinaryCategory) << "Chemin du fichier non defini.";
    }
    std::unique_ptr<std::filebuf> opened =
        ry::plat::openFileStreamBuffer(path_.view(), ry::plat::FileStreamMode::ExclusivePrivate);
    if (!opened) {
        stream_.setstate(std::ios_base::failbit);
        return false;
    }
    buffer_ = std::move(opened);
    stream_.rdbuf(buffer_.get());
    // Recorded as Write so that write() accepts the file without an error line and read() refuses
    // it.
    openMode_ = Write;
    return true;
}

RyString RyFile::read(std::int64_t size)
{
    if (openMode_ != Read)
        throw std::runtime_error("Fichier non ouvert en mode lecture.");
    // A file that was not opened still has mode 0 and passes the check above; it is caught here
    // and gives empty text.
    if (size <= 0 || !isOpen())
        return RyString();
    const auto wanted = static_cast<std::uint64_t>(size);
    // A large request on a small file must not allocate the request.
    constexpr std::uint64_t kGrowStep = 64 * 1024;
    const std::optional<std::uint64_t> remaining = remainingBytes(buffer_.get());
    // Asking for 1 MiB of a 10-byte file starts with a 10-byte step. One further step of at most
    // 64 KiB then finds the end, so the full megabyte is not allocated. With an unknown remainder
    // the text grows in 64 KiB steps from the start.
    std::uint64_t first = remaining ? std::min(wanted, *remaining) : std::min(wanted, kGrowStep);
    std::string bytes;
    std::uint64_t got = 0;
    std::uint64_t step = first;
    while (got < wanted) {
        // Zero means the size query found nothing left; one step is still tried, since the file
        // may have grown meanwhile.
        if (step == 0)
            step = std::min(wanted - got, kGrowStep);
        bytes.resize(got + step);
        stream_.read(bytes.data() + got, static_cast<std::streamsize>(step));
        const auto delivered = static_cast<std::uint64_t>(stream_.gcount());
        got += delivered;
        // A short delivery is the end of the file or a read error; both return what has arrived so
        // far.
        if (delivered < step)
            break;
        step = std::min(wanted - got, kGrowStep);
    }
    bytes.resize(got);
    return RyString(std::move(bytes));
}

void RyFile::seek(std::int64_t position)
{
    if (!isOpen())
        throw std::runtime_error("Fichier non ouvert.");
    // Reading up to the end leaves the end and fail bits set, and seekg() does not move a stream
    // in its fail state, so the flags go first.
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(position));
}

bool RyFile::copyByChunk(const RyString& source, const RyString& destination, bool processEvents, int chunkKiB)
{
    std::unique_ptr<std::filebuf> in = ry::plat::openFileStreamBuffer(source.view(), ry::plat::FileStreamMode::Read);
    if (!in) {
        RY_LOG_ERROR(kFileBinaryCategory) << "Failed to open source file: " << source;
        return false;
    }

    // '\' is an ordinary file-name character here: the name joins with '/'.
    RyString target = destination;
    // The name is added before the same-file test, so copying a file into its own folder is
    // recognised as well.
    if (ry::plat::isDirectory(destination.view())) {
        if (!target.view().empty() && target.view().back() != '/')
            target += '/';
        target += fileNameOf(source);
    }

    // Opening the source itself for truncation would empty it.
    if (ry::plat::sameFile(source.view(), target.view())) {
        RY_LOG_ERROR(kFileBinaryCategory) << "Failed to open destination file: " << target;
        return false;
    }
    std::unique_ptr<std::filebuf> out =
        ry::plat::openFileStreamBuffer(target.view(), ry::plat::FileStreamMode::Truncate);
    if (!out) {
        RY_LOG_ERROR(kFileBinaryCategory) << "Failed to open destination file: " << target;
        return false;
    }

    // 4 gives 4096 bytes; 0 and negative sizes give 1024.
    const std::size_t chunk = static_cast<std::size_t>(std::max(chunkKiB, 1)) * 1024;
    std::vector<char> buffer(chunk);
    bool ok = true;
    while (true) {
        const std::streamsize n = in->sgetn(buffer.data(), static_cast<std::streamsize>(chunk));
        if (n <= 0)
            break;
        // Events run after a chunk is read and before it is written, so handlers can meet a partly
        // written destination.
        if (processEvents) {
            if (RyCoreApplication* application = RyCoreApplication::instance(true))
                application->processEvents(false);
        }
        if (out->sputn(buffer.data(), n) != n) {
            ok = false;
            break;
        }
    }
    // A read error also ends the loop: only a source at its end counts as read.
    if (ok) {
        // If the source cannot report its position, the remainder is unknown and the copy is
        // accepted on its writes alone.
        const std::optional<std::uint64_t> left = remainingBytes(in.get());
        ok = !left || *left == 0;
    }
    // The last bytes may still be in the buffer; a full disk shows only here.
    if (out->pubsync() != 0)
        ok = false;
    // Closed even after an earlier failure, and a failing close turns a copy that looked complete
    // into a failed one.
    if (out->close() == nullptr)
        ok = false;
    if (!ok) {
        RY_LOG_ERROR(kFileBinaryCategory) << "Error occurred during file copy from " << source << " to " << target;
        return false;
    }
    return true;
}

bool RyFile::copy(const RyString& source, const RyString& destination, bool overwrite)
{
    return RyFilePlatform::instance().copy(source, destination, overwrite);
}
