/*
 * Exercises the loader on the installed OpenSSL libraries. libssl depends on libcrypto, so the
 * pair shows how a symbol lookup travels from a handle to its dependencies, and failures are
 * expected as null or an empty path.
 */
#include "core/platform/crypto/LibraryLoader.h"

#include <gtest/gtest.h>

#include <string>

using ry::plat::LibraryHandle;
using ry::plat::LibraryLoader;

TEST(LibraryLoaderTest, OpensBySonameAndResolvesThroughDependencies)
{
    LibraryLoader& loader = LibraryLoader::system();
    LibraryHandle crypto = loader.open("libcrypto.so.3");
    ASSERT_NE(crypto, nullptr);
    LibraryHandle ssl = loader.open("libssl.so.3");
    ASSERT_NE(ssl, nullptr);

    // Opening again answers the same mapping.
    EXPECT_EQ(loader.open("libcrypto.so.3"), crypto);

    EXPECT_NE(loader.symbol(ssl, "SSL_new"), nullptr);
    // The search goes down to dependencies only: libcrypto does not depend on libssl, so SSL_new
    // is not found from here even though libssl is loaded.
    EXPECT_EQ(loader.symbol(crypto, "SSL_new"), nullptr);
    // A libcrypto function found through libssl is the one libssl is bound to.
    void* viaSsl = loader.symbol(ssl, "ERR_get_error");
    ASSERT_NE(viaSsl, nullptr);
    EXPECT_EQ(viaSsl, loader.symbol(crypto, "ERR_get_error"));

    const std::string path = loader.loadedPath(crypto);
    ASSERT_FALSE(path.empty());
    // The library was opened by bare soname, yet the answer is the absolute path it was found at.
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.find("libcrypto.so.3"), std::string::npos);
}

TEST(LibraryLoaderTest, FailuresAnswerNull)
{
    LibraryLoader& loader = LibraryLoader::system();
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"empty", ""},
        {"missing soname", "libry-does-not-exist.so.7"},
        {"missing path", "/nonexistent/libcrypto.so.3"},
        {"folder", "/tmp/"},
        {"embedded NUL", std::string("libcrypto.so.3\0x", 16)},
    };
    // The last row is 16 bytes: 14 of a valid name, a NUL and an x. Cut at the NUL it would load,
    // so the loader has to look at the full length.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loader.open(c.path), nullptr);
    }
    EXPECT_EQ(loader.symbol(nullptr, "ERR_get_error"), nullptr);
    EXPECT_EQ(loader.symbol(loader.open("libcrypto.so.3"), "ry_no_such_symbol"), nullptr);
    EXPECT_EQ(loader.loadedPath(nullptr), "");
}
