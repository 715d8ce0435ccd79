// The real HalvoCoordService binary, started as a user starts it, with its
// data, HOME and XDG folders inside a temporary folder.
#include "CoordTestSupport.h"
#include "ServiceProgramSupport.h"

#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/tls/TlsTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

using namespace coordtest;
namespace fs = std::filesystem;

namespace {

// Each test gets its own folder, and with it a fresh data folder and store. start returns while
// the program still runs, so its pid must later go to waitFor. run joins both steps for commands
// that end by themselves.
class HalvoCoordServiceProgramTest : public ::testing::Test {
protected:
    std::string dataDir() const { return temp_.path() + "/data"; }

    // Starts the program with `arguments`, `input` on its standard input and
    // its output in files of the temporary folder; answers the pid.
    pid_t start(const std::vector<std::string>& arguments, const std::string& input, const std::string& name)
    {
        // HOME and the XDG variables all point below the temporary folder, so a run without
        // --data_dir stays out of the real user's files. The default folder test relies on
        // XDG_DATA_HOME being set here.
        const std::string& t = temp_.path();
        return startServiceProgram(programs_, t,
            {"HOME=" + t + "/home", "XDG_DATA_HOME=" + t + "/xdg-data", "XDG_CONFIG_HOME=" + t + "/xdg-config",
                "XDG_CACHE_HOME=" + t + "/xdg-cache"},
            arguments, input, name);
    }

    // The program's exit code once it ended; -1 (and a failure) after the limit.
    int waitFor(pid_t pid, const std::string& what = "the service's end") { return programs_.waitForExit(pid, what); }
    // True once the program's standard error holds the ready line.
    bool waitForReady(pid_t pid, const std::string& name)
    {
        return waitForProgramText(programs_, pid, temp_.path() + "/" + name + ".err", " ready", "the service's ready line");
    }

    // Runs the program to its end and collects exit code, output and errors. The files are read
    // only after waitFor returns, because before that they could be incomplete.
    Outcome run(const std::vector<std::string>& arguments, const std::string& input = "")
    {
        // The counter goes up first, so the names are run1, run2 and so on. Each run thus has its
        // own .out and .err files, apart from those of services started under a name such as
        // "serve".
        const std::string name = "run" + std::to_string(++runs_);
        Outcome outcome;
        outcome.code = waitFor(start(arguments, input, name), "the end of run " + name);
        outcome.out = fileBytes(temp_.path() + "/" + name + ".out");
        outcome.err = fileBytes(temp_.path() + "/" + name + ".err");
        return outcome;
    }

    // Keeps only the nine permission bits, so 0100600 or a set-group bit cannot disturb a
    // comparison. A missing file has the permissions value "unknown", which masks to 0777 and so
    // fails a check for 0600 or 0700.
    static unsigned modeOf(const std::string& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777u; }

    ry::test::TempDir temp_;
    int runs_ = 0;
    // Declared after the folder: the children end before it goes.
    ry::test::ProgramGuard programs_;
};

}  // namespace

TEST_F(HalvoCoordServiceProgramTest, RunsAsAUserStartsIt)
{
    // All commands and the service name the same folder: the workspace finds its owner, and the
    // hotspot its workspace, only through the store the earlier run left there.
    const std::string data = "--data_dir=" + dataDir();
    const Outcome user = run({"admin", data, "user", "add", "ada@example.test", "--password_stdin"}, "secret\n");
    ASSERT_EQ(user.code, 0) << user.err;
    // regex_match must cover the whole output, so one extra line, such as a printed password,
    // would fail here.
    EXPECT_TRUE(std::regex_match(user.out, std::regex("user u-[0-9a-f]{16} ada@example.test\n"))) << user.out;
    const Outcome workspace = run({"admin", data, "workspace", "add", "Demo", "--owner=ada@example.test"});
    ASSERT_EQ(workspace.code, 0) << workspace.err;
    std::smatch match;
    // The group captures the id the program made up, because the next command needs it as an
    // argument.
    ASSERT_TRUE(std::regex_match(workspace.out, match, std::regex("workspace (ws-[0-9a-f]{16}) Demo\n"))) << workspace.out;
    const Outcome hotspot = run({"admin", data, "hotspot", "add", match[1].str(), "Demo"});
    ASSERT_EQ(hotspot.code, 0) << hotspot.err;
    EXPECT_TRUE(std::regex_match(hotspot.out, std::regex("hotspot hs-[0-9a-f]{16} subnet 10.77.0.0/24\n"))) << hotspot.out;

    // Port 0 lets the system pick free ports, so tests running side by side do not collide.
    const pid_t service = start({data, "--port=0", "--relay_port=0"}, "", "serve");
    ASSERT_TRUE(waitForReady(service, "serve"));
    EXPECT_NE(fileBytes(temp_.path() + "/serve.err").find("HalvoCoordService 1.0.0 store " + dataDir() + "/coord.sqlite3 ready"),
        std::string::npos);
    ::kill(service, SIGTERM);
    // waitFor answers -1 at its limit, so this fails both for a service that hangs and for one
    // that ends with another code.
    EXPECT_EQ(waitFor(service), 0);
    EXPECT_EQ(modeOf(dataDir()), 0700u);
    // SQLite keeps recent writes in the -wal file and its index in -shm. A clean close may remove
    // both, so only files that exist are checked.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = dataDir() + "/coord.sqlite3" + suffix;
        if (fs::exists(path)) {
            EXPECT_EQ(modeOf(path), 0600u) << path;
        }
    }
}

