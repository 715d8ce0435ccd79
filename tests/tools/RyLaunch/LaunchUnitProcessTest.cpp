/*
 * Checks how launch units turn a JSON entry into a command line, a config file, process flags and
 * a running child, and how the child's output reaches the log. The unit program reports its own
 * arguments and config as a JSON start line, which comes back through the launcher's log, so the
 * checks see what the child received. Cases that wait for a child go through runUnits, which polls
 * log rows or /proc and destroys the units inside the loop; values needed later are copied out
 * first. Cases that only need the result of a parse or a start use a plain runInLoop. All cases
 * share process-wide environment variables, so the fixture redirects them before and restores them
 * after each one.
 */
#include "tools/RyNode/RyLaunch/LaunchUnitProcess.h"

#include "core/base/RyLogger.h"
#include "core/object/RyPointer.h"
#include "core/platform/fs/StandardFolders.h"
#include "core/platform/proc/ChildSpawn.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonDocument.h"
#include "LaunchTestSupport.h"
#include "support/files/TestFiles.h"
#include "support/loop/LoopFixture.h"
#include "tools/RyNode/RyLaunch/LaunchContainerProcess.h"
#include "tools/RyNode/RyLaunch/LaunchNodeProcess.h"
#include "tools/RyNode/RyLaunch/RyLaunchController.h"
#include "support/json/JsonTestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using launchtest::kUnit;
using launchtest::LogRow;
using launchtest::LogRows;

// The parsed start line of unit `id` in `log`, null until it came.
RyJsonValue startLine(const LogRows& log, const std::string& id)
{
    // The prefix includes the opening brace, which tells the start line from ordinary output of
    // the same unit. For id "t/a" the prefix "[t/a] {" has 7 characters, so substr(6) keeps the
    // brace and hands the parser a whole object.
    const std::string prefix = "[" + id + "] {";
    for (const LogRow& row : log.rows())
        if (row.message.rfind(prefix, 0) == 0)
            return RyJsonDocument::fromJson(RyString(row.message.substr(prefix.size() - 1))).root();
    // The null value doubles as "not yet", which the polling conditions test with isNull().
    return RyJsonValue();
}

using ry::test::parsedObject;


// The arguments the unit reported, without argv[0], the program itself; order is kept because the
// cases compare whole lists.
std::vector<std::string> argumentsOf(const RyJsonValue& start)
{
    std::vector<std::string> out;
    const RyJsonArray argv = start.toObject().at("argv").toArray();
    for (std::size_t i = 1; i < argv.size(); ++i)
        out.push_back(argv.at(i).toString().toStdString());
    return out;
}

// The state letter of a process from /proc: 'T' is stopped, 'Z' is ended but not yet reaped, and
// '?' stands for text that holds no state.
char procState(std::uint32_t pid)
{
    // The program name stands in parentheses and may itself hold spaces or ')', so the search goes
    // from the end. In "7 (x) T" the last ')' is at 4 and the state at 4 + 2 = 6.
    const std::string stat = ry::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Starts `setup` in a fresh loop under one holder object and ends when
// `until` holds (checked on the loop every few milliseconds); the holder and
// every unit under it are destroyed inside the loop.
void runUnits(const std::function<void(RyObject* holder)>& setup, const std::function<bool()>& until,
              std::chrono::milliseconds limit = 90s)
{
    // The lambdas take `until` and `setup` by reference, so both must outlive the loop; callers
    // pass them as arguments of this one call.
    ry::test::runInLoopAsync(
        [&](std::function<void()> done) {
            auto* holder = new RyObject;
            // The timer has no parent on purpose: under the holder it would be destroyed by
            // `delete holder` while its own slot is still running.
            auto* poll = new RyTimer(2, nullptr);
            connectToFunctionSlot(poll, "timeout", [holder, poll, done, &until] {
                // An ASSERT inside `setup` only leaves that lambda, so a fatal failure has to end
                // the wait here; otherwise the case would run into its time limit.
                if (!until() && !::testing::Test::HasFatalFailure())
                    return;
                poll->stop();
                poll->deleteLater();
                // The units go before done() ends the loop, so their teardown still has a running
                // loop under it.
                delete holder;
                done();
            });
            // Polling starts after `setup` has returned, so `until` is not asked about half-built
            // units.
            setup(holder);
            poll->start();
        },
        limit);
}

}  // namespace

