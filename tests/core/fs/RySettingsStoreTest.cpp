/*
 * Exercises the settings store, which keeps values under slash-separated keys in memory and writes
 * them as nested JSON to settings.json in a folder named after organisation and application.
 * Constructing a store loads the file, setValue marks it dirty, and sync or the destructor writes
 * it out. ScopedHome supplies the config folder, so a store must be built after it. The later
 * tests deal with files that are damaged or cannot be read, where the store has to keep the old
 * data from being overwritten.
 */
#include "core/fs/RySettingsStore.h"

#include "core/base/RyLogger.h"
#include "support/fs/FsTestSupport.h"
#include "core/platform/fs/DurableReplace.h"
#include "core/platform/text/TypeName.h"
#include "core/types/RyJsonArray.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Compares exact type names, so an int does not pass as a double. The tests call it before
// get<T>() to establish the stored type first.
template <typename T>
bool holds(const RyAny& value)
{
    return value.typeName() == ry::plat::typeNameOf<T>();
}

// Fault hook that makes only the rename step fail with EIO. Returning 0 lets the other steps run
// normally, so the new content has been prepared by the time the failure comes.
int failRename(ry::plat::DurableReplaceStep step, std::string_view)
{
    return step == ry::plat::DurableReplaceStep::Rename ? EIO : 0;
}

class RySettingsStoreTest : public ::testing::Test {
protected:
    ScopedHome home{"ry_settings"};
    std::string agentFile() const { return home.config() + "/HALVO/HalvoVpnAgent/settings.json"; }
};

}  // namespace

TEST_F(RySettingsStoreTest, ExactFileBytes)
{
    struct Entry {
        const char* key;
        RyAny value;
    };
    struct Row {
        const char* name;
        std::vector<Entry> entries;
        const char* file;
    };
    // Members come out sorted, so "height" precedes "width" although it was set second. In the
    // third row "a" cannot be both a number and an object, and the deeper key wins: a=1 followed
    // by a/b=2 leaves only {"a": {"b": 2}}. A key made of separators has no segments and stores
    // nothing.
    const Row rows[] = {
        {"nested members in byte order",
         {{"window/width", 800}, {"window/height", 600}, {"name", RyString("x")}},
         R"({"name": "x","window": {"height": 600,"width": 800}})"},
        {"backslash separator", {{"a\\b", 1}}, R"({"a": {"b": 1}})"},
        {"value replaced by a deeper key", {{"a", 1}, {"a/b", 2}}, R"({"a": {"b": 2}})"},
        {"only separators", {{"///", 1}}, "{}"},
        {"no entries", {}, "{}"},
        {"empty segments dropped", {{"/x//y/", true}}, R"({"x": {"y": true}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own home, otherwise the store would load the previous row's file and
        // carry its keys along.
        ScopedHome fresh{"ry_settings"};
        RySettingsStore store("HALVO", "HalvoVpnAgent");
        for (const Entry& entry : row.entries)
            store.setValue(entry.key, entry.value);
        // The "no entries" row expects "{}" on disk, so sync writes even when nothing has been
        // set.
        store.sync();
        EXPECT_FALSE(store.isDirty());
        const std::string path = fresh.config() + "/HALVO/HalvoVpnAgent/settings.json";
        EXPECT_EQ(store.filePath(), path);
        EXPECT_EQ(readWholeFile(path), row.file);
    }
}

TEST_F(RySettingsStoreTest, PathsAndNoFolderBelowTheCurrentDirectory)
{
    struct Row {
        const char* name;
        const char* organisation;
        const char* application;
        const char* relative;
    };
    // Empty names are replaced by RyCore and Application, but an organisation of blanks loses its
    // folder level altogether. Blanks at the ends are trimmed, and slashes and backslashes inside
    // a name become underscores, so a name cannot add folder levels: "Tool/2" gives "Tool_2".
    const Row rows[] = {
        {"sanitised application", "My Org", "Tool/2", "/My Org/Tool_2/settings.json"},
        {"empty texts", "", "", "/RyCore/Application/settings.json"},
        {"organisation of blanks", "   ", "App", "/App/settings.json"},
        {"backslash and blanks trimmed", " Org\\x ", " App ", "/Org_x/App/settings.json"},
    };
    const fs::path before = fs::current_path();
    const std::string cwd = home.root() + "/cwd";
    fs::create_directory(cwd);
    // The process moves into an empty folder so that a path wrongly treated as relative would
    // leave something there to be found.
    fs::current_path(cwd);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The inner scope ends the store before the folder is inspected, so whatever the
            // destructor writes is covered as well.
            RySettingsStore store(row.organisation, row.application);
            EXPECT_EQ(store.filePath(), home.config() + row.relative);
            // The parent folder exists as soon as the store is constructed, before anything is set
            // or synced.
            EXPECT_TRUE(fs::is_directory(fs::path(home.config() + row.relative).parent_path()));
            store.setValue("k", 1);
            store.sync();
            EXPECT_TRUE(fs::is_regular_file(home.config() + row.relative));
        }
        EXPECT_TRUE(namesIn(cwd).empty());
    }
    // The current directory belongs to the whole process, so later tests would otherwise start
    // inside this test's folder.
    fs::current_path(before);
}

