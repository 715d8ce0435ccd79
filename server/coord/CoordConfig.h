// CoordConfig: the coordination service's settings, read from "--k=v"
// options.
//
// A plain value. parse refuses an unknown option, a value out of range or a
// bad address with one line naming it ("unknown option --colour",
// "invalid value for --port: 70000"); the program exits 2 on it.
#pragma once

#include "server/coord/store/CoordResult.h"
#include "server/coord/store/CoordStore.h"

#include <cstdint>
#include <map>
#include <string>

class CoordConfig {
public:
    std::string dataDir;          // default: the user's data folder + "/HalvoCoordService"
    // "sqlite" (a file in dataDir) or a PostgreSQL connection string.
    std::string store = "sqlite";
    std::string profile = "dev";  // "dev" or "prod"
    std::string listen = "127.0.0.1";
    int port = 9800;
    int relayPort = 9801;  // UDP; 0: the system picks one (tests)
    // Per relay endpoint; 0 turns the bound off.
    int relayRatePps = 1000000;  // the relay's own defaults (CoordRelay::Options)
    int relayRateMbps = 10000;
    std::string publicHost = "127.0.0.1";
    std::string relayHost;  // default: publicHost
    std::string instance = "default";
    std::string addressPool = "10.77.0.0/16";
    std::string tlsCertPath;
    std::string tlsKeyPath;
    int sessionLifetimeH = 336;
    // Live sessions a user may hold; a sign-in beyond it ends those used
    // least recently. 0: no cap. Devices stay on their VPNs either way.
    int maxSessionsPerUser = CoordStore::kDefaultMaxSessionsPerUser;
    static constexpr int kMaxSessionsPerUserLimit = 100000;
    int deviceTokenLifetimeH = 720;
    int bundleLifetimeH = 72;
    // A control channel's first message must come this soon; a channel
    // silent this long is closed.
    int authTimeoutMs = 10000;
    int wsIdleTimeoutS = 90;
    std::string logFile;

    // Whether `name` (without "--") is one of the options above.
    static bool isOption(const std::string& name);

    // The settings from `options` (name without "--" to value); missing ones
    // keep their defaults, which need the standard locations only for
    // dataDir.
    static CoordResult<CoordConfig> parse(const std::map<std::string, std::string>& options);

    // Hours as milliseconds.
    std::int64_t sessionLifetimeMs() const { return std::int64_t(sessionLifetimeH) * 3600 * 1000; }
    std::int64_t deviceTokenLifetimeMs() const { return std::int64_t(deviceTokenLifetimeH) * 3600 * 1000; }
    // A released address stays out of use for a bundle's lifetime plus a day.
    std::int64_t quarantineMs() const { return (std::int64_t(bundleLifetimeH) + 24) * 3600 * 1000; }
    // The base URL agents use (always https).
    std::string publicUrl() const;
    bool autoVerifyByDefault() const { return profile == "dev"; }
    bool usesPostgres() const { return store != "sqlite"; }
};