// Gives each case its own folder tree and points the temporary, runtime, home and IPC folders into
// it. A case may change these variables further, since TearDown restores the values saved at the
// start.
class LaunchUnitProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Console output stays off unless the variable is set, whatever its value; even an empty
        // one turns it on.
        RyLogger::setConsoleEnabled(std::getenv("RY_LAUNCH_TEST_CONSOLE") != nullptr);
        // The cases of the suite share one process: each gives back the
        // environment it found, so the next one starts from the real folders.
        saved_.clear();
        // Saving comes before the first setenv. An unset variable is kept as nullopt, apart from
        // one set to an empty string, so that TearDown can unset it again.
        for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "HOME", "RY_IPC_DIR"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        // temp_directory_path() reads TMPDIR, so the root has to be made before TMPDIR is
        // redirected into it.
        root_ = ry::plat::makeUniqueDirectory((fs::temp_directory_path() / "ry-launch-test-").string());
        // With an empty root the paths below would become /tmp, /run and /home themselves.
        ASSERT_FALSE(root_.empty());
        for (const char* sub : {"tmp", "run", "home", "ipc", "base"})
            fs::create_directories(fs::path(root_) / sub);
        ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
        ::setenv("HOME", (root_ + "/home").c_str(), 1);
        ::setenv("RY_IPC_DIR", (root_ + "/ipc").c_str(), 1);
        // Passed to the units as their base folder; a relative config_file or executable in an
        // entry is looked up from here.
        base_ = root_ + "/base";
    }
    void TearDown() override
    {
        // Takes back an elevation answer forced by a case, also when that case failed midway.
        ry::plat::proc::TEST_setElevation("", std::nullopt);
        std::error_code ignored;
        // Errors are swallowed so that a failed removal neither throws nor keeps the environment
        // below from being restored.
        fs::remove_all(root_, ignored);
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    // The unit entry for ns "t" and `name` with the unit program.
    RyJsonObject entry(const std::string& name, const std::string& extra = "") const
    {
        // `extra` is raw JSON members without a leading comma: entry("a", "\"params\": {}") adds a
        // params member after the executable. Nothing is escaped, so names and paths must not hold
        // quotes or backslashes.
        return parsedObject(R"({"ns": "t", "name": ")" + name + R"(", "executable": ")" + kUnit + "\"" +
                           (extra.empty() ? "" : ", " + extra) + "}");
    }
    // Holds only while XDG_RUNTIME_DIR is set; the cases that unset it work out the folder under
    // TMPDIR themselves.
    std::string privateDir() const { return root_ + "/run/ry-launch"; }

    std::string root_;
    std::string base_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reads the entry without starting anything.
class ProbeNode : public LaunchNodeProcess {
public:
    using LaunchNodeProcess::LaunchNodeProcess;
    using LaunchUnitProcess::parseSpec_;
};

