// Server credentials from files: each refusal names the file that failed,
// and an encrypted key fails instead of asking for a passphrase.
#include "core/io/RyServerTlsCredentials.h"

#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

void release(ServerTlsContextSet* table)
{
    if (table == nullptr)
        return;
    for (RyOpenSslApi::SSL_CTX* context : table->contexts)
        table->api->SSL_CTX_free(context);
    delete table;
}

TEST(RyServerTlsCredentialsTest, AMatchingPairBuildsOneContext)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    std::string error;
    ServerTlsContextSet* table =
        buildServerTlsContext(credentialsFromPaths(certs.localhostA.cert, certs.localhostA.key), error);
    ASSERT_NE(table, nullptr) << error;
    EXPECT_NE(table->primary, nullptr);
    EXPECT_EQ(table->contexts.size(), 1u);
    EXPECT_EQ(table->references.load(), 1);
    release(table);
}

TEST(RyServerTlsCredentialsTest, RefusalsNameTheFile)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    ry::test::TempDir temp;
    const std::string encrypted = temp.path() + "/encrypted.key";
    ASSERT_EQ(std::system(("/usr/bin/openssl pkey -in " + certs.localhostA.key + " -aes256 -passout pass:secret -out " +
                              encrypted + " 2>/dev/null")
                              .c_str()),
        0);
    const std::string missing = temp.path() + "/none.pem";
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string error;
    };
    const Case cases[] = {
        {"missing certificate", missing, certs.localhostA.key, "Failed to load certificate: " + missing},
        {"missing key", certs.localhostA.cert, missing, "Failed to load private key: " + missing},
        {"encrypted key", certs.localhostA.cert, encrypted, "Failed to load private key: " + encrypted},
        {"key of another certificate", certs.localhostA.cert, certs.otherA.key,
            "Private key does not match certificate: " + certs.otherA.key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(buildServerTlsContext(credentialsFromPaths(c.cert, c.key), error), nullptr);
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    EXPECT_EQ(buildServerTlsContext({}, error), nullptr);
    EXPECT_EQ(error, "No TLS credential");
}

}  // namespace