TEST_F(HalvoCoordServiceProgramTest, DefaultDataFolderIsInTheUsersDataLocation)
{
    // Without --data_dir the program must find the folder itself. Listing an empty store succeeds
    // and prints nothing, yet it already creates the database file that is checked below.
    const Outcome listed = run({"admin", "user", "list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
    EXPECT_TRUE(fs::exists(temp_.path() + "/xdg-data/HalvoCoordService/coord.sqlite3"));
}

TEST_F(HalvoCoordServiceProgramTest, BadOptionsAreRefusedWithOneLine)
{
    struct Row {
        std::vector<std::string> arguments;
        int code;
        const char* err;
    };
    // Code 2 stands for a command line that is refused, code 1 for a well-formed command that
    // fails on the stored data, here an unknown owner. 70000 lies above the highest port 65535,
    // 300 above the highest address part 255, and 9800x begins with a valid number, so trailing
    // characters must count as an error.
    const Row rows[] = {
        {{"--port=70000"}, 2, "error: invalid value for --port: 70000\n"},
        {{"--listen=10.0.0.300"}, 2, "error: invalid value for --listen: 10.0.0.300\n"},
        {{"--profile=staging"}, 2, "error: invalid value for --profile: staging\n"},
        {{"--colour=red"}, 2, "error: unknown option --colour\n"},
        {{"--port=abc"}, 2, "error: invalid value for --port: abc\n"},
        {{"--port=9800x"}, 2, "error: invalid value for --port: 9800x\n"},
        // No help text: the informational options are unknown ones.
        {{"--help"}, 2, "error: unknown option --help\n"},
        {{"-h"}, 2, "error: unexpected argument -h (sub-command: admin)\n"},
        {{"serve"}, 2, "error: unexpected argument serve (sub-command: admin)\n"},
        {{"admin", "--data_dir=" + dataDir(), "user", "list", "--colour=red"}, 2,
            "usage: unknown option --colour for: user list\n"},
        {{"admin", "--data_dir=" + dataDir(), "workspace", "add", "Demo", "--owner=nobody@example.test"}, 1,
            "error: User not found\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.front());
        // A refused option must end the program. If one were accepted, the service would keep
        // running until the limit and the code would be -1. Standard error is compared whole, so a
        // second line fails too.
        const Outcome outcome = run(row.arguments);
        EXPECT_EQ(outcome.code, row.code);
        EXPECT_EQ(outcome.err, row.err);
    }
}

TEST_F(HalvoCoordServiceProgramTest, PasswordsReachNeitherAuditNorLog)
{
    const std::string data = "--data_dir=" + dataDir();
    const std::string log = "--log_file=" + dataDir() + "/service.log";
    // This password comes in on standard input, the next one is made by the program. Both ways are
    // covered because each secret takes another path through the code.
    ASSERT_EQ(run({"admin", data, log, "user", "add", "ada@example.test", "--password_stdin"}, "secret-one\n").code, 0);
    const Outcome generated = run({"admin", data, log, "user", "add", "bob@example.test"});
    ASSERT_EQ(generated.code, 0) << generated.err;
    std::smatch match;
    // regex_search is used because the password line follows other output. The leading newline
    // ties the match to the start of a line, and the captured text is what the audit and the log
    // are searched for later.
    ASSERT_TRUE(std::regex_search(generated.out, match, std::regex("\npassword: ([A-Za-z0-9_-]{24})\n")));
    const std::string password = match[1].str();
    const pid_t service = start({data, log, "--port=0", "--relay_port=0"}, "", "serve");
    // With --log_file given, the ready line is awaited in the log itself. This also shows that the
    // service writes to the file searched below.
    ASSERT_TRUE(waitForProgramText(programs_, service, dataDir() + "/service.log", " ready", "the ready line in the log"));
    ::kill(service, SIGTERM);
    EXPECT_EQ(waitFor(service), 0);

    const Outcome audit = run({"admin", data, "audit"});
    ASSERT_EQ(audit.code, 0);
    // Shows that the audit did record the command. Without this, an empty audit would pass the
    // searches for passwords.
    EXPECT_NE(audit.out.find("user add"), std::string::npos);
    EXPECT_EQ(modeOf(dataDir() + "/service.log"), 0600u);
    const std::string logText = fileBytes(dataDir() + "/service.log");
    for (const std::string& text : {audit.out, logText}) {
        EXPECT_EQ(text.find("secret-one"), std::string::npos);
        EXPECT_EQ(text.find(password), std::string::npos);
    }
}

// An administrator changes a device while the service runs: both share the
// file, and the change reaches the feed the service reads.
TEST_F(HalvoCoordServiceProgramTest, AdminCommandBesideTheRunningService)
{
    {
        // The store is filled directly so that the ids are fixed and short. The block closes it
        // before the service starts, which leaves the service and the admin command as the only
        // users of the file.
        SqliteCoordStore::Options options;
        options.dataDir = dataDir();
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        ASSERT_TRUE(opened.ok()) << opened.message;
        addUser(*opened.value, "u-1", "ada@example.test");
        addWorkspace(*opened.value, "ws-1", "u-1");
        addHotspot(*opened.value, "hs-a", "ws-1");
        addDevice(*opened.value, "dev-1", "u-1", "ws-1");
    }
    const std::string data = "--data_dir=" + dataDir();
    const pid_t service = start({data, "--port=0", "--relay_port=0"}, "", "serve");
    // The admin command must wait for this line, or it could finish before the service has the
    // store open and the test would no longer cover two programs at once.
    ASSERT_TRUE(waitForReady(service, "serve"));
    const Outcome assigned = run({"admin", data, "device", "assign", "dev-1", "hs-a"});
    EXPECT_EQ(assigned.code, 0) << assigned.err;
    EXPECT_EQ(assigned.out, "device dev-1 assigned hs-a 10.77.0.2 on\n");
    ::kill(service, SIGTERM);
    EXPECT_EQ(waitFor(service), 0);

    SqliteCoordStore::Options options;
    options.dataDir = dataDir();
    CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
    ASSERT_TRUE(opened.ok());
    const std::vector<ChangeRecord> changes = opened.value->changesSince(0, 100).value;
    // Reading from 0 returns the feed from its start. Exactly one record means that filling the
    // store above leaves no entries and that the assignment is recorded once.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].hotspotId, "hs-a");
    EXPECT_EQ(changes[0].deviceId, "dev-1");
    EXPECT_EQ(changes[0].kind, "assignment");
    // The running service stored this address. Its port is matched as digits because the system
    // picked it.
    EXPECT_TRUE(std::regex_match(opened.value->findInstance("default").value.publicUrl, std::regex("https://127\\.0\\.0\\.1:[0-9]+")));
}

TEST_F(HalvoCoordServiceProgramTest, ProdProfileRefusesBadCertificatesAndServesGoodOnes)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    // Private copies: the shared test keys may be readable by others.
    auto copy = [&](const std::string& from, const std::string& name, fs::perms mode) {
        const std::string to = temp_.path() + "/" + name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        // Sets the mode exactly, whatever the source file's mode or the umask was. The checks on
        // key files depend on it.
        fs::permissions(to, mode);
        return to;
    };
    const std::string cert = copy(certs.localhostA.cert, "a.pem", fs::perms(0644));
    const std::string key = copy(certs.localhostA.key, "a.key", fs::perms(0600));
    const std::string otherKey = copy(certs.otherA.key, "other.key", fs::perms(0600));
    // Same bytes as the good key, and only the mode differs: 0644 against 0600. The refusal can
    // therefore come from nothing but the permissions.
    const std::string openKey = copy(certs.localhostA.key, "open.key", fs::perms(0644));
    const std::string data = "--data_dir=" + dataDir();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string line;
    };
    // Each case breaks one thing and leaves the rest valid, so the expected line names the one
    // cause.
    const Case refusals[] = {
        {"no paths", {}, "error: profile prod needs --tls_cert_path and --tls_key_path\n"},
        {"missing key file", {"--tls_cert_path=" + cert, "--tls_key_path=" + temp_.path() + "/none.key"},
            "error: TLS file " + temp_.path() + "/none.key cannot be read\n"},
        {"key of another certificate", {"--tls_cert_path=" + cert, "--tls_key_path=" + otherKey},
            "error: TLS init failed: Private key does not match certificate\n"},
        {"key readable by others", {"--tls_cert_path=" + cert, "--tls_key_path=" + openKey},
            "error: TLS key " + openKey + " must not be readable by others\n"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{data, "--profile=prod", "--port=0", "--relay_port=0"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.code, 2);
        // The line is searched for, not compared whole, so other messages may stand around it.
        EXPECT_NE(outcome.err.find(c.line), std::string::npos) << outcome.err;
    }

    const pid_t service =
        start({data, "--profile=prod", "--port=0", "--relay_port=0", "--tls_cert_path=" + cert, "--tls_key_path=" + key}, "", "prod");
    const std::string err = temp_.path() + "/prod.err";
    ASSERT_TRUE(waitForReady(service, "prod"));
    std::smatch match;
    const std::string log = fileBytes(err);
    // The service was started with port 0, so the port for the clients below has to be taken from
    // its own message.
    ASSERT_TRUE(std::regex_search(log, match, std::regex("listening on https://127\\.0\\.0\\.1:([0-9]+)"))) << log;
    const std::string port = match[1].str();
    // Runs a shell command and returns standard output and errors together. The exit status is not
    // looked at: the callers judge the text alone, and a command that cannot be started gives an
    // empty string, which fails their checks.
    auto command = [](const std::string& text) {
        std::string out;
        if (FILE* pipe = ::popen((text + " 2>&1").c_str(), "r")) {
            char buffer[4096];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
                out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    };
    if (std::ifstream("/usr/bin/curl").good()) {
        EXPECT_EQ(command("/usr/bin/curl -s --cacert " + certs.caA + " --resolve localhost:" + port +
                      ":127.0.0.1 https://localhost:" + port + "/api/health"),
            "{\"ok\": true,\"version\": \"1.0.0\"}");
    }
    if (std::ifstream("/usr/bin/openssl").good()) {
        // The library's defaults refuse the old protocol versions.
        const std::string old = command("/usr/bin/openssl s_client -connect 127.0.0.1:" + port +
            " -tls1_1 -CAfile " + certs.caA + " < /dev/null");
        EXPECT_NE(old.find("Cipher is (NONE)"), std::string::npos) << old;
        // Input from /dev/null makes s_client end after the handshake instead of waiting for
        // typing. -verify_hostname brings the name into the verify code, so 0 means that both
        // chain and name are right.
        const std::string current = command("/usr/bin/openssl s_client -connect 127.0.0.1:" + port +
            " -tls1_2 -servername localhost -verify_hostname localhost -CAfile " + certs.caA + " < /dev/null");
        EXPECT_NE(current.find("Verify return code: 0 (ok)"), std::string::npos) << current;
        EXPECT_NE(current.find("Protocol  : TLSv1.2"), std::string::npos) << current;
    }
    ::kill(service, SIGTERM);
    EXPECT_EQ(waitFor(service), 0);
}

TEST_F(HalvoCoordServiceProgramTest, RelayPortTakenIsRefusedWithOneLine)
{
    fs::create_directories(dataDir());
    // The mode is replaced, not added to, so the folder is 0700 whatever the umask, as the
    // service's own folder is in the first test.
    fs::permissions(dataDir(), fs::perms::owner_all, fs::perm_options::replace);
    // A UDP port held by this test: the service cannot take it.
    const int held = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(held, 0);
    // The port stays 0, so bind picks a free one. getsockname then writes it into the same
    // structure, in network byte order, hence ntohs.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    // The socket must stay open until this run has ended. If it were closed earlier, the service
    // could take the port and would not stop.
    const Outcome outcome = run({"--data_dir=" + dataDir(), "--port=0", "--relay_port=" + port});
    ::close(held);
    EXPECT_EQ(outcome.code, 2);
    // What follows the last colon is left open, so the check does not depend on the wording of the
    // reason.
    EXPECT_NE(outcome.err.find("error: UDP relay cannot bind 127.0.0.1:" + port + ": "), std::string::npos) << outcome.err;

    // With a free port the ready service names where its relay listens.
    const pid_t service = start({"--data_dir=" + dataDir(), "--port=0", "--relay_port=0"}, "", "relay");
    const std::string err = temp_.path() + "/relay.err";
    ASSERT_TRUE(waitForReady(service, "relay"));
    // The first digit may not be 0: the line has to show the port really bound, not the 0 that was
    // asked for.
    EXPECT_TRUE(std::regex_search(fileBytes(err), std::regex("UDP relay on 127\\.0\\.0\\.1:[1-9][0-9]*"))) << fileBytes(err);
    ::kill(service, SIGTERM);
    EXPECT_EQ(waitFor(service), 0);
}
