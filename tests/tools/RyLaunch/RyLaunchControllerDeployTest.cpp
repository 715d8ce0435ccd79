// The deploy routes against the real program: what preparation refuses, the
// job's life from its 202 to its record, the staging folder, and a large
// upload that leaves the launcher answering meanwhile. Staging names and
// digests are checked on the controller directly.
#include "LaunchApiSupport.h"

#include "core/io/http/RyHttpContext.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "tools/RyNode/RyLaunch/RyLaunchController.h"
#include "tools/RyNode/RyLaunch/RyLaunchDeploy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace launchtest;

namespace {

// Adds to the HTTP fixture what the deploy cases need: files to upload, digests worked out by a
// separate program, a count of what lies in the staging folder, and a wait for the end of a job. A
// deploy is answered with 202 and a job id once it is prepared, and the job is then followed by
// that id.
class RyLaunchControllerDeployTest : public LaunchApiTest {
protected:
    std::string deployRoot() const { return base_ + "/_runlogs/_deploy"; }
    // Counts the entries directly under the deploy folder. A folder that was never created counts
    // as 0, and so does one that cannot be opened, since the iterator then equals the end at once.
    std::size_t stagingFolders() const
    {
        std::error_code ignored;
        if (!std::filesystem::exists(deployRoot(), ignored))
            return 0;
        std::size_t count = 0;
        for (auto it = std::filesystem::directory_iterator(deployRoot(), ignored);
             it != std::filesystem::directory_iterator(); ++it)
            ++count;
        return count;
    }
    // Writes `text` to a file under the case's folder and answers its path.
    std::string file(const std::string& name, const std::string& text) const
    {
        const std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    // Uses the sha256sum program, so the expected value does not come from the code under test.
    // Its line starts with the 64 hex digits, followed by the file name, which is cut off.
    std::string sha256Of(const std::string& path) const
    {
        std::string out;
        EXPECT_EQ(runCommand({"sha256sum", path}, out), 0) << out;
        return out.substr(0, 64);
    }
    // Polls the job until it ends; its last JSON.
    RyJsonObject finished(const std::string& jobId)
    {
        RyJsonObject job;
        EXPECT_TRUE(eventually([&] {
            job = http("GET", "/api/launch/deploy/" + jobId).json();
            const std::string status = job.at("status").toString().toStdString();
            return status == "succeeded" || status == "failed";
        })) << RyJsonDocument(job).toJson(0).toStdString();
        return job;
    }
};

std::string deployCompact(const RyJsonValue& value)
{
    return RyJsonDocument(value).toJson(0).toStdString();
}

// The version is pasted in as raw JSON: 1 gives a number, while "1" with its quotes gives a text.
// The artifacts are raw as well, so a row can pass {} where an array belongs.
std::string manifestWith(const std::string& artifacts, const std::string& version = "1")
{
    return R"({"formatVersion": )" + version + R"(, "desiredState": {"nodes": []}, "artifacts": )" + artifacts + "}";
}

// A part held in memory. The size is set next to the bytes because it is a field of its own and
// does not follow from data.
RyHttpMultipartPart memoryPart(const std::string& name, const std::string& filename, const std::string& bytes)
{
    RyHttpMultipartPart part;
    part.name = RyString(name);
    part.filename = RyString(filename);
    part.data = RyByteArray(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    part.size = bytes.size();
    return part;
}

}  // namespace

TEST_F(RyLaunchControllerDeployTest, RefusalsLeaveNoStagingAndNoJob)
{
    startLauncher(R"({"nodes": []})");
    const std::string data = file("data.bin", "payload");
    const std::string sha = sha256Of(data);
    // Names the part app and the digest of "payload". One row sends it without that part, another
    // with a part of other bytes, so the same manifest reaches two different refusals.
    const std::string good = R"([{"partName": "app", "ownerKey": "node:t/x", "relativePath": "bin/x", "sha256": ")" +
                             sha + R"("}])";
    // 8 MiB and one byte of blanks: a manifest too large to read whole.
    const std::string huge = file("huge.json", manifestWith("[]") + std::string(8388609, ' '));
    // One 5 MiB part named 103 times: more than 512 MiB to stage.
    const std::string five = file("five.bin", std::string(5u << 20, 'x'));
    // 102 copies would make 510 MiB and stay under the bound of 536870912 bytes, 103 make 515 MiB.
    // The digest is that of the small data file and does not fit the 5 MiB part, so the bound must
    // be reported before a digest is compared.
    std::string many = "[";
    for (int i = 0; i < 103; ++i)
        many += std::string(i ? ", " : "") + R"({"partName": "app", "ownerKey": "node:t/x", "relativePath": "f)" +
                std::to_string(i) + R"(", "sha256": ")" + sha + "\"}";
    many += "]";

    // The error is the beginning of the expected message, not always the whole of it.
    struct Row {
        const char* name;
        std::vector<std::string> fields;
        std::string error;
    };
    const std::string appPart = "app=@" + data;
    // Fields are in curl's form notation: =< sends the content of a file as a plain value, =@
    // uploads it as a file. Each row is meant to fail for one reason only, which is why the rows
    // on a missing or short sha256 and on the path still send the app part.
    const Row rows[] = {
        {"no manifest part", {appPart}, "missing multipart part: manifest"},
        {"not JSON", {"manifest=<" + file("m1", "{nope")}, "invalid manifest JSON: "},
        {"not an object", {"manifest=<" + file("m2", "[1]")}, "invalid manifest JSON: "},
        {"manifest part too large", {"manifest=@" + huge},
         "invalid manifest JSON: manifest part exceeds 8388608 bytes"},
        {"version 2", {"manifest=<" + file("m3", manifestWith("[]", "2"))}, "manifest formatVersion must be 1"},
        {"version 1.0", {"manifest=<" + file("m4", manifestWith("[]", "1.0"))}, "manifest formatVersion must be 1"},
        {"no version", {"manifest=<" + file("m5", R"({"desiredState": {}})")}, "manifest formatVersion must be 1"},
        {"no desiredState", {"manifest=<" + file("m6", R"({"formatVersion": 1, "desiredState": []})")},
         "manifest missing desiredState object"},
        {"artifacts not an array", {"manifest=<" + file("m7", manifestWith("{}"))},
         "manifest field 'artifacts' must be an array"},
        {"artifact not an object", {"manifest=<" + file("m8", manifestWith("[1]"))},
         "every manifest artifact must be an object"},
        {"artifact without sha256",
         {"manifest=<" + file("m9", manifestWith(R"([{"partName": "app", "ownerKey": "k", "relativePath": "x"}])")),
          appPart},
         "artifact entries require partName, ownerKey, relativePath and sha256"},
        {"sha256 of 63 digits",
         {"manifest=<" + file("m10", manifestWith(R"([{"partName": "app", "ownerKey": "k", "relativePath": "x",
             "sha256": ")" + sha.substr(1) + "\"}]")),
          appPart},
         "invalid artifact sha256 for part app"},
        {"dot-dot path",
         {"manifest=<" + file("m11", manifestWith(R"([{"partName": "app", "ownerKey": "k", "relativePath": "a/../x",
             "sha256": ")" + sha + "\"}]")),
          appPart},
         "unsafe artifact relativePath: a/../x"},
        {"part missing", {"manifest=<" + file("m12", manifestWith(good))},
         "missing multipart part referenced by manifest: app"},
        {"digest differs",
         {"manifest=<" + file("m13", manifestWith(good)), "app=@" + file("other.bin", "other")},
         "sha256 mismatch for part: app"},
        {"staging past the bound", {"manifest=<" + file("m14", manifestWith(many)), "app=@" + five},
         "artifact staging exceeds 536870912 bytes"},
    };
    // All rows go to one launcher, so a folder left behind by one refusal would also show up in
    // the rows after it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HttpAnswer answer = form("/api/launch/deploy", row.fields);
        EXPECT_EQ(answer.status, 400);
        const std::string error = answer.json().at("error").toString().toStdString();
        // Compares only as far as the row's text goes, since the parser's own words follow
        // "invalid manifest JSON: ".
        EXPECT_EQ(error.substr(0, row.error.size()), row.error) << error;
        EXPECT_EQ(stagingFolders(), 0u);
    }
    // Refused before preparation: no sequence number taken.
    const HttpAnswer plain = http("POST", "/api/launch/deploy", R"({"formatVersion": 1})");
    // A JSON body is no multipart form and is turned away for that alone, although it carries a
    // valid formatVersion.
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, R"({"error": "multipart/form-data is required","ok": false})");

    const HttpAnswer accepted = form("/api/launch/deploy", {"manifest=<" + file("ok", manifestWith("[]"))});
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    const std::string jobId = accepted.json().at("jobId").toString().toStdString();
    // Every refused form used up a number: after the 16 rows the accepted job ends in -17. The
    // JSON request in between took none, or this would be -18.
    const std::string suffix = "-" + std::to_string(std::size(rows) + 1);
    EXPECT_EQ(jobId.substr(jobId.size() - suffix.size()), suffix) << jobId;
    EXPECT_EQ(finished(jobId).at("status").toString().toStdString(), "succeeded");
}

