#include "core/platform/gui/IconFile.h"

#include "core/platform/fs/FileOps.h"
#include "core/platform/gui/IcoReader.h"
#include "core/platform/gui/PngReader.h"
#include "core/platform/linux/handle/FdTransfer.h"

#include <vector>

namespace ry::plat::gui {

NativeIcon readIconFile(std::string_view path, int side)
{
    std::uint64_t size = 0;
    const UniqueFd fd = openRegularFileForReading(path, &size);
    if (!fd.valid() || size == 0 || size > kMaxIconFileBytes) {
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    // A file that shrank since its size was read decodes what arrived; one
    // that grew is cut at the size checked above.
    const int error = detail::readExactly(fd.get(), bytes.data(), bytes.size(), &got);
    if (error != 0 && got == 0) {
        return {};
    }
    bytes.resize(got);
    if (hasPngSignature(bytes.data(), bytes.size())) {
        return decodePngIcon(bytes.data(), bytes.size());
    }
    if (hasIcoSignature(bytes.data(), bytes.size())) {
        return decodeIcoIcon(bytes.data(), bytes.size(), side);
    }
    return {};
}

}  // namespace ry::plat::gui
