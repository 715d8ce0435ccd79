// The state routes: GET and PUT against the real program, the normalisation
// of an incoming state, and launch.json as it is written back.
#include "LaunchApiSupport.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace launchtest;

namespace {

// Checks how a desired state is read, merged, refused and saved. The table test calls
// normalizeIncomingDesiredState_ directly; the others send GET and PUT to the launched program and
// compare the answer with the file on disk. A PUT passes several stages: the config file must
// exist, no other mutation may be running, the body must parse and normalise, and the file must be
// written before the new state counts. The tests break off at one stage each and check that state
// and file stay as they were.
class RyLaunchControllerStateTest : public LaunchApiTest {};

// Members come out sorted by name, as the expected texts show, so results can be compared as
// strings whatever order the input had.
std::string compact(const RyJsonObject& object)
{
    return RyJsonDocument(object).toJson(0).toStdString();
}

}  // namespace

TEST_F(RyLaunchControllerStateTest, NormalisationTable)
{
    const RyJsonObject current = parseObject(
        R"({"sys": "5", "duration_ms": 1500, "control_api": {"port": 7777, "bind": "127.0.0.1"},
            "extra": "kept", "nodes": []})");
    // The sys and duration arguments agree with the state above. The port argument is 0 although
    // the state says 7777, and the rows show that control_api is compared with the state's object.
    RyLaunchController controller(nullptr, current, RyString("/tmp"), RyString("/tmp/x.json"), RyString("5"), 1500,
                                  true, RyString(), 0, RyString("launch-test-token"), nullptr);
    struct Row {
        const char* name;
        const char* body;
        const char* error;   // empty: accepted
        const char* result;  // the compact output when accepted
    };
    // Fixed fields are compared by value: the number 5 equals "5", and 1500.9 is cut to 1500. The
    // result then keeps the current form, so sys stays a string. Missing nodes and containers are
    // filled in as empty lists. Other top-level keys are carried over from the current state
    // unless the body names them, so "extra" stays "kept" or becomes 2.
    const Row rows[] = {
        {"top-level token", R"({"control_token": "x"})",
         "control_token is CLI-only and cannot be mutated through the API", ""},
        {"token in control_api", R"({"control_api": {"token": "x"}})", "control_api token fields are CLI-only", ""},
        {"control_token in control_api", R"({"control_api": {"control_token": "x", "port": 7777}})",
         "control_api token fields are CLI-only", ""},
        {"another port", R"({"control_api": {"port": 7778, "bind": "127.0.0.1"}})",
         "control_api settings are immutable after startup", ""},
        {"another sys", R"({"sys": "6"})", "field 'sys' is immutable after startup", ""},
        {"another duration", R"({"duration_ms": 1501})", "field 'duration_ms' is immutable after startup", ""},
        {"sys as a number, duration as a double", R"({"sys": 5, "duration_ms": 1500.9, "nodes": []})", "",
         R"({"containers": [],"control_api": {"bind": "127.0.0.1","port": 7777},"duration_ms": 1500,"extra": "kept","nodes": [],"sys": "5"})"},
        {"control_api as a string keeps the current one", R"({"control_api": "x"})", "",
         R"({"containers": [],"control_api": {"bind": "127.0.0.1","port": 7777},"duration_ms": 1500,"extra": "kept","nodes": [],"sys": "5"})"},
        {"same control_api in another member order", R"({"control_api": {"bind": "127.0.0.1", "port": 7777}})", "",
         R"({"containers": [],"control_api": {"bind": "127.0.0.1","port": 7777},"duration_ms": 1500,"extra": "kept","nodes": [],"sys": "5"})"},
        {"the GET answer sent back whole", R"({"desiredState": {"nodes": []}, "ok": true, "runtime": {}})",
         "not a desired state: unexpected top-level keys desiredState, ok, runtime (send the \"desiredState\" "
         "object of the GET answer)",
         ""},
        {"the PUT answer sent back", R"({"impactedUnits": [], "nodes": [], "skippedFiles": []})",
         "not a desired state: unexpected top-level keys impactedUnits, skippedFiles (send the \"desiredState\" "
         "object of the GET answer)",
         ""},
        {"the body's own extra wins", R"({"extra": 2, "more": true})", "",
         R"({"containers": [],"control_api": {"bind": "127.0.0.1","port": 7777},"duration_ms": 1500,"extra": 2,"more": true,"nodes": [],"sys": "5"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh for each row, so an error or result of the row before cannot make this one pass.
        RyJsonObject out;
        RyString error;
        const bool accepted = controller.normalizeIncomingDesiredState_(parseObject(row.body), out, error);
        EXPECT_EQ(error.toStdString(), row.error);
        // The return value and the error text must agree: accepted exactly when the error is
        // empty.
        EXPECT_EQ(accepted, std::string(row.error).empty());
        if (accepted) {
            EXPECT_EQ(compact(out), row.result);
        }
    }

    // Without duration_ms and control_api in the current state both are
    // left out of the result.
    RyLaunchController bare(nullptr, parseObject(R"({"nodes": []})"), RyString("/tmp"), RyString("/tmp/x.json"),
                            RyString("s"), 0, true, RyString(), 0, RyString("launch-test-token"), nullptr);
    RyJsonObject out;
    RyString error;
    ASSERT_TRUE(bare.normalizeIncomingDesiredState_(parseObject(R"({"duration_ms": 0, "control_api": "x"})"), out,
                                                    error));
    // The current state has no sys, so "s" comes from the constructor. The body's duration_ms of 0
    // equals the controller's own and is accepted, but it is not written out.
    EXPECT_EQ(compact(out), R"({"containers": [],"nodes": [],"sys": "s"})");

    // Answer keys an earlier launcher wrote into its manifest are not
    // carried into the next state.
    RyLaunchController spoiled(nullptr, parseObject(R"({"nodes": [], "ok": true, "runtime": {}, "keep": 1})"),
                               RyString("/tmp"), RyString("/tmp/x.json"), RyString("s"), 0, true, RyString(), 0,
                               RyString("T"), nullptr);
    ASSERT_TRUE(spoiled.normalizeIncomingDesiredState_(parseObject(R"({"nodes": []})"), out, error));
    // The unknown key "keep" is carried over, while ok and runtime are left behind.
    EXPECT_EQ(compact(out), R"({"containers": [],"keep": 1,"nodes": [],"sys": "s"})");
}

