// Replacing the desired state on a running launcher: which units restart,
// the rollback of a failed application, the waiting stop and a port handed
// from a unit to its successor.
#include "LaunchApiSupport.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "tools/RyNode/RyLaunch/LaunchUnitProcess.h"
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace launchtest;

namespace {

// Gives each case unit names of its own and ways to look at a unit from outside: by the --name
// argument of its process and by its key in the launcher's answers. The cases that go over HTTP
// replace the whole desired state with a PUT and look at process ids around it, because a new id
// under an old name is what shows a restart.
class RyLaunchControllerApplyTest : public LaunchApiTest {
protected:
    void SetUp() override
    {
        // The base class goes first because the tag below is cut from the end of root_, which must
        // be set by then.
        LaunchApiTest::SetUp();
        // Unit names unique to this case: other runs may have units too.
        tag_ = root_.substr(root_.size() - 6);
    }
    std::string name(const std::string& base) const { return base + tag_; }
    std::string node(const std::string& base, const std::string& extra = "") const
    {
        return unitNode(name(base), extra);
    }
    // The cases read 0 as "no process carries this name", so a wait for a start tests for non-zero
    // and a wait for an end tests for 0.
    std::uint32_t pidOf(const std::string& base) const { return pidWithArgument("--name=" + name(base)); }
    // Turns the array into compact text, so one comparison covers its members and their order: []
    // when nothing was touched.
    std::string impacted(const HttpAnswer& answer) const
    {
        return RyJsonDocument(answer.json().at("impactedUnits")).toJson(0).toStdString();
    }
    // The quotes belong to the result, so a row only has to add the brackets to get the JSON array
    // text that impacted() returns.
    std::string key(const std::string& base) const { return "\"node:t/" + name(base) + "\""; }

    std::string tag_;
};

// Tells whether a file was replaced: a new file moved over the old path brings another inode,
// while an untouched file keeps its own. A write in place would keep the inode and go unnoticed
// here. A missing file gives 0.
ino_t inodeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST_F(RyLaunchControllerApplyTest, OnlyChangedUnitsRestart)
{
    const std::string ticker = R"("params": {"ticker": true})";
    const std::string a = node("a", ticker);
    const std::string b = node("b", ticker);
    startLauncher(R"({"nodes": [)" + a + ", " + b + "]}");
    ASSERT_TRUE(eventually([&] { return pidOf("a") != 0 && pidOf("b") != 0; }));
    // Completed once (sys, containers), so the rows below compare like with like.
    ASSERT_EQ(http("PUT", "/api/launch/state", R"({"nodes": [)" + a + ", " + b + "]}").status, 200);

    // One step of a chain, not a case of its own: each row is applied to the state the row before
    // it left behind, so the order of the rows matters.
    struct Row {
        const char* name;
        std::string nodes;
        std::string impacted;
        std::vector<std::string> restarted;  // the others keep their process
        bool rewritten;
        std::string stopLine;  // the launcher's word on a unit it stops
    };
    const std::string aLonger = node("a", R"("params": {"ticker": true}, "duration_ms": 600000)");
    // The same members and values as aLonger in another order. The launcher must see no change in
    // it, neither for the unit nor for the file.
    const std::string aReordered =
        R"({"params": {"ticker": true}, "duration_ms": 600000, "executable": ")" + kUnit + R"(", "name": ")" +
        name("a") + R"(", "ns": "t"})";
    // Swapping two units changes the order of the array, so the file is written anew although no
    // unit is impacted; swapping members inside a unit changes neither. From "a unit removed" on,
    // b is gone, and the last row adds c beside the unchanged a.
    const std::vector<Row> rows = {
        {"identical", a + ", " + b, "[]", {}, false, ""},
        {"one unit's duration", aLonger + ", " + b, "[" + key("a") + "]", {"a"}, true,
         "[launcher] stopping node:t/" + name("a") + ": its entry changed"},
        {"units reordered", b + ", " + aLonger, "[]", {}, true, ""},
        {"members reordered inside a unit", b + ", " + aReordered, "[]", {}, false, ""},
        {"a unit removed", aLonger, "[" + key("b") + "]", {}, true,
         "[launcher] stopping node:t/" + name("b") + ": removed from the desired state"},
        {"a unit added", aLonger + ", " + node("c", ticker), "[" + key("c") + "]", {"c"}, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Process ids and inode are read before the PUT, as they are the only trace of the state
        // it replaces.
        const std::uint32_t pa = pidOf("a");
        const std::uint32_t pb = pidOf("b");
        const ino_t before = inodeOf(configPath());
        const HttpAnswer answer = http("PUT", "/api/launch/state", R"({"nodes": [)" + row.nodes + "]}");
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(impacted(answer), row.impacted);
        EXPECT_EQ(inodeOf(configPath()) != before, row.rewritten);
        if (!row.stopLine.empty())
            EXPECT_TRUE(run_->waitFor(row.stopLine)) << run_->output();
        // Only a is looked up in the list. The new c has no earlier process to compare with and is
        // checked after the loop.
        const bool aRestarts = std::find(row.restarted.begin(), row.restarted.end(), "a") != row.restarted.end();
        EXPECT_TRUE(eventually([&] { return pidOf("a") != 0; }));
        EXPECT_EQ(pidOf("a") != pa, aRestarts);
        // The branch hangs on the row's text, so renaming that row means changing this line too.
        if (std::string(row.name) == "a unit removed") {
            // In the row after the removal b had no process beforehand, so pb is 0 and there is
            // nothing to compare.
            EXPECT_TRUE(eventually([&] { return pidOf("b") == 0; })) << "the removed unit still runs";
        } else if (pb != 0) {
            EXPECT_EQ(pidOf("b"), pb);
        }
    }
    EXPECT_NE(pidOf("c"), 0u);
    // Two stops are due over the whole chain: a when its duration changed and b when it was
    // removed. Searching on from at + 1 keeps the same match from being counted twice.
    std::size_t stopLines = 0;
    const std::string output = run_->output();
    for (std::size_t at = output.find("[launcher] stopping "); at != std::string::npos;
         at = output.find("[launcher] stopping ", at + 1))
        ++stopLines;
    EXPECT_EQ(stopLines, 2u) << "an added or unchanged unit was said to stop:\n" << output;
    const RyJsonArray units = http("GET", "/api/launch/state").json().at("runtime").toObject().at("units").toArray();
    ASSERT_EQ(units.size(), 2u);
    for (const RyJsonValue& unit : units)
        EXPECT_TRUE(unit.toObject().at("running").toBool());
}

