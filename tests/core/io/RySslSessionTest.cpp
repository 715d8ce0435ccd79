/*
 * Checks the client side of RySslSession in two ways: against a table of fake OpenSSL entry
 * points, and against the real library talking to TLS servers over loopback. In the fake half,
 * FakeTable installs functions that answer from and record into the global `fake`, and a test then
 * compares error texts, result codes and recorded calls. Building a FakeTable wipes `fake`, so a
 * test has to set its answers after that point. In the real half a connected descriptor goes to
 * setupClient, doHandshake runs on it, and read, write and lastError show how the connection
 * ended.
 */
#include "core/io/RySslSession.h"

#include "core/platform/proc/SecureEnvironment.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using ry::test::ScopedTlsEnvironment;
using ry::test::TempDir;
using ry::test::TlsCertificates;

// What the fake library answers and what it saw.
struct FakeSsl {
    // Zero means OpenSSL's default trust paths fail to load. A test that wants set-up to succeed
    // without any other trust source has to set this to 1 first.
    int defaultsResult = 0;
    std::map<std::string, int> locationResults;  // file or folder -> result; missing: 1
    std::vector<std::string> locationCalls;
    int set1HostResult = 1;
    std::string set1Host;
    std::string sni;
    // Stays -1 until SSL_CTX_set_verify is called, so a set-up that skipped the call can be told
    // from one that passed mode 0.
    int verifyMode = -1;
    int addCertCalls = 0;
    int freedCertificates = 0;
    int clearCalls = 0;
    // Stands in for OpenSSL's per-thread error queue: failing fakes push at the back,
    // ERR_get_error pops from the front and ERR_clear_error empties it.
    std::deque<unsigned long> errors;
    long verifyResult = 0;
    int handshakeResult = -1;
    int handshakeErrno = 0;
    // SSL_get_error answers this code; -1: like OpenSSL, SSL_ERROR_SSL
    // while errors are queued, else SSL_ERROR_WANT_READ.
    int getErrorCode = -1;
};
// Global because the fakes are lambdas without captures and have no other way to reach the state
// of the running test.
FakeSsl fake;

// Gives the opaque OpenSSL pointers distinct non-null addresses. The fakes only hand these
// pointers out and never look behind them, so one byte each is enough.
char fakeObjects[8];
auto* const kMethod = reinterpret_cast<const RyOpenSslApi::SSL_METHOD*>(&fakeObjects[0]);
auto* const kContext = reinterpret_cast<RyOpenSslApi::SSL_CTX*>(&fakeObjects[1]);
auto* const kConnection = reinterpret_cast<RyOpenSslApi::SSL*>(&fakeObjects[2]);
auto* const kStore = reinterpret_cast<RyOpenSslApi::X509_STORE*>(&fakeObjects[3]);
auto* const kCertificate = reinterpret_cast<RyOpenSslApi::X509*>(&fakeObjects[4]);

// A table no library stands behind: every entry point is one of the fakes.
class FakeTable {
public:
    FakeTable() : api_(emptyConfig())
    {
        // Wipes answers and records left by an earlier test or loop round. Values written to
        // `fake` before this constructor runs are lost.
        fake = FakeSsl{};
        RyOpenSslApi& a = api_;
        a.TLS_client_method = [] { return kMethod; };
        a.SSL_CTX_new = [](const RyOpenSslApi::SSL_METHOD*) { return kContext; };
        a.SSL_CTX_free = [](RyOpenSslApi::SSL_CTX*) {};
        a.SSL_CTX_set_verify = [](RyOpenSslApi::SSL_CTX*, int mode, RyOpenSslApi::VerifyCallback) { fake.verifyMode = mode; };
        a.SSL_CTX_set_default_verify_paths = [](RyOpenSslApi::SSL_CTX*) { return fake.defaultsResult; };
        a.SSL_CTX_load_verify_locations = [](RyOpenSslApi::SSL_CTX*, const char* file, const char* dir) {
            // One call names either a file or a folder, and whichever is given becomes the key. If
            // both were passed, only the file would be recorded.
            const std::string key = file ? file : dir;
            fake.locationCalls.push_back(key);
            auto it = fake.locationResults.find(key);
            if (it == fake.locationResults.end())
                return 1;
            // A refused location also queues an error, as the real library does. This is what lets
            // a test see whether the session drains the queue after a failure it tolerates.
            if (it->second != 1)
                fake.errors.push_back(0x05800088ul);
            return it->second;
        };
        a.SSL_new = [](RyOpenSslApi::SSL_CTX*) { return kConnection; };
        a.SSL_free = [](RyOpenSslApi::SSL*) {};
        a.SSL_set_fd = [](RyOpenSslApi::SSL*, int) { return 1; };
        a.SSL_set1_host = [](RyOpenSslApi::SSL*, const char* host) {
            fake.set1Host = host;
            return fake.set1HostResult;
        };
        a.SSL_ctrl = [](RyOpenSslApi::SSL*, int cmd, long, void* arg) -> long {
            // Command 55 is OpenSSL's SSL_CTRL_SET_TLSEXT_HOSTNAME, the call behind the
            // SSL_set_tlsext_host_name macro; its last argument is the host name.
            if (cmd == 55)
                fake.sni = static_cast<const char*>(arg);
            return 1;
        };
        a.SSL_set_connect_state = [](RyOpenSslApi::SSL*) {};
        a.SSL_do_handshake = [](RyOpenSslApi::SSL*) {
            // Sets errno inside the call, because the session has to pick up the system error
            // after the handshake returns and not one that was there before.
            errno = fake.handshakeErrno;
            return fake.handshakeResult;
        };
        a.SSL_get_error = [](const RyOpenSslApi::SSL*, int) {
            if (fake.getErrorCode >= 0)
                return fake.getErrorCode;
            // With one stale error left in the queue this answers 1, a failure; with an empty
            // queue it answers 2, a wait for input. StaleErrorQueueDoesNotFailAWantRead rests on
            // that difference.
            return fake.errors.empty() ? 2 : 1;
        };
        a.SSL_read = [](RyOpenSslApi::SSL*, void*, int) { return -1; };
        a.SSL_write = [](RyOpenSslApi::SSL*, const void*, int) { return -1; };
        a.SSL_shutdown = [](RyOpenSslApi::SSL*) { return 0; };
        a.SSL_get_verify_result = [](const RyOpenSslApi::SSL*) { return fake.verifyResult; };
        a.ERR_get_error = []() -> unsigned long {
            if (fake.errors.empty())
                return 0;
            const unsigned long e = fake.errors.front();
            fake.errors.pop_front();
            return e;
        };
        a.ERR_clear_error = [] {
            ++fake.clearCalls;
            fake.errors.clear();
        };
        a.ERR_error_string_n = [](unsigned long e, char* buffer, std::size_t size) {
            std::snprintf(buffer, size, "error:%08lX:fake", e);
        };
        a.X509_verify_cert_error_string = [](long v) -> const char* {
            return v == 62 ? "hostname mismatch" : "other";
        };
        a.SSL_CTX_get_cert_store = [](const RyOpenSslApi::SSL_CTX*) { return kStore; };
        a.d2i_X509 = [](RyOpenSslApi::X509**, const unsigned char** cursor, long length) -> RyOpenSslApi::X509* {
            const std::string der(reinterpret_cast<const char*>(*cursor), static_cast<std::size_t>(length));
            // Any bytes starting with "good" pass as a certificate; everything else is refused
            // with a queued error. Unlike the real d2i_X509 this leaves the cursor where it was.
            if (der.rfind("good", 0) != 0) {
                fake.errors.push_back(0x0680009Bul);
                return nullptr;
            }
            return kCertificate;
        };
        a.X509_STORE_add_cert = [](RyOpenSslApi::X509_STORE*, RyOpenSslApi::X509*) {
            ++fake.addCertCalls;
            return 1;
        };
        a.X509_free = [](RyOpenSslApi::X509*) { ++fake.freedCertificates; };
        // Marks the table as loaded once the entry points are in place.
        // NoLibraryGivesTheLibraryText uses the same empty configuration without this step and
        // gets the "Unable to load OpenSSL" failure.
        a.TEST_setLoaded();
    }

