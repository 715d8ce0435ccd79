/*
 * Makes two process names from platform calls: a trimmed machine name with a fixed fallback, and
 * six bytes written as twelve hexadecimal digits.
 */
#include "core/remote/ProcessNaming.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/proc/HostName.h"
#include "core/platform/thread/ThreadIdentity.h"

#include <cstdint>
#include <string>

namespace ry::ipc {

RyString localMachineName()
{
    RyString name = RyString(ry::plat::machineName()).trimmed();
    if (name.isEmpty())
        return RyString("node");
    return name;
}

RyString randomHexId()
{
    static const char kDigits[] = "0123456789abcdef";
    unsigned char bytes[6] = {};
    if (!ry::plat::randomBytes(bytes, sizeof bytes)) {
        // Bytes are taken from the low end of the mix, so the pid's low 24 bits land in bytes 3 to
        // 5: pid 0x1234 touches bytes 3 and 4.
        std::uint64_t mix = static_cast<std::uint64_t>(ry::plat::steadyNanoseconds()) ^
                            (static_cast<std::uint64_t>(ry::plat::currentProcessId()) << 24);
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix = (mix >> 8) | (mix << 56);
        }
    }
    std::string id;
    id.reserve(2 * sizeof bytes);
    for (const unsigned char b : bytes) {
        // High half first: 0xA7 gives "a7".
        id.push_back(kDigits[b >> 4]);
        id.push_back(kDigits[b & 0x0F]);
    }
    return RyString(std::move(id));
}

}  // namespace ry::ipc
