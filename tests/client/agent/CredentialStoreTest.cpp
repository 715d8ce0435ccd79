/*
 * Checks where the login session and the VPN device token end up: descriptive session fields in
 * the settings file, tokens in .volt files, and no clear text of a token elsewhere. Tests write
 * through the credentials object of a recording context, then read the values back and search the
 * files and the recorded lines. ScopedHome is declared before the context or agent in these tests,
 * so its folder is in place when they start and is released after them. Failure cases first store
 * a probe token, because that creates the files they then spoil.
 */
#include "client/agent/CredentialStore.h"
#include "client/agent/HalvoVpnAgent.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "client/agent/UserSession.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"
#include "tests/client/agent/support/ScopedHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

using cplanetest::RecordingControlPlaneContext;
using cplanetest::ScopedHome;

// Walks the whole tree, so callers need not know the folder layout. The root must exist, since
// this form of the iterator throws otherwise.
std::vector<std::string> voltFiles(const std::string& root)
{
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".volt")
            files.push_back(entry.path().string());
    return files;
}

void fillSession(UserSession& session, const char* token)
{
    session.baseUrl = "https://coord.test:9800";
    session.sessionToken = token;
    // Larger than a 32-bit integer holds and not a whole second, so both narrowing and rounding to
    // seconds would show up in the round trip.
    session.expiresAtMs = 1'900'000'000'123;
    session.email = "u@x.test";
    session.displayName = "U Ser";
    session.workspaceId = "ws-1";
    session.role = "member";
}

