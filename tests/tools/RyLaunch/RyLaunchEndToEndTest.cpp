// The launcher as a user runs it: the program on a launch.json of its own, a
// deploy sent with curl -F, the log stream read by the python SSE reader, and
// a crash-looping neighbour that no deploy may disturb.
#include "LaunchApiSupport.h"
#include "LaunchSseReader.h"

#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace launchtest;

namespace {

struct EndToEndArtifact {
    std::string part;
    std::string owner;  // a unit name of the test
    std::string relativePath;
    std::string source;
};

class RyLaunchEndToEndTest : public LaunchApiTest {
protected:
    void SetUp() override
    {
        LaunchApiTest::SetUp();
        app_ = root_ + "/app";
        std::filesystem::create_directories(app_);
        for (const char* program : {"/unit", "/second"}) {
            std::filesystem::copy_file(kUnit, app_ + program);
            ::chmod((app_ + program).c_str(), 0755);
        }
        const std::string tag = root_.substr(root_.size() - 6);
        main_ = "e2e" + tag;
        second_ = "two" + tag;
        crashy_ = "crash" + tag;
    }
    // The unit run from app/<program> with `params`.
    std::string appUnit(const std::string& name, const std::string& program, const std::string& params) const
    {
        return R"({"ns": "t", "name": ")" + name + R"(", "executable": ")" + app_ + "/" + program +
               R"(", "params": )" + params + "}";
    }
    // Exits with 3 at once and is restarted 100 ms later, for ever.
    std::string crashyUnit() const
    {
        return R"({"ns": "t", "name": ")" + crashy_ + R"(", "executable": ")" + kUnit +
               R"(", "params": {"exitCode": 3, "exitAfterMs": 0}, "options": {"reloadOnCrash": true, "restartDelayMs": 100}})";
    }
    std::uint32_t pidOf(const std::string& name) const { return pidWithArgument("--name=" + name); }
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    std::string sha256Of(const std::string& path) const
    {
        std::string out;
        EXPECT_EQ(runCommand({"sha256sum", path}, out), 0) << out;
        return out.substr(0, 64);
    }
    // One deploy of `nodes` with `files` through curl -F; the finished job.
    // The launcher's console is read meanwhile: the crash loop fills it.
    RyJsonObject deploy(const std::string& nodes, const std::vector<EndToEndArtifact>& files)
    {
        std::string artifacts;
        std::vector<std::string> fields;
        for (const EndToEndArtifact& f : files) {
            artifacts += std::string(artifacts.empty() ? "" : ", ") + R"({"partName": ")" + f.part +
                         R"(", "ownerKey": "node:t/)" + f.owner + R"(", "relativePath": ")" + f.relativePath +
                         R"(", "sha256": ")" + sha256Of(f.source) + "\"}";
            fields.push_back(f.part + "=@" + f.source);
        }
        const std::string manifest = write("deploy.json", R"({"formatVersion": 1, "desiredState": {"nodes": [)" +
                                                              nodes + R"(]}, "artifacts": [)" + artifacts + "]}");
        fields.insert(fields.begin(), "manifest=@" + manifest);
        const HttpAnswer accepted = form("/api/launch/deploy", fields);
        EXPECT_EQ(accepted.status, 202) << accepted.body;
        const std::string jobId = accepted.json().at("jobId").toString().toStdString();
        RyJsonObject job;
        EXPECT_TRUE(eventually(
            [&] {
                run_->drain();
                job = http("GET", "/api/launch/deploy/" + jobId).json();
                const std::string status = job.at("status").toString().toStdString();
                return status == "succeeded" || status == "failed";
            },
            std::chrono::seconds(90)))
            << RyJsonDocument(job).toJson(0).toStdString();
        lastJobId_ = jobId;
        return job;
    }
    // The program a process runs, by its bytes (the file may be replaced).
    std::string runningProgramSha(std::uint32_t pid) const
    {
        return sha256Of("/proc/" + std::to_string(pid) + "/exe");
    }
    static std::string list(const RyJsonObject& job, const char* key)
    {
        return RyJsonDocument(job.at(key)).toJson(0).toStdString();
    }

    std::string app_;
    std::string main_;
    std::string second_;
    std::string crashy_;
    std::string lastJobId_;
};

std::string streamLine(const RyJsonObject& row)
{
    if (!row.contains("id"))
        return std::string();
    const RyJsonObject data =
        RyJsonDocument::fromJson(row.at("data").toString()).root().toObject();
    return data.at("line").toString().toStdString();
}