    RyOpenSslApi& api() { return api_; }

    // Describes a search that cannot find a library: no fallback folders, and a loader whose open
    // always returns null. It is static and public so that tests can also build a bare
    // RyOpenSslApi from it.
    static RyOpenSslApi::SearchConfig emptyConfig()
    {
        // Created on the first call and never deleted, so the raw pointer stored in each
        // configuration stays valid for as long as the process runs.
        static ry::plat::ForwardingLibraryLoader* none = [] {
            struct Nothing final : ry::plat::ForwardingLibraryLoader {
                ry::plat::LibraryHandle open(const std::string&) noexcept override { return nullptr; }
            };
            return new Nothing();
        }();
        RyOpenSslApi::SearchConfig config;
        config.fallbackPrefixes = {};
        config.loader = none;
        return config;
    }

private:
    RyOpenSslApi api_;
};

// Trust surroundings with nothing in them.
RySslSession::TrustEnvironment bareEnvironment()
{
    // Starts from the default environment and empties only the sources set below. How variables
    // are read keeps its default, so RY_SSL_CA_FILE and RY_SSL_CA_DIR still count and tests steer
    // them through ScopedTlsEnvironment.
    RySslSession::TrustEnvironment env;
    env.programDirectory = [] { return std::string(); };
    env.systemBundles = {};
    env.fallbackCaFile.clear();
    env.fallbackCaDir.clear();
    return env;
}

// Encodes three bytes as four characters and pads the rest with '='. The 8 bytes of "good-one"
// give two full groups plus a tail of two bytes: 8 + 3 characters and one '=', 12 in all. Empty
// input gives an empty string.
std::string base64(const std::string& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
        // otherwise become negative and set all the higher bits of v.
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    // One or two bytes are left over. One byte fills two characters and is followed by "=="; two
    // bytes fill three characters and are followed by a single '='.
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= (unsigned char)bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string pemBlock(const std::string& der)
{
    std::string b = base64(der);
    std::string folded;
    // Breaks the text into lines of at most 16 characters. The last line may be shorter, and each
    // one, the last included, ends with a newline so that the END marker starts its own line.
    for (std::size_t i = 0; i < b.size(); i += 16)
        folded += b.substr(i, 16) + "\n";
    return "-----BEGIN CERTIFICATE-----\n" + folded + "-----END CERTIFICATE-----\n";
}

void writeFile(const std::string& path, const std::string& text)
{
    // Creates the parent folders first because an ofstream does not, for example for
    // certs/ca-bundle.pem in a fresh temporary folder.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // code under test can read the whole file straight away.
    std::ofstream(path, std::ios::binary) << text;
}

using ry::test::SecureModeReset;

// Runs from another folder for one case and comes back.
struct ScopedCurrentFolder {
    // Remembers the old folder in the initialiser, before the body changes it. The current folder
    // belongs to the whole process, so other threads see the change as well.
    explicit ScopedCurrentFolder(const std::string& path) : previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~ScopedCurrentFolder() { std::filesystem::current_path(previous); }
    std::filesystem::path previous;
};

}  // namespace