TEST(CredentialStoreTest, SessionRoundTripKeepsTheTokenOutOfTheSettingsFile)
{
    ScopedHome home;
    RecordingControlPlaneContext context;
    fillSession(context.session(), "secret-session-token-1");
    context.credentials().persistUserSession();

    const std::string settings = ScopedHome::read(home.settingsFile());
    EXPECT_NE(settings.find("\"userSession\""), std::string::npos);
    EXPECT_NE(settings.find("u@x.test"), std::string::npos);
    EXPECT_TRUE(home.filesHolding("secret-session-token-1").empty());
    const std::vector<std::string> volts = voltFiles(home.root());
    // Has to be an ASSERT: volts[0] is read next, and going on with an empty vector would be
    // undefined behaviour.
    ASSERT_EQ(volts.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(volts[0].c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be read and
    // write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const StoredUserSession stored = context.credentials().loadUserSession();
    EXPECT_EQ(stored.baseUrl, RyString("https://coord.test:9800"));
    EXPECT_EQ(stored.token, RyString("secret-session-token-1"));
    EXPECT_EQ(stored.expiresAtMs, 1'900'000'000'123);
    EXPECT_EQ(stored.email, RyString("u@x.test"));
    EXPECT_EQ(stored.displayName, RyString("U Ser"));
    EXPECT_EQ(stored.workspaceId, RyString("ws-1"));
    EXPECT_EQ(stored.role, RyString("member"));

    // Removal has to clear both places, the group in the settings file and the secret file. A
    // later load then yields an empty token instead of failing.
    context.credentials().removeStoredUserSession();
    EXPECT_EQ(ScopedHome::read(home.settingsFile()).find("userSession"), std::string::npos);
    EXPECT_TRUE(voltFiles(home.root()).empty());
    EXPECT_EQ(context.credentials().loadUserSession().token, RyString());
}

TEST(CredentialStoreTest, WithoutATokenNothingIsWritten)
{
    ScopedHome home;
    RecordingControlPlaneContext context;
    // The other fields are filled as usual, so the missing token alone is what keeps the whole
    // group from being written.
    fillSession(context.session(), "");
    context.credentials().persistUserSession();
    EXPECT_EQ(ScopedHome::read(home.settingsFile()).find("userSession"), std::string::npos);
}

TEST(CredentialStoreTest, APlantedTokenInTheGroupGoesAtTheNextSave)
{
    ScopedHome home;
    // An ofstream creates the file but not its folder, so the parent has to be there first.
    std::filesystem::create_directories(std::filesystem::path(home.settingsFile()).parent_path());
    {
        // The inner block closes the stream, so the planted text is flushed to disk before the
        // context and the save get to see it.
        std::ofstream out(home.settingsFile());
        out << R"({"userSession": {"token": "planted-1", "token/y": "planted-2", "email": "old"}})";
    }
    RecordingControlPlaneContext context;
    fillSession(context.session(), "tok");
    context.credentials().persistUserSession();
    const std::string settings = ScopedHome::read(home.settingsFile());
    // Both planted values share this prefix, so one search covers the plain "token" key and the
    // nested-looking "token/y". Saving must therefore drop keys it does not write itself, not just
    // overwrite known ones.
    EXPECT_EQ(settings.find("planted"), std::string::npos) << settings;
    EXPECT_NE(settings.find("u@x.test"), std::string::npos);
}

TEST(CredentialStoreTest, MigrationOfTheDeprecatedKey)
{
    struct Case {
        const char* name;
        const char* stored;  // device token in the secret file, or null
        const char* key;     // "ws/device_token" at start
        const char* current;
        bool logsIgnoring;
        bool emptiesKey;
    };
    // A token on the key is not adopted: with nothing stored it is dropped with a log line, and
    // the current token stays empty. With a stored token the key is emptied without that line. A
    // key of blanks counts as unset, so the last row neither logs nor saves.
    const Case cases[] = {
        {"key only: discarded with the line", nullptr, "cfg-token", "", true, true},
        {"stored and key: stored wins, silently", "stored-token", "cfg-token", "stored-token", false, true},
        {"stored only", "stored-token", "", "stored-token", false, false},
        {"neither", nullptr, "  ", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        // Stored before the context is built, so the token is already there at whatever point the
        // code first looks for it.
        if (c.stored) {
            ASSERT_TRUE(credentials::deviceTokenVolt().store("deviceToken", c.stored));
        }
        RecordingControlPlaneContext context;
        // Set directly on the settings, as if read at start; the migration call below is then the
        // step under test.
        context.agentSettings.wsDeviceToken = c.key;
        context.credentials().migrateDeviceToken();
        EXPECT_EQ(context.credentials().currentDeviceToken(), RyString(c.current));
        EXPECT_EQ(context.linesStarting("log Ignoring deprecated ws/device_token config entry; protected device token "
                                        "storage is required")
                      .size(),
                  c.logsIgnoring ? 1u : 0u);
        EXPECT_EQ(context.linesStarting("saved ws/device_token=\"\"").size(), c.emptiesKey ? 1u : 0u);
        EXPECT_TRUE(home.filesHolding("cfg-token").empty());
    }
}

TEST(CredentialStoreTest, PersistDeviceToken)
{
    ScopedHome home;
    RecordingControlPlaneContext context;
    // The key holds the same token beforehand, so the check below shows that a successful store
    // also empties it.
    context.agentSettings.wsDeviceToken = " tok ";
    EXPECT_TRUE(context.credentials().persistDeviceToken(" tok "));
    EXPECT_EQ(context.credentials().currentDeviceToken(), RyString("tok"));
    EXPECT_EQ(context.agentSettings.wsDeviceToken, RyString());
    RyString loaded;
    EXPECT_TRUE(credentials::deviceTokenVolt().load("deviceToken", loaded));
    EXPECT_EQ(loaded, RyString("tok"));

    // A token of blanks is trimmed to nothing and works as a removal: it reports success, clears
    // the token in memory and deletes the secret file.
    EXPECT_TRUE(context.credentials().persistDeviceToken(" \t"));
    EXPECT_EQ(context.credentials().currentDeviceToken(), RyString());
    EXPECT_FALSE(credentials::deviceTokenVolt().load("deviceToken", loaded));
    EXPECT_TRUE(voltFiles(home.root()).empty());
}

TEST(CredentialStoreTest, AFailedStoreWarnsWithTheVoltTextAndKeepsTheTokenInMemoryOnly)
{
    ScopedHome home;
    RecordingControlPlaneContext context;
    // Where the service folder belongs stands a regular file.
    ASSERT_TRUE(credentials::deviceTokenVolt().store("deviceToken", "probe"));
    const std::vector<std::string> probe = voltFiles(home.root());
    ASSERT_EQ(probe.size(), 1u);
    // Taking the folder from the probe's path avoids repeating the store's layout here. With a
    // regular file under that name, the directory can't be created again and the next store has to
    // fail.
    const std::filesystem::path folder = std::filesystem::path(probe[0]).parent_path();
    std::filesystem::remove_all(folder);
    { std::ofstream(folder.string()) << "x"; }

    context.agentSettings.wsDeviceToken = "dev-token-9";
    // The result reports the failed store, yet the token stays current, so the running process can
    // go on using it.
    EXPECT_FALSE(context.credentials().persistDeviceToken("dev-token-9"));
    EXPECT_EQ(context.credentials().currentDeviceToken(), RyString("dev-token-9"));
    EXPECT_EQ(context.linesStarting("log WARNING: Unable to persist VPN device token in protected storage: "
                                    "Unable to create RyVolt directory")
                  .size(),
              1u);
    // The key does not keep it either.
    EXPECT_EQ(context.agentSettings.wsDeviceToken, RyString());
    EXPECT_TRUE(home.filesHolding("dev-token-9").empty());
    // The recorded lines hold log output and saved settings alike, so this covers a leak through
    // the warning as well as through a written key.
    for (const std::string& line : context.lines)
        EXPECT_EQ(line.find("dev-token-9"), std::string::npos) << line;
}

TEST(CredentialStoreTest, AnOpenMasterKeyIsRefusedAndNoClearTextAppears)
{
    ScopedHome home;
    RecordingControlPlaneContext context;
    // This first store makes the master key file exist; the search below needs it to find the
    // path.
    ASSERT_TRUE(credentials::deviceTokenVolt().store("deviceToken", "probe"));
    std::string masterKey;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root()))
        if (entry.path().filename() == "master.key")
            masterKey = entry.path().string();
    ASSERT_FALSE(masterKey.empty());
    // Mode 0644 lets group and others read the key. The store must then refuse to use it, and must
    // not fall back to writing the token unprotected.
    ASSERT_EQ(::chmod(masterKey.c_str(), 0644), 0);

    EXPECT_FALSE(context.credentials().persistDeviceToken("dev-token-7"));
    const std::vector<std::string> warnings =
        context.linesStarting("log WARNING: Unable to persist VPN device token in protected storage: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("CryptProtectData unavailable"), std::string::npos) << warnings[0];
    EXPECT_TRUE(home.filesHolding("dev-token-7").empty());
}

TEST(CredentialStoreTest, TheAgentMovesATokenSetOnItsKeyIntoTheSecretFile)
{
    ScopedHome home;
    agenttest::ScopedWorkFolder work;
    // The agent lives inside the lambda, so it is destroyed before the searches below, which
    // therefore also cover what it writes while shutting down.
    ry::test::runInLoop([&] {
        HalvoVpnAgent agent(RyString(ry::test::uniqueIpcName("cpagent")), "tunvpn", "HalvoVpnAgent", nullptr);
        // As "setRemoteConfig" or a configuration file would hand it in.
        agent.setConfigValue("ws/device_token", RyJsonValue(RyString(" dev-tok-5 ")), true, true);
        // No migration call is made here: setting the key is enough for the agent to trim the
        // token, store it and empty the key again.
        EXPECT_EQ(agent.controlContext().currentDeviceToken(), RyString("dev-tok-5"));
        EXPECT_EQ(agent.settings().wsDeviceToken, RyString());
        RyString stored;
        EXPECT_TRUE(credentials::deviceTokenVolt().load("deviceToken", stored));
        EXPECT_EQ(stored, RyString("dev-tok-5"));
    });
    EXPECT_TRUE(home.filesHolding("dev-tok-5").empty());
    // The work folder is searched on its own, because the search above is made through the home
    // object.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(ScopedHome::read(entry.path().string()).find("dev-tok-5"), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
