// Server credentials from files: the builder's refusals, server-name
// selection on a live listener, reloading, and encrypted keys refused
// instead of prompting.
#include "core/io/RyServerTlsCredentials.h"

#include "core/io/RySslServer.h"
#include "core/io/RySslSession.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace servertlscredentials {
namespace {

// The reload test captures log lines under this category, so the messages it looks for have to be
// logged there.
constexpr const char* kCategory = "ry.core.io.rytcpserver";

const ry::test::TlsCertificates& certs()
{
    return ry::test::TlsCertificates::get();
}

// Returns the file's exact bytes. A path that cannot be opened yields an empty string, not a
// failure.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text)
{
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before anything reads it back.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Matches a substring, so text around the message does not matter. It searches all captured lines,
// which means an earlier line can satisfy a later check unless the texts differ.
bool containsLine(const CapturedLogLines& log, const std::string& text)
{
    for (const std::string& line : log.lines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// Files made with openssl beside the shared certificates.
struct MadeFiles {
    // The paths below lie in this directory, so the object must outlive each build that reads
    // them.
    ry::test::TempDir temp;
    std::string chain;      // localhostA, then CA-A
    std::string encrypted;  // localhostA's key under a pass phrase
    // Nothing creates this file; it stands for a path that cannot be opened.
    std::string missing;
    MadeFiles()
    {
        chain = temp.path() + "/chain.pem";
        // Order matters: OpenSSL's chain loader takes the first certificate as the server's own
        // and the following ones as its issuers.
        writeText(chain, fileText(certs().localhostA.cert) + fileText(certs().caA));
        encrypted = temp.path() + "/encrypted.key";
        const std::string command = "/usr/bin/openssl pkey -in " + certs().localhostA.key +
                                    " -aes256 -passout pass:x -out " + encrypted + " 2>/dev/null";
        // A constructor cannot use gtest's ASSERT macros, so a failed command is recorded here and
        // the test runs on. With stderr discarded, the exit status is the only sign.
        EXPECT_EQ(std::system(command.c_str()), 0);
        missing = temp.path() + "/none.pem";
    }
};

// A copy of the loaded system table that tests may change entry by entry.
struct TableCopy {
    RyOpenSslApi table;
    TableCopy()
    {
        RyString error;
        // Loading comes before the copy, so that the copy receives resolved entry points. Later
        // changes touch the copy alone.
        EXPECT_TRUE(RyOpenSslApi::instance().load(error)) << error.toStdString();
        table.TEST_copyEntryPoints(RyOpenSslApi::instance());
    }
};

// Table entries are plain function pointers and cannot capture state, so the counting wrapper
// finds the real function here. It must be set before the wrapper runs.
int (*realSingleCertificate)(RyOpenSslApi::SSL_CTX*, const char*, int) = nullptr;
std::atomic<int> singleCertificateCalls{0};
int refusedChain(RyOpenSslApi::SSL_CTX*, const char*)
{
    // Zero is OpenSSL's failure result, so the builder sees a chain file that could not be used.
    return 0;
}
int countedSingleCertificate(RyOpenSslApi::SSL_CTX* context, const char* path, int type)
{
    ++singleCertificateCalls;
    // Forwards to the real loader so that the fallback succeeds and the row can expect a built
    // context.
    return realSingleCertificate(context, path, type);
}

TlsCredential credential(const std::string& name, const ry::test::CertPair& pair, bool isDefault)
{
    return TlsCredential{name, pair.cert, pair.key, isDefault};
}

TEST(RyServerTlsCredentialsTest, BuilderTable)
{
    MadeFiles files;
    TableCopy withoutServerMethod;
    // A null entry imitates a library that lacks the symbol.
    withoutServerMethod.table.TLS_server_method = nullptr;
    TableCopy chainRefused;
    chainRefused.table.SSL_CTX_use_certificate_chain_file = &refusedChain;
    // Saved before the entry is replaced; in the other order the wrapper would call itself without
    // end.
    realSingleCertificate = chainRefused.table.SSL_CTX_use_certificate_file;
    chainRefused.table.SSL_CTX_use_certificate_file = &countedSingleCertificate;
    TableCopy withoutServerName;
    withoutServerName.table.SSL_get_servername = nullptr;

    struct Case {
        const char* name;
        std::vector<TlsCredential> credentials;
        RyOpenSslApi* table;  // null: the system table
        std::string error;    // empty: builds
        // Compared only for rows that build; refused rows carry 0.
        std::size_t contexts;
    };
    const ry::test::CertPair& a = certs().localhostA;
    // An empty list and a list holding only blank paths give different messages, so the blank row
    // builds its TlsCredential directly: credentialsFromPaths would return an empty list. The row
    // with one bad credential of two shows that a build is all or nothing: the valid default does
    // not rescue it.
    const Case cases[] = {
        {"an empty list", {}, nullptr, "No TLS certificate configured", 0},
        {"only blank paths", {TlsCredential{"", "", "", true}}, nullptr, "No valid TLS certificate configured", 0},
        {"paths with blanks", credentialsFromPaths("  " + a.cert + "\t", "\r\n" + a.key + " "), nullptr, "", 1},
        {"the chain file", credentialsFromPaths(files.chain, a.key), nullptr, "", 1},
        {"the chain call refused", credentialsFromPaths(files.chain, a.key), &chainRefused.table, "", 1},
        {"a missing certificate", credentialsFromPaths(files.missing, a.key), nullptr,
         "Failed to load certificate: " + files.missing, 0},
        {"a missing key", credentialsFromPaths(a.cert, files.missing), nullptr,
         "Failed to load private key: " + files.missing, 0},
        {"the mismatched pair", credentialsFromPaths(a.cert, certs().otherA.key), nullptr,
         "Private key does not match certificate", 0},
        {"one bad credential of two", {credential("", a, true), TlsCredential{"x", a.cert, files.missing, false}},
         nullptr, "Failed to load private key: " + files.missing, 0},
        {"no TLS_server_method", credentialsFromPaths(a.cert, a.key), &withoutServerMethod.table,
         "TLS_server_method not available", 0},
        {"host names without SSL_get_servername", {credential("other.test", certs().otherA, false)},
         &withoutServerName.table, "OpenSSL SNI symbols are not available", 0},
        {"a host name", {credential("", a, true), credential("other.test", certs().otherA, false)}, nullptr, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled only for rows with their own table, and destroyed at the end of each pass, so one
        // row's override does not last into the next.
        std::unique_ptr<RyOpenSslApi::ScopedTestOverride> forced;
        if (c.table != nullptr)
            forced = std::make_unique<RyOpenSslApi::ScopedTestOverride>(*c.table);
        // Reset for each row, so the count covers this row's build alone.
        singleCertificateCalls = 0;
        std::string error;
        ServerTlsContextSet* set = buildServerTlsContext(c.credentials, error);
        if (c.error.empty()) {
            ASSERT_NE(set, nullptr) << error;
            EXPECT_EQ(set->contexts.size(), c.contexts);
            EXPECT_EQ(set->primary, set->contexts.front());
            // A successful build hands its caller one reference, which the release below gives
            // back.
            EXPECT_EQ(set->references.load(), 1);
            RySslSession::releaseSharedContext(set);
        } else {
            EXPECT_EQ(set, nullptr);
            EXPECT_EQ(error, c.error);
        }
        if (c.table == &chainRefused.table) {
            // The row must reach the single-certificate loader exactly once. A count of 0 would
            // mean that the context was built without the fallback.
            EXPECT_EQ(singleCertificateCalls.load(), 1) << "the single form after the refused chain";
        }
    }
    // A blank key drops the whole pair, even beside a usable certificate path.
    EXPECT_TRUE(credentialsFromPaths(a.cert, "  \t").empty());
}

TEST(RyServerTlsCredentialsTest, NamesDefaultsAndTheNameRule)
{
    struct Row {
        const char* in;
        const char* out;
    };
    // Letters are lowered and trailing dots and blanks removed, so "a.b. \t\r\n" becomes "a.b" and
    // "..." becomes empty. A leading blank stays, and a wildcard label is kept as written.
    const Row rows[] = {{"Other.Test.", "other.test"}, {"a.b. \t\r\n", "a.b"}, {" x", " x"},
                        {"*.Example", "*.example"}, {"...", ""}, {"", ""}};
    for (const Row& row : rows)
        EXPECT_EQ(normalizeSniHostName(row.in), row.out) << row.in;

    const ry::test::CertPair& a = certs().localhostA;
    const ry::test::CertPair& b = certs().otherA;
    std::string error;
    // Names differing in case and a trailing dot: one key, the second's context.
    ServerTlsContextSet* set =
        buildServerTlsContext({credential("Other.Test", a, false), credential("other.test.", b, false)}, error);
    ASSERT_NE(set, nullptr) << error;
    // Both contexts stay in the set although they share one key; the later credential only takes
    // over the map entry.
    ASSERT_EQ(set->contexts.size(), 2u);
    ASSERT_EQ(set->serverNames.size(), 1u);
    EXPECT_EQ(set->serverNames.at("other.test"), set->contexts[1]);
    EXPECT_EQ(set->primary, set->contexts[0]) << "none marked default: the first";
    RySslSession::releaseSharedContext(set);

    set = buildServerTlsContext({credential("", a, true), credential("", b, true)}, error);
    ASSERT_NE(set, nullptr) << error;
    EXPECT_EQ(set->primary, set->contexts[1]) << "two defaults: the later";
    // Credentials with an empty name add no key and are reachable only through primary.
    EXPECT_TRUE(set->serverNames.empty());
    RySslSession::releaseSharedContext(set);
}

TEST(RyServerTlsCredentialsTest, EncryptedKeyIsRefusedWithAndWithoutThePassPhraseEntry)
{
    MadeFiles files;
    TableCopy withoutEntry;
    withoutEntry.table.SSL_CTX_set_default_passwd_cb = nullptr;
    // Makes sure the first pass really has the entry; otherwise both passes would test the same
    // case. The TableCopy above has already loaded the system table.
    ASSERT_NE(RyOpenSslApi::instance().SSL_CTX_set_default_passwd_cb, nullptr);
    for (RyOpenSslApi* table : {&RyOpenSslApi::instance(), &withoutEntry.table}) {
        SCOPED_TRACE(table == &withoutEntry.table ? "without the entry" : "with the entry");
        RyOpenSslApi::ScopedTestOverride forced(*table);
        std::string error;
        // The certificate belongs to the encrypted key, so the refusal comes from loading the key
        // and not from a mismatch.
        EXPECT_EQ(buildServerTlsContext(credentialsFromPaths(certs().localhostA.cert, files.encrypted), error),
                  nullptr);
        EXPECT_EQ(error, "Failed to load private key: " + files.encrypted);
    }
}

// One stream_client.py connection in "hold" mode; its result line.
std::string holdResult(std::uint16_t port, const std::vector<std::string>& extra)
{
    std::vector<std::string> arguments{"--port", std::to_string(port), "--mode", "hold", "--tls",
                                       "--cafile", certs().caA};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ry::test::PeerProcess client(RY_TEST_PEERS_DIR "/stream_client.py", arguments);
    std::string line;
    // The listener is served by this same loop, so the client is polled with short reads instead
    // of one long wait that would hold up the handshake.
    ry::test::loopUntil(
        [&] {
            const std::string next = client.readLine(5);
            if (next == "READY" || next.empty())
                return false;
            // The first line that is neither empty nor READY counts as the result, success or not,
            // so a failing client's text shows up in the caller's comparison.
            line = next;
            return true;
        },
        "the client's result", 20000);
    return line;
}

// `openssl s_client -noservername`: the subject line it printed.
std::string subjectWithoutName(std::uint16_t port)
{
    std::atomic<bool> done{false};
    std::string output;
    // Reading from the pipe blocks until openssl exits, so it runs on its own thread while the
    // loop answers the handshake. The output is read only after the join.
    std::thread runner([&] {
        // Input from /dev/null ends at once, so s_client quits after connecting instead of waiting
        // for typed data.
        const std::string command = "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                    " -noservername </dev/null 2>/dev/null";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, n);
            ::pclose(pipe);
        }
        // Set even when popen fails, so the wait below still ends, with empty output.
        done = true;
    });
    ry::test::loopUntil([&] { return done.load(); }, "openssl s_client's end", 20000);
    runner.join();
    const std::size_t at = output.find("subject=");
    // Without a subject line the whole output is returned. If the line has no newline, the
    // oversized length is cut at the end of the string.
    return at == std::string::npos ? output : output.substr(at, output.find('\n', at) - at);
}

TEST(RyServerTlsCredentialsTest, ServerNameSelectsTheContextOnAListener)
{
    ry::test::runInLoop(
        [&] {
            RySslServer server;
            ASSERT_TRUE(server.reloadLocalCredentials(
                {credential("", certs().localhostA, true), credential("Other.Test.", certs().otherA, false)}));
            // Port 0 lets the system pick a free port; boundPort then tells which one.
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            const std::uint16_t port = server.boundPort();
            EXPECT_EQ(holdResult(port, {"--name", "other.test"}), "0 holding other.test");
            EXPECT_EQ(holdResult(port, {"--name", "OTHER.TEST"}), "0 holding other.test");
            // No credential carries this name, so the default one answers, as it does below for a
            // client that sends no name.
            EXPECT_EQ(holdResult(port, {"--name", "localhost"}), "0 holding localhost");
            EXPECT_NE(subjectWithoutName(port).find("CN = localhost"), std::string::npos);
        },
        std::chrono::milliseconds(90000));
}

TEST(RyServerTlsCredentialsTest, ReloadReachesLaterConnectionsOnly)
{
    ry::test::runInLoop(
        [&] {
            CapturedLogLines log(kCategory);
            RySslServer server;
            EXPECT_FALSE(server.listen("127.0.0.1", 0));
            EXPECT_TRUE(containsLine(log, "TLS credentials not configured"));
            // A blank key path counts as no certificate configured, and the call fails.
            EXPECT_FALSE(server.setLocalCredentials(certs().localhostA.cert, " "));
            EXPECT_TRUE(containsLine(log, "TLS init failed: no certificate configured"));

            ASSERT_TRUE(server.setLocalCredentials(certs().localhostA.cert, certs().localhostA.key));
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            const std::uint16_t port = server.boundPort();
            // Takes no reference: the pointer is good only while the server keeps this set, until
            // the test retains it further down.
            SslContextTable* first = server.serverContext();
            std::string error;
            EXPECT_FALSE(server.setLocalCredentials(certs().localhostA.cert, certs().otherA.key, &error));
            EXPECT_EQ(error, "TLS init failed: Private key does not match certificate");
            EXPECT_TRUE(containsLine(log, "TLS init failed: Private key does not match certificate"));
            // A refused reload leaves the running context in place, so the listener goes on with
            // the old pair.
            EXPECT_EQ(server.serverContext(), first);

            // After the reload the listener presents the other.test certificate, so the client
            // must not insist on a particular name.
            const std::vector<std::string> anyName{"--no-name-check"};
            std::vector<std::string> arguments{"--port", std::to_string(port), "--mode", "hold", "--tls",
                                               "--cafile", certs().caA, "--no-name-check"};
            // Started here and not through holdResult, whose client ends with the call; this
            // connection has to stay open across the reload.
            ry::test::PeerProcess open(RY_TEST_PEERS_DIR "/stream_client.py", arguments);
            std::string openLine;
            ry::test::loopUntil(
                [&] {
                    const std::string next = open.readLine(5);
                    // Accepts only a line that begins with "0 ", so READY and other output are
                    // passed over.
                    if (next.rfind("0 ", 0) == 0)
                        openLine = next;
                    return !openLine.empty();
                },
                "the open connection", 20000);
            EXPECT_EQ(openLine, "0 holding localhost");

            // Must come before the reload: the server then drops its reference, and reading the
            // count later needs a set that is still alive.
            RySslSession::retainSharedContext(first);  // the test's own, to read the count
            ASSERT_TRUE(server.setLocalCredentials(certs().otherA.cert, certs().otherA.key));
            EXPECT_NE(server.serverContext(), first);
            EXPECT_EQ(holdResult(port, anyName), "0 holding other.test");
            // The listener let go of the old set; the open connection holds it.
            EXPECT_GE(first->references.load(), 2);
            open.stop();
            // Balances the retain above; first must not be used after this.
            RySslSession::releaseSharedContext(first);
        },
        std::chrono::milliseconds(90000));
}

}  // namespace
}  // namespace servertlscredentials
