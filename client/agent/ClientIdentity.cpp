/*
 * Builds the agent's id from the local machine name and random hexadecimal digits, after reducing
 * the name to a small ASCII set.
 */
#include "client/agent/ClientIdentity.h"

#include "core/remote/ProcessNaming.h"

#include <string>

RyString ClientIdentity::hostPart(const RyString& machineName)
{
    std::string host = machineName.toStdString();
    for (char& c : host) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 'A' && b <= 'Z')
            c = static_cast<char>(b - 'A' + 'a');
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!kept)
            c = '-';
    }
    if (host.empty())
        host = "node";
    // Every byte is ASCII by now, so the cut cannot split a character; a two-byte letter has
    // already become "--".
    if (host.size() > kMaxHostBytes)
        host.resize(kMaxHostBytes);
    return RyString(std::move(host));
}

RyString ClientIdentity::generate()
{
    return "node-" + hostPart(ry::ipc::localMachineName()) + "-" + ry::ipc::randomHexId();
}

RyString ClientIdentity::platformName()
{
    return "linux";
}

RyString ClientIdentity::agentVersion()
{
    return "1.1.8";
}
