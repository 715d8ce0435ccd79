/*
 * Checks how environment variables turn into folder paths, and that unique directories are new and
 * private. The tests change the process environment through a scoped guard, so each table row sees
 * its own values and the earlier ones return afterwards. Expected paths cover trailing slashes,
 * relative values, unset variables and the root folder, where careless joining would give doubled
 * or missing slashes.
 */
#include "core/platform/fs/StandardFolders.h"

#include "core/platform/TempFolder.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace ry::plat;

namespace {

// Sets one variable for the life of the object, then restores it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
        if (const char* old = ::getenv(name))
            saved_ = old;
        // Null means unset, which differs from an empty value; the runtime folder rows use both.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass
    // literals.
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace

TEST(StandardFoldersTest, EnvironmentValue)
{
    ScopedVariable set("RY_STANDARD_FOLDERS_TEST", "value=with equals");
    ScopedVariable unset("RY_STANDARD_FOLDERS_UNSET", nullptr);
    EXPECT_EQ(environmentValue("RY_STANDARD_FOLDERS_TEST"), "value=with equals");
    EXPECT_EQ(environmentValue("RY_STANDARD_FOLDERS_UNSET"), "");
    EXPECT_EQ(environmentValue(""), "");
    EXPECT_EQ(environmentValue("RY_STANDARD_FOLDERS_TEST=x"), "");
    // The name has 24 characters, so 26 takes in the NUL and the "x". Cutting at the NUL would
    // wrongly find the variable set above.
    EXPECT_EQ(environmentValue(std::string("RY_STANDARD_FOLDERS_TEST\0x", 26)), "");
}

TEST(StandardFoldersTest, UserRuntimeFolder)
{
    const std::string shm = "/dev/shm/halvo-netcfg-" + std::to_string(::geteuid());
    struct Row {
        const char* runtime;
        std::string expected;
    };
    // Only an absolute XDG_RUNTIME_DIR counts. A relative, empty or unset one gives the /dev/shm
    // path, which carries the effective uid to keep users apart.
    const Row rows[] = {
        {"/run/user/1000", "/run/user/1000/halvo-netcfg"},
        {"/run/user/1000//", "/run/user/1000/halvo-netcfg"},
        {"relative/run", shm},
        {"", shm},
        {nullptr, shm},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.runtime ? row.runtime : "(unset)");
        ScopedVariable runtime("XDG_RUNTIME_DIR", row.runtime);
        EXPECT_EQ(userRuntimeFolder("halvo-netcfg"), row.expected);
    }
}

TEST(StandardFoldersTest, TrailingSlashesAndRoot)
{
    // Both stay fixed for the whole table: number 8 must give "/cfg" from "/cfg//", while number
    // 9, with XDG_DATA_HOME unset, has to be built from HOME.
    ScopedVariable config("XDG_CONFIG_HOME", "/cfg//");
    ScopedVariable data("XDG_DATA_HOME", nullptr);
    struct Row {
        const char* home;
        const char* tmpdir;
        int number;
        std::string expected;
    };
    // Number 7 ends in exactly one slash and turns a relative TMPDIR into "/tmp/". Number 6 drops
    // trailing slashes but keeps a lone "/", and joining below that root gives "/.local/share",
    // not "//.local/share".
    const Row rows[] = {
        {"/h/", "/t", 7, "/t/"},
        {"/h/", "/t//", 7, "/t/"},
        {"/h/", "/", 7, "/"},
        {"/h/", "t", 7, "/tmp/"},
        {"/h//", "/t", 6, "/h"},
        {"/", "/t", 6, "/"},
        {"/", "/t", 9, "/.local/share"},
        {"/h", "/t", 8, "/cfg"},
        {"/h", "/t", 24, "/h/.local/share/applications"},
        {"/h", "/t", 30, "/h/.local/share/fonts"},
        {"/h", "/t", 26, "/usr/share/applications"},
        {"/h", "/t", 17, "/h/Desktop"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.home) + " " + row.tmpdir + " " + std::to_string(row.number));
        ScopedVariable home("HOME", row.home);
        ScopedVariable tmp("TMPDIR", row.tmpdir);
        EXPECT_EQ(standardFolder(row.number), row.expected);
    }
}

TEST(StandardFoldersTest, UniqueDirectoriesArePrivate)
{
    TempFolder folder;
    const std::string prefix = folder / "base-";
    const std::string first = makeUniqueDirectory(prefix);
    const std::string second = makeUniqueDirectory(prefix);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    for (const std::string& path : {first, second}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(path.rfind(prefix, 0), 0u);
        // The unique part is six characters appended directly to the prefix, with no separator
        // added.
        EXPECT_EQ(path.size(), prefix.size() + 6);
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a directory would fail the next
        // check.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_EQ(makeUniqueDirectory(folder / "missing/base-"), "");
    EXPECT_EQ(makeUniqueDirectory(std::string("a\0b", 3)), "");
}