// Starts all the units in one loop, waits until each has reported, and then compares arguments,
// config content and generated files. Unit names must differ between cases, because the start
// lines and the files are found by them.
TEST_F(LaunchUnitProcessTest, ArgumentsAndFiles)
{
    // Must exist before its unit starts, since that unit reads it in place of a generated file.
    std::ofstream(base_ + "/given.json") << R"({"params": {"given": 1}})";
    struct Case {
        const char* name;
        bool container;
        std::string unitName;   // runtime id t/<unitName>
        std::string extra;      // more members of the entry
        std::vector<std::string> arguments;  // "%F" stands for the generated file
        std::string config;     // compact JSON the unit read, "null" for none
        std::string fileName;   // generated file, empty for none
    };
    // A config file is generated only when the entry holds config members, and its name begins
    // with ry_node_ or ry_launch_ by kind. For "a: b" the colon and the blank each become '_',
    // giving a__b, while --name keeps the text as written. A given config_file wins: its unit
    // reads {"given": 1} and the entry's x is left out. Plugin endings go whatever their case, and
    // the number 3 passes unchanged.
    const std::vector<Case> cases = {
        {"plain node", false, "plain", "", {"--sys=demo", "--ns=t", "--name=plain", "--duration_ms=0"}, "null", ""},
        {"options only", false, "opt", R"("options": {"reloadOnCrash": true})",
         {"--sys=demo", "--ns=t", "--name=opt", "--config_file=%F", "--duration_ms=0"},
         R"({"options": {"reloadOnCrash": true}})", "ry_node_t_opt.json"},
        {"relative config_root passed as written", false, "root", R"("config_root": "conf/../x")",
         {"--sys=demo", "--ns=t", "--name=root", "--config_file=%F", "--config_root=conf/../x", "--duration_ms=0"},
         R"({"config_root": "conf/../x"})", "ry_node_t_root.json"},
        {"container plugins stripped", true, "plug", R"("plugins": ["a.DLL", "b.so", "c.Dylib", "d", 3])",
         {"--sys=demo", "--ns=t", "--name=plug", "--config_file=%F", "--duration_ms=0"},
         R"({"composition": {"plugins": ["a", "b", "c", "d", 3]}})", "ry_launch_t_plug.json"},
        {"container nodes become components", true, "nodes",
         R"("composition": {"nodes": [1], "threading": "x"}, "options": "o")",
         {"--sys=demo", "--ns=t", "--name=nodes", "--config_file=%F", "--duration_ms=0"},
         R"({"composition": {"components": [1], "threading": "x"}, "options": "o"})", "ry_launch_t_nodes.json"},
        {"container components win", true, "comp", R"("composition": {"nodes": [1], "components": [2]})",
         {"--sys=demo", "--ns=t", "--name=comp", "--config_file=%F", "--duration_ms=0"},
         R"({"composition": {"components": [2]}})", "ry_launch_t_comp.json"},
        {"colon and blank map to _", false, "a: b", R"("params": {})",
         {"--sys=demo", "--ns=t", "--name=a: b", "--config_file=%F", "--duration_ms=0"}, R"({"params": {}})",
         "ry_node_t_a__b.json"},
        {"given config_file", false, "given", R"("config_file": "given.json", "params": {"x": 1})",
         {"--sys=demo", "--ns=t", "--name=given", "--config_file=" + base_ + "/given.json", "--duration_ms=0"},
         R"({"params": {"given": 1}})", ""},
        {"negative duration", false, "dur", R"("duration_ms": -1)",
         {"--sys=demo", "--ns=t", "--name=dur", "--duration_ms=0"}, "null", ""},
        {"empty unit sys means the launcher's", false, "sys", R"("sys": "")",
         {"--sys=demo", "--ns=t", "--name=sys", "--duration_ms=0"}, "null", ""},
    };
    // Listens before any unit starts, so that no start line is missed.
    LogRows log;
    // Copied out during setup, because the units are gone once the loop ends.
    std::vector<std::string> configFiles(cases.size());
    runUnits(
        [&](RyObject* holder) {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const Case& c = cases[i];
                LaunchUnitProcess* unit = nullptr;
                if (c.container)
                    unit = new LaunchContainerProcess(entry(c.unitName, c.extra), RyString(base_), RyString("demo"),
                                                      true, holder);
                else
                    unit = new LaunchNodeProcess(entry(c.unitName, c.extra), RyString(base_), RyString("demo"), true,
                                                 holder);
                EXPECT_TRUE(unit->start()) << c.name;
                configFiles[i] = unit->configFile.toStdString();
            }
        },
        [&] {
            for (const Case& c : cases)
                if (startLine(log, "t/" + c.unitName).isNull())
                    return false;
            return true;
        });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const RyJsonValue start = startLine(log, "t/" + c.unitName);
        const std::string file = c.fileName.empty() ? "" : privateDir() + "/" + c.fileName;
        std::vector<std::string> expected = c.arguments;
        // Only the exact placeholder is replaced; the case with a given file already carries its
        // full path.
        for (std::string& argument : expected)
            if (argument == "--config_file=%F")
                argument = "--config_file=" + file;
        EXPECT_EQ(argumentsOf(start), expected);
        // A unit without a config reports JSON null, whose compact text is "null". Other
        // expectations are parsed and printed again, so spacing in the table doesn't matter.
        EXPECT_EQ(ry::test::compact(start.toObject().at("config")),
                  c.config == "null" ? c.config : ry::test::compact(RyJsonValue(parsedObject(c.config))));
        if (!c.fileName.empty()) {
            EXPECT_EQ(configFiles[i], file);
            // The indented form.
            EXPECT_EQ(ry::test::readFile(file), RyJsonDocument(parsedObject(c.config)).toJson(1).toStdString());
        }
    }
    // Nothing but the generated files in the private folder.
    std::size_t files = 0;
    for (const auto& item : fs::directory_iterator(privateDir())) {
        (void)item;
        ++files;
    }
    // Six of the cases name a generated file; the plain, given, duration and sys cases must leave
    // none behind.
    EXPECT_EQ(files, 6u);
}