TEST_F(RyLaunchControllerDeployTest, WithoutAConfigFileDeployIsRefusedButJobsAreReadable)
{
    port_ = freeLoopbackPort();
    // The configuration is given on the command line, so there is no file to which a new state
    // could be written back.
    run_ = std::make_unique<LaunchRun>(
        std::vector<std::string>{R"(--config_json={"nodes": []})", "--control_port=" + std::to_string(port_)},
        std::vector<std::string>{"RY_LAUNCH_CONTROL_TOKEN=launch-test-token"});
    ASSERT_TRUE(run_->waitFor("[launcher] control API listening on")) << run_->output();
    const HttpAnswer refused = form("/api/launch/deploy", {"manifest=<" + file("m", manifestWith("[]"))});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error": "mutations require startup with --config_file","ok": false})");
    // Reading is not a mutation, so the answer for an id that was never handed out is 404 and not
    // the 403 above.
    const HttpAnswer unknown = http("GET", "/api/launch/deploy/deploy-1-1");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error": "deploy job not found","ok": false})");
}

TEST_F(RyLaunchControllerDeployTest, JobsRunAfterTheirAnswerAndStayReadable)
{
    startLauncher(R"({"nodes": []})");
    struct Row {
        const char* name;
        std::string version;
        std::string state;
        const char* status;
        const char* error;
    };
    // Each state carries its own marker, so the file on disk tells which row was applied last. The
    // fourth row passes preparation like the others and fails only when the job runs, so it is
    // answered with 202 as well.
    const Row rows[] = {
        {"integer version", "1", R"({"nodes": [], "marker": 1})", "succeeded", ""},
        {"text version", "\"1\"", R"({"nodes": [], "marker": 2})", "succeeded", ""},
        {"v1", "\"v1\"", R"({"nodes": [], "marker": 3})", "succeeded", ""},
        {"sys changed", "1", R"({"nodes": [], "sys": "other"})", "failed", "field 'sys' is immutable after startup"},
    };
    std::vector<std::string> ids;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string manifest = R"({"formatVersion": )" + row.version + R"(, "deploymentId": 7, "desiredState": )" +
                                     row.state + R"(, "artifacts": []})";
        // The name m.json is used again in every row; the file is only needed until the form has
        // been sent.
        const HttpAnswer accepted = form("/api/launch/deploy", {"manifest=<" + file("m.json", manifest)});
        ASSERT_EQ(accepted.status, 202) << accepted.body;
        const RyJsonObject answer = accepted.json();
        // The ten characters are {"jobId": with the blank after it, so this checks that the id is
        // the first member of the answer.
        EXPECT_EQ(deployCompact(RyJsonValue(answer)).substr(0, 10), R"({"jobId": )");
        EXPECT_EQ(answer.at("status").toString().toStdString(), "queued");
        EXPECT_EQ(answer.at("phase").toString().toStdString(), "queued");
        EXPECT_TRUE(answer.at("ok").toBool());
        const std::string jobId = answer.at("jobId").toString().toStdString();
        ids.push_back(jobId);

        const RyJsonObject job = finished(jobId);
        EXPECT_EQ(job.at("status").toString().toStdString(), row.status);
        EXPECT_EQ(job.at("phase").toString().toStdString(),
                  std::string(row.status) == "succeeded" ? "completed" : "failed");
        // Sent as the number 7 and reported as the text "7".
        EXPECT_EQ(job.at("deploymentId").toString().toStdString(), "7");
        // The member ok belongs to the answer of the POST and is not part of the job's record.
        EXPECT_FALSE(job.contains("ok"));
        const std::string errors = deployCompact(job.at("errors"));
        // An empty error text in the row stands for an empty list, otherwise the list holds
        // exactly that one message.
        EXPECT_EQ(errors, *row.error ? "[\"" + std::string(row.error) + "\"]" : "[]");
        EXPECT_EQ(deployCompact(job.at("replacedFiles")), "[]");
        EXPECT_EQ(deployCompact(job.at("skippedFiles")), "[]");
        // The staging folder is gone once the job has ended, after a failure as well as after a
        // success.
        EXPECT_EQ(stagingFolders(), 0u);
    }
    // The last accepted state is the one on disk; the refused sys is not.
    EXPECT_NE(fileText(configPath()).find("\"marker\": 3"), std::string::npos) << fileText(configPath());
    // Every record stays readable after its job ended.
    for (const std::string& id : ids)
        EXPECT_EQ(http("GET", "/api/launch/deploy/" + id).status, 200) << id;
    // Has the form of a job id but was never handed out.
    EXPECT_EQ(http("GET", "/api/launch/deploy/deploy-0-999").status, 404);
}

