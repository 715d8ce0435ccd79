/*
 * Turns a map of option texts into checked settings, starting from the defaults in the header.
 * Each option passes through one loop that tests its name, checks its value and stores it, and the
 * first bad one ends the parse, so a caller never sees half-read settings. Rules that span several
 * options, and defaults derived from other settings, wait until the loop is done, because only
 * then is it known what was given. The helpers at the top check characters and number ranges,
 * while addresses and PostgreSQL strings are checked by the store's own parsers.
 */
#include "server/coord/CoordConfig.h"

#include "core/fs/RyStandardPaths.h"
#include "server/coord/store/AddressAllocator.h"
#include "server/coord/store/postgres/PgConnectionString.h"

#include <charconv>

namespace {

// The names parse accepts. A new option needs an entry here and a branch in parse: without the
// entry it is refused as unknown, and without the branch it would be accepted and ignored.
const char* const kOptions[] = {"data_dir", "store", "profile", "listen", "port", "relay_port", "public_host",
    "relay_host", "instance", "address_pool", "tls_cert_path", "tls_key_path", "session_lifetime_h",
    "device_token_lifetime_h", "bundle_lifetime_h", "log_file", "relay_rate_pps", "relay_rate_mbps",
    "auth_timeout_ms", "ws_idle_timeout_s", "max_sessions_per_user"};

// Reads a whole decimal number within low..high, both included, and leaves `out` untouched on
// failure, so the default survives.
bool readInt(const std::string& text, int low, int high, int& out)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: "80x" parses as 80 but stops at the x. A number too
    // large for int comes back as an error in ec, not as a wrapped value.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < low || value > high)
        return false;
    out = value;
    return true;
}

// A host name or address literal: letters, digits, '.', '-', ':' (IPv6
// literals in brackets) only, so it can be pasted into a URL.
bool isHostText(const std::string& text)
{
    if (text.empty() || text.size() > 253)
        return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok)
            return false;
    }
    return true;
}

