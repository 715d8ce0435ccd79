/*
 * Turns the error numbers and status values of the ry::plat file functions into the bool and text
 * answers of RyFilePlatform. copy, getFileMetadata and writeMetadata write a log line before they
 * answer false; the setters of access and write time and readMetadata pass the platform's answer
 * on without one. Times to set travel as pointers to seconds, where null means that time is not
 * given.
 */
#include "core/fs/RyLinuxFilePlatform.h"

#include "core/platform/fs/FileCopy.h"
#include "core/platform/fs/FileMetadata.h"
#include "core/platform/fs/FileStatus.h"
#include "core/platform/fs/FileTimes.h"
#include "core/base/RyLogStream.h"

namespace {

// Log rules written for the framework's file platform select this category.
constexpr const char* kCategory = "ry.core.platform.ryplatformwin";

}  // namespace

bool RyLinuxFilePlatform::isFile(const RyString& path) const
{
    return ry::plat::isRegularFile(path.view());
}

bool RyLinuxFilePlatform::copy(const RyString& source, const RyString& destination,
                               bool overwrite) const
{
    const int error = ry::plat::copyFile(source.view(), destination.view(), overwrite);
    if (error == 0)
        return true;
    RY_LOG_ERROR(kCategory) << "Failed to copy file. Error: " << static_cast<unsigned>(error);
    return false;
}

bool RyLinuxFilePlatform::getFileMetadata(const RyString& path, std::uint64_t& creation,
                                          std::uint64_t& lastAccess, std::uint64_t& lastWrite) const
{
    ry::plat::FileTimes times;
    // Read into a local first: the caller's three values are assigned only after the error test,
    // so a failure leaves them unchanged.
    const int error = ry::plat::readFileTimes(path.view(), times);
    if (error != 0) {
        RY_LOG_ERROR(kCategory) << "Failed to open file for metadata: " << static_cast<unsigned>(error);
        return false;
    }
    creation = times.creation;
    lastAccess = times.lastAccess;
    lastWrite = times.lastWrite;
    return true;
}

bool RyLinuxFilePlatform::setCreationTime(const RyString&, std::uint64_t) const
{
    return false;
}

bool RyLinuxFilePlatform::setLastWriteTime(const RyString& path, std::uint64_t seconds) const
{
    // The qualifier is needed: a plain setFileTimes would find the member of that name, which
    // takes other arguments. The null pointer stands in the last-access place.
    return ry::plat::setFileTimes(path.view(), nullptr, &seconds);
}

bool RyLinuxFilePlatform::setLastAccessTime(const RyString& path, std::uint64_t seconds) const
{
    return ry::plat::setFileTimes(path.view(), &seconds, nullptr);
}

bool RyLinuxFilePlatform::setFileTimes(const RyString& path, std::uint64_t, std::uint64_t lastAccess,
                                       std::uint64_t lastWrite) const
{
    // The unnamed creation argument is dropped here, so it cannot make the call fail.
    return ry::plat::setFileTimes(path.view(), &lastAccess, &lastWrite);
}

bool RyLinuxFilePlatform::writeMetadata(const RyString& path, const RyString& name,
                                        const RyString& value) const
{
    int error = 0;
    // Written and Unsupported answer inside the switch. Failed leaves it and reaches the Error
    // line, the one place where `error` is used.
    switch (ry::plat::writeMetadataText(path.view(), name.view(), value.view(), error)) {
    case ry::plat::MetadataWrite::Written:
        return true;
    case ry::plat::MetadataWrite::Unsupported:
        RY_LOG_WARNING(kCategory) << "ADS metadata unsupported on this volume";
        return false;
    case ry::plat::MetadataWrite::Failed:
        break;
    }
    RY_LOG_ERROR(kCategory) << "Failed to open ADS: " << static_cast<unsigned>(error);
    return false;
}

RyString RyLinuxFilePlatform::readMetadata(const RyString& path, const RyString& name) const
{
    return RyString(ry::plat::readMetadataText(path.view(), name.view()));
}