// The artifact's bytes come through a pipe the case holds: preparation waits
// in its digest for as long as the case keeps them back, so what the loop
// answers meanwhile is answered during preparation, however fast the machine.
TEST_F(RyLaunchControllerDeployTest, SlowStagingLeavesTheLauncherAnswering)
{
    // The controller runs inside the test process here, so the case writes the manifest file and
    // picks the port itself.
    std::ofstream(configPath(), std::ios::binary | std::ios::trunc) << R"({"nodes": []})";
    port_ = freeLoopbackPort();
    ASSERT_GT(port_, 0);
    const std::string bytes(1u << 20, 'b');
    const std::string pipe = root_ + "/app.pipe";
    // Opening a named pipe for reading blocks until somebody opens it for writing, and reading
    // blocks until bytes arrive or the last writer closes it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    RyHttpRequest request;
    request.multipart = true;
    // The digest is taken from an ordinary file with the same bytes, because reading the pipe for
    // it would use them up.
    request.multipartParts.push_back(memoryPart(
        "manifest", "",
        manifestWith(R"([{"partName": "app", "ownerKey": "node:t/x", "relativePath": "bin/x", "sha256": ")" +
                     sha256Of(file("app.bin", bytes)) + "\"}]")));
    RyHttpMultipartPart spooled;
    spooled.name = RyString("app");
    // Marks the part as one already spooled to disk, with the pipe in place of the spool file.
    // Preparation therefore opens and reads the pipe itself.
    spooled.storedOnDisk = true;
    spooled.tempFilePath = RyString(pipe);
    spooled.size = bytes.size();
    request.multipartParts.push_back(spooled);

    RyLaunchController* launcher = nullptr;
    // Written on the loop's thread and read by the client thread, hence atomic; 0 means that the
    // route has not returned yet. The client's plain variables, such as help and put, are read
    // only after the join.
    std::atomic<int> deployStatus{0};
    std::string jobId;
    HttpAnswer help;
    HttpAnswer put;
    std::atomic<bool> held{false};
    bool unansweredMeanwhile = false;
    std::string jobStatus;
    std::thread client;
    runUntil(
        [&](RyObject* holder) {
            launcher = new RyLaunchController(RyCoreApplication::instance(), parseObject(R"({"nodes": []})"),
                                              RyString(base_), RyString(configPath()), RyString("s"), 0, true,
                                              RyString("127.0.0.1"), port_, RyString("launch-test-token"), holder);
            RyString error;
            ASSERT_TRUE(launcher->start(error)) << error.toStdString();
            // Posted, so that the route runs from the event loop and not inside this setup
            // callback. The lambda refers to variables of the test body, which outlive the loop.
            RyCoreApplication::instance()->postCallable([&] {
                RyHttpContext context(&request);
                launcher->deployPostRoute_(context);
                if (context.response.status == 202)
                    jobId = RyJsonDocument::fromJsonBytes(context.response.body)
                                .root()
                                .toObject()
                                .at("jobId")
                                .toString()
                                .toStdString();
                // Stored last: the condition below takes a non-zero status as the sign that jobId
                // is ready to be used.
                deployStatus = context.response.status;
            });
            // The requests block until they are answered, so they need a thread of their own. On
            // the loop's thread they would wait for an answer that the same thread has to give.
            client = std::thread([&] {
                // The write end opens once preparation has opened the read end.
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
                held = fd >= 0;
                help = http("GET", "/api/launch/help", "", {});
                // A loop stuck in the digest has already failed the case.
                if (help.status != 0)
                    put = http("PUT", "/api/launch/state", R"({"nodes": []})");
                // Read before a single byte is written, so 0 shows that both requests were
                // answered while the digest was still waiting.
                unansweredMeanwhile = deployStatus.load() == 0;
                if (fd >= 0) {
                    // One MiB is more than a Linux pipe holds by default, so the write returns
                    // only when the digest is reading along. Closing the descriptor then gives the
                    // reader its end of file.
                    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                    ::close(fd);
                }
            });
        },
        [&] {
            if (deployStatus.load() == 0)
                return false;
            // Runs on the loop's thread, so the map can be read without a lock. A job that is not
            // found counts as ended, which makes the case fail with "missing" instead of waiting
            // on.
            const auto job = launcher->deployJobs.find(RyString(jobId));
            jobStatus = job == launcher->deployJobs.end() ? "missing" : job->second.status.toStdString();
            return jobStatus != "queued" && jobStatus != "running";
        });
    // Must come before the checks, as they read what the client thread has written.
    client.join();
    ASSERT_TRUE(held.load()) << "the digest never opened the artifact";
    EXPECT_EQ(help.status, 200);
    EXPECT_TRUE(unansweredMeanwhile) << "preparation ended while its artifact was held back";
    // While a deploy is being prepared the launcher still answers, but it refuses another change
    // of the state with a conflict.
    EXPECT_EQ(put.status, 409) << put.body;
    ASSERT_EQ(deployStatus.load(), 202);
    // The 202 speaks only for the preparation; the job that follows may still fail, and its
    // staging folder has to go all the same.
    EXPECT_EQ(jobStatus, "failed");
    EXPECT_EQ(stagingFolders(), 0u);
}