// Parses the entry without starting a process and checks which option values are taken and which
// fall back. Without usable values the results are false, 1000, 5000 and 1000.
TEST_F(LaunchUnitProcessTest, OptionsAsRead)
{
    struct Case {
        const char* name;
        std::string extra;
        bool reloadOnCrash;
        int restartDelayMs;
        int disconnectTimeoutMs;
        int disconnectCheckMs;
    };
    // The restart delay is kept even at 0 or -5, whereas a disconnect timeout of 0 and a check
    // interval of -1 fall back to 5000 and 1000. Small positive values such as 7 and 9 are kept.
    // For reloadOnCrash the number 1 counts as true, the string "true" does not.
    const std::vector<Case> cases = {
        {"options a string", R"("options": "x")", false, 1000, 5000, 1000},
        {"reloadOnCrash as the string true", "", false, 1000, 5000, 1000},
        {"reloadOnCrash as 1", R"("options": {"reloadOnCrash": 1})", true, 1000, 5000, 1000},
        {"restartDelayMs 0 kept", R"("options": {"restartDelayMs": 0})", false, 0, 5000, 1000},
        {"restartDelayMs -5 kept", R"("options": {"restartDelayMs": -5})", false, -5, 5000, 1000},
        {"lower bounds", R"("options": {"disconnectTimeoutMs": 0, "disconnectCheckMs": -1})", false, 1000, 5000, 1000},
        {"values above the bounds", R"("options": {"disconnectTimeoutMs": 7, "disconnectCheckMs": 9})", false, 1000, 7,
         9},
    };
    ry::test::runInLoop([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            RyJsonObject spec = entry("o", c.extra);
            // An empty `extra` marks the string case, whose options are put together by hand.
            if (c.extra.empty()) {
                // Built, not parsed: the parser types a quoted "true" as a flag.
                RyJsonObject options;
                options.insert("reloadOnCrash", RyJsonValue(RyString("true")));
                spec.insert("options", RyJsonValue(options));
            }
            ProbeNode unit(spec, RyString(base_), RyString("demo"), true, nullptr);
            ASSERT_TRUE(unit.parseSpec_());
            EXPECT_EQ(unit.reloadOnCrash, c.reloadOnCrash);
            EXPECT_EQ(unit.restartDelayMs, c.restartDelayMs);
            EXPECT_EQ(unit.disconnectTimeoutMs, c.disconnectTimeoutMs);
            EXPECT_EQ(unit.disconnectCheckMs, c.disconnectCheckMs);
        }
    });
}

// Checks how console options combine into process flags and how often a conflict is reported.
TEST_F(LaunchUnitProcessTest, FlagsAndTheirWarnings)
{
    const std::string detachedWarning =
        "[launcher] process options: 'detached' overrides 'createNewConsole/createNoWindow'";
    const std::string consoleWarning = "[launcher] process options: 'createNewConsole' overrides 'createNoWindow'";
    struct Case {
        const char* name;
        std::string options;
        std::uint32_t flags;
        std::size_t detachedWarnings;
        std::size_t consoleWarnings;
    };
    // Detached beats the other console choices, and a new console beats no window, so one of those
    // bits remains. Suspended is independent and is added: 0x8 for detached plus 0x4 gives 0xC.
    const std::vector<Case> cases = {
        {"detached with createNoWindow", R"({"detached": true, "createNoWindow": true})", 0x8, 2, 0},
        {"new console with createNoWindow", R"({"createNewConsole": true, "createNoWindow": true})", 0x10, 0, 2},
        {"no window alone", R"({"createNoWindow": true})", 0x08000000, 0, 0},
        {"suspended combines", R"({"suspended": true, "detached": true})", 0xC, 0, 0},
    };
    ry::test::runInLoop([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A new log for each case keeps the warnings of one from being counted in the next.
            LogRows log;
            ProbeNode unit(entry("f", R"("options": )" + c.options), RyString(base_), RyString("demo"), true, nullptr);
            ASSERT_TRUE(unit.parseSpec_());
            ASSERT_TRUE(unit.parseSpec_());  // every start warns again
            EXPECT_EQ(unit.processFlags, c.flags);
            // Two parses of a conflicting entry give two warnings; entries without that conflict
            // give none.
            EXPECT_EQ(log.count("WARNING", detachedWarning), c.detachedWarnings);
            EXPECT_EQ(log.count("WARNING", consoleWarning), c.consoleWarnings);
        }
    });
}