TEST_F(RyLaunchControllerApplyTest, FailuresRollBack)
{
    const std::string a = node("a", R"("params": {"ticker": true})");
    startLauncher(R"({"nodes": [)" + a + "]}");
    ASSERT_TRUE(eventually([&] { return pidOf("a") != 0; }));
    // Sends the same state once, so that the text kept below is the launcher's own form of the
    // file and can be compared byte for byte after the rollback.
    ASSERT_EQ(http("PUT", "/api/launch/state", R"({"nodes": [)" + a + "]}").status, 200);
    const std::string written = fileText(configPath());

    // The new program cannot be run: the unit comes back from its previous
    // entry and launch.json is written back.
    const std::string copy = base_ + "/not-executable";
    std::filesystem::copy_file(kUnit, copy);
    // With no execute bit set for anybody the program cannot be started even by root, so the
    // failure does not depend on who runs the test.
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
    const std::uint32_t before = pidOf("a");
    // Keeps the name and namespace and changes only the executable. The key stays the same, so the
    // launcher has to stop the running unit before it learns that the new one fails.
    const std::string broken =
        R"({"ns": "t", "name": ")" + name("a") + R"(", "executable": ")" + copy + R"(", "params": {"ticker": true}})";
    const HttpAnswer failed = http("PUT", "/api/launch/state", R"({"nodes": [)" + broken + "]}");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.json().at("error").toString().toStdString(), "failed to start managed node: node:t/" + name("a"));
    EXPECT_EQ(fileText(configPath()), written);
    // A new id proves that the unit was really stopped and started again; the old id would mean
    // that the failure came before the stop.
    EXPECT_TRUE(eventually([&] { return pidOf("a") != 0 && pidOf("a") != before; })) << "not restarted";
    const RyJsonObject state = http("GET", "/api/launch/state").json();
    EXPECT_EQ(state.at("desiredState").toObject().at("nodes").toArray().at(0).toObject().at("executable").toString().toStdString(),
              kUnit);
    EXPECT_TRUE(state.at("runtime").toObject().at("units").toArray().at(0).toObject().at("running").toBool());

    // The manifest cannot be written: the stopped unit is started again,
    // the state in force stays.
    const std::string folder = base_ + "/sub";
    // The second half needs a launcher whose manifest lies in a folder that can be taken away. The
    // old unit must be gone first, or pidOf would find it in place of the new one.
    run_.reset();
    ASSERT_TRUE(eventually([&] { return pidOf("a") == 0; }));
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/launch.json") << R"({"nodes": [)" << a << "]}";
    port_ = freeLoopbackPort();
    run_ = std::make_unique<LaunchRun>(
        std::vector<std::string>{"--config_file=" + folder + "/launch.json", "--control_port=" + std::to_string(port_)},
        std::vector<std::string>{"RY_LAUNCH_CONTROL_TOKEN=launch-test-token"});
    ASSERT_TRUE(run_->waitFor("[launcher] control API listening on")) << run_->output();
    ASSERT_TRUE(eventually([&] { return pidOf("a") != 0; }));
    const std::uint32_t first = pidOf("a");
    // A plain file now stands where the folder was, so creating the directory fails whatever
    // rights the user has.
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "in the way";
    const HttpAnswer unwritable =
        http("PUT", "/api/launch/state", R"({"nodes": [)" + node("a", R"("params": {"ticker": true, "v": 2})") + "]}");
    EXPECT_EQ(unwritable.status, 500);
    EXPECT_EQ(unwritable.json().at("error").toString().toStdString(), "failed to create json directory: " + folder);
    EXPECT_TRUE(eventually([&] { return pidOf("a") != 0 && pidOf("a") != first; })) << "not restarted";
    // The marker v was only in the refused entry, so finding it would mean that the new state
    // stayed in force.
    EXPECT_FALSE(http("GET", "/api/launch/state").body.find("\"v\": 2") != std::string::npos);
}

