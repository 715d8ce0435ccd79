/*
 * Builds and parses blob file names, and moves large record values out into an open blob file. A
 * value is appended first, and only then does the record swap its inline bytes for a reference, so
 * a failed append leaves the record unchanged. The append is not synced here; runBlobGc syncs the
 * file and its directory before it commits a table that refers to it.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"

#include "core/base/RyLogStream.h"
#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCrc32.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"

#include <limits>
#include <mutex>
#include <string_view>

namespace ryEmbeddedDbDetail {

RyString blobFileName(std::uint64_t fileId)
{
    return RyString("BLOB-") + RyString::number(static_cast<unsigned long long>(fileId)) + ".dat";
}

std::int64_t parseFileNumber(const RyString& name, const RyString& prefix, const RyString& suffix) noexcept
{
    const std::string_view text = name.view();
    const std::string_view head = prefix.view();
    const std::string_view tail = suffix.view();
    // The length test must come first: for a name shorter than the suffix the subtraction would
    // wrap and substr would throw out of a noexcept function.
    if (text.size() < head.size() + tail.size() || text.substr(0, head.size()) != head ||
        text.substr(text.size() - tail.size()) != tail)
        return 0;
    const std::string_view digits = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (digits.empty() || digits.size() > 19 || digits.front() == '0')
        return 0;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // 19 digits cannot wrap 64 bits, only pass 2^63 - 1.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return 0;
    return static_cast<std::int64_t>(value);
}

}  // namespace ryEmbeddedDbDetail

using namespace ryEmbeddedDbDetail;

bool RyEmbeddedDb::blobFileHasData(std::uint64_t fileId) const
{
    // Id 0 stands for no blob file: runBlobGc passes it when no value was long enough to move out.
    if (fileId == 0)
        return false;
    File_ file;
    if (!file.open(joinDbPath(blobDir_, blobFileName(fileId)), 0))
        return false;
    return file.sizeKnown() && file.size() != 0;
}

bool RyEmbeddedDb::externalizeBlobValueToFile_(File_& file, std::uint64_t fileId, Record_& record)
{
    if (fileId == 0 || record.deleted || !record.inlineValue)
        return true;
    const std::uint64_t length = record.value.size();
    // A value of exactly blobThreshold bytes stays inline, and staying inline counts as success.
    if (length <= options_.blobThreshold)
        return true;
    // The reference keeps 32 bits of length; a longer value would read back
    // cut short.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        RY_LOG_ERROR("ry.core.storage.ryembeddeddb") << "value too large";
        return false;
    }
    std::uint64_t offset = 0;
    RyString error;
    if (!file.append(record.value.data(), length, &offset, &error)) {
        RY_LOG_ERROR("ry.core.storage.ryembeddeddb") << error;
        return false;
    }
    reachStep("blob.appended", file.path());
    BlobRef_ blob;
    blob.present = true;
    blob.fileId = fileId;
    blob.offset = offset;
    blob.length = static_cast<std::uint32_t>(length);
    // Taken while the record still holds the bytes; loadBlobValue_ recomputes it and refuses a
    // value that does not match.
    blob.crc32 = ryEmbeddedDbDetail::crc32(record.value.data(), static_cast<std::size_t>(length));
    blob.reserved = 0;
    {
        // Locked here for the counter alone, since runBlobGc calls this without storeMutex.
        std::lock_guard<RyMutex> lock(storeMutex);
        statistics_.blobBytesWritten += length;
    }
    record.blob = blob;
    record.value = RyByteArray();
    record.inlineValue = false;
    return true;
}