// Ids are appended to URLs unencoded by the agents.
bool isUrlSafeName(const std::string& text)
{
    if (text.empty() || text.size() > 64)
        return false;
    // These are the characters a URL carries without percent-encoding, so the name reads the same
    // before and after it is appended.
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '~' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

// Exact and case-sensitive: "port" is an option, "Port" is not.
bool CoordConfig::isOption(const std::string& name)
{
    for (const char* option : kOptions) {
        if (name == option)
            return true;
    }
    return false;
}

// The map is walked in name order, not in the order of the command line. With both port=70000 and
// colour=red given, "colour" comes first and its error is the one reported.
CoordResult<CoordConfig> CoordConfig::parse(const std::map<std::string, std::string>& options)
{
    using Result = CoordResult<CoordConfig>;
    CoordConfig config;
    for (const auto& [name, value] : options) {
        // The init-captures give the lambda ordinary references to the pair, since C++17 does not
        // let a lambda capture structured bindings directly.
        auto invalid = [&name = name, &value = value] {
            return Result::failure(CoordCode::Invalid, "invalid value for --" + name + ": " + value);
        };
        if (!isOption(name))
            return Result::failure(CoordCode::Invalid, "unknown option --" + name);
        // Scratch results for the address checks: only whether the text parses matters here, and
        // the settings keep the text itself.
        std::uint32_t address = 0;
        Ipv4Subnet pool;
        if (name == "data_dir") {
            if (value.empty())
                return invalid();
            config.dataDir = value;
        } else if (name == "store") {
            // "sqlite", or a libpq URI passed on as it is once it passed the
            // checks (echoed only without its credentials).
            if (value != "sqlite" && !PgConnectionString::isPostgresUri(value))
                return Result::failure(CoordCode::Invalid,
                    "invalid value for --store: " + PgConnectionString::redacted(value));
            if (value != "sqlite") {
                // An empty refusal means the connection string is acceptable; otherwise its text
                // becomes the error message unchanged.
                const std::string refusal = PgConnectionString::refusal(value);
                if (!refusal.empty())
                    return Result::failure(CoordCode::Invalid, refusal);
            }
            config.store = value;
        } else if (name == "profile") {
            if (value != "dev" && value != "prod")
                return invalid();
            config.profile = value;
        } else if (name == "listen") {
            if (!AddressAllocator::parseAddress(value, address))
                return invalid();
            config.listen = value;
        } else if (name == "port") {
            // 0: the system picks a free port (tests); the listener logs it.
            if (!readInt(value, 0, 65535, config.port))
                return invalid();
        } else if (name == "relay_port") {
            if (!readInt(value, 0, 65535, config.relayPort))
                return invalid();
        } else if (name == "relay_rate_pps") {
            if (!readInt(value, 0, 10000000, config.relayRatePps))
                return invalid();
        } else if (name == "relay_rate_mbps") {
            if (!readInt(value, 0, 100000, config.relayRateMbps))
                return invalid();
        } else if (name == "public_host") {
            if (!isHostText(value))
                return invalid();
            config.publicHost = value;
        } else if (name == "relay_host") {
            if (!isHostText(value))
                return invalid();
            config.relayHost = value;
        } else if (name == "instance") {
            if (!isUrlSafeName(value))
                return invalid();
            config.instance = value;
        } else if (name == "address_pool") {
            if (!AddressAllocator::parseSubnet(value, 8, 24, pool))
                return invalid();
            config.addressPool = value;
        } else if (name == "tls_cert_path") {
            config.tlsCertPath = value;
        } else if (name == "tls_key_path") {
            config.tlsKeyPath = value;
        } else if (name == "session_lifetime_h") {
            // 24 * 366 is 8784 hours, so a lifetime may span a full leap year. Zero is refused, as
            // it would make sessions expire the moment they start.
            if (!readInt(value, 1, 24 * 366, config.sessionLifetimeH))
                return invalid();
        } else if (name == "max_sessions_per_user") {
            if (!readInt(value, 0, kMaxSessionsPerUserLimit, config.maxSessionsPerUser))
                return invalid();
        } else if (name == "device_token_lifetime_h") {
            if (!readInt(value, 1, 24 * 366, config.deviceTokenLifetimeH))
                return invalid();
        } else if (name == "bundle_lifetime_h") {
            // At most 720 hours, that is 30 days. The quarantine of released addresses grows with
            // this value.
            if (!readInt(value, 1, 24 * 30, config.bundleLifetimeH))
                return invalid();
        } else if (name == "auth_timeout_ms") {
            if (!readInt(value, 1, 600000, config.authTimeoutMs))
                return invalid();
        } else if (name == "ws_idle_timeout_s") {
            if (!readInt(value, 1, 24 * 3600, config.wsIdleTimeoutS))
                return invalid();
        } else if (name == "log_file") {
            if (value.empty())
                return invalid();
            config.logFile = value;
        }
    }
    // Compares only whether each path is set: both or neither pass, one alone is refused. Inside
    // the loop this would fail on the certificate, which is visited before its key.
    if (config.tlsCertPath.empty() != config.tlsKeyPath.empty())
        return Result::failure(CoordCode::Invalid, "--tls_cert_path and --tls_key_path go together");
    // Has to follow the loop, so that a given public host is copied and not the default. An empty
    // relay_host is refused above, so empty here means it was not given.
    if (config.relayHost.empty())
        config.relayHost = config.publicHost;
    // The standard location is looked up only when no data_dir was given, so a system without one
    // can still run with an explicit folder.
    if (config.dataDir.empty()) {
        const std::string data = RyStandardPaths::writableLocation(RyStandardPaths::ApplicationLocalData).toStdString();
        if (data.empty())
            return Result::failure(CoordCode::Invalid, "no data folder: give --data_dir");
        config.dataDir = data + "/HalvoCoordService";
    }
    return Result::success(std::move(config));
}

std::string CoordConfig::publicUrl() const
{
    // There is no plain listener: agents send passwords and tokens.
    return "https://" + publicHost + ":" + std::to_string(port);
}