TEST_F(RyLaunchControllerApplyTest, StopsAreGentleThenFirmAndBatched)
{
    // Eleven units in all: the stubborn one and u0 to u9.
    std::string nodes = node("stubborn", R"("params": {"ignoreTerm": true})");
    for (int i = 0; i < 10; ++i)
        nodes += ", " + node("u" + std::to_string(i), R"("params": {"ticker": true})");
    startLauncher(R"({"nodes": [)" + nodes + "]}");
    ASSERT_TRUE(eventually([&] { return pidOf("stubborn") != 0 && pidOf("u9") != 0; }));

    // Every unit changes: ten that end on SIGTERM and one that must be
    // killed after the gentle window, all in one answer (never 504).
    std::string changed = node("stubborn", R"("params": {"ignoreTerm": true, "v": 2})");
    for (int i = 0; i < 10; ++i)
        changed += ", " + node("u" + std::to_string(i), R"("params": {"ticker": true, "v": 2})");
    const std::uint32_t stubborn = pidOf("stubborn");
    const HttpAnswer answer = http("PUT", "/api/launch/state", R"({"nodes": [)" + changed + "]}");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json().at("impactedUnits").toArray().size(), 11u);
    // The old process is asked for by its id, since a search by name would find the successor.
    EXPECT_FALSE(running(stubborn)) << "the unit that ignores SIGTERM survived";
    EXPECT_NE(pidOf("stubborn"), 0u);
}

TEST_F(RyLaunchControllerApplyTest, AFixedPortPassesToTheSuccessor)
{
    const std::uint16_t held = freeLoopbackPort();
    // The params object is left open on purpose: the callers close it, with "}" at the start and
    // with , "round": 3} in round 3.
    const std::string params = R"("params": {"bindPort": )" + std::to_string(held);
    startLauncher(R"({"nodes": [)" + node("p", params + "}") + "]}");
    ASSERT_TRUE(eventually([&] { return pidOf("p") != 0; }));
    // Only the round number changes, so each PUT replaces the unit while the port stays the same.
    // The predecessor must have let go of the port before the successor binds it; twenty rounds
    // give a wrong order many chances to show.
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        const HttpAnswer answer = http(
            "PUT", "/api/launch/state", R"({"nodes": [)" + node("p", params + ", \"round\": " + std::to_string(round) + "}") + "]}");
        ASSERT_EQ(answer.status, 200) << answer.body;
        // The successor holds the port: one that found it taken has ended
        // with 98 and nobody listens.
        const std::uint32_t successor = pidOf("p");
        EXPECT_NE(successor, 0u);
        EXPECT_TRUE(eventually([&] { return connects(held); })) << "the successor did not get the port";
        // Still the same process after the connection, so the listener is the first successor and
        // not a later restart.
        EXPECT_EQ(pidOf("p"), successor);
    }
    EXPECT_NE(pidOf("p"), 0u);
}

TEST_F(RyLaunchControllerApplyTest, AUnitThatNeverStopsFailsTheStop)
{
    const RyJsonObject manifest =
        parseObject(R"({"nodes": [)" + node("held", R"("params": {"ticker": true})") + "]}");
    const RyString key("node:t/" + name("held"));
    RyLaunchController* controller = nullptr;
    // Set as the last step of the callback. An ASSERT in there leaves only the callback, so this
    // flag is what tells the test body that all steps ran.
    bool checked = false;
    runUntil(
        [&](RyObject* holder) {
            controller = new RyLaunchController(nullptr, manifest, RyString(base_), RyString(configPath()),
                                                RyString("s"), 0, true, RyString(), 0, RyString(), holder);
            RyString error;
            ASSERT_TRUE(controller->start(error)) << error.toStdString();
            // A device that keeps reporting its child: both windows pass.
            controller->unitStillRunning = [](const LaunchUnitProcess&) { return true; };
            RyList<RyString> keys;
            keys.append(key);
            EXPECT_FALSE(controller->stopUnits_(keys, error));
            EXPECT_EQ(error.toStdString(), "failed to stop managed unit: " + key.toStdString());
            // The entry has to survive the failed stop, because the second stopUnits_ call finds
            // the unit through it.
            EXPECT_EQ(controller->units.count(key), 1u) << "a unit still running stays listed";
            // Without the replaced check the same call on the same key succeeds and takes the unit
            // off the list.
            controller->unitStillRunning = nullptr;
            EXPECT_TRUE(controller->stopUnits_(keys, error)) << error.toStdString();
            EXPECT_EQ(controller->units.count(key), 0u);
            checked = true;
        },
        [&] { return checked; });
    EXPECT_TRUE(checked);
    EXPECT_TRUE(eventually([&] { return pidOf("held") == 0; }));
}
