// HalvoMcpBridgeAgent as a user runs it: the start line, the refusals with
// exit 2, the stops, and HTTPS with the listener's certificate checks.
#include "McpBridgeProcess.h"

#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace mcpbridgeprogramtest {
namespace {

using ry::test::freeLoopbackPort;
using ry::test::McpBridgeProcess;

// curl's status code for `url` ("000" when nothing answered); loopback only.
std::string curlStatus(const std::string& url, const std::string& extra = "")
{
    // The URL is quoted here but `extra` is not, so each caller puts its own shell quotes around
    // headers and bodies.
    return ry::test::commandOutput("/usr/bin/curl -s -o /dev/null --max-time 10 -w '%{http_code}' " + extra + " '" +
                                   url + "' 2>/dev/null");
}

bool portIsFree(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    ::close(fd);
    return bound;
}

using ry::test::fileText;

// An empty list is enough for the bridge to start, and no service behind it is needed.
const char* kNoServices = "{\"services\": []}";

TEST(McpBridgeProgramTest, AMissingServicesFileGivesTwoLinesAndExit2)
{
    McpBridgeProcess bridge;
    // The relative name is looked up in the child's working folder, which is new and empty, so the
    // file is sure to be missing. Port 9010 in the second line is the default, as no --port was
    // given.
    ASSERT_TRUE(bridge.start({"--services_file=missing.json"}));
    EXPECT_EQ(bridge.waitExit(), 2);
    EXPECT_EQ(bridge.err(), "[McpBridge] Cannot load services file missing.json: Unable to open file\n"
                            "[McpBridge] Unable to start on 127.0.0.1:9010\n");
    EXPECT_EQ(bridge.out(), "");
}

TEST(McpBridgeProgramTest, ABadOptionGivesItsLineAndExit2BeforeTheServicesFile)
{
    const std::string known = " (options: --bind, --port, --mcp_path, --mcp_token, --mcp_token_file, "
                              "--mcp_allowed_origin, --services_file, --tls_cert_path, --tls_key_path, --duration_ms)\n";
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::string error;
    };
    // The port rows cover text, the value just under the range and one above 65535. The last rows
    // show that --help and --version have no special meaning, and that -h is reported with two
    // dashes.
    const std::vector<Row> rows = {
        {"letters for the port", {"--port=abc"},
         "HalvoMcpBridgeAgent: bad value for --port: \"abc\" is not a whole number from 1 to 65535\n"},
        {"port 0", {"--port=0"},
         "HalvoMcpBridgeAgent: bad value for --port: \"0\" is not a whole number from 1 to 65535\n"},
        {"port above the range", {"--port=70000"},
         "HalvoMcpBridgeAgent: bad value for --port: \"70000\" is not a whole number from 1 to 65535\n"},
        {"a duration that is no number", {"--duration_ms=soon"},
         "HalvoMcpBridgeAgent: bad value for --duration_ms: \"soon\" is not a whole number from 0 to "
         "2147483647\n"},
        {"an unknown option", {"--bogus=1"}, "HalvoMcpBridgeAgent: unknown option --bogus" + known},
        {"help", {"--help"}, "HalvoMcpBridgeAgent: unknown option --help" + known},
        {"-h", {"-h"}, "HalvoMcpBridgeAgent: unknown option --h" + known},
        {"version", {"--version"}, "HalvoMcpBridgeAgent: unknown option --version" + known},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No services file is written, so reading it would add a "Cannot load" line and break the
        // exact match on standard error below.
        McpBridgeProcess bridge;
        ASSERT_TRUE(bridge.start(row.arguments));
        EXPECT_EQ(bridge.waitExit(), 2);
        EXPECT_EQ(bridge.err(), row.error) << "the services file was read, or the line is another";
        EXPECT_EQ(bridge.out(), "");
    }
}