// The kernel's own state shows that the child is held: the wait ends only when /proc reports 'T'.
TEST_F(LaunchUnitProcessTest, SuspendedUnitStaysStopped)
{
    std::uint32_t pid = 0;
    runUnits(
        [&](RyObject* holder) {
            auto* unit = new LaunchNodeProcess(entry("s", R"("options": {"suspended": true})"), RyString(base_),
                                               RyString("demo"), true, holder);
            ASSERT_TRUE(unit->start());
            pid = unit->process->processId();
        },
        [&] { return pid != 0 && procState(pid) == 'T'; });
    EXPECT_NE(pid, 0u);
}

TEST_F(LaunchUnitProcessTest, RunAsAdminNeedsRoot)
{
    LogRows log;
    // Forces the answer "not root", so the refusal is tested even when the tests themselves run as
    // root.
    ry::plat::proc::TEST_setElevation("", false);
    ry::test::runInLoop([&] {
        LaunchNodeProcess unit(entry("adm", R"("options": {"runAsAdmin": true})"), RyString(base_), RyString("demo"),
                               true, nullptr);
        EXPECT_FALSE(unit.start());
        EXPECT_FALSE(unit.process->isRunning());
        // The refusal must come before a process is made, so there is no pid either.
        EXPECT_EQ(unit.process->processId(), 0u);
    });
    EXPECT_EQ(log.count("ERROR", "[launcher] runAsAdmin requires the launcher to run as root"), 1u);

    // Now the answer is "root", and the same entry has to start.
    ry::plat::proc::TEST_setElevation("", true);
    std::uint32_t pid = 0;
    bool started = false;
    runUnits(
        [&](RyObject* holder) {
            auto* unit = new LaunchNodeProcess(entry("adm", R"("options": {"runAsAdmin": true})"), RyString(base_),
                                               RyString("demo"), true, holder);
            started = unit->start();
            // Read while the unit exists; the condition below is true at once, so the first poll
            // already destroys it.
            pid = unit->process->processId();
        },
        [] { return true; });
    EXPECT_TRUE(started);
    // The guard matters: kill with pid 0 would signal the whole process group, this test included.
    if (pid != 0)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Without pipes its start line reaches nobody.
    EXPECT_TRUE(startLine(log, "t/adm").isNull());
}

