// Helpers of the catalogue, device-action and registration tests: a signed-in
// recording context, the payloads it recorded, and members shaped like the
// service's peer entries.
#pragma once

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"

#include <string>
#include <vector>

namespace cplanetest {

inline constexpr const char* kVpnSessionToken = "sess-tok-7f3a";
inline constexpr const char* kLocalClientId = "node-self-1";

// A session in workspace `workspace`, the local client id set, and the
// catalogue's operations run for real.
inline void signInForVpn(RecordingControlPlaneContext& context, const char* workspace = "ws-1")
{
    context.liveVpn = true;
    context.session().baseUrl = "https://h:1";
    context.session().sessionToken = kVpnSessionToken;
    context.session().workspaceId = workspace;
    context.session().email = "ada@example.test";
    context.session().authStatus = "ready";
    context.agentSettings.clientId = kLocalClientId;
}

// The payloads of one signal ("vpnCatalogState", "vpnEndpointsState"), in order.
inline std::vector<RyJsonObject> payloadsOf(const RecordingControlPlaneContext& context, const std::string& signal)
{
    std::vector<RyJsonObject> out;
    for (const std::string& line : context.linesStarting(signal + " "))
        out.push_back(RyJsonDocument::fromJson(RyString(line.substr(signal.size() + 1))).object());
    return out;
}

inline std::vector<std::string> statusesOf(const RecordingControlPlaneContext& context, const std::string& signal)
{
    std::vector<std::string> out;
    for (const RyJsonObject& payload : payloadsOf(context, signal))
        out.push_back(payload.at("status").toString().toStdString());
    return out;
}

// A member as the service lists it: the console's keys, the mesh metadata
// and a signed offline bundle of about 1.5 KiB.
inline RyJsonObject servicePeerEntry(int index)
{
    const std::string n = std::to_string(index);
    RyJsonObject entry;
    entry["id"] = RyString("dev-" + n);
    entry["clientId"] = RyString("node-peer-" + n);
    entry["machineName"] = RyString("host-" + n);
    entry["username"] = RyString("user" + n + "@example.test");
    entry["platform"] = "linux";
    entry["currentIp"] = RyString("10.66.0." + n);
    entry["reservedIp"] = RyString("10.66.0." + n);
    entry["vpnEnabled"] = true;
    entry["controlOnline"] = index % 2 == 0;
    entry["e2eeCapable"] = true;
    entry["e2eeIdentityPubKey"] = RyString(std::string(43, 'I') + "=");
    entry["e2eeStaticEncPubKey"] = RyString(std::string(43, 'S') + "=");
    entry["e2eeFingerprint"] = RyString(std::string(64, 'f'));
    entry["e2eeKeyVersion"] = 1;
    entry["e2eeDataTransportPreference"] = "auto";
    entry["e2eeSupportedTransports"] = "wss,udp";
    entry["offlineBundle"] = RyString(std::string(1536, 'B'));
    return entry;
}

inline RyJsonArray servicePeerList(int count)
{
    RyJsonArray list;
    for (int i = 1; i <= count; ++i)
        list.append(RyJsonValue(servicePeerEntry(i)));
    return list;
}

inline std::string jsonText(const RyJsonValue& value)
{
    return RyJsonDocument(value).toJson(0).toStdString();
}

}  // namespace cplanetest
