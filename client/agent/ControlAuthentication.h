// ControlAuthentication: the first message on a freshly connected control
// channel and the two ways the service's answer is applied.
//
// The device token travels only inside the authentication message over the
// verified connection; no log line carries it. Texts from the service that
// reach the log or "wsState" are capped (capServiceText) so an oversized
// error cannot push the signal past its size and leave the console stuck on
// "Authenticating...". Agent thread only.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

class ControlMessages;
class ControlPlaneContext;

class ControlAuthentication {
public:
    // The assigned network as the last accepted reply gave it.
    struct Assignment {
        RyString ip;
        RyString subnet;
        RyString gateway;
        int prefix = 0;
        int mtu = 0;
    };

    ControlAuthentication(ControlPlaneContext& context, ControlMessages& messages);

    // The authentication message, compact with sorted keys.
    RyString authenticationMessage() const;
    void sendAuthentication();
    void handleRefused(const RyJsonObject& reply);
    void handleAccepted(const RyJsonObject& reply);
    // Fills the assigned network from the reply and publishes it. Always true.
    bool applyAuthReply(const RyJsonObject& reply);
    // One of the four texts by which the service refuses the device token,
    // compared trimmed.
    static bool isDeviceTokenRejection(const RyString& error);

private:
    ControlPlaneContext& context_;
    ControlMessages& messages_;
};