// Without a runtime folder the launcher uses a name under TMPDIR that others can foresee. Each
// case plants something there, and the config, which may hold secrets, must still end in a folder
// and file that only this user can open.
TEST_F(LaunchUnitProcessTest, PrivateFolderPlacesAndModes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting a folder of another user needs root";
    ::unsetenv("XDG_RUNTIME_DIR");
    // For root this ends in "ry-launch-0".
    const std::string predictable = root_ + "/tmp/ry-launch-" + std::to_string(::geteuid());
    // Target of the link planted further down; its text must survive.
    const std::string outside = root_ + "/outside";
    std::ofstream(outside) << "keep";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool predictableUsed;
    };
    const std::vector<Case> cases = {
        {"nothing planted", [] {}, true},
        {"folder of user 65534",
         [&] {
             fs::create_directory(predictable);
             ASSERT_EQ(::chown(predictable.c_str(), 65534, 65534), 0);
             ::chmod(predictable.c_str(), 0700);
         },
         false},
        {"symbolic link to another folder",
         [&] {
             fs::create_directory(root_ + "/elsewhere");
             fs::create_directory_symlink(root_ + "/elsewhere", predictable);
         },
         false},
        {"group-writable folder", [&] {
             // Mode bits given at creation are cut by the umask, so the group-write bit is set by
             // a separate chmod.
             fs::create_directory(predictable);
             ::chmod(predictable.c_str(), 0770);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // remove_all on a link removes the link and not its target, which is why "elsewhere" is
        // removed on its own.
        fs::remove_all(predictable, ignored);
        fs::remove_all(root_ + "/elsewhere", ignored);
        c.plant();
        std::string file;
        ry::test::runInLoop([&] {
            LaunchNodeProcess unit(entry("p", R"("params": {"secret": "s"})"), RyString(base_), RyString("demo"), true,
                                   nullptr);
            EXPECT_TRUE(unit.start());
            // The path is copied because the unit ends with this block.
            file = unit.configFile.toStdString();
        });
        const std::string folder = fs::path(file).parent_path().string();
        if (c.predictableUsed) {
            EXPECT_EQ(folder, predictable);
        } else {
            EXPECT_NE(folder, predictable);
            // The fallback keeps the foreseeable name as a prefix and adds '-' and more text, as
            // in "ry-launch-0-...".
            EXPECT_EQ(folder.rfind(predictable + "-", 0), 0u) << folder;
            // The planted folder must not have received the file, neither directly nor through the
            // link to "elsewhere".
            EXPECT_FALSE(fs::exists(predictable + "/ry_node_t_p.json", ignored));
            EXPECT_FALSE(fs::exists(root_ + "/elsewhere/ry_node_t_p.json", ignored));
        }
        struct stat fileStat {};
        struct stat folderStat {};
        // lstat looks at the entry itself; stat would follow a link and hide that the file or
        // folder is one.
        ASSERT_EQ(::lstat(file.c_str(), &fileStat), 0);
        ASSERT_EQ(::lstat(folder.c_str(), &folderStat), 0);
        EXPECT_TRUE(S_ISREG(fileStat.st_mode));
        // The mask 07777 also covers the set-id and sticky bits, so no extra bit may be set beside
        // 0600.
        EXPECT_EQ(fileStat.st_mode & 07777, 0600u);
        EXPECT_TRUE(S_ISDIR(folderStat.st_mode));
        EXPECT_EQ(folderStat.st_mode & 07777, 0700u);
        EXPECT_EQ(fileStat.st_uid, ::geteuid());

        // A link planted in place of the file is replaced, never written through.
        fs::remove(file);
        fs::create_symlink(outside, file);
        ry::test::runInLoop([&] {
            LaunchNodeProcess unit(entry("p", R"("params": {"secret": "s"})"), RyString(base_), RyString("demo"), true,
                                   nullptr);
            EXPECT_TRUE(unit.start());
            // A second unit must arrive at the same path, also where the first one had to fall
            // back; otherwise the planted link would not be tested.
            EXPECT_EQ(unit.configFile.toStdString(), file);
        });
        EXPECT_EQ(ry::test::readFile(outside), "keep");
        ASSERT_EQ(::lstat(file.c_str(), &fileStat), 0);
        EXPECT_TRUE(S_ISREG(fileStat.st_mode));
    }
}

// Starts one unit twice and changes the generated file in between. The second start must reuse the
// file as it is, so edits survive a restart.
TEST_F(LaunchUnitProcessTest, ConfigFileWorkedOutOncePerUnit)
{
    LogRows log;
    std::string file;
    runUnits(
        [&](RyObject* holder) {
            auto* unit = new LaunchNodeProcess(entry("once", R"("params": {"exitCode": 0, "exitAfterMs": 0})"),
                                               RyString(base_), RyString("demo"), true, holder);
            ASSERT_TRUE(unit->start());
            file = unit->configFile.toStdString();
            // Overwrites what the first start generated; a second generation would bring back
            // exitCode and exitAfterMs.
            std::ofstream(file) << R"({"params": {"replaced": true}})";
            // Closed before the loop can forward anything, so the first child's start line is not
            // expected in the log.
            unit->process->close();
            ASSERT_TRUE(unit->start());
            EXPECT_EQ(unit->configFile.toStdString(), file);
        },
        [&] {
            std::size_t starts = 0;
            for (const LogRow& row : log.rows())
                starts += row.message.rfind("[t/once] {", 0) == 0;
            // Exactly one start line, with the replaced content. If the file were written again
            // this would stay false and the case would end at its time limit.
            return starts == 1 && startLine(log, "t/once").toObject().at("config").toObject().contains("params") &&
                   ry::test::compact(startLine(log, "t/once").toObject().at("config")) == R"({"params": {"replaced": true}})";
        });
}

// Covers an executable that vanished after parsing and one without execute permission, beside a
// good unit. A failed start must leave the good unit running and keep nothing of the failed ones.
TEST_F(LaunchUnitProcessTest, StartFailures)
{
    const std::string gone = base_ + "/gone";
    const std::string noexec = base_ + "/noexec";
    // The file exists while the manifest is parsed and is removed afterwards, so the failure comes
    // from the start and not from the parser.
    fs::copy_file(kUnit, gone);
    std::ofstream(noexec) << "#!/bin/sh\n";
    ::chmod(noexec.c_str(), 0644);
    const RyJsonObject manifest = parsedObject(R"({"nodes": [
        {"ns": "t", "name": "good", "executable": ")" + kUnit + R"("},
        {"ns": "t", "name": "gone", "executable": "gone"},
        {"ns": "t", "name": "noexec", "executable": "noexec"}]})");
    DesiredUnitSet desired;
    RyString error;
    ASSERT_TRUE(RyLaunchManifest::parseDesiredUnits_(manifest, RyString(base_), RyString("demo"), true, desired, error))
        << error;
    fs::remove(gone);

    LogRows log;
    RyLaunchController* controller = nullptr;
    std::size_t unitChildrenAfter = 0;
    bool goodRunning = false;
    std::atomic<bool> checked{false};
    runUnits(
        [&](RyObject* holder) {
            controller = new RyLaunchController(nullptr, manifest, RyString(base_), RyString(), RyString("demo"), 0,
                                                true, RyString(), 0, RyString(), holder);
            RyString startError;
            // The good unit is started before the failing one is reached, and it must not be
            // stopped because of that failure.
            EXPECT_FALSE(controller->startUnits_(desired, desired.orderedKeys,
                                                 {RyString("node:t/good"), RyString("node:t/gone")}, startError));
            EXPECT_EQ(startError.toStdString(), "failed to start managed node: node:t/gone");
            EXPECT_FALSE(controller->startUnits_(desired, desired.orderedKeys, {RyString("node:t/noexec")}, startError));
            EXPECT_EQ(startError.toStdString(), "failed to start managed node: node:t/noexec");
            // Already running: nothing starts again.
            EXPECT_TRUE(controller->startUnits_(desired, desired.orderedKeys, {RyString("node:t/good")}, startError));
            // A successful call must also clear the error text left by the previous failure.
            EXPECT_TRUE(startError.isEmpty());
            EXPECT_EQ(controller->units.size(), 1u);
            EXPECT_EQ(controller->units.count(RyString("node:t/good")), 1u);
            // The failed units go on the next pass.
            RyTimer::singleShot(0, [&] {
                // Counting waits for a later loop pass, because failed units are still children of
                // the controller until their deferred deletion has run.
                for (RyObject* child : controller->children())
                    unitChildrenAfter += dynamic_cast<LaunchUnitProcess*>(child) != nullptr;
                goodRunning = controller->units[RyString("node:t/good")].node->process->isRunning();
                checked = true;
            });
        },
        [&] { return checked.load() && !startLine(log, "t/good").isNull(); });
    EXPECT_EQ(unitChildrenAfter, 1u);
    EXPECT_TRUE(goodRunning);
    EXPECT_EQ(log.count("ERROR", "[launcher] invalid executable path"), 1u);
    EXPECT_EQ(log.count("ERROR", "[ry.core.io.ryprocess] CreateProcess failed with error code: 5"), 1u);
    EXPECT_EQ(log.count("ERROR", "[launcher] failed to start node=t/noexec"), 1u);
    // The start message ends in "config=" with nothing after it, as this entry has no config, and
    // names the program's own folder as working directory. One such line shows that the repeated
    // call started nothing.
    std::size_t goodStarts = 0;
    for (const LogRow& row : log.rows())
        goodStarts += row.message == "[launcher] start node=t/good exe=" + kUnit + " wd=" +
                                         fs::path(kUnit).parent_path().string() + " config=";
    EXPECT_EQ(goodStarts, 1u);
}