TEST_F(RyLaunchControllerStateTest, WithoutAConfigFileEveryPutIsRefused)
{
    // Started by hand with the manifest on the command line, so there is no file to write back to.
    // http() sends to port_, so it must be set here.
    port_ = freeLoopbackPort();
    run_ = std::make_unique<LaunchRun>(
        std::vector<std::string>{R"(--config_json={"nodes": []})", "--control_port=" + std::to_string(port_)},
        std::vector<std::string>{"RY_LAUNCH_CONTROL_TOKEN=launch-test-token"});
    // Requests sent before this line appears could find the port still closed.
    ASSERT_TRUE(run_->waitFor("[launcher] control API listening on")) << run_->output();
    EXPECT_EQ(http("GET", "/api/launch/state").status, 200);
    // A valid state, a wrong type and broken JSON all get the same 403, so the refusal comes
    // before the body is parsed.
    for (const char* body : {R"({"nodes": []})", "[]", "not json"}) {
        const HttpAnswer answer = http("PUT", "/api/launch/state", body);
        EXPECT_EQ(answer.status, 403) << body;
        EXPECT_EQ(answer.body, R"({"error": "mutations require startup with --config_file","ok": false})");
    }
}

TEST_F(RyLaunchControllerStateTest, GetAndPutTable)
{
    // The word "secret" marks the token, so later searches for it show whether it leaks into an
    // answer or the file. Unit a keeps running, and unit gone ends by itself.
    const std::string manifest = R"({"control_token": "secret", "extra": 1, "nodes": [)" +
                                 unitNode("a", R"("params": {"ticker": true})") + ", " +
                                 unitNode("gone", R"("params": {"crash": true})") + "]}";
    startLauncher(manifest);

    // The crashed unit is listed, not running.
    ASSERT_TRUE(run_->waitFor("[launcher] node terminated=t/gone")) << run_->output();
    const HttpAnswer state = http("GET", "/api/launch/state");
    ASSERT_EQ(state.status, 200);
    const RyJsonObject body = state.json();
    const RyJsonArray listed = body.at("runtime").toObject().at("units").toArray();
    ASSERT_EQ(listed.size(), 2u) << state.body;
    // Units are listed in manifest order, so index 1 is the crashed one.
    EXPECT_FALSE(listed.at(1).toObject().at("running").toBool()) << state.body;
    EXPECT_EQ(state.body.find("secret"), std::string::npos);
    EXPECT_TRUE(body.at("ok").toBool());
    const RyJsonObject runtime = body.at("runtime").toObject();
    EXPECT_EQ(compact(runtime.at("controlApi").toObject()),
              R"({"bind": "127.0.0.1","enabled": true,"helpPath": "/api/launch/help","logStreamPath": "/api/launch/logs/stream","logStreamProtocol": "sse","port": )" +
                  std::to_string(port_) + "}");
    const RyJsonObject first = runtime.at("units").toArray().at(0).toObject();
    EXPECT_EQ(first.at("ownerKey").toString().toStdString(), "node:t/a");
    EXPECT_EQ(first.at("runtimeId").toString().toStdString(), "t/a");
    EXPECT_EQ(first.at("kind").toString().toStdString(), "node");
    EXPECT_TRUE(first.at("running").toBool());

    // The state read back is accepted and touches no unit; it is written
    // once in its completed form, and a second time not at all (every write
    // makes a new file).
    const std::string desired = compact(body.at("desiredState").toObject());
    const HttpAnswer same = http("PUT", "/api/launch/state", desired);
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_TRUE(same.json().at("impactedUnits").toArray().isEmpty()) << same.body;
    // Kept as the reference for the refusals below, each of which must leave the file unchanged.
    const std::string written = fileText(configPath());
    EXPECT_EQ(written.find("secret"), std::string::npos);
    struct stat before {};
    ASSERT_EQ(::stat(configPath().c_str(), &before), 0);
    const HttpAnswer again = http("PUT", "/api/launch/state", desired);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(again.json().at("impactedUnits").toArray().isEmpty()) << again.body;
    struct stat after {};
    ASSERT_EQ(::stat(configPath().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an identical state was written again";

    struct Refusal {
        const char* name;
        std::string body;
        int status;
        std::string error;
    };
    // The array is valid JSON of the wrong type, so nothing follows the colon. Broken JSON adds
    // the parser's own words there.
    const std::vector<Refusal> refusals = {
        {"an array", "[]", 400, "invalid JSON object: "},
        {"broken JSON", "{", 400, "invalid JSON object: "},
        {"a token", R"({"control_token": "x"})", 400,
         "control_token is CLI-only and cannot be mutated through the API"},
        {"another sys", R"({"sys": "other"})", 400, "field 'sys' is immutable after startup"},
        {"a unit without executable", R"({"nodes": [{"ns": "t", "name": "b"}]})", 400,
         "missing executable for node:t/b"},
        {"the GET answer itself", state.body, 400,
         "not a desired state: unexpected top-level keys desiredState, ok, runtime (send the \"desiredState\" "
         "object of the GET answer)"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const HttpAnswer answer = http("PUT", "/api/launch/state", r.body);
        EXPECT_EQ(answer.status, r.status);
        const std::string error = answer.json().at("error").toString().toStdString();
        // The parser's wording is not fixed here, so just the start of the message is compared.
        if (std::string(r.name) == "broken JSON") {
            EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
        } else {
            EXPECT_EQ(error, r.error);
        }
        EXPECT_EQ(fileText(configPath()), written);
    }

    // A real change: written back indented, without the token, the file's
    // mode kept.
    ASSERT_EQ(::chmod(configPath().c_str(), 0640), 0);
    // Unit a is repeated unchanged and gone is left out, so the removed unit is the one reported
    // as impacted.
    const std::string changed = R"({"extra": 2, "nodes": [)" + unitNode("a", R"("params": {"ticker": true})") + "]}";
    const HttpAnswer put = http("PUT", "/api/launch/state", changed);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(RyJsonDocument(put.json().at("impactedUnits")).toJson(0).toStdString(), R"(["node:t/gone"])");
    const std::string file = fileText(configPath());
    EXPECT_EQ(file.find("secret"), std::string::npos);
    // Stricter than the search above: the key must be gone as well as its value.
    EXPECT_EQ(file.find("token"), std::string::npos);
    EXPECT_NE(file.find("\n  \"extra\": 2,\n"), std::string::npos) << file;
    struct stat st {};
    ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(configPath() + ".rylaunch.tmp"));
    EXPECT_EQ(http("GET", "/api/launch/state").json().at("desiredState").toObject().at("extra").toInt(), 2);
}

// Two cases of a disturbed write: a link waiting at the temporary name, and a folder that is no
// longer a folder.
TEST_F(RyLaunchControllerStateTest, PlantedTemporaryAndMissingFolder)
{
    startLauncher(R"({"nodes": []})");
    // A link planted at the temporary name is replaced, its target untouched.
    const std::string victim = root_ + "/victim";
    std::ofstream(victim) << "victim bytes";
    ASSERT_EQ(::symlink(victim.c_str(), (configPath() + ".rylaunch.tmp").c_str()), 0);
    const HttpAnswer put = http("PUT", "/api/launch/state", R"({"nodes": [], "a": 1})");
    ASSERT_EQ(put.status, 200) << put.body;
    // Had the write followed the link, the new state would have ended up in this file.
    EXPECT_EQ(fileText(victim), "victim bytes");
    EXPECT_NE(fileText(configPath()).find("\"a\": 1"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(configPath() + ".rylaunch.tmp"));

    // The folder replaced by a file: the write fails, the state stays.
    const std::string folder = base_ + "/sub";
    // Ends the first launcher before port_ and run_ are set up for a second one, whose manifest
    // lies in a folder of its own.
    run_.reset();
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/launch.json") << R"({"nodes": []})";
    port_ = freeLoopbackPort();
    run_ = std::make_unique<LaunchRun>(
        std::vector<std::string>{"--config_file=" + folder + "/launch.json", "--control_port=" + std::to_string(port_)},
        std::vector<std::string>{"RY_LAUNCH_CONTROL_TOKEN=launch-test-token"});
    ASSERT_TRUE(run_->waitFor("[launcher] control API listening on")) << run_->output();
    // Done after the launcher has started, as it needs the manifest to come up. A file in the
    // folder's place also stops a run as root, which changed permissions would not.
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "in the way";
    const HttpAnswer failed = http("PUT", "/api/launch/state", R"({"nodes": [], "b": 1})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.json().at("error").toString().toStdString(), "failed to create json directory: " + folder);
    // The new state is taken over after the write succeeded, so a failed write leaves the old one
    // in force.
    EXPECT_FALSE(http("GET", "/api/launch/state").json().at("desiredState").toObject().contains("b"));
}

TEST_F(RyLaunchControllerStateTest, ASecondMutationWhileOneWaitsGets409)
{
    // A unit that ignores SIGTERM holds the first PUT in its 3 s stop wait.
    startLauncher(R"({"nodes": [)" + unitNode("stubborn", R"("params": {"ignoreTerm": true})") + "]}");
    // The unit's own first output shows that it is up before the PUT tries to stop it.
    ASSERT_TRUE(run_->waitFor("[t/stubborn] {")) << run_->output();
    // 0 stands for no answer yet and keeps the loop below going.
    std::atomic<int> firstStatus{0};
    // The added "v" changes the unit's parameters, so it has to be stopped and started again, and
    // the stop is what takes the time.
    std::thread first([&] {
        firstStatus = http("PUT", "/api/launch/state",
                           R"({"nodes": [)" + unitNode("stubborn", R"("params": {"ignoreTerm": true, "v": 2})") + "]}")
                          .status;
    });
    int conflicts = 0;
    // Ends at the first conflict or when the first PUT has answered, so it cannot run on forever.
    // An array as body changes nothing whenever it arrives, which allows any number of tries.
    while (firstStatus.load() == 0 && conflicts == 0) {
        // Refused as no object when it comes before the first one began.
        const HttpAnswer second = http("PUT", "/api/launch/state", "[]");
        // A 409 for a body that is not even an object shows that the check for a running mutation
        // comes before parsing.
        if (second.status == 409) {
            EXPECT_EQ(second.body, R"({"error": "another mutation is already running","ok": false})");
            ++conflicts;
        }
        // A GET is never blocked.
        EXPECT_EQ(http("GET", "/api/launch/state").status, 200);
    }
    // The loop has no fatal check that could return early and leave the thread unjoined.
    first.join();
    EXPECT_EQ(conflicts, 1);
    // The first mutation finishes normally in spite of the refused ones in between.
    EXPECT_EQ(firstStatus.load(), 200);
}
