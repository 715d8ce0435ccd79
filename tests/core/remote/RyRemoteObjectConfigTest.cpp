/*
 * Tests how a remote object's configuration is layered, saved, published and received, with real
 * files in a temporary root. The lower layers are registered defaults, a global file and a local
 * file; the user layer on top holds values that differ from them or whose path was touched.
 * Changes go in through setConfigValue or as a received text, and the tests check the layers in
 * memory, the files, the signal counts and the shared slot. A hook in the durable replace counts
 * renames and can fail one. Its state is shared by the tests, so the fixture resets it before
 * each.
 */
#include "core/remote/RyRemoteObject.h"

#include "core/platform/fs/DurableReplace.h"
#include "core/remote/RyConfigDocuments.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyFiberPool.h"
#include "core/runtime/RyTimer.h"
#include "core/types/CapturedLogLines.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "support/files/TestFiles.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/json/JsonTestText.h"
#include "support/loop/LoopFixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The constructor makes "systemConfig" under the current directory before a
// root can be set, so the whole program runs in a folder of its own.
class WorkingFolderEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char here[4096];
        if (::getcwd(here, sizeof here) != nullptr)
            previous_ = here;
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer. The name
        // is stored in folder_ only once the folder exists.
        std::string folder = ::testing::TempDir() + "ry_remote_cwd_XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        folder_ = folder;
        ASSERT_EQ(::chdir(folder_.c_str()), 0);
    }
    void TearDown() override
    {
        // The process must leave the folder before it is deleted. If the way back fails, the
        // folder is left in place, because it is still the current directory.
        if (!previous_.empty() && ::chdir(previous_.c_str()) != 0)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::string previous_;
    std::string folder_;
};

// Registering from a static initialiser puts the environment in place before the tests are run.
// Googletest takes ownership of the pointer and deletes it, so nothing here may do so.
const auto* const kWorkingFolder = ::testing::AddGlobalTestEnvironment(new WorkingFolderEnvironment);

// Writes seen by the durable replace, and one injected failure.
struct WriteLog {
    // Guards the fields below. The hook runs on the thread that performs the save, which for
    // setPlain and applyPlain is a short-lived one, while the test reads the counters from its
    // own.
    std::mutex mutex;
    std::string watched;  // counts renames of paths containing it
    int renames = 0;
    Clock::time_point lastRename;
    std::string failPath;  // a path containing it fails at its rename
    std::function<void()> onRename;
};

WriteLog& writeLog()
{
    // Built on first use and kept until the program ends, so its contents carry over from one test
    // to the next unless SetUp clears them.
    static WriteLog log;
    return log;
}

// Called at the steps of a durable replace; a non-zero result makes that step fail with this error
// number. Only the rename is of interest, since that is where a new file takes the place of the
// old one.
int writeHook(ry::plat::DurableReplaceStep step, std::string_view path)
{
    if (step != ry::plat::DurableReplaceStep::Rename)
        return 0;
    WriteLog& log = writeLog();
    std::function<void()> onRename;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        // An empty search text is found in every path, so the test for empty is what switches the
        // failure off. A failed rename returns here and is not counted.
        if (!log.failPath.empty() && path.find(log.failPath) != std::string_view::npos)
            return 28;  // ENOSPC
        if (!log.watched.empty() && path.find(log.watched) != std::string_view::npos) {
            ++log.renames;
            log.lastRename = Clock::now();
            // Copied under the lock and called after its release, so that the callback may itself
            // use countedUserWrites, which takes the same non-recursive mutex.
            onRename = log.onRename;
        }
    }
    if (onRename)
        onRename();
    return 0;
}

int countedUserWrites()
{
    std::lock_guard<std::mutex> lock(writeLog().mutex);
    return writeLog().renames;
}

using ry::test::readFile;

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes can be read back
    // as soon as the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

using ry::test::parsed;
using ry::test::compact;
using ry::test::nested;

// Opens the protected state to the tests.
class ConfigObject : public RyRemoteObject {
public:
    using RyRemoteObject::RyRemoteObject;