TEST_F(RyLaunchControllerDeployTest, StagingNamesDigestsAndPrivateFolders)
{
    const std::string config = base_ + "/launch.json";
    // The controller is never started: prepareDeployJob_ is called directly, without a loop or a
    // network request.
    RyLaunchController controller(nullptr, parseObject(R"({"nodes": []})"), RyString(base_), RyString(config),
                                  RyString("s"), 0, true, RyString(), 0, RyString("launch-test-token"), nullptr);
    const std::string bytes = "program bytes";
    const std::string spooled = file("spool.bin", bytes);
    std::string upper = sha256Of(spooled);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    RyHttpRequest request;
    request.multipart = true;
    // The JSON text \\bin//a stands for \bin//a, so the paths also need normalizing. Two artifacts
    // share the part app, and the digests are in capitals although sha256sum prints small letters.
    const std::string manifest =
        R"({"formatVersion": "1", "desiredState": {"nodes": []}, "artifacts": [
            {"partName": "app", "ownerKey": "node:t/a", "relativePath": "\\bin//a", "sha256": ")" + upper + R"("},
            {"partName": "app", "ownerKey": "node:t/a", "relativePath": "/bin/b", "sha256": ")" + upper + R"("},
            {"partName": "disk", "ownerKey": "node:t/a", "relativePath": "c", "sha256": ")" + upper + R"("}]})";
    request.multipartParts.push_back(memoryPart("manifest", "", manifest));
    // The file name holds blanks, quotes, a colon and a slash. Each of them becomes one
    // underscore, so that the name cannot lead into another folder.
    request.multipartParts.push_back(memoryPart("app", "my \"odd\": name/x", bytes));
    RyHttpMultipartPart disk;
    disk.name = RyString("disk");
    disk.storedOnDisk = true;
    disk.tempFilePath = RyString(spooled);
    disk.size = bytes.size();
    request.multipartParts.push_back(disk);

    DeployJob job;
    RyString error;
    ASSERT_TRUE(controller.prepareDeployJob_(request, job, error)) << error.toStdString();
    ASSERT_EQ(job.artifacts.size(), 3u);
    const std::string uploads = job.stagingDir.toStdString() + "/uploads/";
    // The index in front keeps artifacts apart that come from one part: 0_ and 1_ share the rest
    // of the name. The third part has no file name, so its part name is used.
    EXPECT_EQ(job.artifacts[0].stagedPath.toStdString(), uploads + "0_my__odd___name_x");
    EXPECT_EQ(job.artifacts[1].stagedPath.toStdString(), uploads + "1_my__odd___name_x");
    EXPECT_EQ(job.artifacts[2].stagedPath.toStdString(), uploads + "2_disk");
    for (const DeployArtifact& artifact : job.artifacts)
        EXPECT_EQ(fileText(artifact.stagedPath.toStdString()), bytes);
    // The comparison takes no notice of case, but the record keeps the digest as the manifest
    // wrote it.
    EXPECT_EQ(job.artifacts[0].sha256.toStdString(), upper);
    // Uploaded programs wait where only the launcher's user can reach them.
    for (const std::string& folder : {base_ + "/_runlogs/_deploy", job.stagingDir.toStdString()}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(job.id.toStdString().rfind("deploy-", 0), 0u);
    // One preparation has taken number 1, so 2 is the next to be given.
    EXPECT_EQ(controller.deploySequence, 2u);
}