TEST_F(RySettingsStoreTest, RoundTripThroughASecondStore)
{
    {
        // The first store is gone before the second is built, so the values below can only come
        // from the file.
        RySettingsStore store("HALVO", "HalvoVpnAgent");
        store.setValue("window/width", 800);
        store.setValue("text", RyString("hello"));
        store.setValue("flag", true);
        store.setValue("quoted", RyString("42"));
        store.setValue("octal", RyString("010"));
        store.setValue("long digits", RyString("12345678901234567890"));
        // 4000000000 is above the signed 32-bit maximum of 2147483647, and 1 << 40 needs more than
        // 32 bits. Both are small enough for a double to hold exactly.
        store.setValue("unsigned", 4000000000u);
        store.setValue("wide", static_cast<std::int64_t>(1) << 40);
        store.sync();
    }
    RySettingsStore store("HALVO", "HalvoVpnAgent");
    EXPECT_FALSE(store.isDirty());

    const RyAny width = store.value("window/width");
    // The value was stored as an int, but a number read from the file comes back as a double.
    ASSERT_TRUE(holds<double>(width)) << width.typeName();
    EXPECT_EQ(width.get<double>(), 800.0);
    const RyAny text = store.value("text");
    ASSERT_TRUE(holds<RyString>(text)) << text.typeName();
    EXPECT_EQ(text.get<RyString>(), "hello");
    const RyAny flag = store.value("flag");
    ASSERT_TRUE(holds<bool>(flag)) << flag.typeName();
    EXPECT_TRUE(flag.get<bool>());
    const RyAny quoted = store.value("quoted");
    // Text that looks like a plain number does not keep its string type across a reload: "42"
    // returns as 42.0.
    ASSERT_TRUE(holds<double>(quoted)) << quoted.typeName();
    EXPECT_EQ(quoted.get<double>(), 42.0);
    // These digit strings must stay text because a number could not give them back: 10 has lost
    // the leading zero of "010", and a double cannot hold all twenty digits of the other.
    for (const char* key : {"octal", "long digits"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(holds<RyString>(store.value(key))) << store.value(key).typeName();
    }
    EXPECT_EQ(store.value("octal").get<RyString>(), "010");
    EXPECT_EQ(store.value("long digits").get<RyString>(), "12345678901234567890");
    EXPECT_EQ(store.value("unsigned").toDouble(), 4000000000.0);
    EXPECT_EQ(store.value("wide").toDouble(), 1099511627776.0);

    EXPECT_TRUE(store.value("missing").isEmpty());
    // The default is returned unchanged, still an int, unlike values that went through the file.
    EXPECT_EQ(store.value("missing", 7).get<int>(), 7);
    // An empty key names no entry, so it yields the default and is never contained.
    EXPECT_EQ(store.value("", 7).get<int>(), 7);
    EXPECT_FALSE(store.contains(""));
    EXPECT_TRUE(store.contains("  text  "));
}

TEST_F(RySettingsStoreTest, Groups)
{
    RySettingsStore store("HALVO", "HalvoVpnAgent");
    store.endGroup();  // no group open: nothing happens
    EXPECT_EQ(store.groupPrefix(), "");
    store.beginGroup("  login  ");
    store.beginGroup("   ");  // nothing pushed
    store.beginGroup("panel");
    EXPECT_EQ(store.groupPrefix(), "login/panel");
    EXPECT_EQ(store.fullKey("  email "), "login/panel/email");
    // A blank key adds no segment, so the result is the open group itself without a trailing
    // slash.
    EXPECT_EQ(store.fullKey("   "), "login/panel");
    store.setValue("email", RyString("u@example.test"));
    store.endGroup();
    EXPECT_EQ(store.fullKey("x"), "login/x");
    // With "login" still open the lookup is relative to it, so this finds login/panel/email.
    EXPECT_TRUE(store.contains("panel/email"));
    store.endGroup();
    // Only two groups were pushed, since the blank one was ignored. The call above closed the last
    // one, and this extra call must be harmless.
    store.endGroup();
    EXPECT_EQ(store.fullKey(" x "), "x");
    EXPECT_EQ(store.value("login/panel/email").get<RyString>(), "u@example.test");
    store.sync();
    EXPECT_EQ(readWholeFile(agentFile()), R"({"login": {"panel": {"email": "u@example.test"}}})");
}

TEST_F(RySettingsStoreTest, RemoveTakesTheKeyAndEverythingBelowIt)
{
    RySettingsStore store("HALVO", "HalvoVpnAgent");
    store.setValue("a", 1);
    store.setValue("a/b", 2);
    store.setValue("a/b/c", 3);
    store.setValue("ab", 4);
    // Syncing clears the dirty mark, so each check below shows the effect of the remove calls
    // alone.
    store.sync();
    store.remove("zzz");
    EXPECT_FALSE(store.isDirty());
    // An empty key must not be taken as the root, which would wipe the whole store.
    store.remove("");
    EXPECT_FALSE(store.isDirty());
    store.remove(" a ");
    EXPECT_TRUE(store.isDirty());
    EXPECT_FALSE(store.contains("a"));
    EXPECT_FALSE(store.contains("a/b"));
    EXPECT_FALSE(store.contains("a/b/c"));
    // "ab" begins with the same letter but is not below "a". Matching on the bare text prefix
    // without the separator would delete it too.
    EXPECT_TRUE(store.contains("ab"));
}

TEST_F(RySettingsStoreTest, DestructorWritesAChangedStore)
{
    {
        RySettingsStore store("HALVO", "HalvoVpnAgent");
        store.setValue("k", RyString("v"));
        // Setting a value only changes memory; the file first appears when the scope ends.
        EXPECT_FALSE(fs::exists(agentFile()));
    }
    EXPECT_EQ(readWholeFile(agentFile()), R"({"k": "v"})");
    struct stat st {};
    ASSERT_EQ(::stat(agentFile().c_str(), &st), 0);
    // The settings file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RySettingsStoreTest, AFolderAtTheFilePathKeepsTheStoreDirty)
{
    RySettingsStore store("HALVO", "HalvoVpnAgent");
    // The store constructor has already made the parent folder, which is why a single
    // create_directory is enough. A folder at this path makes the final replacement fail.
    fs::create_directory(agentFile());
    store.setValue("k", 1);
    store.sync();
    EXPECT_TRUE(store.isDirty());
    // The failed write must leave no temporary file behind, neither beside the folder nor inside
    // it.
    EXPECT_EQ(namesIn(home.config() + "/HALVO/HalvoVpnAgent"), std::vector<std::string>{"settings.json"});
    EXPECT_TRUE(namesIn(agentFile()).empty());
    fs::remove(agentFile());
    // Because the store stayed dirty, the value is still pending and this call writes it once the
    // path is free.
    store.syncIfDirty();
    EXPECT_FALSE(store.isDirty());
    EXPECT_EQ(readWholeFile(agentFile()), R"({"k": 1})");
}

TEST_F(RySettingsStoreTest, AFailedReplaceKeepsTheOldFileAndRetries)
{
    RySettingsStore store("HALVO", "HalvoVpnAgent");
    store.setValue("k", 1);
    store.sync();
    const std::string before = readWholeFile(agentFile());
    store.setValue("k", 2);
    // The hook is global, so a scope object resets it even if the block is left early. Otherwise
    // every later durable replace in the process would fail too.
    struct HookScope {
        HookScope() { ry::plat::TEST_setDurableReplaceFaultHook(&failRename); }
        ~HookScope() { ry::plat::TEST_setDurableReplaceFaultHook(nullptr); }
    };
    {
        HookScope hook;
        store.sync();
    }
    EXPECT_TRUE(store.isDirty());
    EXPECT_EQ(readWholeFile(agentFile()), before);
    // Only the old file remains in the folder, so the prepared replacement was cleaned up after
    // the failed rename.
    EXPECT_EQ(namesIn(home.config() + "/HALVO/HalvoVpnAgent"), std::vector<std::string>{"settings.json"});
    store.syncIfDirty();
    EXPECT_FALSE(store.isDirty());
    EXPECT_EQ(readWholeFile(agentFile()), R"({"k": 2})");
}

TEST_F(RySettingsStoreTest, LoadEdgeCases)
{
    fs::create_directories(home.config() + "/HALVO/HalvoVpnAgent");
    // All of these load as an empty store without throwing. In the fourth, "a" exists in the file,
    // but an object without members contributes no key.
    const char* const empties[] = {"[1,2]", "", "{bad", R"({"a": {}})", "5"};
    for (const char* content : empties) {
        SCOPED_TRACE(content);
        writeWholeFile(agentFile(), content);
        RySettingsStore store("HALVO", "HalvoVpnAgent");
        // A load must not mark the store as changed, whatever the file contained.
        EXPECT_FALSE(store.isDirty());
        EXPECT_FALSE(store.contains("a"));
        EXPECT_TRUE(store.value("a").isEmpty());
    }

    writeWholeFile(agentFile(), R"({"list": [1, "two"], "deep": {"er": {"x": null}}, "s": "t"})");
    RySettingsStore store("HALVO", "HalvoVpnAgent");
    const RyAny list = store.value("list");
    // Arrays are kept whole as one value, while nested objects are flattened into keys.
    ASSERT_TRUE(holds<RyJsonArray>(list)) << list.typeName();
    EXPECT_EQ(list.get<RyJsonArray>().size(), 2u);
    // A null member still counts as present: deep, er and x become the key deep/er/x.
    EXPECT_TRUE(store.contains("deep/er/x"));
    EXPECT_EQ(store.value("s").get<RyString>(), "t");

    // Reloading drops unsaved changes and the dirty mark.
    store.setValue("s", RyString("changed"));
    store.load();
    EXPECT_FALSE(store.isDirty());
    EXPECT_EQ(store.value("s").get<RyString>(), "t");
}

TEST_F(RySettingsStoreTest, ADamagedFileIsMovedAsideBeforeAnythingIsWritten)
{
    const std::string folder = home.config() + "/HALVO/HalvoVpnAgent";
    fs::create_directories(folder);
    // The outer object is never closed, so parsing fails although the text holds data worth
    // keeping.
    const std::string damaged = R"({"session": {"token": "keep me")";
    writeWholeFile(agentFile(), damaged);
    ::chmod(agentFile().c_str(), 0644);
    std::vector<std::string> errors;
    // The callback must be registered before the store is built, because the error is logged while
    // the constructor loads the file. It writes into a local vector, so it is removed as soon as
    // that is done.
    const std::int64_t sink = RyLogger::instance().addCallback([&](const std::string& line) {
        if (line.find("[ERROR]") != std::string::npos && line.find("RySettingsStore") != std::string::npos)
            errors.push_back(line);
    });
    std::string asideName;
    {
        RySettingsStore store("HALVO", "HalvoVpnAgent");
        RyLogger::instance().removeCallback(sink);
        const RySettingsStore::LoadResult& loaded = store.lastLoad();
        EXPECT_EQ(loaded.status, RySettingsStore::LoadStatus::Corrupt);
        EXPECT_FALSE(loaded.ok());
        const std::string aside = loaded.asidePath.toStdString();
        // rfind with position 0 matches only at the start, so this is a prefix test.
        ASSERT_EQ(aside.rfind(agentFile() + ".corrupt-", 0), 0u) << aside;
        asideName = fs::path(aside).filename().string();
        // The suffix depends on the current time, so only the length of the name is compared, with
        // a sample name of the same form.
        EXPECT_EQ(asideName.size(), std::string("settings.json.corrupt-20261216T001100Z").size()) << asideName;
        EXPECT_EQ(readWholeFile(aside), damaged);
        // The file had mode 0644 before the load, so this shows that the preserved copy is
        // narrowed to its owner.
        EXPECT_EQ(modeOf(aside), 0600u);
        // Once the damaged file has been moved, its path is free and the store may write there
        // again. The destructor does so when this scope ends.
        EXPECT_FALSE(fs::exists(agentFile()));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(agentFile()), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(aside), std::string::npos) << errors[0];

        store.setValue("k", 1);
    }
    EXPECT_EQ(readWholeFile(agentFile()), R"({"k": 1})");
    std::vector<std::string> names = namesIn(folder);
    // Sorting removes any dependence on the order in which the folder is listed; the shorter name,
    // a prefix of the other, comes first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.json", asideName}));

    // The result form answers for a sound file and a missing one alike.
    RySettingsStore again("HALVO", "HalvoVpnAgent");
    EXPECT_EQ(again.loadChecked().status, RySettingsStore::LoadStatus::Loaded);
    fs::remove(agentFile());
    EXPECT_EQ(again.loadChecked().status, RySettingsStore::LoadStatus::Missing);
    // A missing file is a normal start and counts as ok, unlike a corrupt one.
    EXPECT_TRUE(again.loadChecked().ok());
}

TEST_F(RySettingsStoreTest, ADamagedFileThatCannotBeMovedIsNotWrittenOver)
{
    const std::string folder = home.config() + "/HALVO/HalvoVpnAgent";
    fs::create_directories(folder);
    // A link cannot be moved aside privately; its target must survive.
    writeWholeFile(folder + "/target", "{bad");
    fs::create_symlink(folder + "/target", agentFile());
    RySettingsStore store("HALVO", "HalvoVpnAgent");
    EXPECT_EQ(store.lastLoad().status, RySettingsStore::LoadStatus::Corrupt);
    // An empty path reports that nothing was moved, and from then on the store must refuse to
    // write.
    EXPECT_TRUE(store.lastLoad().asidePath.isEmpty());
    store.setValue("k", 1);
    store.sync();
    // The refused sync keeps the value pending. Replacing the path by rename would have removed
    // the link, so both the link and its target are checked.
    EXPECT_TRUE(store.isDirty());
    EXPECT_TRUE(fs::is_symlink(agentFile()));
    EXPECT_EQ(readWholeFile(folder + "/target"), "{bad");
}

TEST_F(RySettingsStoreTest, AFileThatCannotBeReadIsNotWrittenOver)
{
    const std::string folder = home.config() + "/HALVO/HalvoVpnAgent";
    fs::create_directories(folder);
    // A FIFO exists but never reads as a file, whoever runs the test (mode
    // bits do not stop root); a rename would still replace it.
    ASSERT_EQ(::mkfifo(agentFile().c_str(), 0600), 0);
    std::vector<std::string> errors;
    const std::int64_t sink = RyLogger::instance().addCallback([&](const std::string& line) {
        if (line.find("[ERROR]") != std::string::npos && line.find("RySettingsStore") != std::string::npos)
            errors.push_back(line);
    });
    {
        RySettingsStore store("HALVO", "HalvoVpnAgent");
        RyLogger::instance().removeCallback(sink);
        EXPECT_EQ(store.lastLoad().status, RySettingsStore::LoadStatus::Unreadable);
        // lastLoad() and loadState() describe the same load and must agree here.
        EXPECT_EQ(store.loadState(), RySettingsStore::LoadState::Unreadable);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(agentFile()), std::string::npos) << errors[0];
        store.setValue("k", 1);
        store.sync();
        // The write is refused while the last load could not read the path, and the change stays
        // pending instead of being lost without notice.
        EXPECT_TRUE(store.isDirty());
        EXPECT_TRUE(fs::is_fifo(agentFile()));
    }
    // Nor by the destructor; once a load reads the path, writing works again.
    EXPECT_TRUE(fs::is_fifo(agentFile()));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"settings.json"});
    fs::remove(agentFile());
    writeWholeFile(agentFile(), R"({"a": 1})");
    RySettingsStore store("HALVO", "HalvoVpnAgent");
    store.setValue("k", 2);
    store.sync();
    EXPECT_FALSE(store.isDirty());
    // The new store loaded "a" before "k" was set, so the rewrite keeps the existing member.
    EXPECT_EQ(readWholeFile(agentFile()), R"({"a": 1,"k": 2})");
}

