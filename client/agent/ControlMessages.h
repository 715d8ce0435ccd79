// ControlMessages: the message layer of the control channel: the dispatcher
// of every text the service sends, the remote control actions ("vpn-stop",
// "vpn-start", "apply-config") and their acknowledgement, the session-
// replaced notice, the peer lists, the state report and the ping tick.
//
// Every message sent is one compact JSON object. Texts from the service that
// reach the log are capped (capServiceText). "apply-config" never stores the
// keys of the agent's trust, identity, credentials or log file
// (kRefusedRemoteKeys): a spoofed or compromised service could otherwise turn
// off the secure-transport rule, pick the trust anchor or aim the log file at
// any file the user can write.
//
// Agent thread only.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

#include <array>

class ControlChannel;
class ControlPlaneContext;
class TransportPreferences;

class ControlMessages {
public:
    static constexpr std::array<const char*, 8> kRefusedRemoteKeys = {
        "vpn/require_secure_transport", "ws/ca_file", "log/file_path", "log/to_file", "client/id",
        "ws/device_token", "ws/device_token_masked", "ws/device_token_issued_at"};

    ControlMessages(ControlPlaneContext& context, ControlChannel& channel, TransportPreferences& preferences);

    // One received text message: "replaced", "mesh-v2-peers", "mesh-v2",
    // then any "error" (a refused authentication), then "ok" with "ip" (an
    // accepted one), then "control"; anything else is logged as "Server: ".
    void onControlMessage(const RyString& text);
    // A binary message: a Mesh V2 data frame, else logged and dropped.
    void onWebSocketBinaryMessage(const RyByteArray& bytes);
    // Only while the socket is connected.
    void sendControlAck(const RyString& requestId, bool ok, const RyString& error);
    // Only while connected and authenticated.
    void sendStateReport();
    // Replaces the VPN's member list (the current VPN when `hotspot` is
    // blank; nothing without one) and hands it to the peer directory.
    void acceptPeerDirectory(const RyString& hotspot, const RyJsonArray& peers);
    // The tick of the ping timer, while connected: the pong check, the ping,
    // then (authenticated) the state report, the relay bind and the peers
    // request.
    void onPingTimer();
    // Sends "mesh-v2-peers-request" for the current VPN.
    void requestMeshPeers();

    // The text "apply-config" stores for a value: "true"/"false"; the whole
    // number of an integral number; else the value's text form (a string as
    // it is, "null", six decimals for other doubles, empty for containers).
    static RyString configValueText(const RyJsonValue& value);
    // Compared as the configuration path the key names ("/ws//ca_file" is
    // "ws/ca_file").
    static bool isRefusedRemoteKey(const RyString& key);

private:
    void runControlAction_(const RyJsonObject& message);
    void applyConfig_(const RyJsonObject& message, const RyString& requestId);
    void send_(const RyJsonObject& message);

    ControlPlaneContext& context_;
    ControlChannel& channel_;
    TransportPreferences& preferences_;
};