TEST(McpBridgeProgramTest, ListensAnswersAndStopsOnSigterm)
{
    McpBridgeProcess bridge;
    bridge.writeFile("services.json", kNoServices);
    const std::uint16_t port = freeLoopbackPort();
    const std::string portText = std::to_string(port);
    ASSERT_TRUE(bridge.startListening({"--services_file=services.json", "--port=" + portText}));
    // The exact match also shows that nothing else was printed before the start line.
    EXPECT_EQ(bridge.out(), "[McpBridge] listening on 127.0.0.1:" + portText + " path /mcp\n");
    const std::string base = "http://127.0.0.1:" + portText;
    EXPECT_EQ(curlStatus(base + "/help"), "200");
    EXPECT_EQ(curlStatus(base + "/mcp", "-X POST -d '{}'"), "400");
    EXPECT_EQ(curlStatus(base + "/nowhere"), "404");

    // A session over the binary: initialize, DELETE, then the id is gone.
    const std::string headers = bridge.folder() + "/headers.txt";
    EXPECT_EQ(curlStatus(base + "/mcp", "-X POST -D " + headers +
                                            " -d '{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\", "
                                            "\"params\": {\"protocolVersion\": \"2025-06-18\"}}'"),
              "200");
    std::string session;
    std::istringstream lines(fileText(headers));
    for (std::string line; std::getline(lines, line);) {
        // rfind() with position 0 is a starts-with test. The prefix is 16 characters long, hence
        // substr(16, 48); the 48-character cap also drops the '\r' that getline() leaves after an
        // id of that length. The match is case-sensitive, so it relies on the bridge sending the
        // name in lower case.
        if (line.rfind("mcp-session-id: ", 0) == 0)
            session = line.substr(16, 48);
    }
    // If the header is absent the session is empty and the test stops here, before it sends
    // requests with no id.
    ASSERT_EQ(session.size(), 48u);
    const std::string named = "-H 'Mcp-Session-Id: " + session + "'";
    // The same id gives 204 when deleted and 404 on the ping after it, so the second answer comes
    // from the ended session and not from a bad path.
    EXPECT_EQ(curlStatus(base + "/mcp", "-X DELETE " + named), "204");
    EXPECT_EQ(curlStatus(base + "/mcp", "-X POST " + named +
                                            " -d '{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"ping\"}'"),
              "404");
    bridge.terminate();
    EXPECT_EQ(bridge.waitExit(), 0);
    // Checked after waitExit(), since until then the bridge may still hold the port.
    EXPECT_TRUE(portIsFree(port));
}

// The token from each place it may come from: it opens the services, and
// the command line keeps no copy any local user could read.
TEST(McpBridgeProgramTest, TheTokenFromTheEnvironmentAFileOrBlankedOnTheCommandLine)
{
    // Expected only in the rows that pass --mcp_token; the environment and file rows must leave
    // standard error empty.
    const std::string warning =
        "[McpBridge] --mcp_token on the command line is visible to other local users; use RY_MCP_BRIDGE_TOKEN or "
        "mcp_token_file\n";
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        const char* environment;  // RY_MCP_BRIDGE_TOKEN, or null
        const char* token;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"from the environment", {}, "env-token-0123456789", "env-token-0123456789", ""},
        {"from a private file", {"--mcp_token_file=token.txt"}, nullptr, "file-token-0123456789", ""},
        {"the file before the environment", {"--mcp_token_file=token.txt"}, "env-token-0123456789",
         "file-token-0123456789", ""},
        {"on the command line", {"--mcp_token=line-token-0123456789"}, nullptr, "line-token-0123456789", warning},
        {"on the command line, as two words", {"--mcp_token", "line-token-0123456789"}, nullptr,
         "line-token-0123456789", warning},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        McpBridgeProcess bridge;
        bridge.writeFile("services.json", kNoServices);
        // Written for every row but read only where --mcp_token_file is given. The token has no
        // newline in the rows, so the bridge must drop the one at the end of the file.
        bridge.writeFile("token.txt", "file-token-0123456789\n", 0600);
        const std::string port = std::to_string(freeLoopbackPort());
        std::vector<std::string> arguments{"--services_file=services.json", "--port=" + port};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        std::vector<std::string> prefix;
        // A prefix replaces the program, so the bridge's path has to be its last element. env sets
        // the variable and then becomes the bridge through exec, keeping the process id, so pid()
        // below still names the bridge.
        if (row.environment != nullptr)
            prefix = {"/usr/bin/env", std::string("RY_MCP_BRIDGE_TOKEN=") + row.environment, RY_MCP_BRIDGE_PATH};
        ASSERT_TRUE(bridge.start(arguments, prefix));
        // startListening() takes no prefix, so the start and the wait are separate here, without
        // the retry for a lost port.
        ASSERT_TRUE(bridge.waitFor("out", "[McpBridge] listening on")) << bridge.err();
        EXPECT_EQ(bridge.err(), row.err);
        const std::string url = "http://127.0.0.1:" + port + "/services";
        EXPECT_EQ(curlStatus(url, std::string("-H 'Authorization: Bearer ") + row.token + "'"), "200");
        // Arguments in this file are separated by NUL bytes; fileText() and find() both go past
        // them, so the whole command line is searched. By now the start line has been read, so the
        // options have been handled.
        const std::string cmdline = fileText("/proc/" + std::to_string(bridge.pid()) + "/cmdline");
        EXPECT_EQ(cmdline.find(row.token), std::string::npos) << "the token is readable in the command line";
        // Last: a refusal blocks this client for a while.
        EXPECT_EQ(curlStatus(url), "401");
        bridge.terminate();
        EXPECT_EQ(bridge.waitExit(), 0);
    }

    // A token file others may read is refused, and so is the start.
    McpBridgeProcess bridge;
    bridge.writeFile("services.json", kNoServices);
    // The content matches the accepted file above and only the mode differs, so the refusal can
    // come from nothing but the permissions.
    const std::string shared = bridge.writeFile("token.txt", "file-token-0123456789\n", 0644);
    ASSERT_TRUE(bridge.start({"--services_file=services.json", "--port=" + std::to_string(freeLoopbackPort()),
                              "--mcp_token_file=token.txt"}));
    EXPECT_EQ(bridge.waitExit(), 2);
    // Compared as a prefix, because the line ends with a port that changes from run to run.
    EXPECT_EQ(bridge.err().rfind("[McpBridge] mcp_token_file is readable or writable by other users: token.txt "
                                 "(chmod 600)\n[McpBridge] Unable to start on 127.0.0.1:",
                                 0),
              0u)
        << bridge.err();
    (void)shared;
}

