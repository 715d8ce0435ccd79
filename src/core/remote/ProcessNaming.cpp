#include "core/remote/ProcessNaming.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/proc/HostName.h"
#include "core/platform/thread/ThreadIdentity.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace ry::ipc {

RyString localMachineName()
{
    const char* configured = std::getenv("COMPUTERNAME");
    RyString name = configured ? RyString(configured).trimmed() : RyString(ry::plat::hostName()).trimmed();
    if (name.isEmpty())
        return RyString("node");
    return name;
}

RyString randomHexId()
{
    static const char kDigits[] = "0123456789abcdef";
    const auto counter = static_cast<std::uint64_t>(ry::plat::steadyNanoseconds());
    const unsigned seed = static_cast<unsigned>(std::clock()) ^ static_cast<unsigned>(std::time(nullptr)) ^
                          static_cast<unsigned>(ry::plat::currentProcessId()) ^
                          static_cast<unsigned>(counter & 0xFFFFFFFFu) ^ static_cast<unsigned>(counter >> 32);
    std::srand(seed);
    std::string id(12, '0');
    for (char& c : id)
        c = kDigits[std::rand() % 16];
    return RyString(std::move(id));
}

}  // namespace ry::ipc