// Walks through the trust sources and checks which one is used, the exact error text, and the
// files or folders given to SSL_CTX_load_verify_locations in order. An explicit CA file stands
// alone: if it fails, nothing else is tried. Without one, the defaults come first, then the
// variables, and the program's cacert.pem only when the others gave nothing.
TEST(RySslSessionTest, TrustOverFakeTable)
{
    TempDir dir;
    const std::string caFile = dir.path() + "/ca.pem";
    const std::string rejected = dir.path() + "/rejected.pem";
    const std::string program = dir.path() + "/bin";
    writeFile(caFile, "x");
    writeFile(rejected, "x");
    std::filesystem::create_directories(program);

    struct Case {
        const char* name;
        std::string caFile;
        int defaults;           // SSL_CTX_set_default_verify_paths result, -1: entry point missing
        std::map<std::string, std::string> env;
        bool programBundle;     // a cacert.pem beside the program
        bool ok;
        std::string error;
        std::vector<std::string> locationCalls;
    };
    // The rejected file shows how an OpenSSL code appears in the text: the fake queues 0x05800088,
    // which is 92274824 in decimal, so the message holds "openssl=92274824" followed by the text
    // with the hexadecimal form. A path that is missing or of the wrong kind never reaches the
    // library, which is why those cases expect no location calls.
    const Case cases[] = {
        {"nothing anywhere", "", 0, {}, false, false,
         "No trusted CA certificates available (openssl-defaults failed; windows-system-store unavailable)", {}},
        {"defaults entry point missing", "", -1, {}, false, false,
         "No trusted CA certificates available (openssl-defaults unavailable; windows-system-store unavailable)", {}},
        {"defaults succeed", "", 1, {}, false, true, "", {}},
        {"CA file is a folder", dir.path(), 1, {}, false, false,
         "Failed to load CA file: " + dir.path() + " (file not found)", {}},
        {"CA file missing", dir.path() + "/none.pem", 1, {}, false, false,
         "Failed to load CA file: " + dir.path() + "/none.pem (file not found)", {}},
        {"CA file rejected", rejected, 1, {}, false, false,
         "Failed to load CA file: " + rejected + " openssl=92274824 (error:05800088:fake)", {rejected}},
        {"CA file is the only source", caFile, 1, {{"RY_SSL_CA_FILE", rejected}}, true, true, "", {caFile}},
        {"RY_SSL_CA_FILE after failed defaults", "", 0, {{"RY_SSL_CA_FILE", caFile}}, false, true, "", {caFile}},
        {"RY_SSL_CA_DIR naming a file is skipped", "", 0, {{"RY_SSL_CA_DIR", caFile}}, false, false,
         "No trusted CA certificates available (openssl-defaults failed; windows-system-store unavailable)", {}},
        {"RY_SSL_CA_DIR folder", "", 0, {{"RY_SSL_CA_DIR", dir.path()}}, false, true, "", {dir.path()}},
        {"RY_SSL_CA_FILE rejected", "", 0, {{"RY_SSL_CA_FILE", rejected}}, false, false,
         "No trusted CA certificates available (openssl-defaults failed; windows-system-store unavailable; "
         "env RY_SSL_CA_FILE failed)",
         {rejected}},
        {"program bundle when all else failed", "", 0, {}, true, true, "", {program + "/cacert.pem"}},
        {"program bundle not used when defaults work", "", 1, {}, true, true, "", {}},
        {"program bundle not used when RY_SSL_CA_FILE works", "", 0, {{"RY_SSL_CA_FILE", caFile}}, true, true, "",
         {caFile}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTlsEnvironment env;
        for (const auto& [name, value] : c.env)
            env.set(name, value);
        // The program folder is shared by all the cases, so a bundle written for an earlier one
        // has to go before this case decides whether it wants its own.
        std::filesystem::remove(program + "/cacert.pem");
        if (c.programBundle)
            writeFile(program + "/cacert.pem", "x");
        FakeTable table;
        RyOpenSslApi::ScopedTestOverride use(table.api());
        // A null entry point is a different case from one that returns 0: the error text says
        // "unavailable" for the first and "failed" for the second.
        if (c.defaults < 0)
            table.api().SSL_CTX_set_default_verify_paths = nullptr;
        fake.defaultsResult = c.defaults;
        // Only this path is refused. Paths absent from the map are accepted with result 1, so
        // caFile, the folder and cacert.pem all load although they hold no certificates.
        fake.locationResults[rejected] = 0;
        RySslSession::TrustEnvironment trust = bareEnvironment();
        // Captures `program` by reference, which is fine here because the string outlives both the
        // environment and the session.
        trust.programDirectory = [&] { return program; };
        RySslSession session(trust);
        // Descriptor 5 is only a number: the fake SSL_set_fd ignores it and returns 1, so no
        // socket is touched.
        const bool ok = session.setupClient("localhost", 5, RyString(c.caFile));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(session.lastError().toStdString(), c.error);
        EXPECT_EQ(fake.locationCalls, c.locationCalls);
        EXPECT_TRUE(fake.errors.empty()) << "a tolerated failure left its error queued";
    }
}

// Puts likely bundle names into the current folder and expects set-up to fail without a single
// load attempt. If the current folder counted as a source, whoever controls the folder a program
// is started from could choose which authorities it accepts.
TEST(RySslSessionTest, CurrentFolderBundlesAreNeverUsed)
{
    TempDir dir;
    writeFile(dir.path() + "/cacert.pem", "x");
    writeFile(dir.path() + "/certs/ca-bundle.pem", "x");
    std::filesystem::create_directories(dir.path() + "/ca");
    // Declared after `dir` and so destroyed before it: the process has moved back to the old
    // folder by the time the temporary one goes.
    ScopedCurrentFolder here(dir.path());
    ScopedTlsEnvironment env;
    FakeTable table;
    RyOpenSslApi::ScopedTestOverride use(table.api());
    RySslSession session(bareEnvironment());
    EXPECT_FALSE(session.setupClient("localhost", 5, RyString()));
    EXPECT_EQ(session.lastError().toStdString(),
              "No trusted CA certificates available (openssl-defaults failed; windows-system-store unavailable)");
    EXPECT_TRUE(fake.locationCalls.empty());
}

// Both variables name things the fake library would accept, as the matching cases in
// TrustOverFakeTable show. Set-up failing with no location call therefore means secure execution
// kept the variables from being used at all.
TEST(RySslSessionTest, SecureExecutionIgnoresTrustVariables)
{
    TempDir dir;
    writeFile(dir.path() + "/ca.pem", "x");
    ScopedTlsEnvironment env;
    SecureModeReset reset;
    env.set("RY_SSL_CA_FILE", dir.path() + "/ca.pem");
    env.set("RY_SSL_CA_DIR", dir.path());
    ry::plat::TEST_setSecureExecution(true);
    FakeTable table;
    RyOpenSslApi::ScopedTestOverride use(table.api());
    RySslSession::TrustEnvironment trust = bareEnvironment();  // the real, secure environment read
    RySslSession session(trust);
    EXPECT_FALSE(session.setupClient("localhost", 5, RyString()));
    EXPECT_TRUE(fake.locationCalls.empty());
}

TEST(RySslSessionTest, SystemBundleImportSkipsUndecodableBlocks)
{
    TempDir dir;
    const std::string bundle = dir.path() + "/bundle.crt";
    // Five pieces in one bundle: two blocks that decode, one that does not, plain text around
    // them, and a last block without an END line. Only the two good ones may be added, and neither
    // the bad block nor the cut one may end the import with a failure.
    writeFile(bundle, "junk before\n" + pemBlock("good-one") + pemBlock("broken") + "text between\n"
                          + pemBlock("good-two") + "-----BEGIN CERTIFICATE-----\nunterminated");
    ScopedTlsEnvironment env;
    FakeTable table;
    RyOpenSslApi::ScopedTestOverride use(table.api());
    RySslSession::TrustEnvironment trust = bareEnvironment();
    // The missing path comes first, so the test also shows that the search goes on to the next
    // bundle.
    trust.systemBundles = {dir.path() + "/missing.crt", bundle};
    RySslSession session(trust);
    EXPECT_TRUE(session.setupClient("localhost", 5, RyString()));
    EXPECT_EQ(fake.addCertCalls, 2);
    // X509_STORE_add_cert takes its own reference, so the importer has to release the one it got
    // from d2i_X509. Two certificates added therefore means two freed.
    EXPECT_EQ(fake.freedCertificates, 2);
    EXPECT_TRUE(fake.errors.empty());
}

// Breaks one step of set-up per case and expects the message that belongs to that step. The final
// block runs the same path unbroken and checks what reached the library.
TEST(RySslSessionTest, ClientSetupFailures)
{
    struct Case {
        const char* name;
        void (*change)(RyOpenSslApi&);
        const char* host;
        // Wide enough to hold a handle that does not fit the int taken by SSL_set_fd. The case
        // with 1 << 31 is 2147483648, one more than the largest 32-bit int, and must be refused
        // instead of cut down.
        std::uint64_t handle;
        const char* error;
    };
    const Case cases[] = {
        {"no TLS_client_method", [](RyOpenSslApi& a) { a.TLS_client_method = nullptr; }, "localhost", 5,
         "OpenSSL TLS_client_method missing"},
        {"empty host", [](RyOpenSslApi&) {}, "", 5, "TLS peer hostname is required"},
        {"no SSL_CTX_set_verify", [](RyOpenSslApi& a) { a.SSL_CTX_set_verify = nullptr; }, "localhost", 5,
         "SSL_CTX_set_verify missing"},
        {"no SSL_set1_host", [](RyOpenSslApi& a) { a.SSL_set1_host = nullptr; }, "localhost", 5,
         "SSL_set1_host missing"},
        {"SSL_CTX_new fails", [](RyOpenSslApi& a) { a.SSL_CTX_new = [](const RyOpenSslApi::SSL_METHOD*) -> RyOpenSslApi::SSL_CTX* { return nullptr; }; },
         "localhost", 5, "SSL_CTX_new failed"},
        {"SSL_new fails", [](RyOpenSslApi& a) { a.SSL_new = [](RyOpenSslApi::SSL_CTX*) -> RyOpenSslApi::SSL* { return nullptr; }; },
         "localhost", 5, "SSL_new failed"},
        {"handle too large", [](RyOpenSslApi&) {}, "localhost", std::uint64_t{1} << 31,
         "Socket handle out of range for SSL_set_fd"},
        {"SSL_set_fd fails", [](RyOpenSslApi& a) { a.SSL_set_fd = [](RyOpenSslApi::SSL*, int) { return 0; }; },
         "localhost", 5, "SSL_set_fd failed"},
        {"SSL_set1_host fails", [](RyOpenSslApi&) { fake.set1HostResult = 0; }, "localhost", 5,
         "SSL_set1_host failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTlsEnvironment env;
        FakeTable table;
        fake.defaultsResult = 1;
        // Has to run after FakeTable is built, since one case changes `fake` and not the table,
        // and the constructor would wipe that change.
        c.change(table.api());
        RyOpenSslApi::ScopedTestOverride use(table.api());
        RySslSession session(bareEnvironment());
        EXPECT_FALSE(session.setupClient(c.host, c.handle, RyString()));
        EXPECT_EQ(session.lastError().toStdString(), c.error);
    }

    // A working set-up verifies the peer and sends the name as SNI.
    FakeTable table;
    fake.defaultsResult = 1;
    RyOpenSslApi::ScopedTestOverride use(table.api());
    RySslSession session(bareEnvironment());
    EXPECT_TRUE(session.setupClient("example.test", 5, RyString()));
    // Mode 1 is SSL_VERIFY_PEER. On a client it makes the handshake fail when the server's
    // certificate does not verify.
    EXPECT_EQ(fake.verifyMode, 1);
    EXPECT_EQ(fake.set1Host, "example.test");
    EXPECT_EQ(fake.sni, "example.test");
}

TEST(RySslSessionTest, NoLibraryGivesTheLibraryText)
{
    // Never marked as loaded and unable to find a library, so the two calls below show two texts:
    // ensureLibrary reports the search, setupClient only that the libraries were not found.
    RyOpenSslApi empty(FakeTable::emptyConfig());
    RyOpenSslApi::ScopedTestOverride use(empty);
    RySslSession session(bareEnvironment());
    EXPECT_FALSE(session.ensureLibrary());
    EXPECT_EQ(session.lastError().toStdString(), "Unable to load OpenSSL (searched PATH and fallbacks)");
    EXPECT_FALSE(session.setupClient("localhost", 5, RyString()));
    EXPECT_EQ(session.lastError().toStdString(), "OpenSSL libraries not found");
}

// Pins how SSL_get_error codes become session results: 0 gives 0 (done), 2 gives 1 (wait to read),
// 3 gives 2 (wait to write), 6 gives 3 (TLS closed by the peer), and 1 or 5 gives 4 (failure). The
// fake handshake returns -1 throughout, so the result follows the code and not the return value.
TEST(RySslSessionTest, ResultTranslation)
{
    struct Case {
        const char* name;
        int code;
        int sysErrno;
        long verify;
        std::vector<unsigned long> errors;
        int result;
        std::string error;
    };
    // System errors are reported with Winsock numbers on every platform, so ECONNRESET must appear
    // as 10054. The queued code 0x0A000086 is 167772294 in decimal.
    const Case cases[] = {
        {"done", 0, 0, 0, {}, 0, ""},
        {"wants readable", 2, 0, 0, {}, 1, ""},
        {"wants writable", 3, 0, 0, {}, 2, ""},
        {"peer closed TLS", 6, 0, 0, {}, 3, ""},
        {"protocol failure with verify and queue", 1, 0, 62, {0x0A000086ul}, 4,
         "SSL error code 1 sys=0 verify=62 (hostname mismatch) openssl=167772294 (error:0A000086:fake)"},
        {"system error", 5, ECONNRESET, 0, {}, 4, "SSL error code 5 sys=10054 (connection reset)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTable table;
        fake.defaultsResult = 1;
        RyOpenSslApi::ScopedTestOverride use(table.api());
        RySslSession session(bareEnvironment());
        ASSERT_TRUE(session.setupClient("localhost", 5, RyString()));
        // Set only after setupClient has succeeded, so that set-up runs against the normal answers
        // and just the handshake meets the failure.
        fake.getErrorCode = c.code;
        fake.handshakeErrno = c.sysErrno;
        fake.verifyResult = c.verify;
        // Queued by the failing call itself, after the queue was cleared.
        table.api().SSL_do_handshake = [](RyOpenSslApi::SSL*) {
            errno = fake.handshakeErrno;
            return -1;
        };
        const std::vector<unsigned long> errors = c.errors;
        if (!errors.empty()) {
            // Static so that the lambda below can read it without a capture. It is filled again in
            // each round that needs it, so one case's errors do not leak into another.
            static std::vector<unsigned long> pending;
            pending = errors;
            table.api().SSL_do_handshake = [](RyOpenSslApi::SSL*) {
                fake.errors.assign(pending.begin(), pending.end());
                errno = 0;
                return -1;
            };
        }
        EXPECT_EQ(session.doHandshake(), c.result);
        // The error text is compared only for failures; the waiting, done and closed results are
        // judged by their number alone.
        if (c.result == 4) {
            EXPECT_EQ(session.lastError().toStdString(), c.error);
        }
    }
}

// The fake SSL_get_error reports a failure whenever the queue holds something. Result 1 from the
// handshake, the read and the write thus shows that each clears old errors before it calls the
// library. A new error is queued before each step because the step before has emptied the queue.
TEST(RySslSessionTest, StaleErrorQueueDoesNotFailAWantRead)
{
    FakeTable table;
    fake.defaultsResult = 1;
    RyOpenSslApi::ScopedTestOverride use(table.api());
    RySslSession session(bareEnvironment());
    ASSERT_TRUE(session.setupClient("localhost", 5, RyString()));
    // Left by unrelated libcrypto use on this thread.
    fake.errors.push_back(0x1E08010Cul);
    EXPECT_EQ(session.doHandshake(), 1);
    fake.errors.push_back(0x1E08010Cul);
    int count = 0;
    char buffer[16];
    EXPECT_EQ(session.read(buffer, sizeof buffer, count), 1);
    fake.errors.push_back(0x1E08010Cul);
    EXPECT_EQ(session.write("x", 1, count), 1);
}

// --- Against the real library and `openssl s_server` ---

namespace {

struct Handshake {
    // Keeps -1 when no handshake took place, because the server did not start or set-up failed.
    // doHandshake does not report -1, so a test expecting 4 cannot pass on a connection that was
    // never tried.
    int result = -1;
    std::string error;
};

// Connects to a server presenting `pair` and runs the handshake to its end
// on a blocking socket.
Handshake handshakeWith(const ry::test::CertPair& pair, const std::string& verifyName, const std::string& caFile,
                        RySslSession::TrustEnvironment trust = bareEnvironment())
{
    Handshake outcome;
    ry::test::OpensslServer server(pair, 1);
    if (server.port() == 0)
        return outcome;
    ry::plat::UniqueFd fd = ry::test::connectLoopback(server.port());
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
    // result does not allow.
    EXPECT_TRUE(fd.valid());
    // The session is declared after the descriptor and so is destroyed first; the socket is still
    // open while the session is torn down.
    RySslSession session(std::move(trust));
    if (!session.setupClient(RyString(verifyName), static_cast<std::uint64_t>(fd.get()), RyString(caFile))) {
        outcome.error = session.lastError().toStdString();
        return outcome;
    }
    outcome.result = session.doHandshake();
    outcome.error = session.lastError().toStdString();
    session.shutdownAndReset();
    return outcome;
}

}  // namespace

// Runs real handshakes in which one thing at a time is wrong: the name, the address, the authority
// or the dates. The letter at the end of a certificate's name tells which of the two test
// authorities it goes with.
TEST(RySslSessionTest, RealVerification)
{
    const TlsCertificates& certs = TlsCertificates::get();
    struct Case {
        const char* name;
        const ry::test::CertPair* pair;
        std::string verifyName;
        std::string caFile;
        std::string verify;  // empty: the handshake succeeds
    };
    const Case cases[] = {
        {"name matches", &certs.localhostA, "localhost", certs.caA, ""},
        {"address matches an IP SAN", &certs.localhostA, "127.0.0.1", certs.caA, ""},
        {"other name", &certs.localhostA, "other.test", certs.caA, "verify=62 (hostname mismatch)"},
        {"certificate for another name", &certs.otherA, "localhost", certs.caA, "verify=62 (hostname mismatch)"},
        {"other address", &certs.localhostA, "127.0.0.2", certs.caA, "verify=64 (IP address mismatch)"},
        {"other authority", &certs.localhostB, "localhost", certs.caA,
         "verify=20 (unable to get local issuer certificate)"},
        {"expired", &certs.expiredA, "localhost", certs.caA, "verify=10 (certificate has expired)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTlsEnvironment env;
        const Handshake h = handshakeWith(*c.pair, c.verifyName, c.caFile);
        if (c.verify.empty()) {
            EXPECT_EQ(h.result, 0) << h.error;
        } else {
            EXPECT_EQ(h.result, 4);
            // rfind with position 0 is a test for a prefix. The verify code and its text must
            // match exactly, while what follows "openssl=" is left open.
            EXPECT_EQ(h.error.rfind("SSL error code 1 sys=0 " + c.verify + " openssl=", 0), 0u) << h.error;
        }
    }
}

TEST(RySslSessionTest, RealTrustSources)
{
    const TlsCertificates& certs = TlsCertificates::get();
    {
        SCOPED_TRACE("a CA file is the only source");
        ScopedTlsEnvironment env;
        // The variable names the authority that would make this server acceptable, while the CA
        // file names the other one. Failure 20 shows that the two are not merged.
        env.set("RY_SSL_CA_FILE", certs.caA);
        const Handshake h = handshakeWith(certs.localhostA, "localhost", certs.caB);
        EXPECT_EQ(h.result, 4);
        EXPECT_NE(h.error.find("verify=20"), std::string::npos) << h.error;
    }
    {
        SCOPED_TRACE("RY_SSL_CA_FILE without a CA file");
        ScopedTlsEnvironment env;
        env.set("RY_SSL_CA_FILE", certs.caA);
        EXPECT_EQ(handshakeWith(certs.localhostA, "localhost", "").result, 0);
    }
    {
        SCOPED_TRACE("RY_SSL_CA_DIR with hash links");
        ScopedTlsEnvironment env;
        // OpenSSL finds certificates in a folder by a file name made from the hash of the subject,
        // so the folder must hold such links and not just certificate files.
        env.set("RY_SSL_CA_DIR", certs.caDirA);
        EXPECT_EQ(handshakeWith(certs.localhostA, "localhost", "").result, 0);
    }
}

TEST(RySslSessionTest, RealSystemBundleImportsAndDoesNotTrustALocalAuthority)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    RyString error;
    ASSERT_TRUE(RyOpenSslApi::instance().load(error)) << error.toStdString();
    // Without OpenSSL's defaults only the bundle import can make the set-up
    // succeed.
    RyOpenSslApi table(FakeTable::emptyConfig());
    // Works on a copy of the real entry points, so removing the default paths on the next line
    // leaves the shared instance as it was for other tests.
    table.TEST_copyEntryPoints(RyOpenSslApi::instance());
    table.SSL_CTX_set_default_verify_paths = nullptr;
    RyOpenSslApi::ScopedTestOverride use(table);
    RySslSession::TrustEnvironment trust = bareEnvironment();
    trust.systemBundles = RySslSession::buildSystemBundles();
    ASSERT_FALSE(trust.systemBundles.empty());
    const Handshake h = handshakeWith(certs.localhostA, "localhost", "", trust);
    // Result 4 and not -1: the import produced enough trust for set-up to succeed, and only the
    // certificate check then failed.
    EXPECT_EQ(h.result, 4) << h.error;
    // Which code appears depends on the chain the server sends: 19 is a self-signed certificate in
    // the chain that is not trusted, 20 an issuer that cannot be found.
    const bool untrusted = h.error.find("verify=20") != std::string::npos || h.error.find("verify=19") != std::string::npos;
    EXPECT_TRUE(untrusted) << h.error;
}

TEST(RySslSessionTest, ClientContextsAreSharedPerTrustAndFollowChangedSources)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    RyString error;
    ASSERT_TRUE(RyOpenSslApi::instance().load(error)) << error.toStdString();
    RySslClientContextCache& cache = RySslClientContextCache::instance();
    // The cache is shared by the whole process. Without this, contexts from earlier tests would
    // spoil the count of 1 checked below.
    cache.TEST_clear();
    TempDir dir;
    const std::string caFile = dir.path() + "/ca.pem";
    auto contents = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    writeFile(caFile, contents(certs.caA));

    RySslSession first(bareEnvironment());
    RySslSession second(bareEnvironment());
    // Handle 0 is enough, since these sessions are only set up and never run a handshake.
    ASSERT_TRUE(first.setupClient("localhost", 0, RyString(caFile))) << first.lastError().toStdString();
    ASSERT_TRUE(second.setupClient("localhost", 0, RyString(caFile)));
    // Same trust, same SSL_CTX, but a separate SSL object per connection, as the next line checks.
    EXPECT_EQ(first.context(), second.context());
    EXPECT_NE(first.connection(), second.connection());
    EXPECT_EQ(cache.size(), 1u);
    RySslSession byVariable(bareEnvironment());
    env.set("RY_SSL_CA_FILE", caFile);
    ASSERT_TRUE(byVariable.setupClient("localhost", 0, RyString()));
    // The same file reached through the variable gives another context, so the path alone does not
    // decide what is shared.
    EXPECT_NE(byVariable.context(), first.context());
    env.unset("RY_SSL_CA_FILE");

    // The kept context outlives the sessions that made it and still verifies.
    first.reset();
    second.reset();
    EXPECT_EQ(handshakeWith(certs.localhostA, "localhost", caFile).result, 0);
    EXPECT_EQ(handshakeWith(certs.localhostB, "localhost", caFile).result, 4);

    // A CA file that changed is loaded again: CA-B now verifies.
    writeFile(caFile, contents(certs.caA) + contents(certs.caB));
    const Handshake changed = handshakeWith(certs.localhostB, "localhost", caFile);
    EXPECT_EQ(changed.result, 0) << changed.error;

    // A failed set-up leaves nothing behind for the next one.
    const std::size_t kept = cache.size();
    const std::string later = dir.path() + "/later.pem";
    RySslSession missing(bareEnvironment());
    EXPECT_FALSE(missing.setupClient("localhost", 0, RyString(later)));
    EXPECT_EQ(cache.size(), kept);
    // The path that has just failed now holds a good file. A remembered failure would keep this
    // handshake from reaching 0.
    writeFile(later, contents(certs.caB));
    EXPECT_EQ(handshakeWith(certs.localhostB, "localhost", later).result, 0);
    cache.TEST_clear();
}

// A non-blocking handshake and read while every step finds an unrelated
// error on the thread's queue: the handshake completes and the read waits.
TEST(RySslSessionTest, RealHandshakeSurvivesStaleErrors)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    ry::test::OpensslServer server(certs.localhostA, 1);
    ASSERT_NE(server.port(), 0);
    ry::plat::UniqueFd fd = ry::test::connectLoopback(server.port());
    ASSERT_TRUE(fd.valid());
    // Adds O_NONBLOCK to the flags already set instead of replacing them. From here on the
    // handshake returns 1 or 2 whenever it has to wait.
    ASSERT_EQ(::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK), 0);
    RySslSession session(bareEnvironment());
    ASSERT_TRUE(session.setupClient("localhost", static_cast<std::uint64_t>(fd.get()), RyString(certs.caA)))
        << session.lastError().toStdString();
    // Uses the session's own table, so the error lands in the queue of the very library the
    // session reads from.
    RyOpenSslApi& api = *session.api();
    int result = 1;
    // Bounded to 200 rounds, so a handshake that keeps asking to wait ends as a failed test and
    // not as an endless loop.
    for (int round = 0; round < 200 && (result == 1 || result == 2); ++round) {
        const unsigned char garbage[] = {0x30, 0x03, 0x01, 0x01};
        // d2i_X509 may move the pointer it is given, so it gets a copy. The error is queued again
        // in each round because the previous doHandshake has cleared it.
        const unsigned char* cursor = garbage;
        ASSERT_EQ(api.d2i_X509(nullptr, &cursor, sizeof garbage), nullptr);  // queues an error
        result = session.doHandshake();
        if (result == 1 || result == 2) {
            // Result 1 waits until the socket is readable, 2 until it is writable. Waiting for the
            // wrong one could stall until the ten seconds run out.
            pollfd p{fd.get(), static_cast<short>(result == 1 ? POLLIN : POLLOUT), 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the server never answered";
        }
    }
    EXPECT_EQ(result, 0) << session.lastError().toStdString();

    // The server sends nothing more: a read waits, even with an error queued.
    const unsigned char garbage[] = {0x30, 0x03, 0x01, 0x01};
    const unsigned char* cursor = garbage;
    ASSERT_EQ(api.d2i_X509(nullptr, &cursor, sizeof garbage), nullptr);
    char buffer[64];
    int count = 0;
    EXPECT_EQ(session.read(buffer, sizeof buffer, count), 1) << session.lastError().toStdString();
    session.shutdownAndReset();
}

namespace {

// Reads on a non-blocking session until the stream ends (3, 5) or fails (4).
int readToEnd(RySslSession& session, int fd, std::string& received)
{
    char buffer[4096];
    for (;;) {
        // Reset before each read, so that the count used below belongs to this call alone.
        int count = 0;
        const int result = session.read(buffer, sizeof buffer, count);
        if (result == 0) {
            received.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        // Anything other than data or a request to wait ends the stream, and the caller tells 3, 4
        // and 5 apart.
        if (result != 1 && result != 2)
            return result;
        pollfd p{fd, static_cast<short>(result == 1 ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, 10000) != 1) {
            // Records the failure without leaving the function and returns -1, a value that
            // matches none of the results the cases expect.
            ADD_FAILURE() << "the peer never finished";
            return -1;
        }
    }
}

}  // namespace

// Tells three endings apart: 3 when the peer said close_notify, 5 when TCP ended between records
// without it, and 4 when it ended inside a record. The last two must not look like a normal end,
// because data may have been cut off.
TEST(RySslSessionTest, RealEndsOfStream)
{
    const TlsCertificates& certs = TlsCertificates::get();
    struct Case {
        const char* name;
        std::vector<std::string> peer;  // mode, then arguments
        std::string send;               // written after the handshake, then the TCP write side closed
        std::size_t expectBytes;
        int expectResult;
        const char* errorPart;
    };
    // The first case moves 300000 bytes through the 4096-byte buffer of readToEnd, at least 74
    // reads. The last one expects no bytes: a record that arrives only in part cannot be
    // authenticated, so none of its content may be handed out.
    const Case cases[] = {
        {"data then close_notify", {"burst", "--bytes", "300000"}, "", 300000, 3, ""},
        {"echo then close without close_notify", {"echo", "--end", "abrupt"}, "ping", 4, 5, "without close_notify"},
        {"echo cut inside its record", {"echo", "--end", "cut", "--stop-after", "4"}, "ping", 0, 4,
         "unexpected eof while reading"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTlsEnvironment env;
        std::vector<std::string> extra(c.peer.begin() + 1, c.peer.end());
        ry::test::PythonTlsPeer peer(c.peer.front(), certs.localhostA, extra);
        ASSERT_NE(peer.port(), 0);
        ry::plat::UniqueFd fd = ry::test::connectLoopback(peer.port());
        ASSERT_TRUE(fd.valid());
        RySslSession session(bareEnvironment());
        ASSERT_TRUE(session.setupClient("localhost", static_cast<std::uint64_t>(fd.get()), RyString(certs.caA)));
        ASSERT_EQ(session.doHandshake(), 0) << session.lastError().toStdString();
        if (!c.send.empty()) {
            int written = 0;
            // Written while the socket still blocks, so a single call is expected to send
            // everything. Only afterwards does the socket become non-blocking for the reads.
            ASSERT_EQ(session.write(c.send.data(), static_cast<int>(c.send.size()), written), 0);
            ASSERT_EQ(written, static_cast<int>(c.send.size()));
        }
        ASSERT_EQ(::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK), 0);
        std::string received;
        // The echo peer ends once it has answered and seen the end of our stream.
        int result = 0;
        if (!c.send.empty()) {
            // Collects the whole echo before the write side is closed. In the cut case no data
            // arrives and the loop ends with result 4 instead.
            while (received.size() < c.send.size() && result != 4 && result != 5 && result != -1) {
                char buffer[64];
                int count = 0;
                result = session.read(buffer, sizeof buffer, count);
                if (result == 0)
                    received.append(buffer, static_cast<std::size_t>(count));
                else if (result == 1) {
                    pollfd p{fd.get(), POLLIN, 0};
                    ASSERT_EQ(::poll(&p, 1, 10000), 1);
                }
            }
            // For the abrupt case this compares with "ping", for the cut case with the empty
            // string. The TCP write side is then closed without a close_notify, while reading
            // stays possible.
            EXPECT_EQ(received, c.send.substr(0, c.expectBytes));
            ::shutdown(fd.get(), SHUT_WR);
        }
        // Goes on reading only while the stream is still open. A failure already seen in the loop
        // is kept as the result and not replaced by that of a further read.
        if (result == 0 || result == 1)
            result = readToEnd(session, fd.get(), received);
        EXPECT_EQ(received.size(), c.expectBytes);
        EXPECT_EQ(result, c.expectResult);
        // An empty errorPart is found in any string, so the case with a proper close_notify leaves
        // the error text open.
        EXPECT_NE(session.lastError().toStdString().find(c.errorPart), std::string::npos)
            << session.lastError().toStdString();
    }
}

// Reads a plain line from a connected socket first and then starts TLS on the same descriptor, as
// protocols with an upgrade command do.
TEST(RySslSessionTest, RealUpgradeAfterAPlainLine)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    ry::test::PythonTlsPeer peer("starttls", certs.localhostA);
    ASSERT_NE(peer.port(), 0);
    ry::plat::UniqueFd fd = ry::test::connectLoopback(peer.port());
    ASSERT_TRUE(fd.valid());
    std::string line;
    char c = 0;
    // Takes one byte at a time and stops at the newline. A larger read could swallow the first
    // bytes of TLS data, which OpenSSL would then never see. The limit of 64 keeps a peer that
    // sends no newline from filling the line for ever.
    while (line.size() < 64 && ::read(fd.get(), &c, 1) == 1 && c != '\n')
        line += c;
    EXPECT_EQ(line, "STARTTLS");
    RySslSession session(bareEnvironment());
    ASSERT_TRUE(session.setupClient("localhost", static_cast<std::uint64_t>(fd.get()), RyString(certs.caA)));
    ASSERT_EQ(session.doHandshake(), 0) << session.lastError().toStdString();
    int count = 0;
    ASSERT_EQ(session.write("hello", 5, count), 0);
    char buffer[16];
    ASSERT_EQ(session.read(buffer, sizeof buffer, count), 0) << session.lastError().toStdString();
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)), "hello");
}

