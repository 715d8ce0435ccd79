// Deployed files against the real program: modes and owners kept, new files
// and folders, identical files skipped, the rollback of a failed job, and
// writes that never leave the unit's artifact root through a link.
#include "LaunchApiSupport.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace launchtest;

namespace {

// One file of a deploy. The part name ties the manifest's entry to the uploaded form field, and
// relativePath is resolved below the folder of the unit's program.
struct ArtifactFile {
    std::string part;
    std::string relativePath;
    std::string source;  // the local file sent as the part
    std::string owner;   // empty: the test's unit
};

// Gives each case a unit whose program is a copy in a folder of its own, which deploys can
// replace. The cases deploy over HTTP and then compare files, modes, owners and the unit's pid
// with what the job reports.
class RyLaunchArtifactsTest : public LaunchApiTest {
protected:
    void SetUp() override
    {
        // Has to come first, as root_ is used right after it.
        LaunchApiTest::SetUp();
        app_ = root_ + "/app";
        std::filesystem::create_directories(app_);
        std::filesystem::copy_file(kUnit, app_ + "/unit");
        ::chmod((app_ + "/unit").c_str(), 0755);
        // The last six characters of the root folder make the name differ from case to case, which
        // pid() needs to find the right process. A root ending in Ab12Cd gives artAb12Cd.
        name_ = "art" + root_.substr(root_.size() - 6);
    }
    // Used both for the launcher's configuration and for the desired state of each deploy, so the
    // unit's entry stays the same and only the files differ.
    std::string unitJson() const
    {
        return R"({"ns": "t", "name": ")" + name_ + R"(", "executable": ")" + app_ +
               R"(/unit", "params": {"ticker": true}})";
    }
    std::string key() const { return "node:t/" + name_; }
    // 0 while no process carries the name, which the cases use to wait out a restart.
    std::uint32_t pid() const { return pidWithArgument("--name=" + name_); }
    // The name may contain a folder, as in app/secret.txt, but that folder must exist already. The
    // temporary stream is closed at the end of its statement, so the text is written before the
    // path is returned.
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    // Hashes with the system's tool, apart from the launcher's own code. The digest is the first
    // 64 characters of the output; the file name follows it.
    std::string sha256Of(const std::string& path) const
    {
        std::string out;
        EXPECT_EQ(runCommand({"sha256sum", path}, out), 0) << out;
        return out.substr(0, 64);
    }
    // One deploy of the unit's state with `files`; the finished job.
    RyJsonObject deploy(const std::vector<ArtifactFile>& files)
    {
        std::string artifacts = "[";
        std::vector<std::string> fields;
        for (const ArtifactFile& f : files) {
            // A size above 1 means that an entry already follows the opening bracket, so a comma
            // is due.
            artifacts += std::string(artifacts.size() > 1 ? ", " : "") + R"({"partName": ")" + f.part +
                         R"(", "ownerKey": ")" + (f.owner.empty() ? key() : f.owner) + R"(", "relativePath": ")" +
                         f.relativePath + R"(", "sha256": ")" + sha256Of(f.source) + "\"}";
            fields.push_back(f.part + "=@" + f.source);
        }
        artifacts += "]";
        const std::string manifest = write("manifest.json", R"({"formatVersion": 1, "desiredState": {"nodes": [)" +
                                                                  unitJson() + R"(]}, "artifacts": )" + artifacts +
                                                                  "}");
        // Put in front, so that the manifest precedes the files it describes.
        fields.insert(fields.begin(), "manifest=<" + manifest);
        const HttpAnswer accepted = form("/api/launch/deploy", fields);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_EQ(accepted.status, 202) << accepted.body;
        const std::string jobId = accepted.json().at("jobId").toString().toStdString();
        RyJsonObject job;
        EXPECT_TRUE(eventually([&] {
            job = http("GET", "/api/launch/deploy/" + jobId).json();
            const std::string status = job.at("status").toString().toStdString();
            return status == "succeeded" || status == "failed";
        })) << RyJsonDocument(job).toJson(0).toStdString();
        // The job's working folder must be gone after a failure as well as after a success.
        EXPECT_FALSE(std::filesystem::exists(base_ + "/_runlogs/_deploy/" + jobId));
        return job;
    }
    void startUnit()
    {
        startLauncher(R"({"nodes": [)" + unitJson() + "]}");
        // A fatal failure here leaves only this helper; the calling case still goes on.
        ASSERT_TRUE(eventually([&] { return pid() != 0; }));
    }

    std::string app_;
    std::string name_;
};

