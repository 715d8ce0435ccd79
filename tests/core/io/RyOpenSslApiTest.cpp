/*
 * Drives the OpenSSL loader through its search for a matching libcrypto and libssl, against
 * libraries that exist only in memory and against real files. The fake loader is handed in through
 * the search config and records the paths asked for in order, so the search itself can be checked
 * and not just its outcome. Whether two libraries belong together is modelled by the address of
 * ERR_get_error, which a fake libssl shares with the libcrypto it is bound to. Tests that load
 * something hold a ScopedTlsEnvironment, since RY_SSL_PATH steers the search.
 */
#include "core/io/RyOpenSslApi.h"

#include "core/platform/proc/SecureEnvironment.h"
#include "core/base/RyLogger.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using ry::plat::LibraryHandle;

// A library world in memory: paths that open, and per library the symbols it
// resolves (its own and its dependencies').
class FakeLoader final : public ry::plat::LibraryLoader {
public:
    // A libcrypto at `prefix`, with its own ERR_get_error.
    void addCrypto(const std::string& prefix)
    {
        Lib& lib = libs_[prefix + "libcrypto.so.3"];
        lib.path = prefix + "libcrypto.so.3";
        // The entry made above already counts in size(), so the first libcrypto added gets
        // marks_[1] and a later one a higher slot. Different addresses are what make two
        // libcryptos distinguishable.
        lib.symbols["ERR_get_error"] = &marks_[libs_.size()];
        for (const auto& entry : RyOpenSslApi::kEntryPoints) {
            // The count check keeps the address set above if the table names ERR_get_error too.
            // The other entries can share one mark, because for them only a non-null result
            // matters.
            if (entry.library == RyOpenSslApi::Library::Crypto && !lib.symbols.count(entry.name))
                lib.symbols[entry.name] = &marks_[100];
        }
    }
    // A libssl at `prefix`, bound to the libcrypto at `boundTo`, exporting
    // every entry point but `without`.
    void addSsl(const std::string& prefix, const std::string& boundTo, const std::string& without = "")
    {
        Lib& lib = libs_[prefix + "libssl.so.3"];
        lib.path = prefix + "libssl.so.3";
        for (const auto& entry : RyOpenSslApi::kEntryPoints) {
            if (entry.library == RyOpenSslApi::Library::Ssl && entry.name != without)
                lib.symbols[entry.name] = &marks_[101];
        }
        // Comes after the loop so that it replaces a mark stored there: a successful load calls
        // this entry, and a mark is plain data that cannot be called.
        lib.symbols["OPENSSL_init_ssl"] = reinterpret_cast<void*>(&FakeLoader::init);
        // Looking a symbol up through a library also finds those of its dependencies, hence the
        // address from boundTo. at() throws if that libcrypto was not added before.
        lib.symbols["ERR_get_error"] = libs_.at(boundTo + "libcrypto.so.3").symbols.at("ERR_get_error");
    }
    void addPair(const std::string& prefix)
    {
        addCrypto(prefix);
        addSsl(prefix, prefix);
    }

    LibraryHandle open(const std::string& path) noexcept override
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Recorded before the lookup, so failed attempts show up in opened() as well.
        opened_.push_back(path);
        if (openDelay_.count() > 0)
            std::this_thread::sleep_for(openDelay_);
        auto it = libs_.find(path);
        // The handle points into a map node. std::map keeps nodes in place when others are added,
        // so handles stay valid when a test adds a library between two loads.
        return it == libs_.end() ? nullptr : &it->second;
    }
    void* symbol(LibraryHandle library, const char* name) noexcept override
    {
        if (!library)
            return nullptr;
        const Lib& lib = *static_cast<Lib*>(library);
        auto it = lib.symbols.find(name);
        return it == lib.symbols.end() ? nullptr : it->second;
    }
    std::string loadedPath(LibraryHandle library) override
    {
        // Makes the reported path differ from the requested one: the bare "libssl.so.3" becomes
        // "/mappedlibssl.so.3". A test can thus tell which of the two the api returns.
        return library ? "/mapped" + static_cast<Lib*>(library)->path : "";
    }

    std::vector<std::string> opened()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return opened_;
    }
    void setOpenDelay(std::chrono::milliseconds delay) { openDelay_ = delay; }

    static int init(std::uint64_t, const void*)
    {
        ++initCalls;
        return 1;
    }
    // The init function is called without an object, so all loaders share this counter. Tests
    // compare it with the value read just before the load.
    static inline std::atomic<int> initCalls{0};

