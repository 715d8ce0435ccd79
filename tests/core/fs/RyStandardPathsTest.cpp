/*
 * Checks how standard folders are derived from the environment, the account entry and the
 * user-dirs file, and how paths are converted and joined. The fixture points all relevant
 * variables into one fresh folder, so expected results can be spelled out exactly. Cases that
 * would change the whole process, such as switching the user or turning test mode on, run in
 * forked children that report back by exit code or pipe.
 */
#include "core/fs/RyStandardPaths.h"

#include "support/fs/FsTestSupport.h"
#include "core/fs/RyStandardLocationProvider.h"
#include "core/platform/TempFolder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Folders = std::vector<std::string>;

// HOME, TMPDIR and the XDG base variables pointed into one fresh folder.
class RyStandardPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = folder_ / "home";
        tmp_ = folder_ / "tmp";
        // Only home and tmp are created. The config, data and cache folders are merely named, so a
        // test can tell whether a lookup created them, and one that needs the config folder makes
        // it itself.
        ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
        config_ = home_ + "/cfg";
        data_ = home_ + "/data";
        cache_ = home_ + "/cache";
        env_.set("HOME", home_);
        env_.set("TMPDIR", tmp_);
        env_.set("XDG_CONFIG_HOME", config_);
        env_.set("XDG_DATA_HOME", data_);
        env_.set("XDG_CACHE_HOME", cache_);
    }

    static Folders locations(int id) { return asVector(RyStandardPaths::standardLocations(id)); }

    TempFolder folder_;
    ScopedEnvironment env_;
    std::string home_, tmp_, config_, data_, cache_;
};

}  // namespace

TEST(RyStandardPathsNameTest, DisplayNames)
{
    // The array position is the location id, so the order of these names has to follow the
    // numbering.
    const char* const names[] = {
        "Desktop", "Documents", "Pictures", "Music", "Videos", "Downloads",
        "Applications", "Fonts", "Home", "Temporary", "Data", "Config",
        "Application Data", "Application Config", "Application Local Data", "Cache", "Runtime",
    };
    for (int id = 0; id <= 16; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(RyStandardPaths::locationName(id), names[id]);
    }
    // 17 and -1 lie just outside the valid range of 0 to 16 on either side.
    EXPECT_EQ(RyStandardPaths::locationName(17), "Unknown");
    EXPECT_EQ(RyStandardPaths::locationName(-1), "Unknown");
}