// Checks the path and digest rules on their own, without a controller.
TEST(RyLaunchDeployRules, RelativePathsAndDigests)
{
    struct Row {
        const char* path;
        bool safe;
        const char* normal;
    };
    // Backslashes become slashes, leading slashes go and doubled ones shrink to one. Normalizing
    // does not repair the rest: a/../b and bin/ come back unchanged and are refused by the other
    // function, and so is a path of slashes alone, which ends up empty.
    const Row rows[] = {
        {"bin/app", true, "bin/app"},         {"\\bin\\app", true, "bin/app"}, {"//bin//app", true, "bin/app"},
        {"a/./b", false, "a/./b"},            {"a/../b", false, "a/../b"},     {"..", false, ".."},
        {"c:/x", false, "c:/x"},              {"", false, ""},                 {"///", false, ""},
        {"bin/", false, "bin/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(RyLaunchDeploy::isSafeRelativePath(RyString(row.path)), row.safe);
        EXPECT_EQ(RyLaunchDeploy::normalizeRelativePath(RyString(row.path)).toStdString(), row.normal);
    }
    // Capital letters count as hex digits. The length must be exactly 64, and the last text has
    // that length but ends in g, which is no hex digit.
    EXPECT_TRUE(RyLaunchDeploy::isSha256Hex(RyString(std::string(64, 'A'))));
    EXPECT_FALSE(RyLaunchDeploy::isSha256Hex(RyString(std::string(65, 'a'))));
    EXPECT_FALSE(RyLaunchDeploy::isSha256Hex(RyString(std::string(63, 'a') + "g")));
    EXPECT_EQ(RyLaunchDeploy::sha256HexOfFileOrEmpty(RyString("/nonexistent/file")).toStdString(), "");
    // The same missing file through the variant that throws. ADD_FAILURE is needed because a call
    // that returned normally would otherwise pass unnoticed.
    try {
        (void)RyLaunchDeploy::sha256HexOfFile(RyString("/nonexistent/file"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Failed to open the file: /nonexistent/file");
    }
}