// Gives a list as compact JSON text, so that one comparison covers its entries and their order.
std::string jobList(const RyJsonObject& job, const char* key)
{
    return RyJsonDocument(job.at(key)).toJson(0).toStdString();
}

unsigned artifactModeOf(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a link in place of the file shows up with its own mode. The
    // mask keeps the permission bits with setuid, setgid and sticky; a missing file gives 0.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST_F(RyLaunchArtifactsTest, ModesAreKeptNewFilesGetTheirsAndIdenticalOnesAreSkipped)
{
    write("app/secret.txt", "old secret");
    ::chmod((app_ + "/secret.txt").c_str(), 0640);
    // Only root may give a file away, so without root the owner part is left out here and in the
    // check below.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((app_ + "/secret.txt").c_str(), 65534, 65534), 0);
    }
    startUnit();
    const std::uint32_t before = pid();

    // The program with a marker appended: a new file that still runs.
    const std::string program = root_ + "/new-unit";
    std::filesystem::copy_file(kUnit, program);
    // Bytes after the end of the program image do not keep it from running, but they change the
    // hash, so the file is not skipped as identical.
    std::ofstream(program, std::ios::binary | std::ios::app) << "marker";
    ::chmod(program.c_str(), 0600);  // as a spooled upload arrives
    const std::vector<ArtifactFile> files{
        {"prog", "unit", program, ""},
        {"cfg", "data/deep/cfg.txt", write("cfg.txt", "config"), ""},
        {"secret", "secret.txt", write("secret.txt", "new secret"), ""},
    };
    const RyJsonObject job = deploy(files);
    ASSERT_EQ(job.at("status").toString().toStdString(), "succeeded") << RyJsonDocument(job).toJson(0).toStdString();
    // The list follows the order of the files in the request.
    EXPECT_EQ(jobList(job, "replacedFiles"),
              "[\"" + app_ + "/unit\",\"" + app_ + "/data/deep/cfg.txt\",\"" + app_ + "/secret.txt\"]");
    // The replaced program keeps its 0755 although the new source has 0600; a new file gets 0644
    // and a new folder 0755.
    EXPECT_EQ(artifactModeOf(app_ + "/unit"), 0755u);
    EXPECT_EQ(artifactModeOf(app_ + "/data/deep/cfg.txt"), 0644u);
    EXPECT_EQ(artifactModeOf(app_ + "/data/deep"), 0755u);
    EXPECT_EQ(artifactModeOf(app_ + "/secret.txt"), 0640u);
    EXPECT_EQ(fileText(app_ + "/secret.txt"), "new secret");
    EXPECT_EQ(sha256Of(app_ + "/unit"), sha256Of(program));
    if (::geteuid() == 0) {
        struct stat st {};
        ASSERT_EQ(::stat((app_ + "/secret.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    // The unit came back on the new program.
    std::uint32_t after = 0;
    // The pid is 0 while the unit is down and still the old one before that, so both values have
    // to be waited out.
    ASSERT_TRUE(eventually([&] { return (after = pid()) != 0 && after != before; }));
    std::error_code ignored;
    // Linux adds " (deleted)" to this link when the running file has been replaced, so an equal
    // path shows that the process started from the file now in place.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(after) + "/exe", ignored).string(),
              app_ + "/unit");

    // The same files again: all skipped, nothing stopped.
    const RyJsonObject again = deploy(files);
    EXPECT_EQ(again.at("status").toString().toStdString(), "succeeded");
    EXPECT_EQ(jobList(again, "skippedFiles"), jobList(job, "replacedFiles"));
    EXPECT_EQ(jobList(again, "replacedFiles"), "[]");
    EXPECT_EQ(jobList(again, "impactedUnits"), "[]");
    // The same pid shows that the unit was not restarted for files that were already there.
    EXPECT_EQ(pid(), after);
}

// The files are taken in order: one.txt is replaced, two.txt fails, and three.txt and
// fresh/new.txt are not reached. The rollback then has to restore one.txt.
TEST_F(RyLaunchArtifactsTest, AFailedReplacementRestoresWhatWasReplaced)
{
    write("app/one.txt", "one old");
    write("app/three.txt", "three old");
    // A folder where the second file should go: its rename fails.
    std::filesystem::create_directories(app_ + "/two.txt/inside");
    startUnit();
    const std::uint32_t before = pid();
    const RyJsonObject job = deploy({
        {"one", "one.txt", write("one.txt", "one new"), ""},
        {"two", "two.txt", write("two.txt", "two new"), ""},
        {"three", "three.txt", write("three.txt", "three new"), ""},
        {"fresh", "fresh/new.txt", write("new.txt", "fresh"), ""},
    });
    EXPECT_EQ(job.at("status").toString().toStdString(), "failed");
    EXPECT_EQ(jobList(job, "errors"), "[\"failed to replace file: " + app_ + "/two.txt\"]");
    // The list tells what had been replaced before the failure, even though the rollback has put
    // it back since.
    EXPECT_EQ(jobList(job, "replacedFiles"), "[\"" + app_ + "/one.txt\"]");
    EXPECT_EQ(fileText(app_ + "/one.txt"), "one old");
    EXPECT_TRUE(std::filesystem::is_directory(app_ + "/two.txt/inside"));
    EXPECT_EQ(fileText(app_ + "/three.txt"), "three old");
    EXPECT_FALSE(std::filesystem::exists(app_ + "/fresh/new.txt"));
    // Looks for side files with .rylaunch. in their name, which neither the replacement nor the
    // rollback may leave behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app_))
        EXPECT_EQ(entry.path().string().find(".rylaunch."), std::string::npos) << entry.path();
    // The previous unit runs again.
    ASSERT_TRUE(eventually([&] { return pid() != 0 && pid() != before; }));

    // A new file is deleted again on rollback: the owner-check failure of a
    // later job leaves no trace either.
    const RyJsonObject created = deploy({{"fresh", "fresh/new.txt", write("new.txt", "fresh"), ""},
                                         {"two", "two.txt", write("two.txt", "two new"), ""}});
    EXPECT_EQ(created.at("status").toString().toStdString(), "failed");
    EXPECT_EQ(jobList(created, "replacedFiles"), "[\"" + app_ + "/fresh/new.txt\"]");
    EXPECT_FALSE(std::filesystem::exists(app_ + "/fresh/new.txt"));
}

// Refused jobs must leave the unit running with the same pid, and none of the deploys may change
// anything in the outside folder.
TEST_F(RyLaunchArtifactsTest, RefusalsBeforeAnyStopAndNoWriteThroughALink)
{
    const std::string outside = root_ + "/outside";
    std::filesystem::create_directories(outside);
    write("outside/target.txt", "outside");
    // Through this link app/lib/x would end up as outside/x.
    std::filesystem::create_directory_symlink(outside, app_ + "/lib");
    std::filesystem::create_symlink(outside + "/target.txt", app_ + "/linked.txt");
    write("app/plain.txt", "plain old");
    // A stale side file that points outside: removed, never followed.
    std::filesystem::create_symlink(outside + "/target.txt", app_ + "/plain.txt.rylaunch.tmp");
    startUnit();
    const std::uint32_t before = pid();
    const std::string payload = write("payload.txt", "payload");

    struct Row {
        const char* name;
        ArtifactFile file;
        std::string error;
    };
    const Row rows[] = {
        {"a link on the way", {"p", "lib/x", payload, ""}, "unsafe artifact relativePath: lib/x"},
        {"a link as the destination", {"p", "linked.txt", payload, ""}, "unsafe artifact relativePath: linked.txt"},
        {"an owner only in the current state", {"p", "x", payload, "node:t/ghost"},
         "artifact owner is unknown in desiredState: node:t/ghost"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The desired state sent along names only the test's unit, so node:t/ghost has no match in
        // it.
        const RyJsonObject job = deploy({row.file});
        EXPECT_EQ(job.at("status").toString().toStdString(), "failed");
        EXPECT_EQ(jobList(job, "errors"), "[\"" + row.error + "\"]");
        EXPECT_EQ(jobList(job, "impactedUnits"), "[]");
        // An unchanged pid, together with the empty impactedUnits, shows that the refusal came
        // before anything was stopped.
        EXPECT_EQ(pid(), before);
    }
    const RyJsonObject planted = deploy({{"p", "plain.txt", payload, ""}});
    EXPECT_EQ(planted.at("status").toString().toStdString(), "succeeded");
    EXPECT_EQ(fileText(app_ + "/plain.txt"), "payload");
    // Writing through the planted side link would have changed this file.
    EXPECT_EQ(fileText(outside + "/target.txt"), "outside");
    EXPECT_FALSE(std::filesystem::exists(outside + "/x"));
    EXPECT_FALSE(std::filesystem::is_symlink(app_ + "/plain.txt.rylaunch.tmp"));
}

// Here all files are replaced and the failure comes only when the unit is started, so the rollback
// has to undo a complete set.
TEST_F(RyLaunchArtifactsTest, AProgramThatDoesNotStartPutsEverythingBack)
{
    startUnit();
    const std::uint32_t before = pid();
    const std::string oldProgram = sha256Of(app_ + "/unit");
    // Kept as text, because the configuration is compared exactly and not just by its meaning.
    const std::string oldConfig = fileText(configPath());
    // Not a program at all: its unit cannot start, so the job rolls back.
    const RyJsonObject job = deploy({{"prog", "unit", write("garbage", "not a program\n"), ""},
                                     {"cfg", "cfg.txt", write("cfg.txt", "config"), ""}});
    ASSERT_EQ(job.at("status").toString().toStdString(), "failed") << RyJsonDocument(job).toJson(0).toStdString();
    // Only that there is an error matters; its wording is left open.
    EXPECT_NE(jobList(job, "errors"), "[]");
    EXPECT_EQ(jobList(job, "replacedFiles"), "[\"" + app_ + "/unit\",\"" + app_ + "/cfg.txt\"]");
    EXPECT_EQ(sha256Of(app_ + "/unit"), oldProgram);
    EXPECT_EQ(artifactModeOf(app_ + "/unit"), 0755u);
    // There was no such file before the job, so putting things back means deleting it.
    EXPECT_FALSE(std::filesystem::exists(app_ + "/cfg.txt"));
    // Put back byte for byte, the test's own layout included.
    EXPECT_EQ(fileText(configPath()), oldConfig);
    std::uint32_t after = 0;
    ASSERT_TRUE(eventually([&] { return (after = pid()) != 0 && after != before; }));
}

TEST_F(RyLaunchArtifactsTest, ALauncherOfAnotherUserKeepsModesAndOwnsWhatItCreates)
{
    // Root is needed to hand the files over and to start the launcher as another user.
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and /usr/bin/setpriv";
    constexpr unsigned kNobody = 65534;
    // The case's folders belong to the launcher's user, with a registry
    // folder of its own.
    std::filesystem::create_directories(root_ + "/ipc");
    write("app/secret.txt", "old secret");
    ::chmod((app_ + "/secret.txt").c_str(), 0640);
    // The recursive walk below does not visit its starting folder, so that one is changed here.
    ASSERT_EQ(::chown(root_.c_str(), kNobody, kNobody), 0);
    // lchown changes a link itself and not the file it points to.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    // The prefix and the environment must be set before startUnit(), which starts the launcher.
    launchPrefix_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    launchEnvironment_ = {"RY_IPC_DIR=" + root_ + "/ipc"};
    startUnit();
    const std::uint32_t before = pid();

    const std::string program = root_ + "/new-unit";
    // Created by root after the change of owner, so the ownership checked below cannot come from
    // the source file.
    std::filesystem::copy_file(kUnit, program);
    std::ofstream(program, std::ios::binary | std::ios::app) << "marker";
    const RyJsonObject job = deploy({{"prog", "unit", program, ""},
                                     {"cfg", "data/cfg.txt", write("cfg.txt", "config"), ""},
                                     {"secret", "secret.txt", write("secret.txt", "new secret"), ""}});
    ASSERT_EQ(job.at("status").toString().toStdString(), "succeeded") << RyJsonDocument(job).toJson(0).toStdString();
    struct Expected {
        const char* path;
        unsigned mode;
    };
    // /unit and /secret.txt existed and keep their modes; /data and the file in it are created by
    // the job.
    for (const Expected& e : {Expected{"/unit", 0755}, Expected{"/data/cfg.txt", 0644}, Expected{"/data", 0755},
                              Expected{"/secret.txt", 0640}}) {
        SCOPED_TRACE(e.path);
        struct stat st {};
        ASSERT_EQ(::lstat((app_ + e.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNobody);
    }
    EXPECT_EQ(fileText(app_ + "/secret.txt"), "new secret");
    // The unit came back on the new program, as the launcher's user.
    std::uint32_t after = 0;
    ASSERT_TRUE(eventually([&] { return (after = pid()) != 0 && after != before; }));
    struct stat proc {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(after)).c_str(), &proc), 0);
    // The owner of a process's folder in /proc is the user it runs as.
    EXPECT_EQ(proc.st_uid, kNobody);
    // Reading through the exe link hashes the image the process is running, whatever its path
    // holds by now.
    EXPECT_EQ(sha256Of("/proc/" + std::to_string(after) + "/exe"), sha256Of(program));
}