TEST_F(RyStandardPathsTest, EveryLocationFromTheEnvironment)
{
    // The temporary location ends with a slash, unlike the other folders in the table.
    const std::string tmp = tmp_ + "/";
    struct Row {
        int id;
        Folders expected;
    };
    // The order inside each list matters, because the first entry is also the writable location.
    // Data, for example, lists the config folder before the data folder and so writes to config.
    // Ids outside the known range answer home.
    const Row rows[] = {
        {RyStandardPaths::Desktop, {home_ + "/Desktop"}},
        {RyStandardPaths::Documents, {home_ + "/Documents"}},
        {RyStandardPaths::Pictures, {home_ + "/Pictures"}},
        {RyStandardPaths::Music, {home_ + "/Music"}},
        {RyStandardPaths::Videos, {home_ + "/Videos"}},
        {RyStandardPaths::Downloads, {home_ + "/Downloads"}},
        // 26 and 27 name the same folder; it is listed once.
        {RyStandardPaths::Applications,
         {data_ + "/applications", "/usr/local/share/applications", "/usr/share/applications"}},
        {RyStandardPaths::Fonts, {data_ + "/fonts", "/usr/local/share/fonts", "/usr/share/fonts"}},
        {RyStandardPaths::Home, {home_}},
        {RyStandardPaths::Temporary, {tmp}},
        {RyStandardPaths::Data, {config_, data_}},
        {RyStandardPaths::Config, {config_}},
        {RyStandardPaths::ApplicationData, {config_, data_}},
        {RyStandardPaths::ApplicationConfig, {config_, data_}},
        {RyStandardPaths::ApplicationLocalData, {data_}},
        {RyStandardPaths::Cache, {cache_, data_}},
        {RyStandardPaths::Runtime, {tmp}},
        {17, {home_}},
        {-1, {home_}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(RyStandardPaths::locationName(row.id).toStdString() + " " + std::to_string(row.id));
        EXPECT_EQ(locations(row.id), row.expected);
        EXPECT_EQ(RyStandardPaths::writableLocation(row.id), row.expected.front());
    }
    // Nothing is created outside test mode.
    struct stat st {};
    // The config folder was never made by SetUp, so its absence shows that the lookups did not
    // create it.
    EXPECT_NE(::stat(config_.c_str(), &st), 0);
}

TEST_F(RyStandardPathsTest, UnusableVariablesFallBackToDefaults)
{
    struct Row {
        const char* name;
        bool unset;
        const char* value;
    };
    // An empty or relative value must behave just like an unset variable, so every row expects the
    // same defaults below home.
    const Row rows[] = {
        {"unset", true, ""},
        {"empty", false, ""},
        {"relative", false, "relative/folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
            if (row.unset)
                env_.unset(name);
            else
                env_.set(name, row.value);
        }
        EXPECT_EQ(locations(RyStandardPaths::ApplicationData),
                  (Folders{home_ + "/.config", home_ + "/.local/share"}));
        EXPECT_EQ(locations(RyStandardPaths::Cache), (Folders{home_ + "/.cache", home_ + "/.local/share"}));
        // The fallback keeps the trailing slash that the temporary location has when TMPDIR is
        // usable.
        EXPECT_EQ(locations(RyStandardPaths::Temporary), Folders{"/tmp/"});
    }
}

TEST_F(RyStandardPathsTest, HomeFromTheAccountWhenHomeIsUnsetOrEmpty)
{
    const struct passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    // The name is copied at once because later getpwuid calls may overwrite the returned record.
    std::string expected = account->pw_dir;
    // Trailing slashes are dropped to match the expected form, so "/home/u/" becomes "/home/u".
    // The size check keeps a home of "/" from turning into an empty string.
    while (expected.size() > 1 && expected.back() == '/')
        expected.pop_back();
    env_.unset("HOME");
    EXPECT_EQ(locations(RyStandardPaths::Home), Folders{expected});
    env_.set("HOME", "");
    EXPECT_EQ(locations(RyStandardPaths::Home), Folders{expected});
}

TEST_F(RyStandardPathsTest, UserDirsFile)
{
    // SetUp leaves this folder uncreated, and the file below needs it.
    ASSERT_EQ(::mkdir(config_.c_str(), 0700), 0);
    // The lines cover a comment to skip, leading blanks to accept, a trailing slash to drop and a
    // bare $HOME. $HOMEWORK starts with the text $HOME but is a different variable, so replacing
    // the prefix alone would give a wrong folder.
    writeWholeFile(config_ + "/user-dirs.dirs",
                   "# XDG_DESKTOP_DIR=\"/commented/out\"\n"
                   "XDG_DESKTOP_DIR=\"$HOME/My Desk\"\n"
                   "  XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\n"
                   "XDG_MUSIC_DIR=\"/srv/music/\"\n"
                   "XDG_PICTURES_DIR=\"relative/pics\"\n"
                   "XDG_VIDEOS_DIR=\"$HOME\"\n"
                   "XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n");
    struct Row {
        int id;
        std::string expected;
    };
    const Row rows[] = {
        {RyStandardPaths::Desktop, home_ + "/My Desk"},
        {RyStandardPaths::Documents, home_ + "/My Docs"},
        {RyStandardPaths::Music, "/srv/music"},
        {RyStandardPaths::Pictures, home_ + "/Pictures"},   // relative: ignored
        {RyStandardPaths::Videos, home_},
        {RyStandardPaths::Downloads, home_ + "/Downloads"},  // another variable: ignored
        {99, home_},                                        // unknown ids answer home
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(RyStandardPaths::writableLocation(row.id), row.expected);
    }
    // Provider numbers without a folder of their own answer the desktop.
    EXPECT_EQ(RyStandardPaths::providerLocation(13), home_ + "/My Desk");
    EXPECT_EQ(RyStandardPaths::providerLocation(-5), home_ + "/My Desk");
}

// With no home at all the first folders are missing and the list falls back
// to the config folder; without that too it is empty.
TEST_F(RyStandardPathsTest, NoHomeFallsBackToConfigThenNothing)
{
    // Changing to an arbitrary uid needs privileges, so the test is skipped for ordinary users.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child under a uid without an account";
    // The user switch and the removed variables would affect all later tests, so they are confined
    // to a child. It leaves through _exit, which skips destructors that would otherwise delete the
    // parent's temporary folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 54321 has no passwd entry on the build machine.
        if (::getpwuid(54321) != nullptr || ::setuid(54321) != 0)
            ::_exit(2);
        ::unsetenv("HOME");
        // With no home the desktop cannot be formed, and the config folder from XDG_CONFIG_HOME is
        // the next choice.
        if (RyStandardPaths::writableLocation(RyStandardPaths::Desktop) != RyString(config_))
            ::_exit(3);
        if (RyStandardPaths::standardLocations(RyStandardPaths::Home).size() != 1)
            ::_exit(4);
        ::unsetenv("XDG_CONFIG_HOME");
        // Once that variable is gone too, both calls must answer empty instead of inventing a
        // path.
        if (!RyStandardPaths::standardLocations(RyStandardPaths::Desktop).isEmpty() ||
            !RyStandardPaths::writableLocation(RyStandardPaths::Home).isEmpty())
            ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A nonzero code tells which step failed: 2 for the user switch, 3 and 4 for the config
    // fallback, 5 for the empty result.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RyStandardPathsPathTest, ConvertPathAndJoinPath)
{
    struct ConvertRow {
        int form;
        const char* input;
        const char* expected;
    };
    // Forms 0 to 3 turn backslashes into slashes. Other numbers, here 9 and -1, return the text
    // unchanged.
    const ConvertRow converts[] = {
        {0, "C:\\a\\b", "C:/a/b"}, {1, "\\a\\b", "/a/b"}, {2, "C:\\a\\b", "C:/a/b"},
        {3, "a\\b/c", "a/b/c"},    {9, "a\\b", "a\\b"},    {-1, "a\\b", "a\\b"},
    };
    for (const ConvertRow& row : converts) {
        SCOPED_TRACE(row.form);
        EXPECT_EQ(RyStandardPaths::convertPath(row.input, row.form), row.expected);
    }
    EXPECT_EQ(RyStandardPaths::toNativePath("x\\y"), "x/y");
    EXPECT_EQ(RyStandardPaths::toNativePath(""), "");

    struct JoinRow {
        const char* folder;
        const char* name;
        const char* expected;
    };
    // If either part is empty, the other is returned without a separator. A folder that already
    // ends in a slash or backslash gets no second one, so "C:\f\" and "n" give "C:\f\n" with the
    // backslash kept.
    const JoinRow joins[] = {
        {"", "name", "name"},   {"/f", "", "/f"},         {"", "", ""},
        {"/f", "n", "/f/n"},    {"/f/", "n", "/f/n"},     {"C:\\f\\", "n", "C:\\f\\n"},
    };
    for (const JoinRow& row : joins) {
        SCOPED_TRACE(std::string(row.folder) + " + " + row.name);
        EXPECT_EQ(RyStandardPaths::joinPath(row.folder, row.name), row.expected);
    }
}

namespace {

// Runs test mode in a child (the switch and the base are process-wide) with
// the current directory in `cwd`; answers the child's base folder, or a text
// starting with "FAIL".
std::string testModeBaseInChild(const std::string& cwd)
{
    // The pipe carries the child's answer as text, because an exit code could not hold a path.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "FAIL pipe";
    const pid_t child = ::fork();
    if (child < 0)
        return "FAIL fork";
    if (child == 0) {
        ::close(pipeFds[0]);
        // Does not return: it sends the text and ends the child, so the first failed check is the
        // one reported. Failures also exit with 0, and the caller tells them apart by the text.
        auto answer = [&](const std::string& text) {
            (void)!::write(pipeFds[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::chdir(cwd.c_str()) != 0)
            answer("FAIL chdir");
        // This has to be read before the switch is turned on, since test mode redirects the
        // temporary location as well.
        const RyString temporary = RyStandardPaths::writableLocation(RyStandardPaths::Temporary);
        RyStandardPaths::testMode() = true;
        if (!RyStandardPaths::isTestModeEnabled())
            answer("FAIL switch");
        std::string base;
        // The range includes 17, an unknown id, which must get a folder of its own under the name
        // "Unknown".
        for (int id = 0; id <= 17; ++id) {
            const RyList<RyString> list = RyStandardPaths::standardLocations(id);
            if (list.size() != 1)
                answer("FAIL count " + std::to_string(id));
            const std::string entry = list[0].toStdString();
            const std::string name = "/" + RyStandardPaths::locationName(id).toStdString();
            // The entry has to end in "/" plus the display name and be longer than that. The size
            // test also keeps the subtraction in compare from wrapping around.
            if (entry.size() <= name.size() || entry.compare(entry.size() - name.size(), name.size(), name) != 0)
                answer("FAIL entry " + entry);
            const std::string entryBase = entry.substr(0, entry.size() - name.size());
            // The first id sets the base and all later ones must share it: "/x/Desktop" and
            // "/x/Music" both reduce to "/x".
            if (base.empty())
                base = entryBase;
            if (entryBase != base)
                answer("FAIL base differs " + entry);
            struct stat st {};
            // In test mode each folder must already exist after the lookup, in contrast to normal
            // mode.
            if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                answer("FAIL missing " + entry);
        }
        // The temporary path ends in a slash, so plain concatenation gives the full prefix of the
        // expected base.
        if (base.rfind(temporary.toStdString() + "RyStandardPathsTest-", 0) != 0)
            answer("FAIL base outside temporary " + base);
        struct stat st {};
        // lstat does not follow links, so a symlink in place of the base is refused. The folder
        // must be private to the current user.
        if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 ||
            st.st_uid != ::geteuid())
            answer("FAIL base mode " + base);
        answer(base);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    // The parent has closed its own write end, so read returns 0 once the child exits; with that
    // end open the loop would never finish. Reading comes before waitpid so that the child cannot
    // block on a full pipe.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A crash or abnormal exit is turned into a FAIL text too, so callers have one form of error
    // to check.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "FAIL child status " + std::to_string(status);
    return text;
}

}  // namespace

TEST_F(RyStandardPathsTest, TestModeUsesPrivateBasePerProcess)
{
    const std::string cwd = folder_ / "cwd";
    // The child starts in this folder, so anything created through a relative path would end up
    // here.
    ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
    // A planted folder with the old fixed name is never used.
    ASSERT_EQ(::mkdir((tmp_ + "/RyStandardPathsTest").c_str(), 0777), 0);

    const std::string first = testModeBaseInChild(cwd);
    const std::string second = testModeBaseInChild(cwd);
    ASSERT_EQ(first.rfind("FAIL", 0), std::string::npos) << first;
    ASSERT_EQ(second.rfind("FAIL", 0), std::string::npos) << second;
    // Both runs use the same TMPDIR, so different bases show that each process gets its own
    // folder.
    EXPECT_NE(first, second);
    struct stat st {};
    EXPECT_EQ(::lstat((cwd + "/RyStandardPathsTest").c_str(), &st), -1);
    // rmdir succeeds only on an empty folder, which makes it a check for leftovers of any name.
    EXPECT_EQ(::rmdir(cwd.c_str()), 0) << "test mode left something in the current directory";
    // This process never switched test mode on.
    EXPECT_FALSE(RyStandardPaths::isTestModeEnabled());
}