// The child writes and exits at once, possibly before the loop first runs. Both streams must still
// be forwarded, stdout at DEBUG and stderr at WARNING.
TEST_F(LaunchUnitProcessTest, EarlyOutputReachesTheLog)
{
    LogRows log;
    runUnits(
        [&](RyObject* holder) {
            auto* unit = new LaunchNodeProcess(
                entry("early", R"("params": {"lines": 1, "stderrLines": 1, "exitCode": 0, "exitAfterMs": 0})"),
                RyString(base_), RyString("demo"), true, holder);
            ASSERT_TRUE(unit->start());
        },
        [&] {
            return log.count("DEBUG", "[t/early] line 0") == 1 && log.count("WARNING", "[t/early][stderr] err 0") == 1;
        });
}

// Deletes a unit right after its start, while work for it is still queued; the loop must go on
// without touching the deleted unit.
TEST_F(LaunchUnitProcessTest, UnitDestroyedBeforeItsDrain)
{
    bool after = false;
    runUnits(
        [&](RyObject* holder) {
            auto* unit = new LaunchNodeProcess(entry("gone", R"("params": {"lines": 5})"), RyString(base_),
                                               RyString("demo"), true, holder);
            ASSERT_TRUE(unit->start());
            RyPointer<LaunchNodeProcess> watch(unit);
            delete unit;  // the drain is already queued
            EXPECT_EQ(watch.data(), nullptr);
            // Two nested zero timers let the loop make further passes, so the queued work has had
            // its turn before the case ends.
            RyTimer::singleShot(0, [&after] { RyTimer::singleShot(0, [&after] { after = true; }); });
        },
        [&] { return after; });
}

