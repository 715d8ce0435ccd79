// HubAuthenticator: the hub's check of a control channel's first message,
// the reply to an accepted one, and the limit on refusal log lines.
//
// The check answers the first that fails, in order: a token the store
// accepts (not unknown, expired, revoked or past its grace) of a device that
// is not revoked and whose owner exists and is not disabled; a "clientId",
// when present, naming the token's device; the path's hotspot existing,
// served by this instance and being the device's assigned and wanted one,
// and a "hotspot" member, when present, naming it. An accepted device has
// its presented identity applied (an invalid one is ignored), its address
// made sure of, is marked online, has its token counted as used only then,
// and gets a signed offline bundle when it qualifies.
//
// Threads: check() on a pool worker (it reads only what it was built with);
// everything else on the hub's loop.
#pragma once

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "server/coord/store/CoordStore.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

class BundleSigner;
class DeviceRegistry;

class HubAuthenticator {
public:
    static constexpr const char* kMissingToken = "Missing deviceToken or runtimeToken";
    static constexpr const char* kInvalidToken = "Invalid device token";
    static constexpr const char* kClientMismatch = "clientId does not match the issued device token";
    static constexpr const char* kNotAssigned = "Device is not assigned to this hotspot";

    // What the check of a first message needs, copied off the loop.
    struct Request {
        std::string token;
        std::string clientId;
        bool hasClientId = false;
        std::string namedHotspot;
        bool hasHotspot = false;
        std::string pathHotspot;
        bool hasMeshV2 = false;
        RyJsonObject meshV2;
        std::int64_t nowMs = 0;
    };

    // What it found: a refusal text, a store failure, or everything the
    // acceptance sends.
    struct Outcome {
        std::string refusal;
        std::string tokenHash;
        bool storeFailed = false;
        std::string storeMessage;
        std::string deviceId;
        DeviceRecord device;
        HotspotRecord hotspot;
        std::string bundleJson;
        std::int64_t bundleIssuedAtMs = 0;
        std::int64_t bundleExpiresAtMs = 0;
        RyJsonArray peers;
    };

    // The member entries of a hotspot, as an accepted device receives them
    // (called on the check's worker).
    using MemberList = std::function<RyJsonArray(const std::string& hotspotId)>;

    // `instance`: the one whose hotspots are served; the signer and the
    // registry may be null (no bundles; presented identities ignored).
    HubAuthenticator(CoordStore& store, BundleSigner* signer, DeviceRegistry* registry, std::string instance,
                     int refusalLogsPerMinute);

    // Every store call of an authentication, the acceptance's writes
    // included.
    Outcome check(const Request& request, const MemberList& members) const;

    // The reply to an accepted authentication; its member list is moved out
    // of `outcome`. `bindToken` set: the relay at `udpHost`:`udpPort` is
    // offered with it.
    static RyJsonObject acceptanceReply(Outcome& outcome, const std::string& udpHost, int udpPort,
                                        const std::string& bindToken);

    // Logs a refusal with the device id and reason (never the token), at
    // most refusalLogsPerMinute a minute per source address, keeping the
    // windows of a bounded number of addresses; false when the line was
    // suppressed. `nowMs`: a steady clock.
    bool logRefusal(const std::string& address, const std::string& deviceId, const std::string& text,
                    std::int64_t nowMs);

private:
    struct RefusalWindow {
        std::int64_t startMs = 0;
        int logged = 0;
        std::uint64_t suppressed = 0;
    };

    CoordStore& store_;
    BundleSigner* const signer_;
    DeviceRegistry* const registry_;
    const std::string instance_;
    const int refusalLogsPerMinute_;
    std::map<std::string, RefusalWindow> refusalLog_;
};