    // Reads under configLock_ and returns by value, so the caller compares the result after the
    // lock is released. The other accessors for protected state follow the same pattern.
    RyJsonValue user()
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        return userDoc_;
    }
    RyJsonValue effective()
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        return effectiveDoc_;
    }
    RyJsonValue local()
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        return localDoc_;
    }
    std::set<RyString> touched()
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        return touched_;
    }
    bool savePending()
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        return savePending_;
    }
    void flush()
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        flushConfigSave_();
    }
    // Scope 0 is the global file and 1 the local one; any other number gives the user file. The
    // tests pass 2 for that.
    std::string path(int scope)
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        const RyString p = scope == 0 ? globalConfigPath() : scope == 1 ? localConfigPath() : userConfigPath();
        return p.toStdString();
    }
    std::string serialized()
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        return serializeConfig(0).toStdString();
    }
    int intAt(const char* key, int defaultValue)
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        return configInt(key, defaultValue);
    }
    // An entry with a default and no apply function, as a key registration
    // leaves one behind.
    void addDefault(const RyString& key, const RyJsonValue& value)
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        ConfigEntry entry;
        entry.key = key;
        entry.qualifiedId = key;
        entry.defaultValue = value;
        configEntries()[key] = entry;
    }
    void fireSaveTimer(const ry::ipc::AliveToken& token) { onConfigSaveTimer_(token); }
    // On a thread without an application, where a save is written before
    // the call returns.
    bool setPlain(const RyString& path, const RyJsonValue& value)
    {
        bool result = false;
        // The join comes before result is read and before the captured references go out of scope,
        // so capturing by reference is sound. It also means that the write and the signals of this
        // change are done when the call returns.
        std::thread([&] { result = setConfigValue(path, value); }).join();
        return result;
    }
    void applyPlain(std::uint64_t sender, const RyString& text)
    {
        std::thread([&] { applyRemoteConfig(sender, text); }).join();
    }
    // Lets a test tell whether anything was published: an equal number before and after a call
    // means that the slot was not written.
    std::uint64_t slotSequence() { return configPublisher_.mapping()->layout()->sequence; }
    // The text held by the "__config__|" slot.
    std::string slotText()
    {
        const auto* layout = configPublisher_.mapping()->layout();
        std::uint32_t length = 0;
        // The payload has a four-byte length at offset 8 and the text from offset 12. The length
        // is copied out with memcpy because the payload is raw bytes and carries no typed integer
        // to read directly.
        std::memcpy(&length, layout->payload + 8, 4);
        return std::string(reinterpret_cast<const char*>(layout->payload + 12), length);
    }
};

struct SignalCounts {
    int changed = 0;
    int loaded = 0;
    int received = 0;
};

// The counters are captured by reference, so a test can assign a fresh SignalCounts to the same
// variable, as FactorySequence does, and count from zero without connecting again.
void countSignals(ConfigObject& object, SignalCounts& counts)
{
    RyObject::connectLambda(&object, &RyRemoteObject::configChanged, [&counts](RyJsonObject) { ++counts.changed; });
    RyObject::connectLambda(&object, &RyRemoteObject::configLoaded, [&counts](RyJsonObject) { ++counts.loaded; });
    RyObject::connectLambda(&object, &RyRemoteObject::remoteConfigReceived,
                            [&counts](std::uint64_t, RyJsonObject) { ++counts.received; });
}

class RyRemoteObjectConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string folder = ::testing::TempDir() + "ry_config_root_XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        root_ = folder;
        // Domain and object name are unique for each test, so its shared slot and its files under
        // the scope folders cannot meet those of another run.
        domain_ = ry::test::uniqueIpcName("cfg");
        name_ = ry::test::uniqueIpcName("Obj");
        {
            std::lock_guard<std::mutex> lock(writeLog().mutex);
            // Only renames below this root's user folder are counted, so writes to the local file,
            // as by saveAsFactory, do not disturb the expected numbers.
            writeLog().watched = root_ + "/user/";
            writeLog().renames = 0;
            writeLog().failPath.clear();
            writeLog().onRename = nullptr;
        }
        ry::plat::TEST_setDurableReplaceFaultHook(&writeHook);
    }
    void TearDown() override
    {
        // The hook is taken out before the files are removed, so no later replace is counted or
        // failed on behalf of this test.
        ry::plat::TEST_setDurableReplaceFaultHook(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The constructor starts on the default root, and loadConfigRoot then moves the object to the
    // test's own. Files that should be loaded must therefore be written before this call.
    std::unique_ptr<ConfigObject> makeObject()
    {
        auto object = std::make_unique<ConfigObject>(RyString(domain_), RyString("ns"), RyString(name_));
        object->loadConfigRoot(RyString(root_));
        return object;
    }
    // The global file is named after the object alone, so objects of different domains share it.
    // The local and user files also carry the domain and namespace, which keeps them apart.
    std::string globalFile() const { return root_ + "/global/" + name_ + ".json"; }
    std::string localFile() const { return root_ + "/local/" + domain_ + "_ns_" + name_ + ".json"; }
    std::string userFile() const { return root_ + "/user/" + domain_ + "_ns_" + name_ + ".json"; }
    int userWrites() const
    {
        std::lock_guard<std::mutex> lock(writeLog().mutex);
        return writeLog().renames;
    }
    void failWritesTo(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(writeLog().mutex);
        writeLog().failPath = path;
    }

    std::string root_;
    std::string domain_;
    std::string name_;
};

}  // namespace

TEST_F(RyRemoteObjectConfigTest, ConstructionMakesScopeFoldersAndPublishes)
{
    ry::test::runInLoop([&] {
        const std::string defaultRoot = std::filesystem::current_path().string() + "/systemConfig";
        // The separators around the namespace are dropped: "/ns\\" gives the same "_ns_" in the
        // file name as a plain "ns".
        auto object = std::make_unique<ConfigObject>(RyString(domain_), RyString("/ns\\"), RyString(name_));
        for (const char* scope : {"/global", "/local", "/user"}) {
            SCOPED_TRACE(scope);
            EXPECT_TRUE(std::filesystem::is_directory(defaultRoot + scope));
        }
        EXPECT_EQ(object->path(2), defaultRoot + "/user/" + domain_ + "_ns_" + name_ + ".json");
        // Even an object with no values publishes at construction: the text then holds just the
        // bookkeeping entry, with an empty touched list.
        EXPECT_EQ(object->slotText(), R"({"__ryconfig__": {"touched": [],"v": 1}})");

        object->loadConfigRoot(RyString(root_));
        EXPECT_EQ(object->path(0), globalFile());
        EXPECT_EQ(object->path(1), localFile());
        EXPECT_EQ(object->path(2), userFile());
        EXPECT_TRUE(std::filesystem::is_directory(root_ + "/user"));
    });
}

TEST_F(RyRemoteObjectConfigTest, RelativeRootFollowsTheCurrentFolder)
{
    ry::test::runInLoop([&] {
        // An empty namespace leaves no gap in the file name: domain and object name are joined by
        // a single underscore. The relative root is turned into an absolute path from the current
        // folder.
        auto object = std::make_unique<ConfigObject>(RyString(domain_), RyString(""), RyString(name_));
        object->loadConfigRoot(RyString("rel/cfg"));
        const std::string cwd = std::filesystem::current_path().string();
        EXPECT_EQ(object->path(0), cwd + "/rel/cfg/global/" + name_ + ".json");
        EXPECT_EQ(object->path(2), cwd + "/rel/cfg/user/" + domain_ + "_" + name_ + ".json");
        EXPECT_TRUE(std::filesystem::is_directory(cwd + "/rel/cfg/local"));
    });
}

