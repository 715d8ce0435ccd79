/*
 * Turns transport names into enum values and back, reduces comma lists and JSON declarations to
 * one normal form, and picks a transport that both sides support. List tokens run from
 * splitTransportList through addTransportToken, which rewrites each as its plain name, to
 * joinTransports, which supplies the "wss" fallback. No state is kept between calls.
 */
#include "mesh/wire/MeshV2Transport.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyStringFunctions.h"

#include <algorithm>

MeshV2DataTransport parseDataTransport(const RyString& text)
{
    const std::string lowered = toLowerCopy(text.trimmed().view());
    if (lowered == "auto")
        return MeshV2DataTransport::Auto;
    if (lowered == "wss")
        return MeshV2DataTransport::Wss;
    if (lowered == "udp")
        return MeshV2DataTransport::Udp;
    return MeshV2DataTransport::None;
}

RyString dataTransportName(MeshV2DataTransport transport)
{
    switch (transport) {
    case MeshV2DataTransport::Auto:
        return "auto";
    case MeshV2DataTransport::Wss:
        return "wss";
    case MeshV2DataTransport::Udp:
        return "udp";
    case MeshV2DataTransport::None:
        break;
    }
    return RyString();
}

RyString normalizeDataTransport(const RyString& text)
{
    return dataTransportName(parseDataTransport(text));
}

std::vector<RyString> splitTransportList(const RyString& text)
{
    std::vector<RyString> tokens;
    const std::string_view all = text.view();
    std::size_t start = 0;
    // The bound includes size() so that a text ending in a comma, or an empty one, still passes
    // through substr legally. For "wss," the comma at 3 moves start to 4, the token there is empty
    // and dropped, and start becomes 5, which ends the loop.
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string_view::npos)
            comma = all.size();
        RyString token = RyString(all.substr(start, comma - start)).trimmed();
        if (!token.isEmpty())
            tokens.emplace_back(toLowerCopy(token.view()));
        start = comma + 1;
    }
    return tokens;
}

bool addTransportToken(std::vector<RyString>& list, const RyString& token)
{
    const MeshV2DataTransport parsed = parseDataTransport(token);
    if (parsed != MeshV2DataTransport::Wss && parsed != MeshV2DataTransport::Udp)
        return false;
    // The list gets the name made from the parsed value, not the token itself, so " UDP " and
    // "udp" count as the same entry.
    const RyString name = dataTransportName(parsed);
    if (std::find(list.begin(), list.end(), name) != list.end())
        return false;
    list.push_back(name);
    return true;
}

namespace {

RyString joinTransports(const std::vector<RyString>& list)
{
    if (list.empty())
        return "wss";
    RyString joined;
    for (const RyString& name : list) {
        if (!joined.isEmpty())
            joined += ',';
        joined += name;
    }
    return joined;
}

}  // namespace

RyString normalizeSupportedTransports(const RyString& text)
{
    std::vector<RyString> list;
    // Refused tokens are simply passed over: "UDP, tcp,wss,udp" ends as "udp,wss".
    for (const RyString& token : splitTransportList(text))
        addTransportToken(list, token);
    return joinTransports(list);
}

void transportSupportFlags(const RyString& text, bool& wss, bool& udp)
{
    wss = false;
    udp = false;
    // Going through the normalised text means that an empty or wholly unknown list sets wss, not
    // neither flag.
    for (const RyString& name : splitTransportList(normalizeSupportedTransports(text))) {
        if (name == "wss")
            wss = true;
        else if (name == "udp")
            udp = true;
    }
}

RyString transportListFromFlags(bool wss, bool udp)
{
    if (wss && udp)
        return "wss,udp";
    if (udp)
        return "udp";
    return "wss";
}

RyString supportedTransportsFromJson(const RyJsonObject& object)
{
    // The key's presence decides, not its content: an empty text here gives "wss", and the later
    // keys are not consulted.
    if (object.contains("e2eeSupportedTransports"))
        return normalizeSupportedTransports(object.at("e2eeSupportedTransports").toString());
    if (object.contains("supported") && object.at("supported").isArray()) {
        std::vector<RyString> list;
        const RyJsonArray elements = object.at("supported").toArray();
        for (const RyJsonValue& element : elements)
            addTransportToken(list, element.toString());
        // An array without a usable name also gives "wss", because joinTransports has already
        // filled it in.
        return normalizeSupportedTransports(joinTransports(list));
    }
    if (object.contains("supportsWss") || object.contains("supportsUdp"))
        return transportListFromFlags(object.at("supportsWss").toBool(), object.at("supportsUdp").toBool());
    // Empty, not "wss", so a caller can tell an object that declares nothing from one that
    // declares WSS.
    return RyString();
}

MeshV2DataTransport selectDataTransport(MeshV2DataTransport preference, bool localWss, bool localUdp, bool peerWss,
                                        bool peerUdp)
{
    const bool udpOk = localUdp && peerUdp;
    const bool wssOk = localWss && peerWss;
    // A named preference has no fallback: Udp towards a peer with only WSS gives None even when
    // wssOk is true, while Auto gives Wss.
    switch (preference) {
    case MeshV2DataTransport::Udp:
        return udpOk ? MeshV2DataTransport::Udp : MeshV2DataTransport::None;
    case MeshV2DataTransport::Wss:
        return wssOk ? MeshV2DataTransport::Wss : MeshV2DataTransport::None;
    case MeshV2DataTransport::Auto:
    case MeshV2DataTransport::None:
        break;
    }
    if (udpOk)
        return MeshV2DataTransport::Udp;
    if (wssOk)
        return MeshV2DataTransport::Wss;
    return MeshV2DataTransport::None;
}