// Sends 200000 lines through one unit and checks both that the bytes arrive complete and in order
// and that the loop serves other timers meanwhile.
TEST_F(LaunchUnitProcessTest, FloodIsPacedAndKeepsOrder)
{
    constexpr int kLines = 200000;
    std::string expected;
    // Line breaks are left out, so a line split into "lin" and "e 12" still joins to the same
    // text. The result has 1,000,000 bytes of "line " and 1,088,890 digits, together 2,088,890.
    for (int i = 0; i < kLines; ++i)
        expected += "line " + std::to_string(i);
    std::mutex mutex;
    std::string joined;          // every forwarded text, in order, without separators
    std::vector<int> ticksAt;    // the timer's count when each message was logged
    std::atomic<int> ticks{0};
    LogRows log;
    // Set before the unit starts. It runs on whichever thread logs, hence the mutex around the
    // shared text and the atomic tick count.
    log.onRow = [&](const LogRow& row) {
        static const std::string prefix = "[t/flood] ";
        // Skips lines of other sources and the unit's JSON start line, which is not part of the
        // flood.
        if (row.message.rfind(prefix, 0) != 0 || row.message.rfind("[t/flood] {", 0) == 0)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        joined += row.message.substr(prefix.size());
        ticksAt.push_back(ticks.load());
    };
    runUnits(
        [&](RyObject* holder) {
            auto* ticker = new RyTimer(10, holder);
            connectToFunctionSlot(ticker, "timeout", [&ticks] { ++ticks; });
            ticker->start();
            auto* unit = new LaunchNodeProcess(entry("flood", R"("params": {"lines": 200000, "exitCode": 0})"),
                                               RyString(base_), RyString("demo"), true, holder);
            ASSERT_TRUE(unit->start());
            // Hold the loop until the child wrote everything and ended, so
            // the device has one large chunk waiting.
            const std::uint32_t pid = unit->process->processId();
            // 'Z' means that the child has ended but has not been reaped, so its pid can't yet
            // have passed to another process.
            while (procState(pid) != 'Z')
                std::this_thread::yield();
        },
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            // Stops at the expected size or above it; surplus bytes then show up in the comparison
            // below.
            return joined.size() >= expected.size();
        },
        120s);
    // A chunk may end inside a line (that line then comes as two messages),
    // but no byte is lost, repeated or moved.
    EXPECT_TRUE(joined == expected) << "forwarded " << joined.size() << " of " << expected.size() << " bytes";
    // Split lines only add messages, so there is at least one for each line; this also guards the
    // index 100000 used next.
    ASSERT_GE(ticksAt.size(), static_cast<std::size_t>(kLines));
    // Compares the tick count at message 100000 with that at the first. A higher count means the
    // 10 ms timer fired in between, so forwarding gave the loop back.
    EXPECT_GT(ticksAt[kLines / 2], ticksAt[0]) << "the timer never ran while the first chunk was forwarded";
}

// When no private folder can be made, the start must fail before a process exists and without
// recording a config path.
TEST_F(LaunchUnitProcessTest, NoPrivateFolderFailsTheStart)
{
    // The temporary folder is a plain file: nothing private can be made there.
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string blocked = root_ + "/blocked";
    std::ofstream(blocked) << "x";
    ::setenv("TMPDIR", blocked.c_str(), 1);
    LogRows log;
    ry::test::runInLoop([&] {
        LaunchNodeProcess unit(entry("np", R"("params": {})"), RyString(base_), RyString("demo"), true, nullptr);
        EXPECT_FALSE(unit.start());
        EXPECT_EQ(unit.process->processId(), 0u);
        EXPECT_TRUE(unit.configFile.isEmpty());
    });
    // The error still names the path that was tried, with the usual folder and file names under
    // the blocked location.
    EXPECT_EQ(log.count("ERROR", "[launcher] failed to write temp config: " + blocked + "/ry-launch-" +
                                     std::to_string(::geteuid()) + "/ry_node_t_np.json"),
              1u);
    // The plain file in the folder's place must be left as it was, neither replaced nor written
    // to.
    EXPECT_EQ(ry::test::readFile(blocked), "x");
}