TEST_F(RyRemoteObjectConfigTest, OverlayKeepsOnlyChangedOrTouchedValues)
{
    ry::test::runInLoop([&] {
        writeBytes(globalFile(), R"({"ws": {"port": 80, "host": "g"}})");
        writeBytes(localFile(), R"({"tun": {"mtu": 1500}})");
        auto object = makeObject();
        object->addDefault("mesh/rekey", RyJsonValue(30));
        SignalCounts counts;
        countSignals(*object, counts);

        // Set on a thread without an application, each change is written
        // before the call returns.
        EXPECT_TRUE(object->setPlain("ws/port", RyJsonValue(9900)));
        EXPECT_EQ(userWrites(), 1);
        EXPECT_EQ(counts.changed, 1);
        const std::uint64_t sequence = object->slotSequence();

        // Setting the value that is already there is a success but not a change: no write, no
        // signal and no publication follow.
        EXPECT_TRUE(object->setPlain("ws/port", RyJsonValue(9900)));
        EXPECT_EQ(userWrites(), 1);
        EXPECT_EQ(counts.changed, 1);
        EXPECT_EQ(object->slotSequence(), sequence);

        struct Row {
            const char* name;
            const char* key;
            RyJsonValue value;
        };
        const Row rows[] = {
            {"global value", "ws/host", RyJsonValue("g")},
            {"local value", "tun/mtu", RyJsonValue(1500)},
            {"default value", "mesh/rekey", RyJsonValue(30)},
        };
        // Each row sets what a lower layer already supplies, so a comparison with those layers
        // alone would drop it. It stays in the user layer because setting it marks its path as
        // touched.
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            object->setPlain(row.key, row.value);
            RyJsonValue kept;
            EXPECT_TRUE(RyJsonValue::valueAtPath(object->user(), row.key, kept));
            EXPECT_TRUE(jsonValuesEqual(kept, row.value));
        }
        EXPECT_EQ(compact(parsed(readFile(userFile()))),
                  R"({"mesh": {"rekey": 30},"tun": {"mtu": 1500},"ws": {"host": "g","port": 9900}})");
    });
}