// The peer resets the connection while 8 MiB are being written: the write
// fails with a system error and the process lives on (no SIGPIPE).
TEST(RySslSessionTest, RealResetWhileWriting)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    ry::test::PythonTlsPeer peer("reset", certs.localhostA, {"--bytes", "65536"});
    ASSERT_NE(peer.port(), 0);
    ry::plat::UniqueFd fd = ry::test::connectLoopback(peer.port());
    ASSERT_TRUE(fd.valid());
    RySslSession session(bareEnvironment());
    ASSERT_TRUE(session.setupClient("localhost", static_cast<std::uint64_t>(fd.get()), RyString(certs.caA)));
    ASSERT_EQ(session.doHandshake(), 0) << session.lastError().toStdString();
    // 16384 bytes is the most a single TLS record can carry, so the 8 MiB limit below comes to 512
    // full writes.
    const std::string chunk(16384, 'w');
    int result = 0;
    // Stops at the first result other than 0. If all the data went through, result would still be
    // 0 and the check for 4 would fail.
    for (std::size_t sent = 0; sent < (8u << 20) && result == 0;) {
        int count = 0;
        result = session.write(chunk.data(), static_cast<int>(chunk.size()), count);
        sent += static_cast<std::size_t>(count);
    }
    EXPECT_EQ(result, 4);
    const std::string error = session.lastError().toStdString();
    // 10054 and 10053 are the Winsock numbers for a connection reset and a connection aborted.
    // Either is accepted, since the moment at which the reset is noticed can vary.
    const bool systemError = error.find("sys=10054") != std::string::npos || error.find("sys=10053") != std::string::npos;
    EXPECT_TRUE(systemError) << error;
}