private:
    struct Lib {
        std::string path;
        std::map<std::string, void*> symbols;
    };
    std::map<std::string, Lib> libs_;
    // Only the addresses are used. Low slots go to the ERR_get_error of single libcryptos, 100 and
    // 101 to the other crypto and ssl entries.
    char marks_[128] = {};
    std::mutex lock_;
    std::vector<std::string> opened_;
    std::chrono::milliseconds openDelay_{0};
};

// The config holds a plain pointer to the loader, so the loader must outlive the api built from
// it; the tests declare it first.
RyOpenSslApi::SearchConfig fakeConfig(FakeLoader& loader, std::vector<std::string> fallbacks = {})
{
    RyOpenSslApi::SearchConfig config;
    config.fallbackPrefixes = std::move(fallbacks);
    config.loader = &loader;
    return config;
}

using ry::test::SecureModeReset;

// Collects the text lines the logger writes while it lives.
class LogCapture {
public:
    LogCapture()
        : id_(RyLogger::instance().addCallback([this](const std::string& line) {
              std::lock_guard<std::mutex> guard(lock_);
              lines_.push_back(line);
          }))
    {
    }
    ~LogCapture() { RyLogger::instance().removeCallback(id_); }
    int count(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(lock_);
        int n = 0;
        // Each comparison adds 0 or 1, so a line that holds the part twice still counts once.
        for (const auto& line : lines_)
            n += line.find(part) != std::string::npos;
        return n;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
    // Declared last because its initializer registers a callback that uses lock_ and lines_, which
    // must be constructed by then.
    std::int64_t id_;
};

}  // namespace

