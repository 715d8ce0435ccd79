/*
 * Opens a file by path on a buffered stream, reads it as text and writes text or bytes. Opening
 * puts a new buffer under stream_ and records the mode; later operations go through that pair, and
 * the stream's state bits carry failures to the results. Closing ends the buffer's file but leaves
 * the buffer object attached to the stream.
 */
#include "core/io/RyFile.h"

#include "core/fs/RyFilePlatform.h"
#include "core/io/RyFileOpenMode.h"
#include "core/platform/fs/FileStreamBuffer.h"
#include "core/base/RyLogStream.h"
#include "core/types/RyByteArray.h"

#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr const char* kFileCategory = "ry.core.io.ryfile";

}  // namespace

RyFile::RyFile(const RyString& path, RyObject* parent) : RyIODevice(parent)
{
    path_ = path;
}

RyFile::~RyFile()
{
    close();
}

bool RyFile::open(int mode)
{
    // The stream would keep the first file while the recorded mode named the
    // second, so a second opening is refused outright.
    if (isOpen())
        return false;
    if (path_.isEmpty()) {
        RY_LOG_ERROR(kFileCategory) << "Chemin du fichier non défini.";
    }
    const std::optional<ry::plat::FileStreamMode> streamMode = ry::io::namedStreamMode(mode);
    if (!streamMode) {
        RY_LOG_ERROR(kFileCategory) << "Mode d'ouverture invalide.";
        return false;
    }
    // Opened into a local first, so a failure leaves buffer_ and openMode_ as they were.
    std::unique_ptr<std::filebuf> opened = ry::plat::openFileStreamBuffer(path_.view(), *streamMode);
    if (!opened) {
        stream_.setstate(std::ios_base::failbit);
        return false;
    }
    // This destroys any earlier, closed buffer while stream_ still points to it, so the rdbuf()
    // call must follow directly.
    buffer_ = std::move(opened);
    stream_.rdbuf(buffer_.get());  // also clears the stream's state
    openMode_ = mode;
    return true;
}

RyString RyFile::readAll()
{
    if (openMode_ != Read) {
        RY_LOG_ERROR(kFileCategory) << "Fichier non ouvert en mode lecture.";
    }
    std::ostringstream collected;
    if (stream_.rdbuf() != nullptr)
        collected << stream_.rdbuf();
    // The insertion above drains the buffer without touching stream_'s own flags, so this test
    // sees earlier failures, such as a refused opening.
    if (stream_.fail() && !stream_.eof())
        return RyString();
    return RyString(std::move(collected).str());
}

bool RyFile::write(const RyByteArray& bytes)
{
    if (openMode_ != Write && openMode_ != Append) {
        RY_LOG_ERROR(kFileCategory) << "Fichier non ouvert en mode ecriture.";
    }
    if (!bytes.isEmpty() && !bytes.isNull() && bytes.data() != nullptr) {
        stream_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing now lets a failed disk write show in this call's answer.
        stream_.flush();
    }
    return stream_.good();
}

bool RyFile::write(const RyString& text)
{
    if (openMode_ != Write && openMode_ != Append) {
        RY_LOG_ERROR(kFileCategory) << "Fichier non ouvert en mode écriture.";
    }
    stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream_.flush();
    return stream_.good();
}

void RyFile::close()
{
    // A filebuf's close() also answers null when nothing is open, so isOpen() is asked first;
    // otherwise a repeated close would set the fail state.
    if (isOpen() && buffer_->close() == nullptr)
        stream_.setstate(std::ios_base::failbit);
    closeDevice_();
}

bool RyFile::isOpen() const
{
    return buffer_ != nullptr && buffer_->is_open();
}

RyString RyFile::getDirectory() const
{
    if (path_.isEmpty()) {
        RY_LOG_ERROR(kFileCategory) << "Chemin du fichier non défini.";
        return RyString();
    }
    std::string path = path_.toStdString();
    // Only the local copy is rewritten; path_ keeps its separators.
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return RyString();
    return RyString(path.substr(0, slash));
}

bool RyFile::exists(const RyString& path)
{
    return RyFilePlatform::instance().isFile(path);
}
