/*
 * Feeds CoordConfig::parse name and value pairs and checks the configuration or the refusal that
 * comes back. One test pins what stands when no option is given, one the given values and those
 * derived from them, and one runs a table of bad values against their exact messages. The first
 * depends on the process environment, so it fixes XDG_DATA_HOME through a scoped guard, while the
 * others pass data_dir themselves. Where success is expected, ok() is asserted before the parsed
 * values are looked at.
 */
#include "server/coord/CoordConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets an environment variable for one test and gives the old value back.
class ScopedEnv {
public:
    // Keeps the name as a bare pointer, so the string behind it must outlive the guard, as a
    // literal does.
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before setenv runs, because the pointer from getenv may not
        // survive a change to the variable.
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty means the variable was not set, which differs from set to "": the destructor unsets it
    // in the first case and restores "" in the second.
    std::optional<std::string> old_;
};

}  // namespace

TEST(CoordConfigTest, Defaults)
{
    // Must come before parse and stay in scope, since the expected data folder is built from this
    // value.
    ScopedEnv data("XDG_DATA_HOME", "/srv/test-data");
    const CoordResult<CoordConfig> parsed = CoordConfig::parse({});
    ASSERT_TRUE(parsed.ok()) << parsed.message;
    const CoordConfig& c = parsed.value;
    EXPECT_EQ(c.dataDir, "/srv/test-data/HalvoCoordService");
    EXPECT_EQ(c.store, "sqlite");
    EXPECT_EQ(c.profile, "dev");
    EXPECT_TRUE(c.autoVerifyByDefault());
    EXPECT_EQ(c.listen, "127.0.0.1");
    EXPECT_EQ(c.port, 9800);
    EXPECT_EQ(c.relayPort, 9801);
    EXPECT_EQ(c.publicHost, "127.0.0.1");
    EXPECT_EQ(c.relayHost, "127.0.0.1");
    EXPECT_EQ(c.instance, "default");
    EXPECT_EQ(c.addressPool, "10.77.0.0/16");
    EXPECT_EQ(c.sessionLifetimeMs(), 336ll * 3600 * 1000);
    // 720 h is 2,592,000,000 ms, more than a 32-bit int holds, so the ll suffix is needed to
    // multiply in a wider type.
    EXPECT_EQ(c.deviceTokenLifetimeMs(), 720ll * 3600 * 1000);
    EXPECT_EQ(c.quarantineMs(), 96ll * 3600 * 1000);
    EXPECT_EQ(c.publicUrl(), "https://127.0.0.1:9800");
}

TEST(CoordConfigTest, GivenValues)
{
    // Both TLS paths are given because one alone is refused, as the last row of the refusal table
    // shows.
    const CoordResult<CoordConfig> parsed = CoordConfig::parse({{"data_dir", "/var/lib/coord"}, {"profile", "prod"},
        {"port", "8443"}, {"public_host", "coord.example.test"}, {"tls_cert_path", "/etc/c.pem"},
        {"tls_key_path", "/etc/k.pem"}, {"bundle_lifetime_h", "24"}, {"instance", "eu-1"}});
    ASSERT_TRUE(parsed.ok()) << parsed.message;
    EXPECT_EQ(parsed.value.dataDir, "/var/lib/coord");
    EXPECT_FALSE(parsed.value.autoVerifyByDefault());
    // No relay host is given here, so it follows public_host.
    EXPECT_EQ(parsed.value.relayHost, "coord.example.test");
    EXPECT_EQ(parsed.value.publicUrl(), "https://coord.example.test:8443");
    // A bundle lifetime of 24 h gives 48 h here, against 96 h by default: the quarantine is
    // derived from that option.
    EXPECT_EQ(parsed.value.quarantineMs(), 48ll * 3600 * 1000);
    EXPECT_EQ(parsed.value.instance, "eu-1");
    EXPECT_FALSE(parsed.value.usesPostgres());
    EXPECT_EQ(parsed.value.maxSessionsPerUser, CoordStore::kDefaultMaxSessionsPerUser);
    // 0 lifts the cap.
    const CoordResult<CoordConfig> uncapped =
        CoordConfig::parse({{"data_dir", "/tmp/x"}, {"max_sessions_per_user", "0"}});
    ASSERT_TRUE(uncapped.ok()) << uncapped.message;
    EXPECT_EQ(uncapped.value.maxSessionsPerUser, 0);
    // A connection string is kept as it is, for libpq.
    const char* const uri = "postgresql://halvo@/halvo?host=/run/postgresql";
    // This URI carries no password and names a Unix socket folder, so neither of the store
    // refusals about passwords and remote hosts applies.
    const CoordResult<CoordConfig> postgres = CoordConfig::parse({{"data_dir", "/tmp/x"}, {"store", uri}});
    ASSERT_TRUE(postgres.ok()) << postgres.message;
    EXPECT_EQ(postgres.value.store, uri);
    EXPECT_TRUE(postgres.value.usesPostgres());
}