TEST(McpBridgeProgramTest, DurationEndsTheProgramWithExit0NotBefore)
{
    McpBridgeProcess bridge;
    bridge.writeFile("mcp-bridge-services.json", kNoServices);
    // Taken before the start, so the time measured includes starting up and can only be longer
    // than the bridge's own 1500 ms. The test therefore catches an early end; a late one is caught
    // by the limit in waitExit().
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.startListening({"--port=" + std::to_string(freeLoopbackPort()), "--duration_ms=1500",
                                       "--mcp_path=mcp/"}));
    // "mcp/" has no leading slash and a trailing one, and the start line must print it unchanged.
    EXPECT_NE(bridge.out().find(" path mcp/\n"), std::string::npos) << "the option as read";
    EXPECT_EQ(bridge.waitExit(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST(McpBridgeProgramTest, SigintStopsToo)
{
    McpBridgeProcess bridge;
    bridge.writeFile("services.json", kNoServices);
    ASSERT_TRUE(bridge.startListening({"--services_file=services.json", "--port=" + std::to_string(freeLoopbackPort())}));
    // Safe to send at once because startListening() has already seen the start line.
    bridge.interrupt();
    EXPECT_EQ(bridge.waitExit(), 0);
}

TEST(McpBridgeProgramTest, ANonLoopbackBindWithoutTokenIsRefused)
{
    McpBridgeProcess bridge;
    bridge.writeFile("services.json", kNoServices);
    // The services file named here does not exist, so a bridge that read it first would report
    // that instead. The spaces around the address are trimmed in the refusal but kept in the
    // second line, which prints the option as given.
    ASSERT_TRUE(bridge.start({"--services_file=missing.json", "--bind= 0.0.0.0 ", "--port=9"}));
    EXPECT_EQ(bridge.waitExit(), 2);
    EXPECT_EQ(bridge.err(), "[McpBridge] Refusing to listen on 0.0.0.0 without mcp_token\n"
                            "[McpBridge] Unable to start on  0.0.0.0 :9\n")
        << "refused before the services file is read";
}

TEST(McpBridgeProgramTest, Https)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    // One bridge object serves all four runs. Each block waits for the exit before the next start,
    // and start() clears the collected text, so the checks on err() cover one run only.
    McpBridgeProcess bridge;
    bridge.writeFile("services.json", kNoServices);
    const std::string cert = bridge.writeFile("a.pem", fileText(certs.localhostA.cert), 0644);
    const std::string key = bridge.writeFile("a.key", fileText(certs.localhostA.key), 0600);
    // A key that does not belong to a.pem, for the mismatch run below.
    const std::string otherKey = bridge.writeFile("other.key", fileText(certs.otherA.key), 0600);
    // The right key with mode 0644, so only its permissions differ from a.key.
    const std::string openKey = bridge.writeFile("open.key", fileText(certs.localhostA.key), 0644);
    const std::string services = "--services_file=services.json";

    {
        const std::string port = std::to_string(freeLoopbackPort());
        ASSERT_TRUE(bridge.startListening({services, "--port=" + port, "--tls_cert_path=" + cert, "--tls_key_path=" + key}));
        EXPECT_EQ(bridge.err(), "");
        // The URL says localhost because curl checks the certificate against the host name, with
        // caA as the authority it accepts. A 404 is enough here: it is an HTTP answer that came
        // through TLS.
        EXPECT_EQ(curlStatus("https://localhost:" + port + "/x", "--cacert " + certs.caA), "404");
        // A plain request to the TLS port gets no HTTP answer, which curl reports as 000.
        EXPECT_EQ(curlStatus("http://127.0.0.1:" + port + "/x"), "000") << "no plain answer";
        bridge.terminate();
        EXPECT_EQ(bridge.waitExit(), 0);
    }
    {
        const std::string port = std::to_string(freeLoopbackPort());
        // Half a TLS setup does not stop the start: with the key path left out the bridge warns
        // and serves plain HTTP.
        ASSERT_TRUE(bridge.startListening({services, "--port=" + port, "--tls_cert_path=" + cert}));
        EXPECT_EQ(bridge.err(), "[McpBridge] tls_cert_path and tls_key_path must both be set; serving plain HTTP\n");
        EXPECT_EQ(curlStatus("http://127.0.0.1:" + port + "/x"), "404");
        bridge.terminate();
        EXPECT_EQ(bridge.waitExit(), 0);
    }
    {
        const std::string port = std::to_string(freeLoopbackPort());
        // start() and not startListening(), because this run must end by itself with 2.
        ASSERT_TRUE(bridge.start({services, "--port=" + port, "--tls_cert_path=" + cert, "--tls_key_path=" + otherKey}));
        EXPECT_EQ(bridge.waitExit(), 2);
        EXPECT_NE(bridge.err().find("TLS init failed: Private key does not match certificate"), std::string::npos)
            << bridge.err();
        EXPECT_NE(bridge.err().find("[McpBridge] Unable to start on 127.0.0.1:" + port + "\n"), std::string::npos);
        // A start that fails on its certificate must not leave the port taken.
        EXPECT_TRUE(portIsFree(static_cast<std::uint16_t>(std::stoi(port))));
    }
    {
        const std::string port = std::to_string(freeLoopbackPort());
        ASSERT_TRUE(bridge.startListening({services, "--port=" + port, "--tls_cert_path=" + cert,
                                           "--tls_key_path=" + openKey}));
        // An open key file only earns a warning and HTTPS still works, unlike a token file with
        // mode 0644, which stops the start.
        EXPECT_EQ(bridge.err(), "[McpBridge] TLS key file is readable by other users: " + openKey + "\n");
        EXPECT_EQ(curlStatus("https://localhost:" + port + "/x", "--cacert " + certs.caA), "404");
        bridge.terminate();
        EXPECT_EQ(bridge.waitExit(), 0);
    }
}

TEST(McpBridgeProgramTest, AnEncryptedKeyFailsUnderATerminalWithoutPrompting)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    McpBridgeProcess bridge;
    bridge.writeFile("services.json", kNoServices);
    const std::string encrypted = bridge.folder() + "/encrypted.key";
    // The passphrase is given on the command line so that openssl does not ask for one here. The
    // bridge is never told it, so it cannot load this key.
    ASSERT_EQ(std::system(("/usr/bin/openssl pkey -in " + certs.localhostA.key + " -aes256 -passout pass:x -out " +
                           encrypted + " 2>/dev/null")
                              .c_str()),
              0);
    // The whole bridge command is one string, since script hands it to a shell; that is why
    // start() below gets no arguments of its own.
    const std::string command = std::string(RY_MCP_BRIDGE_PATH) + " --services_file=services.json --port=" +
                                std::to_string(freeLoopbackPort()) + " --tls_cert_path=" + certs.localhostA.cert +
                                " --tls_key_path=" + encrypted;
    // script gives the bridge a terminal, where OpenSSL would ask.
    ASSERT_TRUE(bridge.start({}, {"/usr/bin/script", "-qec", command, "/dev/null"}));
    // The -e flag makes script return its command's exit code, so the bridge's 2 arrives here. A
    // bridge waiting at a prompt would run into the limit instead.
    EXPECT_EQ(bridge.waitExit(20000), 2);
    // Under a terminal both of the bridge's streams come out through script's standard output, so
    // the two texts are searched together.
    const std::string seen = bridge.out() + bridge.err();
    EXPECT_EQ(seen.find("Enter PEM pass phrase:"), std::string::npos) << seen;
    // The load error must be there as well, since a missing prompt alone would also fit a bridge
    // that stopped before it reached the key.
    EXPECT_NE(seen.find("Failed to load private key: " + encrypted), std::string::npos) << seen;
}

}  // namespace
}  // namespace mcpbridgeprogramtest