TEST(RyOpenSslApiTest, SearchTable)
{
    struct Case {
        const char* name;
        std::vector<std::string> pairs;     // prefixes holding a matching pair
        const char* sslPath;                // RY_SSL_PATH, null: unset
        std::vector<std::string> fallbacks;
        bool secure;
        const char* expectedLibssl;         // null: the load fails
        std::vector<std::string> expectedOpens;
    };
    // A prefix whose libcrypto does not open is left without trying its libssl. In the build-time
    // prefix case the bare name and /x/y/ cost one open each, and only /fb/ gets to the second
    // library.
    const Case cases[] = {
        {"pair found by the loader's search", {""}, nullptr, {"/fb/"}, false, "/mappedlibssl.so.3",
         {"libcrypto.so.3", "libssl.so.3"}},
        {"pair under RY_SSL_PATH", {"/x/y/"}, "/x/y/", {}, false, "/mapped/x/y/libssl.so.3",
         {"libcrypto.so.3", "/x/y/libcrypto.so.3", "/x/y/libssl.so.3"}},
        {"RY_SSL_PATH without the trailing slash is not used", {"/x/y/"}, "/x/y", {}, false, nullptr,
         {"libcrypto.so.3"}},
        {"relative RY_SSL_PATH is not used", {"x/y/"}, "x/y/", {}, false, nullptr, {"libcrypto.so.3"}},
        {"secure execution ignores RY_SSL_PATH", {"/x/y/"}, "/x/y/", {}, true, nullptr, {"libcrypto.so.3"}},
        {"build-time prefix after RY_SSL_PATH", {"/fb/"}, "/x/y/", {"/fb/"}, false, "/mapped/fb/libssl.so.3",
         {"libcrypto.so.3", "/x/y/libcrypto.so.3", "/fb/libcrypto.so.3", "/fb/libssl.so.3"}},
        {"an earlier pair is never displaced", {"", "/fb/"}, nullptr, {"/fb/"}, false, "/mappedlibssl.so.3",
         {"libcrypto.so.3", "libssl.so.3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::ScopedTlsEnvironment env;
        SecureModeReset reset;
        if (c.sslPath)
            env.set("RY_SSL_PATH", c.sslPath);
        ry::plat::TEST_setSecureExecution(c.secure);
        FakeLoader loader;
        for (const auto& prefix : c.pairs)
            loader.addPair(prefix);
        RyOpenSslApi api(fakeConfig(loader, c.fallbacks));
        RyString error;
        const int initsBefore = FakeLoader::initCalls;
        const bool loaded = api.load(error);
        EXPECT_EQ(loader.opened(), c.expectedOpens);
        if (c.expectedLibssl) {
            EXPECT_TRUE(loaded);
            EXPECT_TRUE(api.isLoaded());
            EXPECT_EQ(api.sslPath(), c.expectedLibssl);
            EXPECT_TRUE(api.missingEntryPoints().empty());
            EXPECT_EQ(FakeLoader::initCalls, initsBefore + 1);
        } else {
            EXPECT_FALSE(loaded);
            EXPECT_EQ(error.toStdString(), "Unable to load OpenSSL (searched PATH and fallbacks)");
            EXPECT_EQ(api.SSL_new, nullptr);
        }
    }
}

TEST(RyOpenSslApiTest, InvalidSearchPathWarnsOnceAndIsKept)
{
    ry::test::ScopedTlsEnvironment env;
    env.set("RY_SSL_PATH", "relative/");
    LogCapture log;
    FakeLoader loader;
    RyOpenSslApi api(fakeConfig(loader));
    RyString error;
    EXPECT_FALSE(api.load(error));
    // A non-empty value is kept: a later change of the variable is not read.
    env.set("RY_SSL_PATH", "/x/y/");
    // The pair now exists under the new value, so the second failure comes from the kept value and
    // not from an absent library.
    loader.addPair("/x/y/");
    EXPECT_FALSE(api.load(error));
    EXPECT_TRUE(api.extraSearchDirs().empty());
    EXPECT_EQ(log.count("RY_SSL_PATH ignored"), 1);
}

TEST(RyOpenSslApiTest, UnsetSearchPathIsReadAgain)
{
    ry::test::ScopedTlsEnvironment env;
    FakeLoader loader;
    loader.addPair("/x/y/");
    RyOpenSslApi api(fakeConfig(loader));
    RyString error;
    // The pair sits under /x/y/ only, which no searched place names yet. Unlike a value that was
    // refused, an unset variable is not remembered, so the next load picks up the new one.
    EXPECT_FALSE(api.load(error));
    env.set("RY_SSL_PATH", "/x/y/");
    EXPECT_TRUE(api.load(error));
    EXPECT_EQ(api.extraSearchDirs(), std::vector<std::string>{"/x/y/"});
}

TEST(RyOpenSslApiTest, LibcryptoWithoutLibsslFailsAndTheNextLoadSearchesAgain)
{
    ry::test::ScopedTlsEnvironment env;
    FakeLoader loader;
    loader.addCrypto("");
    RyOpenSslApi api(fakeConfig(loader));
    RyString error;
    EXPECT_FALSE(api.load(error));
    EXPECT_EQ(error.toStdString(), "Unable to load OpenSSL (searched PATH and fallbacks)");
    // One open for libcrypto, which worked, and one for libssl, which did not. The second load
    // repeats both, which makes four.
    EXPECT_EQ(loader.opened().size(), 2u);

    loader.addSsl("", "");
    EXPECT_TRUE(api.load(error));
    EXPECT_EQ(loader.opened().size(), 4u);

    // Loaded is final: no further search.
    EXPECT_TRUE(api.load(error));
    EXPECT_EQ(loader.opened().size(), 4u);
}

TEST(RyOpenSslApiTest, MixedPairIsRefusedAndTheNextPrefixIsUsed)
{
    ry::test::ScopedTlsEnvironment env;
    FakeLoader loader;
    loader.addCrypto("");
    loader.addCrypto("/other/");
    loader.addSsl("", "/other/");  // bound to a libcrypto from another folder
    loader.addPair("/fb/");
    RyOpenSslApi api(fakeConfig(loader, {"/fb/"}));
    RyString error;
    // The bare libssl resolves ERR_get_error to the mark of the libcrypto in /other/, not to that
    // of the bare libcrypto opened with it. The pair is dropped and the search goes on to /fb/.
    ASSERT_TRUE(api.load(error)) << error.toStdString();
    EXPECT_EQ(api.sslPath(), "/mapped/fb/libssl.so.3");
    EXPECT_EQ(api.cryptoPath(), "/mapped/fb/libcrypto.so.3");
}

TEST(RyOpenSslApiTest, MissingRequiredEntryPoint)
{
    ry::test::ScopedTlsEnvironment env;
    FakeLoader loader;
    loader.addCrypto("");
    loader.addSsl("", "", "SSL_shutdown");
    RyOpenSslApi api(fakeConfig(loader));
    RyString error;
    EXPECT_FALSE(api.load(error));
    // A different message from a failed search: a matching pair was found, but one of its required
    // symbols was not.
    EXPECT_EQ(error.toStdString(), "Missing required OpenSSL symbols");
    EXPECT_FALSE(api.isLoaded());
    // SSL_read could be resolved here, so null shows that a failed load leaves no partly filled
    // table behind.
    EXPECT_EQ(api.SSL_read, nullptr);
    EXPECT_EQ(api.libssl, nullptr);
}

TEST(RyOpenSslApiTest, ConcurrentFirstLoadsRunOneSearch)
{
    ry::test::ScopedTlsEnvironment env;
    FakeLoader loader;
    loader.addPair("");
    // Widens the window in which a second search could start.
    loader.setOpenDelay(std::chrono::milliseconds(50));
    RyOpenSslApi api(fakeConfig(loader));
    std::atomic<int> ready{0};
    // Each thread writes its own element and both are read after the joins, so no lock is needed.
    bool results[2] = {};
    auto run = [&](int i) {
        ++ready;
        // A start gate: neither thread calls load() before both are running, so the two calls
        // overlap.
        while (ready < 2) {
        }
        RyString error;
        results[i] = api.load(error);
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    // One libcrypto and one libssl open. Two separate searches would have made four.
    EXPECT_EQ(loader.opened().size(), 2u);
}

TEST(RyOpenSslApiTest, PasswordCallbackAndPendingTestAreTheLastOptionalEntries)
{
    // Pins the table's size and tail: with 39 entries the two optional ones sit at indexes 37 and
    // 38. Adding an entry means changing this test too.
    ASSERT_EQ(RyOpenSslApi::kEntryPointCount, 39u);
    const RyOpenSslApi::EntryPoint& password = RyOpenSslApi::kEntryPoints[RyOpenSslApi::kEntryPointCount - 2];
    EXPECT_STREQ(password.name, "SSL_CTX_set_default_passwd_cb");
    EXPECT_EQ(password.library, RyOpenSslApi::Library::Ssl);
    EXPECT_FALSE(password.required);
    const RyOpenSslApi::EntryPoint& last = RyOpenSslApi::kEntryPoints[RyOpenSslApi::kEntryPointCount - 1];
    EXPECT_STREQ(last.name, "SSL_has_pending");
    EXPECT_EQ(last.library, RyOpenSslApi::Library::Ssl);
    EXPECT_FALSE(last.required);
}

TEST(RyOpenSslApiTest, RealLibrariesLoad)
{
    ry::test::ScopedTlsEnvironment env;
    // The default config uses the real loader, so the machine needs OpenSSL 3 where the system's
    // search finds it.
    RyOpenSslApi api;
    RyString error;
    ASSERT_TRUE(api.load(error)) << error.toStdString();
    EXPECT_NE(api.TLS_client_method, nullptr);
    EXPECT_NE(api.SSL_CTX_new, nullptr);
    EXPECT_NE(api.SSL_new, nullptr);
    EXPECT_NE(api.SSL_set_fd, nullptr);
    EXPECT_NE(api.SSL_do_handshake, nullptr);
    EXPECT_NE(api.SSL_get_error, nullptr);
    EXPECT_NE(api.SSL_read, nullptr);
    EXPECT_NE(api.SSL_write, nullptr);
    EXPECT_NE(api.SSL_shutdown, nullptr);
    // An absent optional entry does not make load() fail, so each one is reported here by name.
    for (const auto& name : api.missingEntryPoints())
        ADD_FAILURE() << "OpenSSL 3 does not export " << name;
    EXPECT_EQ(std::filesystem::path(api.sslPath()).filename(), "libssl.so.3");
    EXPECT_EQ(std::filesystem::path(api.cryptoPath()).filename(), "libcrypto.so.3");
}

// A copy of libcrypto in another folder next to a link to the real libssl:
// that libssl binds to the libcrypto already mapped, so the pair is refused.
TEST(RyOpenSslApiTest, RealMixedPairIsRefused)
{
    ry::test::ScopedTlsEnvironment env;
    ry::test::TempDir dir;
    // Loading through the shared instance maps the real pair first. Its paths are the source for
    // the copy and the link, and its libcrypto is the one the linked libssl binds to.
    RyOpenSslApi& real = RyOpenSslApi::instance();
    RyString error;
    ASSERT_TRUE(real.load(error)) << error.toStdString();
    std::filesystem::copy_file(real.cryptoPath(), dir.path() + "/libcrypto.so.3");
    std::filesystem::create_symlink(real.sslPath(), dir.path() + "/libssl.so.3");

    // The loader's own search is left out, so only the folder is tried.
    struct NoBareNames final : ry::plat::ForwardingLibraryLoader {
        LibraryHandle open(const std::string& path) noexcept override
        {
            return path.find('/') == std::string::npos ? nullptr : ForwardingLibraryLoader::open(path);
        }
    } loader;
    RyOpenSslApi::SearchConfig config;
    // A prefix is joined to the file name as it stands, so it has to end with a slash.
    config.fallbackPrefixes = {dir.path() + "/"};
    config.loader = &loader;
    RyOpenSslApi api(config);
    EXPECT_FALSE(api.load(error));
    EXPECT_EQ(error.toStdString(), "Unable to load OpenSSL (searched PATH and fallbacks)");
}

TEST(RyOpenSslApiTest, StubWithoutShutdownMissesRequiredSymbols)
{
    ry::test::ScopedTlsEnvironment env;
    struct NoBareNames final : ry::plat::ForwardingLibraryLoader {
        LibraryHandle open(const std::string& path) noexcept override
        {
            return path.find('/') == std::string::npos ? nullptr : ForwardingLibraryLoader::open(path);
        }
    } loader;
    RyOpenSslApi::SearchConfig config;
    // With bare names refused by the loader above, an installed OpenSSL cannot satisfy the search
    // before this folder is reached.
    config.fallbackPrefixes = {RY_TEST_SSL_STUB_DIR};
    config.loader = &loader;
    RyOpenSslApi api(config);
    RyString error;
    EXPECT_FALSE(api.load(error));
    EXPECT_EQ(error.toStdString(), "Missing required OpenSSL symbols");
}