TEST(CoordConfigTest, RefusalsNameTheOption)
{
    struct Row {
        const char* name;
        const char* value;
        const char* message;
    };
    const Row rows[] = {
        {"colour", "red", "unknown option --colour"},
        {"port", "-1", "invalid value for --port: -1"},
        {"port", "65536", "invalid value for --port: 65536"},
        {"port", "80x", "invalid value for --port: 80x"},
        {"relay_port", "", "invalid value for --relay_port: "},
        {"relay_port", "65536", "invalid value for --relay_port: 65536"},
        {"relay_rate_pps", "-1", "invalid value for --relay_rate_pps: -1"},
        {"relay_rate_mbps", "fast", "invalid value for --relay_rate_mbps: fast"},
        {"max_sessions_per_user", "-1", "invalid value for --max_sessions_per_user: -1"},
        {"max_sessions_per_user", "100001", "invalid value for --max_sessions_per_user: 100001"},
        {"listen", "localhost", "invalid value for --listen: localhost"},
        {"listen", "1.2.3.256", "invalid value for --listen: 1.2.3.256"},
        {"profile", "test", "invalid value for --profile: test"},
        {"store", "postgres", "invalid value for --store: postgres"},
        {"store", "host=/tmp password=secret", "invalid value for --store: host=/tmp"},
        {"store", "postgresql://halvo:secret@/halvo?host=/run/postgresql",
            "put the database password in ~/.pgpass or PGPASSFILE, not in --store"},
        {"store", "postgresql://halvo@db.invalid/halvo?sslmode=require",
            "a database host other than a Unix socket or loopback needs sslmode=verify-full in --store"},
        {"public_host", "evil.test/path", "invalid value for --public_host: evil.test/path"},
        {"instance", "a b", "invalid value for --instance: a b"},
        {"address_pool", "10.77.0.1/16", "invalid value for --address_pool: 10.77.0.1/16"},
        {"address_pool", "10.77.0.0/25", "invalid value for --address_pool: 10.77.0.0/25"},
        {"session_lifetime_h", "0", "invalid value for --session_lifetime_h: 0"},
        {"device_token_lifetime_h", "-5", "invalid value for --device_token_lifetime_h: -5"},
        {"bundle_lifetime_h", "100000", "invalid value for --bundle_lifetime_h: 100000"},
        {"tls_cert_path", "/etc/c.pem", "--tls_cert_path and --tls_key_path go together"},
    };
    for (const Row& row : rows) {
        // Every row fails on the same lines below, so the trace tells which one it was.
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        // The valid data_dir leaves the row's own option as the cause of the refusal.
        const CoordResult<CoordConfig> parsed = CoordConfig::parse({{row.name, row.value}, {"data_dir", "/tmp/x"}});
        EXPECT_EQ(parsed.code, CoordCode::Invalid);
        // Compares the whole message, so extra text such as an echoed secret would fail the row;
        // EXPECT lets the remaining rows still run.
        EXPECT_EQ(parsed.message, row.message);
    }
}
