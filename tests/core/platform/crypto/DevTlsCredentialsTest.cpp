// The development CA and server certificate, checked with the openssl
// command as an outside verifier.
#include "core/platform/crypto/DevTlsCredentials.h"

#include "../TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace {

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command's standard output and error, and its exit code.
std::string runCommand(const std::string& command, int* code = nullptr)
{
    // If the pipe cannot be opened, the result is empty and *code keeps its old value, which is
    // why callers start it at -1.
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // pclose answers a wait status, not the exit code, so it has to be unpacked; a command ended
    // by a signal gives -1.
    const int status = ::pclose(pipe);
    if (code != nullptr)
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The mask drops the file-type bits, so 0100600 becomes 0600. A failed stat answers 0, which
// matches none of the modes the tests expect.
unsigned modeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

const char* const kFiles[] = {"ca.pem", "ca.key", "server.pem", "server.key"};

// Keyed by file name, so a test can compare the whole set with == or pick out one file with at.
std::map<std::string, std::string> snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const char* name : kFiles)
        files[name] = bytesOf(folder + "/" + name);
    return files;
}

class DevTlsCredentialsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running.
        if (!std::ifstream("/usr/bin/openssl").good())
            GTEST_SKIP() << "openssl command missing";
    }
    // A subfolder that does not exist yet: makeDevTlsCredentials has to create it, so the folder
    // mode checked below is its own doing and not that of mkdtemp.
    std::string folder() const { return temp_.path() + "/tls"; }
    TempFolder temp_;
};

TEST_F(DevTlsCredentialsTest, FirstCallMakesAChainTheCaVerifiesWithEveryName)
{
    std::string error;
    // The hosts mix IPv4, IPv6 and DNS names, because each has to end up in the certificate under
    // the matching type, IP Address or DNS.
    ASSERT_TRUE(ry::plat::makeDevTlsCredentials(folder(), {"127.0.0.1", "::1", "localhost", "coord.example.test"}, error))
        << error;
    int code = -1;
    const std::string verified =
        runCommand("/usr/bin/openssl verify -CAfile " + folder() + "/ca.pem " + folder() + "/server.pem", &code);
    EXPECT_EQ(code, 0) << verified;
    const std::string names = runCommand("/usr/bin/openssl x509 -noout -ext subjectAltName -in " + folder() + "/server.pem");
    // openssl prints ::1 in its long form, so the expected text differs from the host passed in.
    for (const char* name : {"IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1", "DNS:localhost", "DNS:coord.example.test"})
        EXPECT_NE(names.find(name), std::string::npos) << name << " in " << names;
    // The chain file carries the CA after the leaf, so clients need only the CA.
    EXPECT_NE(bytesOf(folder() + "/server.pem").find(bytesOf(folder() + "/ca.pem")), std::string::npos);
    EXPECT_EQ(modeOf(folder() + "/ca.key"), 0600u);
    EXPECT_EQ(modeOf(folder() + "/server.key"), 0600u);
    EXPECT_EQ(modeOf(folder()), 0700u);
    const std::string ca = runCommand("/usr/bin/openssl x509 -noout -text -in " + folder() + "/ca.pem");
    EXPECT_NE(ca.find("CA:TRUE"), std::string::npos) << ca;
    EXPECT_NE(ca.find("prime256v1"), std::string::npos) << ca;
}

// A leaf is kept while it covers the requested hosts. When one is missing, the leaf and its key
// are replaced under the same CA, so clients that already hold ca.pem need no change.
TEST_F(DevTlsCredentialsTest, RepeatedCallsKeepTheFilesAndANewHostReissuesTheLeafOnly)
{
    std::string error;
    ASSERT_TRUE(ry::plat::makeDevTlsCredentials(folder(), {"127.0.0.1", "localhost"}, error)) << error;
    const auto first = snapshot(folder());
    ASSERT_TRUE(ry::plat::makeDevTlsCredentials(folder(), {"127.0.0.1", "localhost"}, error)) << error;
    // Compared byte for byte: a newly generated key would differ, so equality shows that nothing
    // was reissued.
    EXPECT_EQ(snapshot(folder()), first);

    ASSERT_TRUE(ry::plat::makeDevTlsCredentials(folder(), {"127.0.0.1", "localhost", "10.1.2.3"}, error)) << error;
    const auto second = snapshot(folder());
    EXPECT_EQ(second.at("ca.pem"), first.at("ca.pem"));
    EXPECT_EQ(second.at("ca.key"), first.at("ca.key"));
    EXPECT_NE(second.at("server.pem"), first.at("server.pem"));
    EXPECT_NE(second.at("server.key"), first.at("server.key"));
    const std::string names = runCommand("/usr/bin/openssl x509 -noout -ext subjectAltName -in " + folder() + "/server.pem");
    EXPECT_NE(names.find("IP Address:10.1.2.3"), std::string::npos) << names;
    int code = -1;
    // The new leaf must still verify against the CA file that was left alone.
    runCommand("/usr/bin/openssl verify -CAfile " + folder() + "/ca.pem " + folder() + "/server.pem", &code);
    EXPECT_EQ(code, 0);
}

TEST_F(DevTlsCredentialsTest, ADamagedCaIsRefusedAndLeftAsItIs)
{
    std::string error;
    ASSERT_TRUE(ry::plat::makeDevTlsCredentials(folder(), {"localhost"}, error)) << error;
    { std::ofstream(folder() + "/ca.key", std::ios::binary | std::ios::trunc) << "not a key"; }
    // Taken after the damage, so the last check compares against the broken state and not the
    // original one.
    const auto damaged = snapshot(folder());
    // The extra host is not covered by the existing leaf, so the call needs the CA key to sign a
    // new one and cannot succeed by keeping the files.
    EXPECT_FALSE(ry::plat::makeDevTlsCredentials(folder(), {"localhost", "other.example.test"}, error));
    EXPECT_EQ(error, "Cannot read CA " + folder() + "/ca.key");
    // A refusal must neither replace the CA, which would cut off clients that hold the old one,
    // nor leave a half-written set behind.
    EXPECT_EQ(snapshot(folder()), damaged);
}

}  // namespace