TEST_F(RySettingsStoreTest, LoadStateTable)
{
    using State = RySettingsStore::LoadState;
    struct Row {
        const char* name;
        // Bytes of the file; null for no file, "<dir>" for a folder.
        const char* content;
        State state;
    };
    // loadState() is coarser than the load status: text that does not parse is Corrupt in
    // lastLoad() but Unreadable here. A folder counts as Missing, and an empty file counts as
    // Read, not as damage.
    const Row rows[] = {
        {"no file", nullptr, State::Missing},
        {"a folder in its place", "<dir>", State::Missing},
        {"a good file", R"({"a": 1})", State::Read},
        {"an empty file", "", State::Read},
        {"does not parse", "{broken", State::Unreadable},
        {"an array", "[1, 2]", State::Unreadable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The error code overloads report problems instead of throwing, so cleanup cannot end the
        // test.
        std::error_code ec;
        fs::remove_all(agentFile(), ec);
        // Rows with damaged content may leave a renamed copy next to the settings file, so the
        // whole folder is cleared before the next row.
        for (const std::string& name : namesIn(home.config() + "/HALVO/HalvoVpnAgent"))
            fs::remove_all(home.config() + "/HALVO/HalvoVpnAgent/" + name, ec);
        fs::create_directories(home.config() + "/HALVO/HalvoVpnAgent");
        if (row.content != nullptr && std::string(row.content) == "<dir>")
            fs::create_directory(agentFile());
        else if (row.content != nullptr)
            writeWholeFile(agentFile(), row.content);
        RySettingsStore store("HALVO", "HalvoVpnAgent");
        EXPECT_EQ(store.loadState(), row.state);
        // A later load answers afresh.
        fs::remove_all(agentFile(), ec);
        // The path was removed just before, so a state kept from the first load would be caught
        // here.
        store.load();
        EXPECT_EQ(store.loadState(), State::Missing);
    }
}