TEST_F(RyRemoteObjectConfigTest, LoadedUserValuesStayTouched)
{
    ry::test::runInLoop([&] {
        writeBytes(globalFile(), R"({"ws": {"port": 80}})");
        writeBytes(userFile(), R"({"ws": {"port": 80}, "__ryconfig__": {"touched": ["a/b"], "v": 1}})");
        auto object = makeObject();
        // The touched set is the union of two sources: "a/b" comes from the stored list, and
        // "ws/port" from being present in the user file, although its 80 equals the global value.
        EXPECT_EQ(object->touched(), (std::set<RyString>{"a/b", "ws/port"}));
        EXPECT_EQ(compact(object->user()), R"({"ws": {"port": 80}})");

        object->setPlain("x", RyJsonValue(1));
        const std::string file = readFile(userFile());
        // The file is indented, ends in a newline and leaves out the bookkeeping entry. That entry
        // belongs to the published text, which the serialized form below shows together with the
        // defaults.
        EXPECT_EQ(file, "{\n  \"ws\": {\n    \"port\": 80\n  },\n  \"x\": 1\n}\n");
        EXPECT_EQ(file.find("__ryconfig__"), std::string::npos);
        struct stat info {};
        ASSERT_EQ(::stat(userFile().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        object->addDefault("d/e", RyJsonValue(true));
        EXPECT_EQ(object->serialized(),
                  R"({"__ryconfig__": {"touched": ["a/b","ws/port","x"],"v": 1},"d": {"e": true},"ws": {"port": 80},"x": 1})");
    });
}

TEST_F(RyRemoteObjectConfigTest, BurstOfChangesIsWrittenOnceAfterTheDelay)
{
    auto lastChange = std::make_shared<Clock::time_point>();
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        auto object = makeObject();
        // Ten changes 5 ms apart take at least 50 ms. None of them may have caused a write by the
        // end of the loop, and the one write that follows must hold the last value, 9.
        for (int i = 0; i < 10; ++i) {
            // Read before the change: the save delay starts inside the call,
            // so a time read after it may be later than the delay's start.
            *lastChange = Clock::now();
            object->setConfigValue("n", RyJsonValue(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(userWrites(), 0);
        EXPECT_TRUE(object->savePending());
        auto* poll = new RyTimer(10, nullptr);
        // Ownership passes to the poll lambda, because the object has to live on after this
        // function returns for its save timer to fire.
        auto* holder = object.release();
        auto settledTicks = std::make_shared<int>(0);
        RyObject::connectLambda(poll, &RyTimer::timeout, [poll, holder, done, settledTicks] {
            // After the write, a further 30 ticks show that no second write
            // follows.
            if (countedUserWrites() == 0 || ++*settledTicks < 30)
                return;
            poll->stop();
            // The lambda is running inside this timer's own signal, so the timer is deleted later
            // rather than here.
            poll->deleteLater();
            delete holder;
            done();
        });
        poll->start();
    });
    std::lock_guard<std::mutex> lock(writeLog().mutex);
    EXPECT_EQ(writeLog().renames, 1);
    // The delay is measured from the last change, not the first, so each further change in a burst
    // must push the write back.
    EXPECT_GE(writeLog().lastRename - *lastChange, std::chrono::milliseconds(100));
    EXPECT_EQ(compact(parsed(readFile(userFile()))), R"({"n": 9})");
}

TEST_F(RyRemoteObjectConfigTest, SaveTimerAfterDestructionBegunWritesNothing)
{
    ry::test::runInLoop([&] {
        auto object = makeObject();
        object->setConfigValue("n", RyJsonValue(1));
        ASSERT_TRUE(object->savePending());
        // A token holding false stands for an object whose destruction has begun, and a null token
        // is treated the same way. Both leave the save pending; only the object's own live token
        // lets the timer write.
        object->fireSaveTimer(std::make_shared<std::atomic<bool>>(false));
        object->fireSaveTimer(nullptr);
        EXPECT_EQ(userWrites(), 0);
        EXPECT_TRUE(object->savePending());
        object->fireSaveTimer(object->aliveToken());
        EXPECT_EQ(userWrites(), 1);
        EXPECT_FALSE(object->savePending());
    });
}

TEST_F(RyRemoteObjectConfigTest, FailedSaveKeepsOldFileAndStaysPending)
{
    ry::test::runInLoop([&] {
        writeBytes(userFile(), R"({"old": 1})");
        const std::string before = readFile(userFile());
        auto object = makeObject();
        CapturedLogLines log("ry.core.remote.ryremoteobject");
        failWritesTo("/user/");

        object->setPlain("n", RyJsonValue(2));
        EXPECT_EQ(readFile(userFile()), before);
        EXPECT_TRUE(object->savePending());
        // The number in the message is not the one the hook returned: the injected 28 is reported
        // as error 112.
        EXPECT_TRUE(log.onlyLineContains("[RyRemoteObject] Failed to save configuration file: " + userFile() +
                                         " (error 112)"));
        // The old user file is the only entry left in the folder, so the failed replace has also
        // removed its temporary file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/user"),
                                std::filesystem::directory_iterator()),
                  1);

        // The failed change was kept in memory and still marked as pending, so a flush is enough
        // to write it once the failure is switched off.
        failWritesTo("");
        object->flush();
        EXPECT_FALSE(object->savePending());
        EXPECT_EQ(compact(parsed(readFile(userFile()))), R"({"n": 2,"old": 1})");
        struct stat info {};
        ASSERT_EQ(::stat(userFile().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    });
}

TEST_F(RyRemoteObjectConfigTest, PendingSaveIsWrittenByTheDestructor)
{
    ry::test::runInLoop([&] {
        auto object = makeObject();
        object->setConfigValue("n", RyJsonValue(3));
        EXPECT_EQ(userWrites(), 0);
        // Destroying the object must not wait for the delayed timer: the destructor writes the
        // pending change itself, which raises the count from 0 to 1.
        object.reset();
        EXPECT_EQ(userWrites(), 1);
    });
    EXPECT_EQ(compact(parsed(readFile(userFile()))), R"({"n": 3})");
}

TEST_F(RyRemoteObjectConfigTest, ValuesSetWithoutSavingNeverReachTheDisk)
{
    ry::test::runInLoop([&] {
        writeBytes(userFile(), R"({"kept": 1})");
        auto object = makeObject();
        object->setConfigValue("saved", RyJsonValue(1));
        object->setConfigValue("memory", RyJsonValue(2), false);
        object->setConfigValue("kept", RyJsonValue(5), false);
        // Memory shows all three values, while the file must hold only those meant to be saved.
        // For "kept" that is the 1 loaded from disk, not the 5 set with saving off.
        EXPECT_EQ(compact(object->user()), R"({"kept": 5,"memory": 2,"saved": 1})");
        // The delayed save of "saved" must not carry the other two.
        object->flush();
        EXPECT_EQ(compact(parsed(readFile(userFile()))), R"({"kept": 1,"saved": 1})");

        // Saving a value already in memory writes it, though the layer in
        // memory does not change.
        object->setConfigValue("memory", RyJsonValue(2));
        EXPECT_TRUE(object->savePending());
        object->flush();
        EXPECT_EQ(compact(parsed(readFile(userFile()))), R"({"kept": 1,"memory": 2,"saved": 1})");

        // Nor do the factory save and the destructor's flush carry them.
        object->setConfigValue("saved", RyJsonValue(7), false);
        // The factory file gets the saved state as well: "saved" is written as 1 although memory
        // holds 7, and "kept" as 1 although memory holds 5.
        EXPECT_TRUE(object->saveAsFactory());
        EXPECT_EQ(compact(parsed(readFile(localFile()))), R"({"kept": 1,"memory": 2,"saved": 1})");
        object->setConfigValue("x", RyJsonValue(3));
        object.reset();
        EXPECT_EQ(compact(parsed(readFile(userFile()))), R"({"kept": 1,"memory": 2,"saved": 1,"x": 3})");
    });
}

TEST_F(RyRemoteObjectConfigTest, RemoteTextReplacesTheUserLayer)
{
    ry::test::runInLoop([&] {
        writeBytes(globalFile(), R"({"ws": {"port": 80}, "a": 1})");
        auto object = makeObject();
        object->setPlain("old", RyJsonValue(true));
        SignalCounts counts;
        countSignals(*object, counts);
        const int writes = userWrites();
        const std::uint64_t sequence = object->slotSequence();

        // The text describes a whole configuration, from which the user layer is worked out anew.
        // "a" equals the global 1 and is dropped, 9900 differs from 80 and stays, and "old" goes
        // because the text does not mention it, even though it was touched.
        object->applyPlain(7, R"({"ws": {"port": 9900}, "a": 1})");
        EXPECT_EQ(compact(object->user()), R"({"ws": {"port": 9900}})");
        EXPECT_EQ(object->intAt("ws/port", 0), 9900);
        EXPECT_EQ(counts.changed, 1);
        EXPECT_EQ(counts.received, 1);
        EXPECT_EQ(userWrites(), writes + 1);
        // A received configuration is applied and saved but not published again, so two objects
        // cannot keep sending the same text back and forth.
        EXPECT_EQ(object->slotSequence(), sequence);

        // The same text a second time leaves the user layer as it is, so it brings neither signal
        // nor write.
        object->applyPlain(7, R"({"ws": {"port": 9900}, "a": 1})");
        EXPECT_EQ(counts.changed, 1);
        EXPECT_EQ(counts.received, 1);
        EXPECT_EQ(userWrites(), writes + 1);

        // Text that does not parse, or whose top level is not an object, is ignored and leaves the
        // current layer in place.
        for (const char* dropped : {"not json", "[1]", "5"}) {
            SCOPED_TRACE(dropped);
            object->applyPlain(7, dropped);
            EXPECT_EQ(compact(object->user()), R"({"ws": {"port": 9900}})");
        }

        object->applyPlain(7, R"({"ws": {"port": 80}, "a": 1, "__ryconfig__": {"touched": [], "v": 1}})");
        EXPECT_EQ(compact(object->user()), R"({"ws": {"port": 80}})");  // ws/port stays touched

        // The counterpart to the line above: another domain shares the global file but has its own
        // user file, so nothing is touched yet. The same text then equals the global layer
        // throughout and leaves the user layer empty.
        auto fresh = std::make_unique<ConfigObject>(RyString(domain_ + "x"), RyString("ns"), RyString(name_));
        fresh->loadConfigRoot(RyString(root_));
        fresh->applyPlain(7, R"({"ws": {"port": 80}, "a": 1, "__ryconfig__": {"touched": [], "v": 1}})");
        EXPECT_EQ(compact(fresh->user()), "{}");
    });
}

TEST_F(RyRemoteObjectConfigTest, ConfigValueFallsBackToTheRegisteredDefault)
{
    ry::test::runInLoop([&] {
        auto object = makeObject();
        bool flag = true;
        // The registered default is the false passed here, not the variable's current true, and it
        // is what configValue returns while no layer holds the key. Unregistered and empty paths
        // give null instead.
        object->registerConfig(flag, RyString("ws/secure"), false);
        const RyJsonValue unset = object->configValue("ws/secure");
        ASSERT_TRUE(unset.isBool());
        EXPECT_FALSE(unset.toBool());

        object->setPlain("ws/secure", RyJsonValue(true));
        const RyJsonValue set = object->configValue("ws/secure");
        ASSERT_TRUE(set.isBool());
        EXPECT_TRUE(set.toBool());

        EXPECT_TRUE(object->configValue("ws/unknown").isNull());
        EXPECT_TRUE(object->configValue("").isNull());
    });
}

TEST_F(RyRemoteObjectConfigTest, FactorySequence)
{
    ry::test::runInLoop([&] {
        writeBytes(localFile(), R"({"keep": 1})");
        auto object = makeObject();
        SignalCounts counts;
        countSignals(*object, counts);

        EXPECT_TRUE(object->saveAsFactory());
        // The comparison is byte for byte: a save would have rewritten this one-line text in
        // indented form, so equality shows that an empty user layer causes no write at all.
        EXPECT_EQ(readFile(localFile()), R"({"keep": 1})");

        EXPECT_TRUE(object->resetFactory());
        EXPECT_EQ(counts.changed, 0);

        object->setPlain("a/b", RyJsonValue(5));
        const std::string userBefore = readFile(userFile());
        const std::string effectiveBefore = compact(object->effective());
        counts = SignalCounts();

        failWritesTo("/local/");
        // When the local file cannot be replaced, neither the file nor the local layer in memory
        // may change; otherwise the two would disagree until the next load.
        EXPECT_FALSE(object->saveAsFactory());
        EXPECT_EQ(readFile(localFile()), R"({"keep": 1})");
        EXPECT_EQ(compact(object->local()), R"({"keep": 1})");
        failWritesTo("");

        EXPECT_TRUE(object->saveAsFactory());
        EXPECT_EQ(compact(parsed(readFile(localFile()))), R"({"a": {"b": 5},"keep": 1})");
        // The user values are merged into the local layer but also stay in the user layer, so the
        // effective values are the same and no change is signalled.
        EXPECT_EQ(compact(object->effective()), effectiveBefore);
        EXPECT_EQ(compact(object->user()), R"({"a": {"b": 5}})");
        EXPECT_EQ(readFile(userFile()), userBefore);
        EXPECT_EQ(counts.changed, 0);

        EXPECT_TRUE(object->resetFactory());
        EXPECT_FALSE(std::filesystem::exists(userFile()));
        // The reset removes the user file, the user layer and the touched set. "a/b" still reads 5
        // because the factory save put it into the local layer, and so configChanged stays silent.
        EXPECT_EQ(compact(object->effective()), effectiveBefore);
        EXPECT_EQ(compact(object->user()), "{}");
        EXPECT_TRUE(object->touched().empty());
        EXPECT_EQ(counts.changed, 0);
        EXPECT_TRUE(std::filesystem::exists(localFile()));
    });
}

TEST_F(RyRemoteObjectConfigTest, ResetFactoryThatCannotRemoveChangesNothing)
{
    ry::test::runInLoop([&] {
        auto object = makeObject();
        object->setPlain("a", RyJsonValue(1));
        std::filesystem::remove(userFile());
        std::filesystem::create_directory(userFile());  // a folder unlink refuses
        // Removing the file comes before clearing the memory. If it fails, the call returns false
        // with the user layer intact, and memory does not lose values that a later load would
        // bring back.
        EXPECT_FALSE(object->resetFactory());
        EXPECT_EQ(compact(object->user()), R"({"a": 1})");
        std::filesystem::remove(userFile());
    });
}

TEST_F(RyRemoteObjectConfigTest, OversizedConfigurationWarnsOncePerRunOfFailures)
{
    ry::test::runInLoop([&] {
        auto object = makeObject();
        CapturedLogLines log("ry.core.remote.ryremoteobject");
        const std::uint64_t sequence = object->slotSequence();
        // 4100 characters exceed the limit of 4084 by themselves. That limit plus the 12 bytes in
        // front of the text makes 4096.
        const std::string big(4100, 'x');

        EXPECT_TRUE(object->setPlain("big", RyJsonValue(RyString(big))));
        // The small change is still accepted, but the whole configuration is published as one
        // text, which still contains "big". The publication fails again, without a second warning.
        EXPECT_TRUE(object->setPlain("n", RyJsonValue(1)));
        EXPECT_EQ(object->slotSequence(), sequence);
        ASSERT_EQ(log.count(), 1u);
        EXPECT_NE(log.lines()[0].find("[RyRemoteObject] Configuration too large to publish: "), std::string::npos);
        EXPECT_NE(log.lines()[0].find(" bytes (limit 4084) for ns/" + name_), std::string::npos);

        // A publication that succeeds ends the run of failures, so the next oversized text is
        // logged again and the count reaches 2.
        object->setPlain("big", RyJsonValue("small"));
        EXPECT_GT(object->slotSequence(), sequence);
        object->setPlain("big", RyJsonValue(RyString(big)));
        EXPECT_EQ(log.count(), 2u);
    });
}

// Nesting at the parser's cap must fit a pooled fiber's default stack all the
// way through apply, overlay, merge, publication and save.
TEST_F(RyRemoteObjectConfigTest, DeepestTextsAndFiles)
{
    writeBytes(userFile(), nested(127, "{\"v\": 1}"));
    // One level more than the user file's 127 around an object. The parser refuses it, and the
    // local layer loads as empty instead.
    writeBytes(localFile(), nested(128, "{}"));
    RyFiberPool::Config pool = ry::test::smallLoopPool();
#if defined(RY_SANITIZE)
    // Sanitized frames are several times larger.
    pool.fiberStackSize = 1024 * 1024;
#else
    // The small test pool is used for everything but its stack size, because the point is that the
    // default stack is large enough.
    pool.fiberStackSize = RyFiberPool::Config{}.fiberStackSize;
#endif
    ry::test::runInLoop(
        [&] {
            auto object = makeObject();
            EXPECT_TRUE(jsonEquals(object->user(), parsed(nested(127, "{\"v\": 1}"))));
            EXPECT_EQ(compact(object->local()), "{}");

            // A received text replaces the layer: "v" is gone.
            object->applyRemoteConfig(7, RyString(nested(127, "{\"w\": 2}")));
            EXPECT_TRUE(jsonEquals(object->user(), parsed(nested(127, "{\"w\": 2}"))));
            object->applyRemoteConfig(7, RyString(nested(128, "{}")));
            EXPECT_TRUE(jsonEquals(object->user(), parsed(nested(127, "{\"w\": 2}"))));
            // Inside the loop a save is delayed, so it is flushed here to make the write run on
            // the fiber's stack too, and not wait for the timer or the destructor.
            object->flush();
        },
        std::chrono::milliseconds(60000), pool);
    EXPECT_TRUE(jsonEquals(parsed(readFile(userFile())), parsed(nested(127, "{\"w\": 2}"))));
}
