/*
 * Keeps short texts next to a file's content as extended attributes in the user namespace and
 * reads them back. Writer and reader share one name prefix and one value format, UTF-16 code units
 * with the low byte first, so a change to either side must be made to both. Writing asks the file
 * system first, which lets callers tell missing support from a failed write.
 */
#include "core/platform/fs/FileMetadata.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/linux/fs/CPath.h"
#include "core/platform/text/Utf16.h"

#include <cerrno>
#include <sys/xattr.h>
#include <vector>

namespace ry::plat {

namespace {

// Counted in bytes, not characters: 2048 bytes hold 1024 UTF-16 units. A longer value is cut at
// this point, not refused.
constexpr std::size_t kReadCap = 2048;

bool attributeName(std::string_view name, std::string& out)
{
    return detail::toCPath(std::string("user.ry.").append(name), out);
}

enum class Probe { Supported, Unsupported, Unknown };

// Asking for a name nobody sets tells the answers apart: ENODATA where user
// attributes exist, ENOTSUP where the file system has none; anything else
// (a missing file) says nothing about the file system.
Probe probeUserAttributes(const std::string& cpath)
{
    char probe = 0;
    const ssize_t n = ::getxattr(cpath.c_str(), "user.ry.probe-never-set", &probe, sizeof probe);
    // ERANGE also proves support: the attribute exists, but its value does not fit the one-byte
    // buffer.
    if (n >= 0 || errno == ENODATA || errno == ERANGE)
        return Probe::Supported;
    return errno == ENOTSUP ? Probe::Unsupported : Probe::Unknown;
}

}  // namespace

bool userMetadataSupported(std::string_view path)
{
    std::string cpath;
    return detail::toCPath(path, cpath) && probeUserAttributes(cpath) == Probe::Supported;
}

MetadataWrite writeMetadataText(std::string_view path, std::string_view name,
                                std::string_view value, int& errorNumber)
{
    errorNumber = 0;
    std::string cpath;
    std::string attr;
    if (!detail::toCPath(path, cpath) || !attributeName(name, attr)) {
        errorNumber = systemErrorNumber(EINVAL);
        return MetadataWrite::Failed;
    }
    // Only a definite no stops here. Unknown goes on to setxattr, whose errno then gives the real
    // reason, such as a missing file.
    if (probeUserAttributes(cpath) == Probe::Unsupported)
        return MetadataWrite::Unsupported;
    const std::u16string units = utf8ToUtf16(value);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        // U+20AC is stored as the bytes AC 20.
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    // Flags of 0 create the attribute or replace its old value.
    if (::setxattr(cpath.c_str(), attr.c_str(), bytes.data(), bytes.size(), 0) != 0) {
        if (errno == ENOTSUP)
            return MetadataWrite::Unsupported;
        errorNumber = lastError();
        return MetadataWrite::Failed;
    }
    return MetadataWrite::Written;
}

std::string readMetadataText(std::string_view path, std::string_view name)
{
    std::string cpath;
    std::string attr;
    if (!detail::toCPath(path, cpath) || !attributeName(name, attr))
        return std::string();
    // A fixed buffer alone fails with ERANGE on a longer value, so the size
    // is asked first; the value may grow in between, hence the retries.
    std::vector<char> buffer;
    ssize_t n = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::getxattr(cpath.c_str(), attr.c_str(), nullptr, 0);
        // A missing attribute, an empty one and a failed query all read as empty text.
        if (size <= 0)
            return std::string();
        buffer.resize(static_cast<std::size_t>(size));
        n = ::getxattr(cpath.c_str(), attr.c_str(), buffer.data(), buffer.size());
        if (n >= 0 || errno != ERANGE)
            break;
    }
    if (n <= 0)
        return std::string();
    const std::size_t kept = static_cast<std::size_t>(n) < kReadCap ? static_cast<std::size_t>(n) : kReadCap;
    std::u16string units;
    // The bound skips an odd last byte: 5 bytes give two units, at 0 and 2.
    for (std::size_t i = 0; i + 1 < kept; i += 2) {
        // Going through unsigned char prevents sign extension: a plain negative char 0xAC would
        // set all the high bits of the unit.
        const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(buffer[i])
                                                    | (static_cast<unsigned char>(buffer[i + 1]) << 8));
        if (unit == 0)
            break;
        units.push_back(unit);
    }
    return utf16ToUtf8(units);
}

}  // namespace ry::plat