// The index of the first line at or after `from` holding `text`, or -1.
long findLine(const std::vector<std::string>& lines, const std::string& text, long from = 0)
{
    for (long i = std::max(0L, from); i < static_cast<long>(lines.size()); ++i)
        if (lines[static_cast<std::size_t>(i)].find(text) != std::string::npos)
            return i;
    return -1;
}

}  // namespace

TEST_F(RyLaunchEndToEndTest, ANewProgramComesUpWhileTheStreamAndACrashingNeighbourRun)
{
    // The unit ignores SIGTERM, so the job waits for it: the neighbour's
    // restarts must go on meanwhile.
    startLauncher(R"({"nodes": [)" + appUnit(main_, "unit", R"({"ticker": true, "ignoreTerm": true})") + ", " +
                  crashyUnit() + "]}");
    ASSERT_TRUE(eventually([&] { return pidOf(main_) != 0; }));
    const std::uint32_t before = pidOf(main_);
    ASSERT_TRUE(run_->waitFor("[launcher] restarting node=t/" + crashy_)) << run_->output();

    const std::string ready = root_ + "/ready";
    // The new child's first line and the job's end come in either order.
    SseReader reader(port_, {"--backlog", "0", "--until", "[t/" + main_ + "] line 0", "--until", " succeeded",
                             "--timeout", "120", "--ready-file", ready});
    ASSERT_TRUE(eventually([&] {
        run_->drain();
        return std::filesystem::exists(ready);
    })) << "the stream never became ready";

    // The program with a marker appended: other bytes, the same behaviour.
    const std::string program = root_ + "/new-unit";
    std::filesystem::copy_file(kUnit, program);
    std::ofstream(program, std::ios::binary | std::ios::app) << "marker";
    const std::string nodes =
        appUnit(main_, "unit", R"({"ticker": true, "lines": 1})") + ", " + crashyUnit();
    const RyJsonObject job = deploy(nodes, {{"prog", main_, "unit", program}});
    ASSERT_EQ(job.at("status").toString().toStdString(), "succeeded") << RyJsonDocument(job).toJson(0).toStdString();
    EXPECT_EQ(list(job, "impactedUnits"), "[\"node:t/" + main_ + "\"]");
    EXPECT_EQ(list(job, "replacedFiles"), "[\"" + app_ + "/unit\"]");
    EXPECT_FALSE(std::filesystem::exists(base_ + "/_runlogs/_deploy/" + lastJobId_));

    // The unit runs the new bytes under the old name.
    std::uint32_t after = 0;
    ASSERT_TRUE(eventually([&] {
        run_->drain();
        return (after = pidOf(main_)) != 0 && after != before;
    }));
    EXPECT_EQ(runningProgramSha(after), sha256Of(program));
    EXPECT_EQ(sha256Of(app_ + "/unit"), sha256Of(program));

    // The state route and the file both hold the new record.
    const RyJsonObject state = http("GET", "/api/launch/state").json();
    const std::string expected =
        RyJsonDocument(parseObject(R"({"nodes": [)" + nodes + "]}").at("nodes")).toJson(0).toStdString();
    EXPECT_EQ(RyJsonDocument(state.at("desiredState").toObject().at("nodes")).toJson(0).toStdString(), expected);
    EXPECT_EQ(RyJsonDocument(parseObject(fileText(configPath())).at("nodes")).toJson(0).toStdString(), expected);

    // The stream, in order: the job, the new start and the new child's own
    // lines, with the neighbour restarting while the job waited for the old
    // unit to end.
    std::vector<std::string> lines;
    for (const RyJsonObject& row : reader.rows())
        if (!streamLine(row).empty())
            lines.push_back(streamLine(row));
    const long running = findLine(lines, "[launcher] deploy " + lastJobId_ + " running");
    ASSERT_GE(running, 0) << reader.output();
    const long started = findLine(lines, "[launcher] start node=t/" + main_ + " exe=" + app_ + "/unit", running);
    ASSERT_GE(started, 0) << reader.output();
    const long startLine = findLine(lines, "[t/" + main_ + "] {\"argv\"", started);
    ASSERT_GE(startLine, 0) << reader.output();
    EXPECT_NE(lines[static_cast<std::size_t>(startLine)].find("\"pid\": " + std::to_string(after)),
              std::string::npos)
        << lines[static_cast<std::size_t>(startLine)];
    EXPECT_GE(findLine(lines, "[t/" + main_ + "] line 0", startLine), 0);
    const long restartDuringStop = findLine(lines, "[launcher] restarting node=t/" + crashy_, running);
    EXPECT_GE(restartDuringStop, 0);
    EXPECT_LT(restartDuringStop, started) << "no neighbour restart while the job waited for the old unit";
    EXPECT_GT(findLine(lines, "[launcher] deploy " + lastJobId_ + " succeeded", started), 0);

    // The same files again: skipped, nothing stopped, the neighbour still
    // restarting afterwards.
    const RyJsonObject again = deploy(nodes, {{"prog", main_, "unit", program}});
    EXPECT_EQ(again.at("status").toString().toStdString(), "succeeded");
    EXPECT_EQ(list(again, "skippedFiles"), "[\"" + app_ + "/unit\"]");
    EXPECT_EQ(list(again, "replacedFiles"), "[]");
    EXPECT_EQ(list(again, "impactedUnits"), "[]");
    EXPECT_EQ(pidOf(main_), after);
    const std::size_t restarts = run_->count("[launcher] restarting node=t/" + crashy_);
    EXPECT_TRUE(eventually([&] {
        run_->drain();
        return run_->count("[launcher] restarting node=t/" + crashy_) > restarts;
    }));
}

