/*
 * Wraps the platform's file calls so that each failure becomes false plus one fixed message.
 * Writers and the copy first make the target's folder through ensureParentDirectory_. JSON goes
 * through the durable byte writer, which replaces a file by way of a temporary beside it; text
 * goes through the plain writer, which changes the file in place.
 */
#include "tools/RyNode/RyLaunch/RyLaunchFiles.h"

#include "core/fs/RyDirPlatform.h"
#include "core/io/RyFile.h"
#include "core/platform/fs/DurableReplace.h"
#include "core/platform/fs/FileOps.h"
#include "core/platform/fs/PathSafety.h"
#include "core/types/RyJsonDocument.h"

#include <string>

namespace {

// Always answers false, so a caller can store the message and leave in one return statement.
bool failWith(RyString* error, const std::string& message)
{
    if (error != nullptr)
        *error = RyString(message);
    return false;
}

}  // namespace

// The folder output is set before anything can fail, because callers put it in their message. A
// failed mkpath is forgiven when the folder exists anyway, for instance because another process
// made it in between.
bool RyLaunchFiles::ensureParentDirectory_(const RyString& path, RyString& folder)
{
    folder = RyFile(path).getDirectory();
    if (folder.isEmpty())
        return true;
    const RyDirPlatform& dirs = RyDirPlatform::instance();
    return dirs.mkpath(folder) || dirs.isDir(dirs.toLongPath(folder));
}

bool RyLaunchFiles::writeJsonFileAtomically(const RyString& path, const RyJsonObject& object, RyString* error)
{
    const std::string text = RyJsonDocument(object).toJson(1).toStdString();
    return writeBytesAtomically(path, RyByteArray(text.data(), text.size()), error);
}

bool RyLaunchFiles::writeBytesAtomically(const RyString& path, const RyByteArray& bytes, RyString* error)
{
    RyString folder;
    if (!ensureParentDirectory_(path, folder))
        return failWith(error, "failed to create json directory: " + folder.toStdString());
    const std::string text(bytes.data(), bytes.size());
    // For "a/launch.json" this is "a/launch.json.rylaunch.tmp". Being in the same folder keeps the
    // final rename within one file system.
    const std::string temporary = path.toStdString() + kTemporarySuffix;
    ry::plat::DurableReplaceOptions options;
    options.temporaryPath = temporary;
    options.newFileMode = 0600;
    // Starts at Create, so a failure that records no step is reported as a failed open.
    ry::plat::DurableReplaceStep failed = ry::plat::DurableReplaceStep::Create;
    options.failedStep = &failed;
    if (ry::plat::replaceFileDurably(path.toStdString(), text, options))
        return true;
    // The platform removed its temporary already; once more is harmless.
    (void)removeFileIfPresent(RyString(temporary));
    // Messages up to the flush name the temporary, which is the file being worked on then; the
    // later steps name the target.
    switch (failed) {
    case ry::plat::DurableReplaceStep::Create:
        return failWith(error, "failed to open destination file: " + temporary);
    case ry::plat::DurableReplaceStep::Write:
    case ry::plat::DurableReplaceStep::Sync:
        return failWith(error, "failed to write destination file: " + temporary);
    default:
        return failWith(error, "failed to replace file: " + path.toStdString());
    }
}

bool RyLaunchFiles::writeBytesToFile(const RyString& path, const RyByteArray& bytes, RyString* error)
{
    RyString folder;
    if (!ensureParentDirectory_(path, folder))
        return failWith(error, "failed to create destination directory: " + folder.toStdString());
    RyFile file(path);
    // System calls end a path at its first NUL, so "a\0b" would name the file "a". The test
    // refuses such a path before the open.
    if (path.toStdString().find('\0') != std::string::npos || !file.openBinary(1))
        return failWith(error, "failed to open destination file: " + path.toStdString());
    // The result is kept until after close, so the file is closed on failure too.
    const bool written = file.write(bytes);
    file.close();
    if (!written)
        return failWith(error, "failed to write destination file: " + path.toStdString());
    return true;
}

bool RyLaunchFiles::writeTextToFile(const RyString& path, const RyString& text, RyString* error)
{
    const std::string bytes = text.toStdString();
    return writeBytesToFile(path, RyByteArray(bytes.data(), bytes.size()), error);
}

bool RyLaunchFiles::copyFileCreatingDirs(const RyString& source, const RyString& destination, RyString* error)
{
    RyString folder;
    if (!ensureParentDirectory_(destination, folder))
        return failWith(error, "failed to create destination directory: " + folder.toStdString());
    // The chunked copy runs only when the first copy fails; the error is reported when both did.
    if (RyFile::copy(source, destination, true) || RyFile::copyByChunk(source, destination, false, 64))
        return true;
    return failWith(error, "failed to copy file: " + source.toStdString() + " -> " + destination.toStdString());
}

bool RyLaunchFiles::readWholeFile(const RyString& path, RyByteArray& text, RyString* error)
{
    // Cleared up front, so a failed read cannot leave the caller with old content.
    text = RyByteArray();
    std::string bytes;
    if (!ry::plat::readWholeFile(path.toStdString(), bytes))
        return failWith(error, "failed to open file: " + path.toStdString());
    text = RyByteArray(bytes.data(), bytes.size());
    return true;
}

bool RyLaunchFiles::moveFileReplacing(const RyString& source, const RyString& target, RyString* error)
{
    if (ry::plat::moveReplacing(source.toStdString(), target.toStdString()) != 0)
        return failWith(error, "failed to replace file: " + target.toStdString());
    return true;
}

bool RyLaunchFiles::removeFileIfPresent(const RyString& path)
{
    if (path.isEmpty())
        return true;
    const int rc = ry::plat::removeFile(path.toStdString());
    // 2: no such file; 3: no such folder on the way.
    return rc == 0 || rc == 2 || rc == 3;
}
