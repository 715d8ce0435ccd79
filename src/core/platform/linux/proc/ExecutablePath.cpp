#include "core/platform/proc/ExecutablePath.h"

#include <unistd.h>

#include <vector>

namespace ry::plat {

std::string executablePath()
{
    // readlink never says how long the target is, so the buffer grows until
    // the answer fits with room to spare.
    for (std::size_t capacity = 256; capacity <= (1u << 16); capacity *= 2) {
        std::vector<char> buffer(capacity);
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace ry::plat