TEST_F(RyLaunchEndToEndTest, AStartThatFailsPutsBackEveryFileAndTheRunningUnits)
{
    // The test's own layout: a rollback must give back these very bytes.
    startLauncher("{\n\"nodes\":[" + appUnit(main_, "unit", R"({"ticker": true})") + ",\n " +
                  appUnit(second_, "second", R"({"ticker": true})") + "]  }\n");
    ASSERT_TRUE(eventually([&] { return pidOf(main_) != 0 && pidOf(second_) != 0; }));
    const std::uint32_t mainBefore = pidOf(main_);
    const std::uint32_t secondBefore = pidOf(second_);
    const std::string config = fileText(configPath());
    const std::string unitSha = sha256Of(app_ + "/unit");
    const std::string secondSha = sha256Of(app_ + "/second");

    // A program over a 0644 file that the first unit is told to run: the
    // replaced file's mode is kept, so the start fails with EACCES.
    const std::string program = root_ + "/new-unit";
    std::filesystem::copy_file(kUnit, program);
    write("app/not-executable", "a data file");
    ::chmod((app_ + "/not-executable").c_str(), 0644);
    const std::string dataSha = sha256Of(app_ + "/not-executable");
    const std::string other = write("other.bin", "second unit's new program");
    const std::string nodes = appUnit(main_, "not-executable", R"({"ticker": true})") + ", " +
                              appUnit(second_, "second", R"({"ticker": true})");
    const RyJsonObject job = deploy(nodes, {{"data", main_, "not-executable", program},
                                            {"prog", second_, "second", other}});
    ASSERT_EQ(job.at("status").toString().toStdString(), "failed") << RyJsonDocument(job).toJson(0).toStdString();
    EXPECT_EQ(list(job, "errors"), "[\"failed to start managed node: node:t/" + main_ + "\"]");
    EXPECT_EQ(list(job, "replacedFiles"), "[\"" + app_ + "/not-executable\",\"" + app_ + "/second\"]");

    // Every file as it was, with its mode, the launcher's file byte for
    // byte, no side file left.
    EXPECT_EQ(sha256Of(app_ + "/not-executable"), dataSha);
    struct stat st {};
    ASSERT_EQ(::stat((app_ + "/not-executable").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(sha256Of(app_ + "/unit"), unitSha);
    EXPECT_EQ(sha256Of(app_ + "/second"), secondSha);
    EXPECT_EQ(fileText(configPath()), config);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
        EXPECT_EQ(entry.path().string().find(".rylaunch."), std::string::npos) << entry.path();
    EXPECT_FALSE(std::filesystem::exists(base_ + "/_runlogs/_deploy/" + lastJobId_));
    const RyJsonObject state = http("GET", "/api/launch/state").json();
    EXPECT_EQ(RyJsonDocument(state.at("desiredState")).toJson(0).toStdString(),
              RyJsonDocument(parseObject(config)).toJson(0).toStdString());

    // The previous units run again, on their previous programs.
    std::uint32_t mainAfter = 0;
    std::uint32_t secondAfter = 0;
    ASSERT_TRUE(eventually([&] {
        run_->drain();
        mainAfter = pidOf(main_);
        secondAfter = pidOf(second_);
        return mainAfter != 0 && mainAfter != mainBefore && secondAfter != 0 && secondAfter != secondBefore;
    }));
    EXPECT_EQ(runningProgramSha(mainAfter), unitSha);
    EXPECT_EQ(runningProgramSha(secondAfter), secondSha);
}
